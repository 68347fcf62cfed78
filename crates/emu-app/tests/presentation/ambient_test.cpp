/*
 * Tests for the ambient backdrop. The backdrop is a grid of RGB cells sampled from the screens
 * where they are placed, then blurred, faded over time and turned into a Frame. picture takes the
 * frames, their Placements and an optional colour table. blur, Fade and Picture::frame are also
 * tested on small grids whose results can be worked out by hand.
 */
#include "ambient/ambient.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "color/color.hpp"

using namespace kivrel;
using emu_core::video::Frame;
using layout::Placement;
using layout::Rotation;

namespace {

// A frame of one colour, so any sampling pattern gives the same cell value.
Frame solid(uint16_t w, uint16_t h, uint32_t p) {
    Frame f(w, h);
    f.pixels.assign(f.pixels.size(), p);
    return f;
}

}  // namespace

// Grid size follows the placed area: 256×384 of screens gives 32×48 cells, one per 8 pixels. Black
// input is lifted to a dark floor.
TEST(Ambient, GridSizeAndTheDarkFloor) {
    const Frame top = solid(256, 192, 0xFF000000u), bottom = solid(256, 192, 0xFF000000u);
    const Frame* frames[] = {&top, &bottom};
    const std::vector<Placement> ds = {{0, 0, 0, 256, 192, Rotation::Upright}, {1, 0, 192, 256, 192, Rotation::Upright}};
    const auto pic = ambient::picture(frames, ds, nullptr);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, 32);
    EXPECT_EQ(pic->height, 48);
    const Frame f = pic->frame();
    // frame() is 4 pixels larger than the grid in each direction.
    EXPECT_EQ(f.width, 36);
    EXPECT_EQ(f.height, 52);
    // Every cell, including the four-pixel margin, is at the floor rather than pure black.
    for (uint32_t p : f.pixels) ASSERT_EQ(p, 0xFF0B0B0Du);  // (11, 11, 13)

    // No placements, or a placement of zero size, gives no picture.
    EXPECT_FALSE(ambient::picture(frames, {}, nullptr));
    const std::vector<Placement> empty = {{0, 5, 5, 0, 0, Rotation::Upright}};
    EXPECT_FALSE(ambient::picture(frames, empty, nullptr));
}

// With colour correction the backdrop samples each screen pixel's corrected colour: red in the
// frame becomes the GBA table's red, blue its blue.
TEST(Ambient, ColourCorrectionReadsEachPixelsOwnEntry) {
    // Passing the GBA table must give the same cells as passing frames already holding the colours
    // that table gives pure red and blue. So the lookup is per pixel, not per screen.
    const auto gba = color::build(color::Profile::Gba);
    const Frame red = solid(16, 16, 0xFFFF0000u), blue = solid(16, 16, 0xFF0000FFu);
    const Frame red_shown = solid(16, 16, 0xFFE6476Fu), blue_shown = solid(16, 16, 0xFF2B61E4u);
    const Frame* frames[] = {&red, &blue};
    const Frame* shown[] = {&red_shown, &blue_shown};
    const std::vector<Placement> row = {{0, 0, 0, 16, 16, Rotation::Upright}, {1, 16, 0, 16, 16, Rotation::Upright}};
    // With no table, the shown frames are sampled as they are.
    const auto corrected = ambient::picture(frames, row, &gba);
    const auto expected = ambient::picture(shown, row, nullptr);
    ASSERT_TRUE(corrected && expected);
    EXPECT_EQ(corrected->cells, expected->cells);
}

// Cells in the space between screens take colour from the nearer screen, split at the middle of
// the gap.
TEST(Ambient, GapCellsTakeTheNearerScreensColour) {
    const Frame red = solid(16, 16, 0xFFFF0000u), blue = solid(16, 16, 0xFF0000FFu);
    const Frame* frames[] = {&red, &blue};
    // Two screens with a wide gap; the blur mixes neighbours, so compare the sides' hues.
    const std::vector<Placement> row = {{0, 0, 0, 16, 16, Rotation::Upright}, {1, 32, 0, 16, 16, Rotation::Upright}};
    const auto pic = ambient::picture(frames, row, nullptr);
    ASSERT_TRUE(pic);
    // These 16-pixel screens give one cell per pixel, so the gap covers cells 16 to 31.
    ASSERT_EQ(pic->width, 48);
    ASSERT_EQ(pic->height, 16);
    // Row 8 is the middle of the 16-row grid.
    const auto cell = [&](int x) { return pic->cells[8 * 48 + x]; };
    // Cell 18 is 3 cells from red and 14 from blue.
    EXPECT_GT(cell(18)[0], cell(18)[2]);  // left half of the gap: red
    EXPECT_GT(cell(29)[2], cell(29)[0]);  // right half: blue
}

TEST(Ambient, TurnedScreensPutEachCornersColourWhereItIsShown) {
    // Quadrants red, green (top-right), blue (bottom-left), black; large enough to be sampled
    // every other pixel.
    Frame f(512, 384);
    // Red is top left, green top right, blue bottom left and black bottom right of the unturned
    // frame.
    for (uint32_t y = 0; y < 384; ++y)
        for (uint32_t x = 0; x < 512; ++x)
            f.at(x, y) = y < 192 ? (x < 256 ? 0xFFFF0000u : 0xFF00FF00u) : (x < 256 ? 0xFF0000FFu : 0xFF000000u);
    const Frame* frames[] = {&f};
    enum Corner { TopLeft, TopRight, BottomLeft, BottomRight };
    struct Case {
        Rotation rotation;
        Corner red, green, blue;
    };
    // Each row gives where the red, green and blue quadrants land on screen after a clockwise
    // turn. For example, Cw90 moves top left to top right.
    const Case cases[] = {
        {Rotation::Upright, TopLeft, TopRight, BottomLeft},
        {Rotation::Cw90, TopRight, BottomRight, TopLeft},
        {Rotation::Cw180, BottomRight, BottomLeft, TopRight},
        {Rotation::Cw270, BottomLeft, TopLeft, BottomRight},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.rotation));
        const bool turned = layout::is_quarter_turn(c.rotation);
        // On a quarter turn the placed size swaps width and height, 384 × 512.
        const std::vector<Placement> one = {{0, 10, 20, turned ? 384.0f : 512.0f, turned ? 512.0f : 384.0f, c.rotation}};
        const auto pic = ambient::picture(frames, one, nullptr);
        ASSERT_TRUE(pic);
        const auto at = [&](Corner k) {
            // Picks the grid's corner cells, which lie deep inside one quadrant.
            const uint32_t x = (k == TopRight || k == BottomRight) ? pic->width - 1 : 0;
            const uint32_t y = (k == BottomLeft || k == BottomRight) ? pic->height - 1 : 0;
            return pic->cells[size_t(y) * pic->width + x];
        };
        // The index of the largest channel: 0 for red, 1 for green, 2 for blue.
        const auto dominant = [](const ambient::Rgb& rgb) {
            return int(std::max_element(rgb.begin(), rgb.end()) - rgb.begin());
        };
        EXPECT_EQ(dominant(at(c.red)), 0);
        EXPECT_EQ(dominant(at(c.green)), 1);
        EXPECT_EQ(dominant(at(c.blue)), 2);
    }
}

// A seven-tap average, three cells each side, where taps past the edge reuse the edge cell.
TEST(Ambient, BlurAveragesSevenTapsWithEdgesRepeated) {
    std::vector<ambient::Rgb> cells(5, ambient::Rgb{0, 0, 0});
    cells[0] = {70, 7, 0};
    // A 5×1 grid with one bright cell at x = 0.
    const auto out = ambient::blur(cells, 5, 1, 1, 0);
    // Cell 0 sees itself four times (three beyond the edge), cell 3 sees it once.
    EXPECT_FLOAT_EQ(out[0][0], 40.0f);
    // Cell 3's taps cover x = 0 to 6, so cell 0 counts once: 70 ÷ 7 = 10. Cell 4's taps start at x
    // = 1 and miss it.
    EXPECT_FLOAT_EQ(out[3][0], 10.0f);
    EXPECT_FLOAT_EQ(out[4][0], 0.0f);
    // Cell 1's taps from −2 to 4 hit cell 0 three times: 7 × 3 ÷ 7 = 3.
    EXPECT_FLOAT_EQ(out[1][1], 3.0f);
}

// Fade moves current part of the way toward the target on each step and snaps to it when close.
// step returns whether more steps are needed.
TEST(Ambient, FadeMovesPartlyAndSnaps) {
    using Clock = ambient::Fade::Clock;
    const Clock::time_point t0{};
    ambient::Picture a{{{0, 0, 0}}, 1, 1}, b{{{100, 100, 100}}, 1, 1};
    ambient::Fade fade;
    // The first target with nothing to move from leaves step with no work.
    fade.set_target(a, t0);
    EXPECT_FALSE(fade.step(t0));
    fade.set_target(b, t0);
    // After one second, current has moved only partly from 0 toward 100, about 28.3.
    EXPECT_TRUE(fade.step(t0 + std::chrono::seconds(1)));
    EXPECT_NEAR(fade.current.cells[0][0], 28.346866f, 1e-3);
    fade.current.cells[0] = {99.5f, 99.5f, 99.5f};  // under 0.5 away after the step
    // A value under 0.5 from the target snaps to it exactly, and step reports the fade as done.
    EXPECT_FALSE(fade.step(t0 + std::chrono::seconds(1) + std::chrono::milliseconds(10)));
    EXPECT_EQ(fade.current.cells[0][0], 100.0f);
    // Another grid size replaces the picture at once.
    fade.set_target({{{5, 5, 5}, {6, 6, 6}}, 2, 1}, t0);
    // A target of a different size cannot be faded into, so current takes its size at once.
    EXPECT_EQ(fade.current.width, 2);

    // A 3×2 grid turned into a frame, to check how cells map to pixels.
    const ambient::Picture p{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}, {16, 17, 18}}, 3, 2};
    const Frame f = p.frame();
    // 3 + 4 by 2 + 4.
    ASSERT_EQ(f.width, 7);
    ASSERT_EQ(f.height, 6);
    // The three leftmost pixels of rows 0 to 2 take the grid's first cell, and those of rows 3 to
    // 5 take the first cell of its second row.
    for (uint32_t y = 0; y < 6; ++y) {
        const uint32_t first = y < 3 ? 0xFF010203u : 0xFF0A0B0Cu;
        EXPECT_EQ(f.at(0, y), first);
        EXPECT_EQ(f.at(1, y), first);
        EXPECT_EQ(f.at(2, y), first);
    }
}
