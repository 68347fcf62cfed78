/*
 * Checks the pieces that turn emulator frames into shown pictures: which drawing style and texture
 * upscaling level a picture style gets on each system, the 3D render scale chosen for a set of
 * placements, target texture sizes, the quick enlargement factor, the LCD-grid and scanline masks
 * with their turning, EPX enlargement, colour correction tables and the conversion of frames to
 * images. Each test feeds small hand-made frames or placement lists and compares against values
 * worked out by hand, so a change in rounding, weights or orientation shows up here. The two
 * helpers below make pixels that tell apart where they came from and predict what a mask weight
 * does to a pixel.
 */
#include <gtest/gtest.h>

#include <vector>

#include "color/color.hpp"
#include "filter/filter.hpp"
#include "video/video.hpp"
#include "view/screens/picture.hpp"

using namespace kivrel;
using emu_core::System;
using emu_core::video::Frame;
using emu_core::video::ScreenSize;
using layout::Placement;
using layout::Rotation;
using view::screens::DrawingStyle;

namespace {

// Gives each pixel an opaque colour taken from its index, so any pixel moved to the wrong place by
// a turn or enlargement breaks the equality checks; index 1 gives 0xFF010203 and index 2 gives
// 0xFF020406, and the product is masked to 24 bits so alpha stays 0xFF.
Frame numbered(uint16_t w, uint16_t h) {
    Frame f(w, h);
    for (uint32_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = 0xFF000000u | (i * 0x010203u & 0xFFFFFF);
    return f;
}

// Predicts one mask weight applied to a pixel: each channel becomes c × w ÷ 256, clamped at 255,
// and alpha is forced to 0xFF; for example 0x80 with weight 160 gives 128 × 160 ÷ 256 = 80, while
// 0xFF with weight 272 would give 270 and is clamped to 255.
uint32_t scaled(uint32_t p, uint32_t w) {
    auto ch = [w](uint32_t c) { return std::min<uint32_t>(c * w / 256, 255); };
    return 0xFF000000u | ch((p >> 16) & 0xFF) << 16 | ch((p >> 8) & 0xFF) << 8 | ch(p & 0xFF);
}

}  // namespace

TEST(Pictures, DrawingStyleAndTextureLevel) {
    using P = settings::PictureStyle;
    struct C {
        P pic;
        System sys;
        DrawingStyle style;
        uint8_t level;
    };
    // Auto resolves by system (Smooth on the 3DS, Sharp on the DS), only Smooth and RoundedPixels
    // ask for a nonzero texture level, and a style value outside the enum is expected to fall to
    // Scanlines with level 0.
    const std::vector<C> cases = {
        {P::Auto, System::N3ds, DrawingStyle::Smooth, 0},   {P::Auto, System::Nds, DrawingStyle::Sharp, 0},
        {P::SharpPixels, System::N3ds, DrawingStyle::Sharp, 0}, {P::Smooth, System::Gba, DrawingStyle::Smooth, 1},
        {P::RoundedPixels, System::Gb, DrawingStyle::Rounded, 2}, {P::LcdGrid, System::Gb, DrawingStyle::LcdGrid, 0},
        {P::Scanlines, System::Nds, DrawingStyle::Scanlines, 0},
        {static_cast<P>(9), System::Nds, DrawingStyle::Scanlines, 0},
    };
    // The style's number is printed on failure so the failing row can be told apart.
    for (const auto& c : cases) {
        EXPECT_EQ(view::screens::drawing_style(c.pic, c.sys), c.style) << int(c.pic);
        EXPECT_EQ(view::screens::texture_upscaling_level(c.pic), c.level) << int(c.pic);
    }
}

TEST(Pictures, RenderScaleAnswers) {
    const std::vector<ScreenSize> ds = {{256, 192}, {256, 192}};
    const std::vector<ScreenSize> n3ds = {{400, 240}, {320, 240}};
    // Builds a list holding one placement of screen 0 at the origin with the given size and turn.
    auto one = [](float w, float h, Rotation r = Rotation::Upright) {
        return std::vector<Placement>{{0, 0, 0, w, h, r}};
    };
    // match_display derives the scale from how large the placements are against the native
    // screens; fixed(n) returns n whatever the placements are.
    const auto match = picture::Resolution3d::match_display();
    struct C {
        const char* name;
        picture::Resolution3d choice;
        System sys;
        std::vector<ScreenSize> screens;
        std::vector<Placement> places;
        float scale;
        uint32_t want;
    };
    // Worked rows: 512×384 over a 256×192 DS screen is 2; 700×525 is about 2.7 but the DS stays at
    // 2; 320×240 is 1.25 and keeps 1; 256×192 points at display scale 2 are 512×384 device pixels,
    // so 2; 1000×600 over the 400×240 3DS top screen is 2.5 and gives 3; 3DS results stop at 4; at
    // least 1 comes back for tiny placements, an empty list, a system without 3D and a screen
    // index with no native size.
    const std::vector<C> cases = {
        {"ds at 512x384", match, System::Nds, ds, one(512, 384), 1, 2},
        {"ds at 700x525 capped at 2", match, System::Nds, ds, one(700, 525), 1, 2},
        {"ds at 320x240 keeps 1", match, System::Nds, ds, one(320, 240), 1, 1},
        {"ds at 256x192 points on a 2x display", match, System::Nds, ds, one(256, 192), 2, 2},
        {"3ds top at 1000x600", match, System::N3ds, n3ds, one(1000, 600), 1, 3},
        {"3ds capped at 4", match, System::N3ds, n3ds, one(4000, 2400), 1, 4},
        {"quarter turn swaps native axes", match, System::Nds, ds, one(384, 512, Rotation::Cw90), 1, 2},
        {"tiny placement gives 1", match, System::Nds, ds, one(10, 10), 1, 1},
        {"no placements", match, System::Nds, ds, {}, 1, 1},
        {"other systems draw no 3d", match, System::Gba, {{240, 160}}, one(2400, 1600), 1, 1},
        {"fixed is unchanged", picture::Resolution3d::fixed(3), System::Gba, {{240, 160}}, one(1, 1), 1, 3},
        {"unknown screen index ignored", match, System::Nds, ds, {{7, 0, 0, 2000, 2000, Rotation::Upright}}, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(view::render_scale(c.choice, c.sys, c.screens, c.places, c.scale), c.want) << c.name;
    }
}

// Four 2000×1500 placements are each brought down to 1414×1060, the same factor of about 0.707 on
// both sides, so together they hold about half the pixels asked for; a single small placement at
// scale 2 is 200.5×101 device pixels and its fraction rounds to 201×101.
TEST(Pictures, TargetSizesRoundAndKeepToTheBudget) {
    const std::vector<Placement> four(4, Placement{0, 0, 0, 2000, 1500, Rotation::Upright});
    const auto big = view::screens::target_sizes(four, 1.0f);
    ASSERT_EQ(big.size(), 4u);
    for (const auto& t : big) EXPECT_EQ(t, (view::screens::TargetSize{1414, 1060}));
    const std::vector<Placement> one = {{0, 0, 0, 100.25f, 50.5f, Rotation::Upright}};
    EXPECT_EQ(view::screens::target_sizes(one, 2.0f)[0], (view::screens::TargetSize{201, 101}));
}

// quick_factor divides the placement's device size by the native size: 512 over 256 is 2, a
// smaller placement still gets 1, 5000 over 256 is about 19.5 but is held to 6, and 268.8 over 256
// is 1.05 and stays 1; smooth_wants_gpu stays off for enlargements up to 1.1 on both axes and
// turns on for doubling or for a shrunk axis.
TEST(Pictures, QuickFactorAndSmoothThreshold) {
    EXPECT_EQ(view::screens::quick_factor(512, 1, 256), 2u);
    EXPECT_EQ(view::screens::quick_factor(100, 1, 256), 1u);
    EXPECT_EQ(view::screens::quick_factor(5000, 1, 256), 6u);
    EXPECT_EQ(view::screens::quick_factor(268.8f, 1, 256), 1u);  // 5 % larger: shown at its own size
    EXPECT_FALSE(view::screens::smooth_wants_gpu({269, 202}, 256, 192));
    EXPECT_FALSE(view::screens::smooth_wants_gpu({281, 192}, 256, 192));  // within 1.1
    EXPECT_TRUE(view::screens::smooth_wants_gpu({512, 384}, 256, 192));
    EXPECT_TRUE(view::screens::smooth_wants_gpu({200, 192}, 256, 192));
}

// Mask weights are per-pixel multipliers over 256 for one n×n cell, stored row by row: the LCD
// grid darkens the last column and last row and darkest at their corner, while scanlines lift the
// upper rows to 272 and dim the lower ones to 140; at n = 4 the LCD grid's first row ends in 140
// and its corner is 76, and the scanline cell has two bright and two dark rows.
TEST(Filters, MaskWeights) {
    EXPECT_EQ(filter::lcd_grid(2).weights, (std::vector<uint16_t>{256, 184, 184, 132}));
    EXPECT_EQ(filter::lcd_grid(3).weights, (std::vector<uint16_t>{256, 256, 160, 256, 256, 160, 160, 160, 100}));
    EXPECT_EQ(filter::lcd_grid(4).weights.back(), 76);
    EXPECT_EQ(filter::lcd_grid(4).weights[3], 140);
    EXPECT_EQ(filter::scanlines(2).weights, (std::vector<uint16_t>{272, 272, 140, 140}));
    EXPECT_EQ(filter::scanlines(3).weights, (std::vector<uint16_t>{272, 272, 272, 272, 272, 272, 140, 140, 140}));
    const auto s4 = filter::scanlines(4).weights;
    EXPECT_EQ(std::vector<uint16_t>(s4.begin() + 4, s4.begin() + 12),
              (std::vector<uint16_t>{272, 272, 272, 272, 140, 140, 140, 140}));
}

// turned rotates the weight grid the same way the picture is turned, so scanline rows become
// columns on a quarter turn.
TEST(Filters, TurnedScanlinesBecomeVerticalLines) {
    const auto m = filter::scanlines(3);
    // Clockwise: the dark bottom row ends up as the left column.
    EXPECT_EQ(m.turned(Rotation::Cw90).weights,
              (std::vector<uint16_t>{140, 272, 272, 140, 272, 272, 140, 272, 272}));
    // Anticlockwise the dark row lands in the right column.
    EXPECT_EQ(m.turned(Rotation::Cw270).weights,
              (std::vector<uint16_t>{272, 272, 140, 272, 272, 140, 272, 272, 140}));
    // A half turn moves the dark row to the top.
    EXPECT_EQ(m.turned(Rotation::Cw180).weights,
              (std::vector<uint16_t>{140, 140, 140, 272, 272, 272, 272, 272, 272}));
    const auto g = filter::lcd_grid(3);
    // Upright is the identity, and a quarter turn followed by three quarters restores the mask.
    EXPECT_EQ(g.turned(Rotation::Upright), g);
    EXPECT_EQ(g.turned(Rotation::Cw90).turned(Rotation::Cw270), g);
}

// shade enlarges each source pixel into a k×k cell and multiplies each cell pixel by the weight at
// its cell position; the loop rebuilds the expected picture from scaled(), so the grey 0xFF808080
// source gets 128 × 100 ÷ 256 = 50 at its cell's bottom-right corner.
TEST(Filters, LcdGridShadesEachCellsEdges) {
    Frame f(2, 2);
    f.pixels = {0xFF808080u, 0xFFFF0000u, 0xFF00FF40u, 0xFFFFFFFFu};
    const Frame out = filter::shade(f, 3, filter::lcd_grid(3));
    ASSERT_EQ(out.width, 6);
    ASSERT_EQ(out.height, 6);
    for (uint32_t y = 0; y < 6; ++y) {
        for (uint32_t x = 0; x < 6; ++x) {
            const uint32_t src = f.at(x / 3, y / 3);
            const bool right = x % 3 == 2, bottom = y % 3 == 2;
            const uint32_t want = right && bottom ? scaled(src, 100) : right || bottom ? scaled(src, 160) : src;
            EXPECT_EQ(out.at(x, y), want) << x << "," << y;
        }
    }
    // Bright weights saturate at 255 and make the pixel opaque.
    Frame one(1, 1);
    // This pixel has alpha 0; the output is opaque, and the top rows at weight 272 give 240 × 272
    // ÷ 256 = 255 for red and 16 × 272 ÷ 256 = 17 for green and blue, hence 0xFFFF1111.
    one.pixels = {0x00F01010u};
    EXPECT_EQ(filter::shade(one, 2, filter::scanlines(2)).pixels,
              (std::vector<uint32_t>{0xFFFF1111u, 0xFFFF1111u, scaled(0xF01010, 140), scaled(0xF01010, 140)}));
}

TEST(Filters, TurnEnlargeAndEpx) {
    const Frame f = numbered(3, 2);
    // A quarter turn clockwise swaps width and height, 3×2 becoming 2×3, and the new top-left
    // pixel comes from the source's bottom-left.
    const Frame cw = filter::turn(f, Rotation::Cw90);
    ASSERT_EQ(cw.width, 2);
    ASSERT_EQ(cw.height, 3);
    EXPECT_EQ(cw.at(1, 0), f.at(0, 0));  // top-left goes to the top-right
    EXPECT_EQ(cw.at(0, 0), f.at(0, 1));
    EXPECT_EQ(filter::turn(cw, Rotation::Cw270), f);
    EXPECT_EQ(filter::turn(filter::turn(f, Rotation::Cw180), Rotation::Cw180), f);
    const Frame big = numbered(70, 40);  // crosses the 32-pixel tiles
    // Two quarter turns must equal one half turn on a frame larger than one tile in both
    // directions.
    EXPECT_EQ(filter::turn(filter::turn(big, Rotation::Cw90), Rotation::Cw90), filter::turn(big, Rotation::Cw180));

    // enlarge copies each source pixel into a k×k block, so output pixels x 4–5, y 2–3 all come
    // from source (2, 1).
    const Frame e = filter::enlarge(f, 2);
    ASSERT_EQ(e.width, 6);
    EXPECT_EQ(e.at(5, 3), f.at(2, 1));
    EXPECT_EQ(e.at(4, 2), f.at(2, 1));

    // A diagonal edge: EPX rounds the corner, a flat picture stays flat.
    const uint32_t K = 0xFF000000u, W = 0xFFFFFFFFu;
    Frame d(2, 2);
    // Black only at the top-left: in scale2x that pixel's block turns its bottom-right sub-pixel
    // white, because both its right and lower neighbours are white, giving the rows K K W W / K W
    // W W / W W W W / W W W W.
    d.pixels = {K, W, W, W};
    const Frame s2 = filter::scale2x(d);
    EXPECT_EQ(s2.pixels, (std::vector<uint32_t>{K, K, W, W, K, W, W, W, W, W, W, W, W, W, W, W}));
    Frame flat(2, 2);
    flat.pixels.assign(4, W);
    // On a uniform picture EPX has nothing to round and must equal plain enlargement, while on the
    // diagonal the outer corners keep their colours.
    EXPECT_EQ(filter::scale3x(flat), filter::enlarge(flat, 3));
    EXPECT_EQ(filter::scale3x(d).at(0, 0), K);
    EXPECT_EQ(filter::scale3x(d).at(5, 5), W);
}

// Each correction table holds one opaque colour per 15-bit console colour; the expected entries
// are fixed reference values for each profile, with black and white mapping to themselves in both.
TEST(Colors, CorrectionTables) {
    const auto gba = color::build(color::Profile::Gba);
    const auto gb = color::build(color::Profile::GameBoy);
    ASSERT_EQ(gba.size(), 32768u);
    ASSERT_EQ(gb.size(), 32768u);
    // Each entry is the corrected colour of its own index, the consoles' 15-bit colour with red in
    // bits 0-4 and blue in bits 10-14.
    struct Case {
        const char* name;
        uint16_t index;
        uint32_t gb, gba;
    };
    for (const Case& c : {Case{"black", 0x0000, 0xFF000000u, 0xFF000000u},
                          Case{"white", 0x7FFF, 0xFFFFFFFFu, 0xFFFFFFFFu},
                          Case{"pure red", 0x001F, 0xFFE93B6Fu, 0xFFE6476Fu},
                          Case{"pure green", 0x03E0, 0xFF61E45Au, 0xFF75E947u},
                          Case{"pure blue", 0x7C00, 0xFF4775DEu, 0xFF2B61E4u},
                          Case{"red 31, green 16, blue 4", 0x121F, 0xFFED8178u, 0xFFE96F71u}}) {
        EXPECT_EQ(gb[c.index], c.gb) << c.name;
        EXPECT_EQ(gba[c.index], c.gba) << c.name;
    }
    for (uint32_t p : gb) EXPECT_EQ(p >> 24, 0xFFu);

    // A frame's pixel is looked up by its own colour.
    Frame f(6, 1);
    // corrected looks a pixel up only when each channel is the widened form of a 5-bit value; the
    // last pixel's channels 0xFF, 0x84 and 0x21 are 31, 16 and 4 widened, which is index 0x121F,
    // so it gets that table entry.
    f.pixels = {0xFFFFFFFFu, 0xFF810000u, 0xFFF80000u, 0xFFFF0000u, 0xFF0000FFu, 0xFFFF8421u};
    const Frame c = color::corrected(f, gba);
    EXPECT_EQ(c.pixels[0], 0xFFFFFFFFu);  // white stays white
    EXPECT_EQ(c.pixels[1], 0xFF810000u);  // not a 5-bit expansion: unchanged
    EXPECT_EQ(c.pixels[2], 0xFFF80000u);  // 0xF8 is not 31 widened (that is 0xFF)
    EXPECT_EQ(c.pixels[3], 0xFFE6476Fu);  // pure red
    EXPECT_EQ(c.pixels[4], 0xFF2B61E4u);  // pure blue
    EXPECT_EQ(c.pixels[5], 0xFFE96F71u);  // red 31, green 16, blue 4
}

// render_image enlarges by the factor and writes RGBA bytes with the frame's alpha kept; the
// output is 4×2, and bytes 28–31 are pixel 7, at x 3 of row 1, which comes from the second source
// pixel and keeps its 0x80 alpha.
TEST(Video, ImagesCarryTheFramePixels) {
    Frame f(2, 1);
    f.pixels = {0xFF112233u, 0x80445566u};
    const auto img = video::render_image(f, 2);
    EXPECT_EQ(img.width(), 4u);
    EXPECT_EQ(img.height(), 2u);
    const uint8_t* rgba = img.rgba();
    EXPECT_EQ((std::vector<uint8_t>(rgba, rgba + 4)), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0xFF}));
    EXPECT_EQ((std::vector<uint8_t>(rgba + 28, rgba + 32)), (std::vector<uint8_t>{0x44, 0x55, 0x66, 0x80}));
    // A 2×2 BGRA image needs 16 bytes; a 15-byte buffer gives no image.
    EXPECT_FALSE(video::bgra_image(2, 2, std::vector<uint8_t>(15)));
    EXPECT_TRUE(video::bgra_image(2, 2, std::vector<uint8_t>(16)));
}
