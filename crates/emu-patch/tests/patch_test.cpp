/*
 * Tests format detection, error messages, the Beat-number reader and the IPS, UPS and BPS appliers
 * through emu_patch::apply. IPS cases are built inline; UPS comes from test::make_ups or
 * hand-built bodies, and BPS from a small chainable builder, each sealed with test::seal.
 * frame_checks runs one valid UPS or BPS patch through the checks both formats share: right
 * source, already patched, wrong source, damaged patch and too-small limit. The last tests show
 * frame errors come before content checks and that a declared 1 TiB size is refused from the
 * header alone.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "emu_patch/patch.hpp"
#include "emu_patch/reader.hpp"
#include "helpers.hpp"

using emu_patch::Format;
using emu_patch::PatchError;
using test::Bytes;
using test::bytes;

namespace {

// 512 MiB, the same limit the messages test prints as 536870912 bytes.
constexpr uint64_t kLimit = 0x20000000;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(Format, RecognisedByFirstBytes) {
    struct Case {
        Bytes patch;
        std::optional<Format> kind;
    } cases[] = {
        {bytes("PAT"), std::nullopt},
        {bytes("PATC"), std::nullopt},  // four bytes can never be IPS
        {bytes("PATCH"), Format::Ips},
        {bytes("UPS1"), Format::Ups},
        {bytes("BPS1xx"), Format::Bps},
        {Bytes{0xD6, 0xC3, 0xC4, 0x00}, Format::Vcdiff},
        {Bytes{0xD6, 0xC3, 0xC4, 0x01}, std::nullopt},
        {Bytes{0x50, 0x4B, 0x03, 0x04}, Format::Archipelago},
        {bytes("BPS2"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = Format::of(c.patch);
        EXPECT_EQ(got.has_value(), c.kind.has_value());
        if (got && c.kind) {
            EXPECT_EQ(Format::Value(*got), Format::Value(*c.kind));
        }
    }
    // A patch no format recognises is reported as not a patch rather than damaged.
    auto r = emu_patch::apply(bytes("PAT"), bytes("rom"), kLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PatchError::not_a_patch());
}

TEST(PatchError, Messages) {
    std::pair<PatchError, const char*> cases[] = {
        {PatchError::not_a_patch(), "it is not an IPS, UPS, BPS, xdelta or Archipelago patch"},
        {PatchError::damaged(), "the patch is damaged"},
        {PatchError::wrong_source_checksum(0xABCD, 0x12345678),
         "the patch is for a different ROM: one with checksum 0000ABCD, not 12345678"},
        {PatchError::wrong_source_md5("aa", "bb"), "the patch is for a different ROM: one with MD5 aa, not bb"},
        {PatchError::already_patched(), "the game is already patched"},
        {PatchError::came_out_wrong(), "the patched game came out wrong, so the patch was made from a different ROM"},
        {PatchError::too_big(536870912), "the patched game would be bigger than 536870912 bytes"},
        {PatchError::unsupported("a code table of its own"),
         "the patch uses a code table of its own, which is not supported"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(Reader, BeatNumbers) {
    struct Case {
        Bytes in;
        std::optional<uint64_t> value;
    } cases[] = {
        {{0x80}, 0},
        {{0x81}, 1},
        {{0x00, 0x80}, 128},
        {{0x7F, 0x80}, 255},
        {{0x00}, std::nullopt},                                        // cut off
        {Bytes(10, 0x00), std::nullopt},                               // ten bytes, no end
        {cat({Bytes(10, 0x00), Bytes{0x80}}), std::nullopt},           // eleven bytes
        {{0x7F, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x80}, UINT64_MAX},
        {{0x7F, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x81}, std::nullopt},  // past 2^64 - 1
    };
    for (const auto& c : cases) {
        emu_patch::reader::Reader r(c.in);
        auto v = r.beat_number();
        ASSERT_EQ(v.ok(), c.value.has_value()) << ::testing::PrintToString(c.in);
        if (v) EXPECT_EQ(*v, *c.value);
        else EXPECT_EQ(v.error(), PatchError::damaged());
    }
    // Two numbers read back to back, each taking only its own bytes, leave the reader empty.
    Bytes both = {0x00, 0x80, 0x81};
    emu_patch::reader::Reader r(both);
    EXPECT_EQ(*r.beat_number(), 128u);
    EXPECT_EQ(*r.beat_number(), 1u);
    EXPECT_TRUE(r.empty());
}

TEST(Ips, AppliesRecords) {
    const Bytes rom = bytes("ABCDEFGH");
    const Bytes magic = bytes("PATCH"), eof = bytes("EOF");
    struct Case {
        const char* name;
        Bytes patch;
        uint64_t limit;
        std::optional<Bytes> out;
        std::optional<PatchError> error;
    } cases[] = {
        {"magic only", magic, kLimit, std::nullopt, PatchError::damaged()},
        {"no records", cat({magic, eof}), kLimit, rom, {}},
        {"data record", cat({magic, {0, 0, 1, 0, 2, 'x', 'y'}, eof}), kLimit, bytes("AxyDEFGH"), {}},
        {"run record", cat({magic, {0, 0, 2, 0, 0, 0, 3, 'z'}, eof}), kLimit, bytes("ABzzzFGH"), {}},
        {"later record wins", cat({magic, {0, 0, 0, 0, 2, 'p', 'q'}, {0, 0, 1, 0, 1, 'r'}, eof}), kLimit,
         bytes("prCDEFGH"), {}},
        {"grows with zeros", cat({magic, {0, 0, 10, 0, 1, 'k'}, eof}), kLimit,
         cat({rom, {0, 0, 'k'}}), {}},
        {"empty run past end extends", cat({magic, {0, 0, 12, 0, 0, 0, 0, 'z'}, eof}), kLimit,
         cat({rom, {0, 0, 0, 0}}), {}},
        {"truncation cuts", cat({magic, eof, {0, 0, 3}}), kLimit, bytes("ABC"), {}},
        {"truncation never lengthens", cat({magic, eof, {0, 0, 20}}), kLimit, rom, {}},
        {"one byte after EOF ignored", cat({magic, eof, {0}}), kLimit, rom, {}},
        {"two bytes after EOF ignored", cat({magic, eof, {0, 0}}), kLimit, rom, {}},
        {"four bytes after EOF ignored", cat({magic, eof, {0, 0, 0, 3}}), kLimit, rom, {}},
        {"no EOF", cat({magic, {0, 0, 1, 0, 1, 'x'}}), kLimit, std::nullopt, PatchError::damaged()},
        {"data cut off", cat({magic, {0, 0, 1, 0, 9, 'x'}, eof}), kLimit, std::nullopt, PatchError::damaged()},
        {"size cut off", cat({magic, {0, 0, 1, 0}}), kLimit, std::nullopt, PatchError::damaged()},
        {"record past limit", cat({magic, {0, 0, 8, 0, 1, 'x'}, eof}), 8, std::nullopt, PatchError::too_big(8)},
        {"record up to limit", cat({magic, {0, 0, 7, 0, 1, 'x'}, eof}), 8, bytes("ABCDEFGx"), {}},
        {"rom longer than limit", cat({magic, eof}), 7, std::nullopt, PatchError::too_big(7)},
    };
    for (const auto& c : cases) {
        auto r = emu_patch::apply(c.patch, rom, c.limit);
        if (c.out) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, *c.out) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().message();
        }
    }
    // The record claims 0xFFFF bytes at offset 0xFFFFFF while only four follow, yet the error is
    // too_big, so the size is checked before the data is read.
    auto big = emu_patch::apply(cat({magic, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}, eof}), rom, 1 << 20);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "the patched game would be bigger than 1048576 bytes");
}

namespace {

// The CRC-sealed frame checks shared by UPS and BPS, run against one valid patch.
void frame_checks(const Bytes& patch, const Bytes& source, const Bytes& target) {
    // Applied to its own source the patch must give the target.
    auto ok = emu_patch::apply(patch, source, kLimit);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, target);

    // Applying it to the target is recognised as already patched.
    auto again = emu_patch::apply(patch, target, kLimit);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), PatchError::already_patched());

    Bytes other = test::random_bytes(source.size(), 99);
    auto wrong = emu_patch::apply(patch, other, kLimit);
    ASSERT_FALSE(wrong);
    // A ROM of the same size but other bytes is refused by CRC, reporting the expected CRC first.
    EXPECT_EQ(wrong.error(), PatchError::wrong_source_checksum(emu_patch::crc32(source), emu_patch::crc32(other)));

    Bytes flipped = patch;
    flipped[5] ^= 0x40;
    // Flipping a byte breaks the patch's own CRC; an empty ROM shows this is found before the ROM
    // is checked.
    auto damaged = emu_patch::apply(flipped, Bytes{}, kLimit);  // fails on its own CRC before the ROM is read
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), PatchError::damaged());

    // One byte under the target size is enough to fail.
    auto small = emu_patch::apply(patch, source, target.size() - 1);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), PatchError::too_big(target.size() - 1));
}

}  // namespace

TEST(Ups, RoundTripAndChecks) {
    Bytes source = test::random_bytes(4096, 1);
    Bytes target = source;
    // Changed bytes and growth to 5000 with 0x11 give one patch; the shrunk case below checks a
    // target shorter than its source.
    for (size_t i = 100; i < 200; ++i) target[i] ^= 0x5A;
    target.resize(5000, 0x11);
    SCOPED_TRACE("ups");
    frame_checks(test::make_ups(source, target), source, target);

    Bytes shrunk(source.begin(), source.begin() + 1000);
    shrunk[3] ^= 1;
    frame_checks(test::make_ups(source, shrunk), source, shrunk);
}

TEST(Ups, WrongLengthWithSourceCrcIsWrongSource) {
    const Bytes source = bytes("hello"), target = bytes("jello");
    Bytes patch = bytes("UPS1");
    // The ROM's CRC matches but its length does not, and the error still reports wrong source with
    // both CRCs equal.
    test::beat(patch, 6);  // a length the ROM does not have
    test::beat(patch, 5);
    test::beat(patch, 0);
    patch.insert(patch.end(), {'h' ^ 'j', 0});
    patch = test::seal(patch, source, target);
    auto r = emu_patch::apply(patch, source, kLimit);
    ASSERT_FALSE(r);
    uint32_t crc = emu_patch::crc32(source);
    EXPECT_EQ(r.error(), PatchError::wrong_source_checksum(crc, crc));
}

TEST(Ups, HunkPastTargetIsDropped) {
    const Bytes source = bytes("abcd"), target = bytes("abcX");
    Bytes patch = bytes("UPS1");
    test::beat(patch, 4);
    test::beat(patch, 4);
    test::beat(patch, 3);
    // The hunk xors d to X at offset 3, then two more bytes land past the 4-byte target and are
    // dropped; the result still meets the target CRC.
    patch.insert(patch.end(), {'d' ^ 'X', 0x33, 0x44, 0});  // two bytes beyond the target
    auto r = emu_patch::apply(test::seal(patch, source, target), source, kLimit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, target);

    Bytes cut = bytes("UPS1");
    test::beat(cut, 4);
    test::beat(cut, 4);
    test::beat(cut, 3);
    // The last hunk never ends, which is damaged rather than cut short.
    cut.push_back(0x11);  // no terminating 0
    auto damaged = emu_patch::apply(test::seal(cut, source, target), source, kLimit);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), PatchError::damaged());
}

namespace {

// A BPS body is BPS1, source size, target size, metadata length and metadata, then actions. Each
// action is ((n - 1) << 2) | kind, with kinds 0 source read, 1 target read, 2 source copy and 3
// target copy; copies add an offset of magnitude << 1 with the sign in the low bit. source_copy(3,
// 5) writes the Beat numbers 10 and 10.
struct Bps {
    Bytes body = bytes("BPS1");
    Bps(uint64_t source, uint64_t target, const Bytes& metadata = {}) {
        test::beat(body, source);
        test::beat(body, target);
        test::beat(body, metadata.size());
        body.insert(body.end(), metadata.begin(), metadata.end());
    }
    Bps& source_read(uint64_t n) { return action(n, 0); }
    Bps& target_read(const Bytes& b) {
        action(b.size(), 1);
        body.insert(body.end(), b.begin(), b.end());
        return *this;
    }
    // The offset moves a cursor kept from the previous copy of the same kind, not an absolute
    // position.
    Bps& source_copy(uint64_t n, int64_t delta) { return action(n, 2).relative(delta); }
    Bps& target_copy(uint64_t n, int64_t delta) { return action(n, 3).relative(delta); }
    Bps& action(uint64_t n, int kind) {
        test::beat(body, ((n - 1) << 2) | kind);
        return *this;
    }
    Bps& relative(int64_t d) {
        test::beat(body, (uint64_t(d < 0 ? -d : d) << 1) | (d < 0 ? 1 : 0));
        return *this;
    }
    Bytes seal(const Bytes& source, const Bytes& target) const { return test::seal(body, source, target); }
};

}  // namespace

TEST(Bps, Actions) {
    const Bytes source = bytes("0123456789");
    struct Case {
        const char* name;
        Bps patch;
        Bytes target;
    } cases[] = {
        {"source read", Bps(10, 4).source_read(4), bytes("0123")},
        {"target read", Bps(10, 3, bytes("meta")).target_read(bytes("abc")), bytes("abc")},
        {"source copy forward and back", Bps(10, 6).source_copy(3, 5).source_copy(3, -8), bytes("567012")},
        {"target copy repeats the last byte", Bps(10, 5).target_read(bytes("ab")).target_copy(3, 1), bytes("abbbb")},
        {"overlapping target copy", Bps(10, 6).target_read(bytes("ab")).target_copy(4, 0), bytes("ababab")},
        {"empty target", Bps(10, 0), Bytes{}},
    };
    for (const auto& c : cases) {
        auto r = emu_patch::apply(c.patch.seal(source, c.target), source, kLimit);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(*r, c.target) << c.name;
    }
}

TEST(Bps, DamagedActions) {
    const Bytes source = bytes("0123456789");
    const Bytes target = bytes("xxxx");
    struct Case {
        const char* name;
        Bps patch;
    } cases[] = {
        {"longer than the target", Bps(10, 4).target_read(bytes("abcde"))},
        {"source read past the rom", Bps(10, 12).source_read(11)},
        {"source copy before 0", Bps(10, 4).source_copy(1, -1)},
        {"source copy past the rom", Bps(10, 4).source_copy(4, 7)},
        {"target copy from nothing", Bps(10, 4).target_copy(1, 0)},
        {"target copy at output end", Bps(10, 4).target_read(bytes("a")).target_copy(1, 1)},
        {"short output", Bps(10, 4).target_read(bytes("abc"))},
        {"metadata past the body", Bps(10, 4, bytes("meta"))},
        {"metadata only, target not empty", Bps(10, 4)},
    };
    // The metadata case declares more metadata than follows.
    cases[7].patch.body.resize(cases[7].patch.body.size() - 4);
    for (const auto& c : cases) {
        auto r = emu_patch::apply(c.patch.seal(source, target), source, kLimit);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), PatchError::damaged()) << c.name << ": " << r.error().message();
    }
}

TEST(Bps, ChecksAndTargetCrc) {
    Bytes source = test::random_bytes(3000, 5);
    Bytes target(source.begin() + 500, source.end());
    target.insert(target.end(), {1, 2, 3});
    // Copies the last 2500 source bytes starting at 500, then adds three literal bytes.
    Bytes patch = Bps(3000, target.size()).source_copy(2500, 500).target_read({1, 2, 3}).seal(source, target);
    SCOPED_TRACE("bps");
    frame_checks(patch, source, target);

    Bytes wrong_target = target;
    wrong_target[0] ^= 1;
    // Sealed with the CRC of a different target, so every action succeeds and only the final check
    // fails.
    Bytes liar = Bps(3000, target.size()).source_copy(2500, 500).target_read({1, 2, 3}).seal(source, wrong_target);
    auto r = emu_patch::apply(liar, source, kLimit);
    ASSERT_FALSE(r);
    // A result whose CRC differs from the sealed target CRC is reported as came out wrong, not
    // damaged.
    EXPECT_EQ(r.error(), PatchError::came_out_wrong());
}

TEST(Beat, FrameErrorsComeFirst) {
    for (const char* magic : {"UPS1", "BPS1"}) {
        Bytes eleven(11, 0);
        // Eleven bytes cannot hold the 12-byte CRC footer.
        EXPECT_EQ(emu_patch::apply_ups(eleven, {}, kLimit).error(), PatchError::damaged());
        // Twelve bytes whose last word is the CRC of the first eight: still too short to hold a magic.
        Bytes twelve(8, 0);
        test::put32(twelve, emu_patch::crc32(twelve));
        std::memcpy(twelve.data(), magic, 4);
        twelve.resize(8);
        test::put32(twelve, emu_patch::crc32(twelve));
        // The magic sends the patch to UPS or BPS, and it is still refused as damaged.
        auto r = emu_patch::apply(twelve, {}, kLimit);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PatchError::damaged()) << magic;
    }
}

TEST(Limits, DeclaredSizesAboveTheLimitAreRefusedBeforeAllocating) {
    // Each patch declares a 1 TiB result; nothing of that size may be allocated.
    const Bytes rom = bytes("tiny rom");
    // 1 TiB, declared in the header while the ROM is 8 bytes.
    const uint64_t huge = 1ull << 40;
    Bytes ups = bytes("UPS1");
    test::beat(ups, rom.size());
    test::beat(ups, huge);
    Bytes bps = bytes("BPS1");
    test::beat(bps, rom.size());
    test::beat(bps, huge);
    test::beat(bps, 0);
    for (const Bytes& body : {ups, bps}) {
        auto r = emu_patch::apply(test::seal(body, rom, bytes("whatever")), rom, kLimit);
        ASSERT_FALSE(r);
        // The error names the apply limit, found from the declared size before any action runs.
        EXPECT_EQ(r.error(), PatchError::too_big(kLimit));
    }
}
