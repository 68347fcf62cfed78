/*
 * Tests that map window points to touch-screen pixels through Placed rectangles at four rotations,
 * and tests of pointer_press, pointer_move and pointer_up producing Input commands that either
 * carry a touch pixel or hold a button. The placements draw a 256×192 touch screen at twice its
 * size, so each pixel covers two points; press() builds a new scene and context on each call, so
 * only the GameInput carries state between presses.
 */
#include <gtest/gtest.h>

#include "describe.hpp"
#include "view/input/touch.hpp"

using namespace kivrel::view::input;
using input_test::Lines;
using input_test::lines;

namespace {

// A DS drawn at twice its size: top screen at (0, 0), touch screen under it.
std::vector<Placed> vertical() { return {{0, 0, 0, 512, 384, 0}, {1, 0, 384, 512, 384, 0}}; }
// The same turned 90° clockwise: the touch screen stands on the left, 384 wide and 512 high.
std::vector<Placed> turned() { return {{0, 384, 0, 384, 512, 1}, {1, 0, 0, 384, 512, 1}}; }

// Screen index 1 is the touch screen, with a native size of 256×192.
InputContext ds() {
    InputContext cx;
    cx.touch_screen = TouchScreen{1, 256, 192};
    return cx;
}

// The screens argument lets a caller give a different screen count for the same placements.
Lines press(GameInput& in, std::span<const Placed> placed, float x, float y, size_t screens = 2) {
    PointerScene scene{true, 1, screens, placed};
    Commands out;
    pointer_press(in, scene, ds(), x, y, out);
    return lines(out);
}

}  // namespace

TEST(PointerTouch, PixelMapping) {
    struct Case {
        Placed placed;
        float x, y;
        std::optional<Pixel> pixel;
    } cases[] = {
        {vertical()[1], 0, 384, Pixel(0, 0)},
        {vertical()[1], 511.9f, 767.9f, Pixel(255, 191)},
        {vertical()[1], 512, 400, std::nullopt},  // the right edge is outside
        {turned()[1], 383.5f, 0.5f, Pixel(0, 0)},
        {turned()[1], 0.5f, 511.5f, Pixel(255, 191)},
        {{1, 0, 0, 384, 256, 2}, 0.5f, 0.5f, Pixel(255, 191)},
        {{1, 0, 0, 256, 384, 3}, 0.5f, 0.5f, Pixel(255, 0)},
        {{1, 0, 0, 0, 0, 0}, 0, 0, std::nullopt},
    };
    // Worked cases: on the upright touch screen, (511.9, 767.9) maps to (255, 191), because
    // 511.9/2 and (767.9−384)/2 both round down. On the quarter-turned screen, the point at the
    // top-right corner of its rectangle is pixel (0, 0). A rectangle of zero size maps nothing.
    for (const auto& c : cases)
        EXPECT_EQ(pixel_at(c.placed, 256, 192, c.x, c.y), c.pixel) << c.x << "," << c.y << " r" << int(c.placed.rotation);
    // pixel_nearest clamps rather than rejecting: x 100/2 = 50, while y 2000 lies far below the
    // screen and clamps to the last row, 191.
    EXPECT_EQ(pixel_nearest(vertical()[1], 256, 192, 100, 2000), Pixel(50, 191));
    EXPECT_EQ(pixel_nearest(Placed{1, 0, 0, 0, 0, 0}, 256, 192, 1, 1), std::nullopt);
}

TEST(PointerTouch, PressDragAndRelease) {
    GameInput in;
    auto placed = vertical();
    PointerScene scene{true, 1, 2, placed};
    // The point (20, 400) gives pixel (10, 8), from 20/2 and (400−384)/2.
    EXPECT_EQ(press(in, placed, 20, 400), (Lines{"Input 0 0x0 touch 10,8"}));
    Commands out;
    // The point (21, 401) gives (10.5, 8.5), which rounds down to the same pixel, so no command is
    // sent.
    pointer_move(in, scene, ds(), 21, 401, out);  // the same pixel
    EXPECT_TRUE(out.empty());
    // Dragging clamps to the nearest pixel instead of dropping the touch.
    pointer_move(in, scene, ds(), 20, 5000, out);  // dragged off the bottom edge
    EXPECT_EQ(lines(out), (Lines{"Input 0 0x0 touch 10,191"}));
    out.clear();
    pointer_up(in, ds(), out);
    EXPECT_EQ(lines(out), (Lines{"Input 0 0x0"}));
}

TEST(PointerTouch, PressOffTheTouchScreenHoldsA) {
    GameInput in;
    auto placed = vertical();
    // x = 512 is one past the rectangle, so the press counts as off the touch screen and holds the
    // button instead of touching.
    EXPECT_EQ(press(in, placed, 512, 400), (Lines{"Input 0 0x1"}));  // right edge of the touch screen
    Commands out;
    pointer_up(in, ds(), out);
    EXPECT_EQ(lines(out), (Lines{"Input 0 0x0"}));
    EXPECT_EQ(press(in, placed, 10, 10), (Lines{"Input 0 0x1"}));  // the top screen

    GameInput gb;
    std::vector<Placed> one{{0, 0, 0, 320, 288, 0}};
    PointerScene scene{true, 1, 1, one};
    out.clear();
    // An InputContext with no touch screen makes any press hold the button.
    pointer_press(gb, scene, InputContext{}, 5, 5, out);
    EXPECT_EQ(lines(out), (Lines{"Input 0 0x1"}));
}

TEST(PointerTouch, PressOnTheOtherConsoleSwitchesFirst) {
    // Two DS consoles side by side, screens 0-1 and 2-3.
    std::vector<Placed> placed{{0, 0, 0, 256, 192, 0}, {1, 0, 192, 256, 192, 0}, {2, 300, 0, 256, 192, 0},
                               {3, 300, 192, 256, 192, 0}};
    PointerScene scene{true, 2, 4, placed};
    GameInput in;
    std::vector<size_t> chosen;
    Commands out;
    // The point (310, 200) falls in screen 3, which belongs to console 1. The switch callback runs
    // first, then the context callback supplies that console's touch screen, and the touch comes
    // out at (310−300, 200−192) = (10, 8).
    pointer_down(
        in, scene, 310, 200, [&](size_t console) { chosen.push_back(console); in.player = 1; },
        [&] { InputContext cx; cx.touch_screen = TouchScreen{3, 256, 192}; return cx; }, out);
    EXPECT_EQ(chosen, (std::vector<size_t>{1}));
    EXPECT_EQ(lines(out), (Lines{"Input 1 0x0 touch 10,8"}));
}

TEST(PointerTouch, AgreesWithTheLayoutsNearestPixel) {
    kivrel::layout::Placement p{1, 10, 20, 384, 512, kivrel::layout::Rotation::Cw90};
    for (auto [x, y] : {std::pair{11.0f, 21.0f}, {393.0f, 30.0f}, {200.0f, 531.0f}, {-50.0f, 900.0f}})
        {
        // Checks the local mapping against the layout's own pixel_nearest, including a point far
        // outside the rectangle.
        auto mine = pixel_nearest(placed(p), 256, 192, x, y);
        auto theirs = p.pixel_nearest(x, y, {256, 192});
        ASSERT_TRUE(mine && theirs);
        EXPECT_EQ(mine->first, theirs->x) << x << "," << y;
        EXPECT_EQ(mine->second, theirs->y) << x << "," << y;
    }
}

TEST(PointerTouch, GuidePillMargin) {
    auto placed = vertical();
    // For these placements, whose bottom edge is at 768, the result changes between 527 and 528.
    // Empty placements never reveal the pill.
    EXPECT_TRUE(reveals_guide_pill(placed, 528));
    EXPECT_FALSE(reveals_guide_pill(placed, 527));
    EXPECT_FALSE(reveals_guide_pill({}, 1000));
}
