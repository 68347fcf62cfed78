/*
 * Tests the container against hand-built bytes. It covers a byte-exact header and round trip, a
 * table of malformed inputs checked against decode's order of checks, the error texts, the abort
 * on a wrong thumbnail size, and ExactList's count rule.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "emu_state/payload.hpp"
#include "emu_state/state.hpp"

using namespace emu_state;
using Bytes = std::vector<uint8_t>;
using K = DecodeError::Kind;

namespace {
// Rewrites the CRC after a test has edited the bytes.
void reseal(Bytes& b) {
    // zlib's crc32 is computed directly over all but the last 4 bytes and stored little-endian in
    // those 4 bytes, the same trailer encode writes.
    uint32_t c = static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size() - 4)));
    for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<uint8_t>(c >> (8 * i));
}
// Only the magic, the little-endian version and the tag are set. Every other field, including the
// payload length and the thumbnail size, stays 0, and the CRC stays wrong until reseal is called.
Bytes header(uint16_t version, uint8_t tag, size_t total) {
    Bytes b(total, 0);
    std::memcpy(b.data(), "EMUSTATE", 8);
    b[8] = version & 0xFF;
    b[9] = version >> 8;
    b[10] = tag;
    return b;
}
}  // namespace

TEST(State, EncodeLayoutAndRoundTrip) {
    const Bytes payload = {1, 2, 3};
    const Bytes rgb = {10, 20, 30, 40, 50, 60};
    Bytes file = encode({0xA1B2C3D4, 7, 3}, payload, Thumbnail{rgb, 2, 1});
    // A 28-byte version 2 header, 3 payload bytes, 2 x 1 x 3 thumbnail bytes and a 4-byte CRC make
    // 41 bytes.
    ASSERT_EQ(file.size(), 28u + 3 + 6 + 4);
    // Order is magic, version 2, system 3, a zero byte, state version 7, two zero bytes, game,
    // payload length 3, width 2 and height 1, each multi-byte field little-endian.
    const Bytes head = {'E', 'M', 'U', 'S', 'T', 'A', 'T', 'E', 2, 0, 3, 0, 7, 0, 0, 0,
                        0xD4, 0xC3, 0xB2, 0xA1, 3, 0, 0, 0, 2, 0, 1, 0};
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 28), head);
    uint32_t c = static_cast<uint32_t>(crc32(0, file.data(), static_cast<uInt>(file.size() - 4)));
    EXPECT_EQ(file[file.size() - 4] | (file[file.size() - 3] << 8) | (file[file.size() - 2] << 16) |
                  (uint32_t(file.back()) << 24),
              c);

    auto v = decode(file);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), payload);
    ASSERT_TRUE(v->thumbnail);
    EXPECT_EQ(Bytes(v->thumbnail->rgb.begin(), v->thumbnail->rgb.end()), rgb);
    EXPECT_EQ(v->thumbnail->width, 2);
    EXPECT_EQ(v->game, 0xA1B2C3D4u);
    EXPECT_EQ(v->state_version, 7);
    EXPECT_EQ(v->system, 3);

    // An empty payload with no thumbnail encodes to the 32-byte minimum of a version 2 file.
    auto empty = decode(encode({1, 1, 1}, {}, std::nullopt));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->payload.empty());
    EXPECT_FALSE(empty->thumbnail);
}

TEST(State, DecodeChecksInOrder) {
    // This file is 28 + 2 + 4 = 34 bytes, so index 29 is the second payload byte and flipping it
    // leaves only the checksum wrong.
    Bytes good = encode({5, 1, 2}, Bytes{9, 9}, std::nullopt);
    Bytes extra = good;
    extra.push_back(0);
    Bytes flipped = good;
    flipped[29] ^= 1;
    Bytes bad_magic = good;
    bad_magic[0] = 'X';
    Bytes wide_no_height = header(2, 1, 32);  // W = 10, H = 0: no picture, no thumbnail bytes
    wide_no_height[24] = 10;
    reseal(wide_no_height);
    // A 24-byte version 1 header with no payload plus a 4-byte CRC is exactly 28 bytes, valid once
    // resealed.
    Bytes v1 = header(1, 4, 28);
    reseal(v1);

    struct Case { const char* what; Bytes bytes; std::optional<DecodeError> error; };
    // Each case expects the first check that fails. For example, "v3" has 24 bytes, so it passes
    // the minimum size and fails on its version before the 32-byte check, and "tag 6" has 32
    // bytes, so it gets past the size checks to the tag.
    const Case cases[] = {
        {"23 bytes", Bytes(23, 0), DecodeError{K::Truncated}},
        {"bad magic", bad_magic, DecodeError{K::BadMagic}},
        {"v1 header alone", header(1, 1, 24), DecodeError{K::Truncated}},
        {"v2 short", header(2, 1, 31), DecodeError{K::Truncated}},
        {"v3", header(3, 1, 24), DecodeError{K::UnsupportedVersion, 3}},
        {"v0", header(0, 1, 40), DecodeError{K::UnsupportedVersion, 0}},
        {"tag 6", header(2, 6, 32), DecodeError{K::UnknownSystem, 0, 6}},
        {"tag 0", header(1, 0, 28), DecodeError{K::UnknownSystem, 0, 0}},
        {"one extra byte", extra, DecodeError{K::Truncated}},
        {"one byte short", Bytes(good.begin(), good.end() - 1), DecodeError{K::Truncated}},
        {"payload damaged", flipped, DecodeError{K::ChecksumMismatch}},
        {"10 x 0 picture", wide_no_height, std::nullopt},
        {"version 1", v1, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = decode(c.bytes);
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(r) << c.what << ": " << r.error().message();
            EXPECT_FALSE(r->thumbnail) << c.what;
        }
    }
    // A length field that points past the end is a truncation, never a read outside.
    Bytes huge = header(2, 1, 32);
    // The buffer is not resealed on purpose. The length check comes before the CRC check, so the
    // error is Truncated, not ChecksumMismatch.
    huge[20] = huge[21] = huge[22] = huge[23] = 0xFF;
    huge[24] = huge[25] = huge[26] = huge[27] = 0xFF;
    EXPECT_EQ(decode(huge).error().kind, K::Truncated);
}

TEST(State, DecodeErrorMessages) {
    EXPECT_EQ(DecodeError{K::Truncated}.message(), "save state is truncated or has trailing bytes");
    EXPECT_EQ(DecodeError{K::BadMagic}.message(), "not a save state (bad magic)");
    EXPECT_EQ((DecodeError{K::UnsupportedVersion, 3}).message(), "save state container version 3 is not supported");
    EXPECT_EQ((DecodeError{K::UnknownSystem, 0, 6}).message(), "save state is for unknown system tag 6");
    EXPECT_EQ(DecodeError{K::ChecksumMismatch}.message(), "save state checksum does not match");
}

TEST(StateDeathTest, EncodeRefusesAWrongThumbnail) {
    const Bytes rgb(5, 0);
    // 2 x 1 x 3 needs 6 bytes but 5 are given, and EXPECT_DEATH matches the "thumbnail size" text
    // printed to stderr.
    EXPECT_DEATH((void)encode({}, {}, Thumbnail{rgb, 2, 1}), "thumbnail size");
}

TEST(State, ExactListOfThePayload) {
    payload::ExactList<uint16_t, 3> list;
    list.items = {1, 500, 3};
    Bytes out;
    payload::Append a(out);
    list.write(a, [](payload::Append& w, uint16_t v) { w.u16(v); });
    // Expected bytes are the count 3, then 1 and 3 as one byte each and 500 as the two bytes F4
    // 03.
    EXPECT_EQ(out, (Bytes{3, 1, 0xF4, 0x03, 3}));

    auto u16 = [](payload::Reader& r) { return r.u16(); };
    payload::ExactList<uint16_t, 3> back;
    payload::Reader r(out);
    ASSERT_TRUE(back.read(r, u16));
    EXPECT_EQ(back.items, list.items);
    EXPECT_TRUE(r.finish());

    // The count 4 differs from N = 3, so read fails and items keeps its default three elements.
    const Bytes four = {4, 1, 2, 3, 4};
    payload::Reader r4(four);
    payload::ExactList<uint16_t, 3> refused;
    EXPECT_FALSE(refused.read(r4, u16));
    EXPECT_EQ(refused.items.size(), 3u);  // untouched
}
