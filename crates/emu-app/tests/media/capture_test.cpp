/*
 * Tests the capture helpers. compose lays console screens into one picture, encode_png writes that
 * picture as PNG, stamp formats a time, and create_capture and save_screenshot place files beside
 * the game without replacing any. Each PNG is checked two ways: its chunks are walked with their
 * CRCs recomputed through zlib, and it is decoded with stb_image. This covers both the byte layout
 * and the colours.
 */
#include <gtest/gtest.h>

#include <thread>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <zlib.h>

#include "capture/capture.hpp"
#include "capture/png.hpp"
#include "helpers.hpp"

namespace {

using namespace kivrel::capture;
using emu_core::video::Frame;
using media_test::Bytes;

// Every pixel is set to the same colour.
Frame filled(uint16_t w, uint16_t h, uint32_t colour) {
    Frame f(w, h);
    std::fill(f.pixels.begin(), f.pixels.end(), colour);
    return f;
}

// Opaque black, with alpha in the top byte; compose leaves it wherever a column has no screen
// pixel.
constexpr uint32_t BLACK = 0xFF000000;

TEST(CaptureCompose, ColumnsPerConsoleScreensStackedInOrder) {
    struct Case {
        const char* name;
        std::vector<Frame> screens;
        uint32_t consoles;
        uint16_t width, height;
        // (x, y, expected colour) probes
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> probes;
    };
    // Each column takes the screen count divided by the console count, rounded up, and stacks
    // those screens top to bottom. For example, three screens on two consoles give columns of two
    // and one. Zero consoles counts as one, and more consoles than screens leaves only the columns
    // that hold a screen. Width is the sum of the column widths and height is the tallest column.
    std::vector<Case> cases = {
        {"one DS", {filled(256, 192, 1), filled(256, 192, 2)}, 1, 256, 384, {{0, 0, 1}, {255, 191, 1}, {0, 192, 2}, {255, 383, 2}}},
        {"two DS", {filled(256, 192, 1), filled(256, 192, 2), filled(256, 192, 3), filled(256, 192, 4)}, 2, 512, 384,
         {{0, 0, 1}, {0, 192, 2}, {256, 0, 3}, {511, 383, 4}}},
        {"two GBA", {filled(240, 160, 1), filled(240, 160, 2)}, 2, 480, 160, {{239, 159, 1}, {240, 0, 2}}},
        {"one GBA", {filled(240, 160, 1)}, 1, 240, 160, {{0, 0, 1}}},
        {"no consoles counts as one", {filled(4, 2, 1), filled(4, 2, 2)}, 0, 4, 4, {{0, 0, 1}, {0, 2, 2}}},
        {"more consoles than screens", {filled(4, 2, 1), filled(4, 2, 2)}, 5, 8, 2, {{0, 0, 1}, {4, 1, 2}}},
        {"narrow and short", {filled(4, 2, 1), filled(2, 2, 2), filled(3, 1, 3)}, 2, 7, 4,
         {{3, 3, BLACK}, {0, 2, 2}, {2, 2, BLACK}, {4, 0, 3}, {6, 0, 3}, {4, 1, BLACK}, {6, 3, BLACK}}},
    };
    for (auto& c : cases) {
        Frame p = compose(c.screens, c.consoles);
        EXPECT_EQ(p.width, c.width) << c.name;
        EXPECT_EQ(p.height, c.height) << c.name;
        // The pixel vector must hold exactly width × height values.
        ASSERT_EQ(p.pixels.size(), size_t(p.width) * p.height) << c.name;
        for (auto [x, y, colour] : c.probes) EXPECT_EQ(p.at(x, y), colour) << c.name << " at " << x << "," << y;
    }
}

TEST(CaptureCompose, RowsAreCopiedUnscaled) {
    Frame top(3, 2), bottom(3, 1);
    for (uint32_t i = 0; i < 6; ++i) top.pixels[i] = 0xFF000000 | i;
    bottom.pixels = {7, 8, 9};
    // The bottom screen's raw values 7, 8 and 9, which have no alpha, pass through unchanged, so
    // rows are copied as they are.
    Frame p = compose(std::vector<Frame>{top, bottom}, 1);
    EXPECT_EQ(p.pixels, (std::vector<uint32_t>{0xFF000000, 0xFF000001, 0xFF000002, 0xFF000003, 0xFF000004,
                                               0xFF000005, 7, 8, 9}));
}

// Holds the chunk types in file order, the IHDR payload, and all IDAT payloads joined together.
struct Png {
    std::vector<std::string> chunks;
    Bytes ihdr, idat;
};

Png chunks_of(const Bytes& b) {
    Png out;
    // Skips the 8-byte signature. Each chunk is a 4-byte length, a 4-byte type, the data and a
    // 4-byte CRC, hence 12 + len per step.
    size_t at = 8;
    while (at + 12 <= b.size()) {
        size_t len = media_test::be(b, at, 4);
        std::string type(b.begin() + at + 4, b.begin() + at + 8);
        Bytes data(b.begin() + at + 8, b.begin() + at + 8 + len);
        // The CRC covers the type and the data but not the length.
        uLong crc = crc32(0, b.data() + at + 4, static_cast<uInt>(len + 4));
        EXPECT_EQ(media_test::be(b, at + 8 + len, 4), crc) << type;
        out.chunks.push_back(type);
        if (type == "IHDR") out.ihdr = data;
        if (type == "IDAT") out.idat.insert(out.idat.end(), data.begin(), data.end());
        at += 12 + len;
    }
    return out;
}

TEST(CapturePng, DecodesToThePicturesColoursWithoutAlpha) {
    Frame p(37, 23);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            // Linear congruential noise; bits 16 to 21 give a value from 0 to 63, so neighbouring
            // pixels differ.
            seed = seed * 1103515245 + 12345;
            uint32_t noise = (seed >> 16) & 0x3F;
            p.at(x, y) = 0xFF000000 | (x * 7 + noise) << 16 | (y * 11) << 8 | ((x ^ y) * 5 & 0xFF);
        }
    p.at(5, 5) = 0x00123456;  // fully transparent: keeps its colour
    Bytes png = encode_png(p);
    ASSERT_FALSE(png.empty());
    EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
    Png parts = chunks_of(png);
    EXPECT_EQ(parts.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Width 37 and height 23 as 4-byte big-endian values, bit depth 8, colour type 2 (RGB), then
    // compression, filter and interlace all 0.
    EXPECT_EQ(parts.ihdr, (Bytes{0, 0, 0, 37, 0, 0, 0, 23, 8, 2, 0, 0, 0}));
    // 0x78 is the zlib header for deflate with a 32 KiB window.
    EXPECT_EQ(parts.idat[0], 0x78);
    EXPECT_EQ(parts.idat[1], 0x9C);  // deflate at the default level, 6

    int w = 0, h = 0, n = 0;
    // stb is asked for 3 channels, while n reports the file's own channel count, so 3 shows that
    // no alpha was stored.
    uint8_t* rgb = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 3);
    ASSERT_NE(rgb, nullptr);
    ASSERT_EQ(w, 37);
    ASSERT_EQ(h, 23);
    EXPECT_EQ(n, 3);
    for (uint32_t y = 0; y < 23; ++y)
        for (uint32_t x = 0; x < 37; ++x) {
            uint32_t want = p.at(x, y);
            const uint8_t* px = rgb + (y * 37 + x) * 3;
            // Only the low 24 bits are compared, so the transparent pixel at 5,5 must decode to
            // its colour.
            ASSERT_EQ((uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2]), want & 0xFFFFFF) << x << "," << y;
        }
    stbi_image_free(rgb);
}

TEST(CapturePng, EachRowTakesTheCheapestOfTheFourFilters) {
    // Rows of one colour: the first row is cheapest as differences from the left (Sub),
    // every later row as differences from the row above (Up).
    Frame p = filled(16, 4, 0xFF806040);
    Png parts = chunks_of(encode_png(p));
    // Each decoded row is one filter byte plus 16 × 3 colour bytes, 49 in all, so row r's filter
    // byte sits at r × 49.
    Bytes raw((16 * 3 + 1) * 4);
    uLongf len = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &len, parts.idat.data(), parts.idat.size()), Z_OK);
    ASSERT_EQ(len, raw.size());
    std::vector<int> filters;
    for (size_t r = 0; r < 4; ++r) filters.push_back(raw[r * 49]);
    // PNG filter type 1 is Sub and type 2 is Up.
    EXPECT_EQ(filters, (std::vector<int>{1, 2, 2, 2}));
    // Rows that change by a steady step to the right, unlike the row above: Sub every time.
    Frame ramp(8, 2);
    for (uint32_t x = 0; x < 8; ++x) ramp.at(x, 0) = 0xFF000000 | (x * 3) << 16;
    // Red steps by +3 in the first row and by −20 in the second; the second row's filter byte is
    // at 8 × 3 + 1 = 25.
    for (uint32_t x = 0; x < 8; ++x) ramp.at(x, 1) = 0xFF000000 | (200 - x * 20) << 16;
    Png r2 = chunks_of(encode_png(ramp));
    Bytes raw2((8 * 3 + 1) * 2);
    len = raw2.size();
    ASSERT_EQ(uncompress(raw2.data(), &len, r2.idat.data(), r2.idat.size()), Z_OK);
    EXPECT_EQ(raw2[0], 1);
    EXPECT_EQ(raw2[25], 1);
    // An empty picture gives empty output, and so does a buffer of 3 pixels that does not match 2
    // × 2.
    EXPECT_TRUE(png::encode({}, 0, 0).empty());
    EXPECT_TRUE(png::encode(std::vector<uint32_t>(3), 2, 2).empty());
}

TEST(CaptureStamp, LocalTimeInTwentyTwoCharacters) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    // tm_mon counts from zero and tm_year from 1900, so stamp adds them back. Each field is padded
    // to two digits.
    t.tm_mon = 2;
    t.tm_mday = 9;
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 2;
    EXPECT_EQ(stamp(t), "2026-03-09 at 07.05.02");
    t.tm_hour = 23;
    EXPECT_EQ(stamp(t), "2026-03-09 at 23.05.02");
    // With no argument, stamp uses the current local time; the padding fixes its length at 22.
    EXPECT_EQ(stamp().size(), 22u);
}

class CaptureFiles : public media_test::TempDir {};

TEST_F(CaptureFiles, NamesNeverReplaceAFile) {
    const std::string at = "2026-03-09 at 07.05.02";
    // A name is the game's stem, a space, the stamp and the extension; a clash adds " 2", " 3"
    // before the extension.
    auto a = create_capture(dir / "Quest.nds", at, "png");
    auto b = create_capture(dir / "Quest.nds", at, "png");
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a.value().path, dir / "Quest 2026-03-09 at 07.05.02.png");
    EXPECT_EQ(b.value().path, dir / "Quest 2026-03-09 at 07.05.02 2.png");
    ASSERT_TRUE(a.value().file.write_all(Bytes{1, 2, 3}));
    ASSERT_TRUE(a.value().file.close());
    // A file made by an earlier call still blocks its name after it is closed, so this call gets "
    // 3".
    auto c = create_capture(dir / "Quest.nds", at, "png");
    ASSERT_TRUE(c);
    EXPECT_EQ(c.value().path.filename(), "Quest 2026-03-09 at 07.05.02 3.png");
    EXPECT_EQ(media_test::read_file(a.value().path), (Bytes{1, 2, 3}));

    struct Case {
        std::filesystem::path game;
        std::string name;
    };
    // Only the last extension is dropped (a.b.gba keeps a.b). A name that starts with a dot or has
    // no dot is kept whole, and an empty file name falls back to "capture".
    for (auto& k : std::vector<Case>{{dir / "a.b.gba", "a.b 2026-03-09 at 07.05.02.mov"},
                                     {dir / ".hidden", ".hidden 2026-03-09 at 07.05.02.mov"},
                                     {dir / "plain", "plain 2026-03-09 at 07.05.02.mov"},
                                     {dir / "", "capture 2026-03-09 at 07.05.02.mov"}}) {
        auto made = create_capture(k.game, at, "mov");
        ASSERT_TRUE(made) << k.game;
        EXPECT_EQ(made.value().path, dir / k.name);
    }
    // A missing folder is not created; the error is errc::no_such_file_or_directory.
    auto missing = create_capture(dir / "gone" / "Quest.nds", at, "png");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(CaptureFiles, AScreenshotIsSavedAndTold) {
    Frame p = filled(4, 3, 0xFF102030);
    auto first = save_screenshot(dir / "Quest.nds", "2026-03-09 at 07.05.02", p);
    auto second = save_screenshot(dir / "Quest.nds", "2026-03-09 at 07.05.02", p);
    auto nowhere = save_screenshot(dir / "nowhere" / "Quest.nds", "2026-03-09 at 07.05.02", p);
    // A success names only the file, while a failure gives the system's text for the error with
    // failed set.
    EXPECT_FALSE(first.failed);
    EXPECT_EQ(first.text, "Saved Quest 2026-03-09 at 07.05.02.png beside the game");
    EXPECT_FALSE(second.failed);
    EXPECT_EQ(second.text, "Saved Quest 2026-03-09 at 07.05.02 2.png beside the game");
    EXPECT_TRUE(nowhere.failed);
    EXPECT_EQ(nowhere.text, "Could not save a screenshot: No such file or directory");
    // The saved file holds exactly encode_png's bytes.
    EXPECT_EQ(media_test::read_file(dir / "Quest 2026-03-09 at 07.05.02.png"), encode_png(p));
    // The invalid byte 0xFF is shown as U+FFFD, whose UTF-8 encoding is EF BF BD.
    EXPECT_EQ(display_name(dir / "bad\xff name.png"), "bad\xEF\xBF\xBD name.png");
}

}  // namespace
