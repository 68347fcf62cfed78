/*
 * Tests the payload byte format. Append writes values to a byte vector, and Reader reads them
 * back. Unsigned integers go out as 7-bit groups, lowest first, with the high bit marking that
 * more follow. Signed integers are first mapped to unsigned by zig-zag (-1→1, 1→2, -2→3); i8 is a
 * single raw byte; f32 is four little-endian bytes. Booleans and tags are one byte of 0 or 1, and
 * byte strings carry a length prefix. A Reader failure is sticky, and finish also refuses unread
 * bytes.
 */
#include "emu_core/payload.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace emu_core::payload;
using Bytes = std::vector<uint8_t>;

namespace {
// Runs `f` on an Append over a fresh vector and returns what it wrote.
template <class F>
Bytes write(F&& f) {
    Bytes out;
    Append a(out);
    f(a);
    return out;
}
}  // namespace

TEST(Payload, Encodings) {
    struct Case { const char* what; Bytes bytes; Bytes want; };
    // Example: 300 is 0b1_0010_1100, so its low 7 bits with the continuation bit give 0xAC, then
    // the remaining 2 gives 0x02. i16 -32768 zig-zags to 65535, which is FF FF 03.
    const Case cases[] = {
        {"u16 300", write([](Append& a) { a.u16(300); }), {0xAC, 0x02}},
        {"u16 65535", write([](Append& a) { a.u16(65535); }), {0xFF, 0xFF, 0x03}},
        {"u16 127", write([](Append& a) { a.u16(127); }), {0x7F}},
        {"u16 128", write([](Append& a) { a.u16(128); }), {0x80, 0x01}},
        {"i32 -1", write([](Append& a) { a.i32(-1); }), {0x01}},
        {"i32 1", write([](Append& a) { a.i32(1); }), {0x02}},
        {"i32 -2", write([](Append& a) { a.i32(-2); }), {0x03}},
        {"i16 min", write([](Append& a) { a.i16(-32768); }), {0xFF, 0xFF, 0x03}},
        {"i8 -1", write([](Append& a) { a.i8(-1); }), {0xFF}},
        {"bool", write([](Append& a) { a.boolean(true); a.boolean(false); }), {0x01, 0x00}},
        {"u64 max", write([](Append& a) { a.u64(UINT64_MAX); }),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"f32 1.0", write([](Append& a) { a.f32(1.0f); }), {0x00, 0x00, 0x80, 0x3F}},
        {"byte string", write([](Append& a) { a.bytes(Bytes{7, 8}); }), {0x02, 7, 8}},
        {"optional", write([](Append& a) { a.tag(false); a.tag(true); a.u8(5); }), {0x00, 0x01, 0x05}},
        {"variant", write([](Append& a) { a.variant(2); }), {0x02}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bytes, c.want) << c.what;
}

TEST(Payload, RoundTripsExtremes) {
    Bytes out;
    Append a(out);
    a.u16(0xFFFF); a.u32(UINT32_MAX); a.u64(UINT64_MAX);
    a.i16(INT16_MIN); a.i32(INT32_MIN); a.i64(INT64_MIN);
    a.i16(INT16_MAX); a.i32(INT32_MAX); a.i64(INT64_MAX);
    // The text is not ASCII, so the round trip also covers multi-byte UTF-8.
    a.f32(-0.5f); a.text("héllo");
    Reader r(out);
    EXPECT_EQ(r.u16(), 0xFFFF);
    EXPECT_EQ(r.u32(), UINT32_MAX);
    EXPECT_EQ(r.u64(), UINT64_MAX);
    EXPECT_EQ(r.i16(), INT16_MIN);
    EXPECT_EQ(r.i32(), INT32_MIN);
    EXPECT_EQ(r.i64(), INT64_MIN);
    EXPECT_EQ(r.i16(), INT16_MAX);
    EXPECT_EQ(r.i32(), INT32_MAX);
    EXPECT_EQ(r.i64(), INT64_MAX);
    EXPECT_EQ(r.f32(), -0.5f);
    EXPECT_EQ(r.text(), "héllo");
    // finish is true only when every read succeeded and no bytes remain.
    EXPECT_TRUE(r.finish());
}

// Each case reads one value from the bytes; `value` is what an accepted read gives.
TEST(Payload, VariableLengthLimits) {
    enum Kind { U16, U32, U64 };
    struct Case { Kind kind; Bytes bytes; bool accepted; uint64_t value; };
    // FF FF 03 is 127 + 127·128 + 3·16384 = 65535. A last byte of 04 would give 65536, so it is
    // refused. For U32, 0x0F shifted by 28 still fits and 0x10 does not. For U64 the tenth byte
    // may carry only bit 63, and it may not carry a continuation bit.
    const Case cases[] = {
        {U16, {0xFF, 0xFF, 0x03}, true, 0xFFFF},
        {U16, {0xFF, 0xFF, 0x04}, false, 0},
        {U16, {0x80, 0x80, 0x03}, true, 0xC000},
        {U16, {0x80, 0x80, 0x83}, false, 0},
        {U16, {0x80, 0x00}, true, 0},  // longer than shortest is fine
        {U16, {0x80}, false, 0},       // ends early
        {U16, {}, false, 0},
        {U32, {0x80, 0x80, 0x80, 0x80, 0x0F}, true, 0xF0000000},
        {U32, {0x80, 0x80, 0x80, 0x80, 0x10}, false, 0},
        {U32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 0xFFFFFFFF},
        {U64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, true, 1ull << 63},
        {U64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, false, 0},
        {U64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81}, false, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        Reader r(c.bytes);
        // Reads one value of the case's width, widened to 64 bits so all three kinds compare
        // alike.
        uint64_t v = c.kind == U16 ? r.u16() : c.kind == U32 ? r.u32() : r.u64();
        EXPECT_EQ(r.ok(), c.accepted) << "case " << i;
        if (c.accepted) {
            EXPECT_EQ(v, c.value) << "case " << i;
            // An accepted read must also consume exactly the case's bytes, padding groups
            // included.
            EXPECT_TRUE(r.finish()) << "case " << i;
        }
    }
}

TEST(Payload, RejectsBadTagsAndVariants) {
    struct Case { const char* what; Bytes bytes; bool (*read)(Reader&); };
    // A variant of n accepts 0 to n-1. bytes_exact needs its length prefix to equal the buffer
    // size. raw reads a fixed count with no prefix, and f32 needs all four bytes.
    const Case cases[] = {
        {"bool 2", {0x02}, [](Reader& r) { r.boolean(); return r.ok(); }},
        {"tag 2", {0x02}, [](Reader& r) { r.tag(); return r.ok(); }},
        {"variant 3 of 3", {0x03}, [](Reader& r) { r.variant(3); return r.ok(); }},
        {"fixed bytes wrong count", {0x03, 1, 2, 3}, [](Reader& r) { uint8_t d[4]; r.bytes_exact(d); return r.ok(); }},
        {"byte string past end", {0x05, 1, 2}, [](Reader& r) { r.bytes(); return r.ok(); }},
        {"raw past end", {1, 2}, [](Reader& r) { uint8_t d[3]; r.raw(d); return r.ok(); }},
        {"f32 short", {0, 0, 0}, [](Reader& r) { r.f32(); return r.ok(); }},
    };
    for (const auto& c : cases) {
        Reader r(c.bytes);
        EXPECT_FALSE(c.read(r)) << c.what;
    }
    const Bytes two{0x02};
    Reader ok(two);
    // The accepted variant returns its index.
    EXPECT_EQ(ok.variant(3), 2u);
    EXPECT_TRUE(ok.finish());
}

TEST(Payload, FailureIsStickyAndLeftoversRefused) {
    Bytes in{0x02, 0x05};
    Reader r(in);
    // The byte 2 is not a valid boolean, so the reader fails here.
    r.boolean();
    // Even though the byte 0x05 remains, the failed reader returns 0 and does not read it.
    EXPECT_EQ(r.u8(), 0);  // stays failed
    EXPECT_FALSE(r.ok());
    Reader extra(in);
    extra.u8();
    EXPECT_TRUE(extra.ok());
    // One byte is left unread, so finish refuses even though no read failed.
    EXPECT_FALSE(extra.finish());
}

TEST(Payload, Lists) {
    auto u16 = [](Reader& r) { return r.u16(); };
    // A list is a count followed by that many elements.
    Bytes three = write([](Append& a) { a.count(3); a.u16(1); a.u16(300); a.u16(3); });
    Reader r(three);
    EXPECT_EQ(r.list<uint16_t>(u16), (std::vector<uint16_t>{1, 300, 3}));
    EXPECT_TRUE(r.finish());

    // A huge count in a short input ends early instead of reserving the count.
    Bytes huge = write([](Append& a) { a.count(UINT64_MAX >> 1); a.u16(1); });
    Reader h(huge);
    EXPECT_TRUE(h.list<uint16_t>(u16).empty());
    EXPECT_FALSE(h.ok());

    struct Case { uint64_t count; int elements; bool accepted; };
    // exact_list needs the count to equal 3 and that many elements present. Cases 2, 4 and 1000000
    // have the wrong count, and the last case ends one element early.
    const Case exact[] = {{3, 3, true}, {2, 2, false}, {4, 4, false}, {1000000, 3, false}, {3, 2, false}};
    for (const auto& c : exact) {
        Bytes in = write([&](Append& a) {
            a.count(c.count);
            for (int i = 0; i < c.elements; ++i) a.u16(static_cast<uint16_t>(i));
        });
        Reader e(in);
        auto v = e.exact_list<uint16_t>(3, u16);
        // finish carries the verdict, since it is false after any failure.
        EXPECT_EQ(e.finish(), c.accepted) << c.count << " " << c.elements;
        if (c.accepted) {
            EXPECT_EQ(v, (std::vector<uint16_t>{0, 1, 2}));
        }
    }
}
