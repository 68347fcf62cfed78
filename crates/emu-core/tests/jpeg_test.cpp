#include "emu_core/jpeg.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "kivrel_test/jpeg_writer.hpp"
#include "kivrel_test/memory_cap.hpp"
#include "kivrel_test/temp_dir.hpp"
#include "kivrel_test/tools.hpp"

namespace {

using emu_core::jpeg::decode;
using kivrel_test::JpegLayout;
using kivrel_test::write_jpeg;

constexpr int SIDE = 16;
// Four 8 × 8 quarters, one block each, so full quality keeps each colour nearly exact.
const uint8_t QUARTERS[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {250, 250, 250}};

int quarter(int x, int y) { return (y % SIDE >= 8) * 2 + (x % SIDE >= 8); }

// The samples for the layout's given colours that show QUARTERS, repeated (grey: their first
// channel).
std::vector<uint8_t> samples(const JpegLayout& l) {
    std::vector<uint8_t> out;
    const J_COLOR_SPACE given = l.given;
    for (int y = 0; y < l.height; ++y)
        for (int x = 0; x < l.width; ++x) {
            const uint8_t* c = QUARTERS[quarter(x, y)];
            if (given == JCS_GRAYSCALE) out.push_back(c[0]);
            else out.insert(out.end(), c, c + 3);
            // Adobe's inverted CMYK with no black: each ink's sample is the colour it leaves.
            if (given == JCS_CMYK) out.push_back(255);
        }
    return out;
}

std::vector<uint8_t> file(const JpegLayout& l) { return write_jpeg(samples(l), l); }

const auto ANY_SIZE = [](uint32_t, uint32_t) { return true; };

TEST(Jpeg, DecodesEveryKindLibjpegWrites) {
    struct Case {
        const char* name;
        JpegLayout layout;
    } cases[] = {
        {"baseline", {SIDE, SIDE, JCS_RGB}},
        {"stored as RGB", {SIDE, SIDE, JCS_RGB, JCS_RGB}},
        {"progressive", {SIDE, SIDE, JCS_RGB, JCS_UNKNOWN, true}},
        {"arithmetic", {SIDE, SIDE, JCS_RGB, JCS_UNKNOWN, false, true}},
        {"grey", {SIDE, SIDE, JCS_GRAYSCALE}},
        {"CMYK stored as YCCK", {SIDE, SIDE, JCS_CMYK}},
        {"CMYK", {SIDE, SIDE, JCS_CMYK, JCS_CMYK}},
    };
    for (const auto& c : cases) {
        auto read = decode(file(c.layout), ANY_SIZE);
        ASSERT_TRUE(read) << c.name;
        ASSERT_EQ(read->width, uint32_t(SIDE)) << c.name;
        ASSERT_EQ(read->height, uint32_t(SIDE)) << c.name;
        ASSERT_EQ(read->rgba.size(), size_t(SIDE * SIDE * 4)) << c.name;
        for (int y = 0; y < SIDE; ++y)
            for (int x = 0; x < SIDE; ++x) {
                const uint8_t* want = QUARTERS[quarter(x, y)];
                const uint8_t* got = &read->rgba[size_t(y * SIDE + x) * 4];
                for (int k = 0; k < 3; ++k) {
                    const int w = c.layout.given == JCS_GRAYSCALE ? want[0] : want[k];
                    ASSERT_NEAR(got[k], w, 4) << c.name << " at " << x << "," << y << " channel " << k;
                }
                ASSERT_EQ(got[3], 255) << c.name;
            }
    }
}

TEST(Jpeg, AFileMissingOnlyItsEndMarkerReads) {
    for (bool progressive : {false, true}) {
        auto whole = file({SIDE, 256, JCS_RGB, JCS_UNKNOWN, progressive});
        auto read = decode(whole, ANY_SIZE);
        ASSERT_TRUE(read) << progressive;
        whole.resize(whole.size() - 2);
        auto cut = decode(whole, ANY_SIZE);
        ASSERT_TRUE(cut) << progressive;
        EXPECT_EQ(cut->rgba, read->rgba) << progressive;
    }
}

// Rows are read one by one, yet the pixels hold no spare room (24 rows once took room for 32).
TEST(Jpeg, PixelMemoryIsThePicturesSize) {
    for (bool progressive : {false, true}) {
        auto read = decode(file({SIDE, 24, JCS_RGB, JCS_UNKNOWN, progressive}), ANY_SIZE);
        ASSERT_TRUE(read) << progressive;
        EXPECT_EQ(read->rgba.size(), size_t(SIDE * 24 * 4)) << progressive;
        EXPECT_EQ(read->rgba.capacity(), read->rgba.size()) << progressive;
    }
}

TEST(Jpeg, TheSizeIsAskedBeforeAnythingIsDecoded) {
    uint32_t asked_w = 0, asked_h = 0;
    EXPECT_FALSE(decode(file({SIDE, 8}), [&](uint32_t w, uint32_t h) {
        asked_w = w;
        asked_h = h;
        return false;
    }));
    EXPECT_EQ(asked_w, uint32_t(SIDE));
    EXPECT_EQ(asked_h, 8u);
}

// The frame's size changed in place: the data then covers one corner of what it claims.
std::vector<uint8_t> claiming(std::vector<uint8_t> f, uint8_t frame, uint16_t side) {
    for (size_t i = 0; i + 9 < f.size(); ++i)
        if (f[i] == 0xFF && f[i + 1] == frame) {
            f[i + 5] = f[i + 7] = uint8_t(side >> 8);
            f[i + 6] = f[i + 8] = uint8_t(side);
            return f;
        }
    ADD_FAILURE() << "no frame header";
    return f;
}

std::vector<uint8_t> without_end(std::vector<uint8_t> f) {
    f.resize(f.size() - 2);
    return f;
}

// The first scan's data runs from its marker to the next marker (not a stuffed byte nor a
// restart): cut halfway through it.
std::vector<uint8_t> halfway_through_first_scan(std::vector<uint8_t> b) {
    size_t first = 0, next = 0;
    for (size_t i = 0; i + 1 < b.size() && !next; ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xDA && !first) first = i;
        else if (first && b[i] == 0xFF && b[i + 1] != 0 && (b[i + 1] & 0xF8) != 0xD0) next = i;
    b.resize((first + next) / 2);
    return b;
}

TEST(Jpeg, RefusesWhatIsNotAWholeJpegWithoutTakingMemoryForIt) {
    const auto baseline = file({SIDE, SIDE});
    const auto tall = file({SIDE, 256});
    const auto progressive = file({SIDE, SIDE, JCS_RGB, JCS_UNKNOWN, true});
    const auto progressive_tall = file({SIDE, 256, JCS_RGB, JCS_UNKNOWN, true});
    const auto arithmetic = file({SIDE, SIDE, JCS_RGB, JCS_UNKNOWN, false, true});
    const auto progressive_arithmetic = file({SIDE, SIDE, JCS_RGB, JCS_UNKNOWN, true, true});
    std::vector<uint8_t> counts_past_256 = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x13, 0x00};
    counts_past_256.insert(counts_past_256.end(), 16, 0xFF);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"not a JPEG", {1, 2, 3}},
        {"a Huffman table of more than 256 codes", counts_past_256},
        {"fill bytes before the start", [] {
             std::vector<uint8_t> b(8, 0xFF);
             b.insert(b.end(), {0xD8, 0xFF, 0xC4, 0x01, 0x01});
             b.resize(42);
             return b;
         }()},
        {"cut before its last rows", std::vector<uint8_t>(tall.begin(), tall.end() - 200)},
        {"ended early by its end marker", [&] {
             auto b = std::vector<uint8_t>(tall.begin(), tall.end() - 200);
             b.insert(b.end(), {0xFF, 0xD9});
             return b;
         }()},
        {"60000 square, baseline", claiming(baseline, 0xC0, 60000)},
        {"60000 square, progressive", claiming(progressive, 0xC2, 60000)},
        // Read whole before any row comes out: refused all the same.
        {"1024 square, progressive", claiming(progressive, 0xC2, 1024)},
        // Arithmetic-coded data reads zeros past its end without a warning: the bytes ending
        // before the end marker tell.
        {"1024 square, arithmetic, its end marker cut", without_end(claiming(arithmetic, 0xC9, 1024))},
        {"1024 square, progressive and arithmetic, its end marker cut",
         without_end(claiming(progressive_arithmetic, 0xCA, 1024))},
        {"progressive, cut halfway through its first scan", halfway_through_first_scan(progressive_tall)},
        {"progressive and arithmetic, cut halfway through its first scan",
         halfway_through_first_scan(file({SIDE, 256, JCS_RGB, JCS_UNKNOWN, true, true}))},
    };
    for (const auto& c : cases) {
        std::string got = kivrel_test::within_memory(uint64_t{64} << 20, [&] {
            return decode(c.bytes, ANY_SIZE) ? std::string("decoded") : std::string("refused");
        });
        EXPECT_EQ(got, "refused") << c.name;
    }
}

// Arithmetic-coded data needs next to no bits for a plain band: its coder meets the end marker
// (or the next scan's marker) with blocks still to come and reads zeros for them, as it should.
// Such files read, with the pixels of the same picture in Huffman codes (the same coefficients),
// however little data they hold for what they claim.
TEST(Jpeg, ArithmeticDataEndingAtAMarkerReads) {
    constexpr int W = 64, H = 256;
    for (bool progressive : {false, true})
        for (int band : {48, 96, 200}) {
            const auto samples = kivrel_test::over_plain_band(W, H, band);
            const auto huffman = decode(write_jpeg(samples, {W, H, JCS_RGB, JCS_UNKNOWN, progressive}), ANY_SIZE);
            ASSERT_TRUE(huffman);
            const auto read = decode(write_jpeg(samples, {W, H, JCS_RGB, JCS_UNKNOWN, progressive, true}), ANY_SIZE);
            EXPECT_TRUE(read && read->rgba == huffman->rgba) << "progressive " << progressive << ", a band of " << band;
        }
    // Data for 16 square claiming 1024 square, its end marker in place: its four blocks come first
    // in the top row of blocks, and the rest decodes from no data.
    for (bool progressive : {false, true}) {
        const auto whole = claiming(file({SIDE, SIDE, JCS_RGB, JCS_UNKNOWN, progressive, true}), progressive ? 0xCA : 0xC9,
                                    1024);
        const auto read = decode(whole, ANY_SIZE);
        EXPECT_TRUE(read) << progressive;
        if (!read) continue;
        ASSERT_EQ(read->width, 1024u);
        ASSERT_EQ(read->height, 1024u);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 32; ++x)
                for (int k = 0; k < 3; ++k)
                    ASSERT_NEAR(read->rgba[(size_t(y) * 1024 + x) * 4 + k], QUARTERS[x / 8][k], 4)
                        << progressive << " at " << x << "," << y;
    }
}

// Photos over plain bands and a mostly plain screenshot, made as a player's tools make them
// (cjpeg's default subsampling, then jpegtran -arithmetic), give djpeg's pixels exactly.
TEST(Jpeg, ArithmeticPicturesOverPlainBandsGiveDjpegsPixels) {
    KIVREL_NEEDS_TOOL(kivrel_test::installed("/usr/bin/cjpeg") && kivrel_test::installed("/usr/bin/jpegtran") &&
                          kivrel_test::installed("/usr/bin/djpeg"),
                      "cjpeg, jpegtran and djpeg (libjpeg-turbo-progs)");
    kivrel_test::TempDir dir;
    auto ppm = [](int w, int h, const std::vector<uint8_t>& rgb) {
        return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + std::string(rgb.begin(), rgb.end());
    };
    // A screenshot: a bar of stripes at its top, one window of noise, the rest one colour.
    auto screenshot = [] {
        std::vector<uint8_t> rgb = kivrel_test::over_plain_band(1280, 720, 0);
        for (int y = 0; y < 720; ++y)
            for (int x = 0; x < 1280; ++x)
                if (y >= 40 && !(y < 200 && x >= 300 && x < 700))
                    std::copy_n(std::array<uint8_t, 3>{236, 236, 240}.data(), 3, &rgb[(size_t(y) * 1280 + x) * 3]);
        return rgb;
    };
    struct Picture {
        const char* name;
        int w, h;
        std::vector<uint8_t> rgb;
    };
    const Picture pictures[] = {
        {"a photo over 48 plain rows", 1920, 1080, kivrel_test::over_plain_band(1920, 1080, 48)},
        {"a photo over 200 plain rows", 1920, 1080, kivrel_test::over_plain_band(1920, 1080, 200)},
        {"a photo over 540 plain rows", 1920, 1080, kivrel_test::over_plain_band(1920, 1080, 540)},
        {"a mostly plain screenshot", 1280, 720, screenshot()},
    };
    for (const auto& p : pictures)
        for (const char* mode : {"", " -progressive"}) {
            const std::string name = std::string(p.name) + mode;
            kivrel_test::write_file(dir / "in.ppm", ppm(p.w, p.h, p.rgb));
            const std::string in = (dir / "in.ppm").string(), huffman = (dir / "h.jpg").string(),
                              coded = (dir / "a.jpg").string(), out = (dir / "out.ppm").string();
            ASSERT_EQ(std::system(("/usr/bin/cjpeg -outfile '" + huffman + "' '" + in + "'").c_str()), 0) << name;
            ASSERT_EQ(std::system(("/usr/bin/jpegtran -arithmetic" + std::string(mode) + " -outfile '" + coded + "' '" +
                                   huffman + "'")
                                      .c_str()),
                      0)
                << name;
            ASSERT_EQ(std::system(("/usr/bin/djpeg -pnm -outfile '" + out + "' '" + coded + "'").c_str()), 0) << name;
            const std::string bytes = kivrel_test::read_file(coded), want = kivrel_test::read_file(out);
            const std::string header = "P6\n" + std::to_string(p.w) + " " + std::to_string(p.h) + "\n255\n";
            ASSERT_EQ(want.substr(0, header.size()), header) << name;
            const auto read = decode(std::vector<uint8_t>(bytes.begin(), bytes.end()), ANY_SIZE);
            EXPECT_TRUE(read) << name;
            if (!read) continue;
            ASSERT_EQ(read->width, uint32_t(p.w)) << name;
            ASSERT_EQ(read->height, uint32_t(p.h)) << name;
            size_t differing = 0;
            for (size_t i = 0; i < size_t(p.w) * p.h; ++i)
                for (size_t k = 0; k < 3; ++k) differing += read->rgba[i * 4 + k] != uint8_t(want[header.size() + i * 3 + k]);
            EXPECT_EQ(differing, 0u) << name;
        }
}

}  // namespace
