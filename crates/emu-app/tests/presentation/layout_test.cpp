/*
 * Table tests for the screen layout code. place_consoles takes an arrangement, gap, rotation and
 * swap flag, the screen sizes of every console in order, a console count and an area. It returns
 * placements scaled to fit and centred. line lays out one row or column of screens with a gap, and
 * pixel_nearest maps a window point back to a screen pixel, clamping to the screen and undoing the
 * rotation.
 */
#include "layout/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace kivrel::layout;
using emu_core::video::ScreenSize;

namespace {

const std::vector<ScreenSize> kDs = {{256, 192}, {256, 192}};

// Builds a layout with only the fields the cases vary; the defaults are no gap, upright and
// unswapped.
Layout make(Arrangement a, float gap = 0.0f, Rotation r = Rotation::Upright, bool swapped = false) {
    Layout l;
    l.arrangement = a;
    l.gap = gap;
    l.rotation = r;
    l.swapped = swapped;
    return l;
}

// One table row: sizes lists every console's screens in order, and each wanted placement reads
// screen index, x, y, width, height and rotation.
struct Case {
    const char* name;
    Layout layout;
    std::vector<ScreenSize> sizes;
    uint32_t consoles;
    float area_w, area_h;
    std::vector<Placement> want;
};

}  // namespace

TEST(Layout, PlacesConsolesAsTheTableSays) {
    const auto R = Rotation::Upright;
    // Worked cases: two DS screens in a column make 256×384, so 1000×768 scales by 2 and centres
    // at x 244. The 3DS bottom screen sits at (400 − 320) / 2 = 40. A gap of 90 gives 192 + 90 +
    // 192 = 474, with the bottom screen at y 282. Two linked DS put 16 pixels between columns, 256
    // + 16 + 256 = 528. A zero-width area collapses both screens to size 0 at y 384.
    const std::vector<Case> cases = {
        {"ds vertical, exact fit", make(Arrangement::Vertical), kDs, 1, 512, 768,
         {{0, 0, 0, 512, 384, R}, {1, 0, 384, 512, 384, R}}},
        {"ds vertical, wide area centres", make(Arrangement::Vertical), kDs, 1, 1000, 768,
         {{0, 244, 0, 512, 384, R}, {1, 244, 384, 512, 384, R}}},
        {"swapped puts the bottom screen first", make(Arrangement::Vertical, 0, R, true), kDs, 1, 256, 384,
         {{1, 0, 0, 256, 192, R}, {0, 0, 192, 256, 192, R}}},
        {"single swapped shows only the bottom", make(Arrangement::Single, 0, R, true), kDs, 1, 256, 192,
         {{1, 0, 0, 256, 192, R}}},
        {"single shows only the top", make(Arrangement::Single), kDs, 1, 256, 192, {{0, 0, 0, 256, 192, R}}},
        {"horizontal row", make(Arrangement::Horizontal, 10), kDs, 1, 522, 192,
         {{0, 0, 0, 256, 192, R}, {1, 266, 0, 256, 192, R}}},
        {"3ds bottom centred under top", make(Arrangement::Vertical), {{400, 240}, {320, 240}}, 1, 400, 480,
         {{0, 0, 0, 400, 240, R}, {1, 40, 240, 320, 240, R}}},
        {"hybrid: large first, then the natural column", make(Arrangement::Hybrid), kDs, 1, 768, 384,
         {{0, 0, 0, 512, 384, R}, {0, 512, 0, 256, 192, R}, {1, 512, 192, 256, 192, R}}},
        {"hybrid swapped: large is the bottom, column unswapped", make(Arrangement::Hybrid, 0, R, true), kDs, 1,
         768, 384, {{1, 0, 0, 512, 384, R}, {0, 512, 0, 256, 192, R}, {1, 512, 192, 256, 192, R}}},
        {"two linked DS: 16 pixels between consoles", make(Arrangement::Vertical), {kDs[0], kDs[1], kDs[0], kDs[1]},
         2, 528, 384,
         {{0, 0, 0, 256, 192, R}, {1, 0, 192, 256, 192, R}, {2, 272, 0, 256, 192, R}, {3, 272, 192, 256, 192, R}}},
        {"two one-screen consoles as one horizontal console use the gap",
         make(Arrangement::Horizontal, 4), {{160, 144}, {160, 144}}, 1, 324, 144,
         {{0, 0, 0, 160, 144, R}, {1, 164, 0, 160, 144, R}}},
        {"one screen ignores the arrangement", make(Arrangement::Horizontal, 50), {{240, 160}}, 1, 480, 320,
         {{0, 0, 0, 480, 320, R}}},
        {"rotation 90 puts the top screen on the right", make(Arrangement::Vertical, 0, Rotation::Cw90), kDs, 1,
         384, 256, {{0, 192, 0, 192, 256, Rotation::Cw90}, {1, 0, 0, 192, 256, Rotation::Cw90}}},
        {"rotation 180 puts the top screen below", make(Arrangement::Vertical, 0, Rotation::Cw180), kDs, 1, 256,
         384, {{0, 0, 192, 256, 192, Rotation::Cw180}, {1, 0, 0, 256, 192, Rotation::Cw180}}},
        {"rotation 270 puts the top screen on the left", make(Arrangement::Vertical, 0, Rotation::Cw270), kDs, 1,
         384, 256, {{0, 0, 0, 192, 256, Rotation::Cw270}, {1, 192, 0, 192, 256, Rotation::Cw270}}},
        {"gap 90 makes a 474 high column", make(Arrangement::Vertical, 90), kDs, 1, 256, 474,
         {{0, 0, 0, 256, 192, R}, {1, 0, 282, 256, 192, R}}},
        {"zero-width area gives scale 0", make(Arrangement::Vertical), kDs, 1, 0, 768,
         {{0, 0, 384, 0, 0, R}, {1, 0, 384, 0, 0, R}}},
        {"no screens", make(Arrangement::Vertical), {}, 1, 100, 100, {}},
        {"zero-size screens", make(Arrangement::Vertical), {{0, 0}}, 1, 100, 100, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(place_consoles(c.layout, c.sizes, c.consoles, c.area_w, c.area_h), c.want) << c.name;
    }
}

TEST(Layout, LineCentresOnTheCrossSizeWithOneGapBetween) {
    const std::vector<ScreenSize> sizes = {{400, 240}, {320, 200}};
    const std::vector<uint32_t> order = {1, 0};
    // With true the screens form a row in the given order, screen 1 first. Screen 1 is centred on
    // the taller screen's 240 height at y (240 − 200) / 2 = 20, and screen 0 starts at 320 + 8 =
    // 328. With false they form a column: screen 1 is centred at x (400 − 320) / 2 = 40, and
    // screen 0 starts at y 200 + 8 = 208.
    EXPECT_EQ(line(sizes, order, true, 8),
              (std::vector<LineSlot>{{1, 0, 20, 320, 200}, {0, 328, 0, 400, 240}}));
    EXPECT_EQ(line(sizes, order, false, 8),
              (std::vector<LineSlot>{{1, 40, 0, 320, 200}, {0, 0, 208, 400, 240}}));
}

TEST(Layout, PixelNearestClampsAndUndoesTheRotation) {
    const ScreenSize ds{256, 192};
    const Placement up{0, 100, 50, 512, 384, Rotation::Upright};
    struct P {
        const char* name;
        Placement place;
        float x, y;
        Pixel want;
    };
    // An upright placement at (100, 50) draws a DS screen at 2×, so point (121, 91) lies 21, 41
    // into it and maps to pixel (10, 20), with halves dropped. Points beyond an edge clamp: y 5000
    // gives row 191, and x 612, the right edge, gives column 255.
    const std::vector<P> cases = {
        {"inside", up, 100 + 21, 50 + 41, {10, 20}},
        {"left of the screen maps to column 0", up, 0, 50 + 100, {0, 50}},
        {"below maps to the last row", up, 200, 5000, {50, 191}},
        {"far edge maps to the last column", up, 612, 50, {255, 0}},
        {"90: top-left is the bottom-left pixel", {0, 0, 0, 192, 256, Rotation::Cw90}, 0, 0, {0, 191}},
        {"90: top-right is the top-left pixel", {0, 0, 0, 192, 256, Rotation::Cw90}, 191.9f, 0, {0, 0}},
        {"180: top-left is the last pixel", {0, 0, 0, 256, 192, Rotation::Cw180}, 0, 0, {255, 191}},
        {"270: top-left is the top-right pixel", {0, 0, 0, 192, 256, Rotation::Cw270}, 0, 0, {255, 0}},
        {"270: bottom-left is the top-left pixel", {0, 0, 0, 192, 256, Rotation::Cw270}, 0, 255.9f, {0, 0}},
    };
    // For rotated placements the point is turned back to the screen's own axes, so a Cw90
    // placement's top-left corner is the screen's bottom-left pixel, and a Cw180 placement's
    // top-left corner is its last pixel.
    for (const auto& c : cases) {
        auto got = c.place.pixel_nearest(c.x, c.y, ds);
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
    }
    // A placement of zero size maps no point to a pixel, so pixel_nearest returns nothing rather
    // than a clamped pixel.
    EXPECT_FALSE((Placement{0, 0, 384, 0, 0, Rotation::Upright}.pixel_nearest(0, 384, ds)));
}
