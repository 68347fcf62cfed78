#include "emu_core/jpeg.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kivrel_test/jpeg_writer.hpp"
#include "kivrel_test/memory_cap.hpp"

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

TEST(Jpeg, RefusesWhatIsNotAWholeJpegWithoutTakingMemoryForIt) {
    const auto baseline = file({SIDE, SIDE});
    const auto tall = file({SIDE, 256});
    const auto progressive = file({SIDE, SIDE, JCS_RGB, JCS_UNKNOWN, true});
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
        // Arithmetic-coded data reads zeros past its end without a warning.
        {"1024 square, arithmetic", claiming(file({SIDE, SIDE, JCS_RGB, JCS_UNKNOWN, false, true}), 0xC9, 1024)},
        {"1024 square, progressive and arithmetic",
         claiming(file({SIDE, SIDE, JCS_RGB, JCS_UNKNOWN, true, true}), 0xCA, 1024)},
        {"progressive, cut halfway through its first scan", [] {
             auto b = file({SIDE, 256, JCS_RGB, JCS_UNKNOWN, true});
             // The first scan's data runs from its marker to the next marker (not a stuffed
             // byte nor a restart).
             size_t first = 0, next = 0;
             for (size_t i = 0; i + 1 < b.size() && !next; ++i)
                 if (b[i] == 0xFF && b[i + 1] == 0xDA && !first) first = i;
                 else if (first && b[i] == 0xFF && b[i + 1] != 0 && (b[i + 1] & 0xF8) != 0xD0) next = i;
             b.resize((first + next) / 2);
             return b;
         }()},
    };
    for (const auto& c : cases) {
        std::string got = kivrel_test::within_memory(uint64_t{64} << 20, [&] {
            return decode(c.bytes, ANY_SIZE) ? std::string("decoded") : std::string("refused");
        });
        EXPECT_EQ(got, "refused") << c.name;
    }
}

}  // namespace
