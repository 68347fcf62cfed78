/*
 * Checks the geometry the screen view works from: snapping placements to device pixels, merging
 * the shadows of touching screens, splitting the window width between a guide and the screens, the
 * backdrop rectangle, the display frame period and whether a set of placements leaves any point of
 * the window bare.
 */
#include "view/screens/placing.hpp"

#include <gtest/gtest.h>

using namespace kivrel::view::screens;
using kivrel::layout::Placement;
using kivrel::layout::Rotation;

TEST(Placing, SnapPutsBothEdgesOnDevicePixels) {
    struct C {
        Placement in;
        float s;
        Placement want;
    };
    // At s = 2 a device pixel is half a point, so the edges 10.3 and 110.6 snap to 10.5 and 110.5
    // and the width becomes 100; at s = 1 the edges 0.25 and 10.75 go to 0 and 11, while y 0.75
    // and bottom 4.05 go to 1 and 4, giving height 3; s = 0 leaves the placement as it was.
    const std::vector<C> cases = {
        {{0, 10.3f, 0, 100.3f, 50, Rotation::Upright}, 2, {0, 10.5f, 0, 100.0f, 50, Rotation::Upright}},
        {{1, 0.25f, 0.75f, 10.5f, 3.3f, Rotation::Cw90}, 1, {1, 0, 1, 11, 3, Rotation::Cw90}},
        {{0, 1.1f, 2.2f, 3.3f, 4.4f, Rotation::Upright}, 0, {0, 1.1f, 2.2f, 3.3f, 4.4f, Rotation::Upright}},
    };
    for (const auto& c : cases) {
        const Placement one[] = {c.in};
        const auto got = snap(one, c.s);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FLOAT_EQ(got[0].x, c.want.x);
        EXPECT_FLOAT_EQ(got[0].y, c.want.y);
        EXPECT_FLOAT_EQ(got[0].width, c.want.width);
        EXPECT_FLOAT_EQ(got[0].height, c.want.height);
        // Rotation and screen index pass through snapping unchanged.
        EXPECT_EQ(got[0].rotation, c.want.rotation);
        EXPECT_EQ(got[0].screen, c.want.screen);
    }
}

TEST(Placing, ShadowsGuideSplitBackdropAndPeriod) {
    const std::vector<Placement> stacked = {{0, 0, 0, 256, 192, Rotation::Upright},
                                            {1, 0, 192, 256, 192, Rotation::Upright}};
    // Screens whose edges meet merge into one shadow, here 0 to 384 down; the 8-point gap in the
    // next list keeps two shadows.
    EXPECT_EQ(shadow_rects(stacked), (std::vector<Rect>{{0, 0, 256, 384}}));
    const std::vector<Placement> gapped = {{0, 0, 0, 256, 192, Rotation::Upright},
                                           {1, 0, 200, 256, 192, Rotation::Upright}};
    EXPECT_EQ(shadow_rects(gapped), (std::vector<Rect>{{0, 0, 256, 192}, {0, 200, 256, 192}}));

    // Worked splits: in a 2000×1000 window the guide gets 440; at 1000×900 the guide takes 360 and
    // the screens shrink to 640; at 200×200 the guide takes all 200 and the screens keep a width
    // of 1.
    EXPECT_FLOAT_EQ(guide_split(1400, 1000).guide_width, 384);  // free 400: fits beside
    EXPECT_FLOAT_EQ(guide_split(1400, 1000).screens_width, 1400);
    EXPECT_FLOAT_EQ(guide_split(2000, 1000).guide_width, 440);
    EXPECT_FLOAT_EQ(guide_split(1000, 900).guide_width, 360);  // too little room: the screens give way
    EXPECT_FLOAT_EQ(guide_split(1000, 900).screens_width, 640);
    EXPECT_FLOAT_EQ(guide_split(200, 200).guide_width, 200);
    EXPECT_FLOAT_EQ(guide_split(200, 200).screens_width, 1);

    // The backdrop reaches 20 beyond the 480×240 area on every side, so its size is 520×280.
    EXPECT_EQ(backdrop_rect(480, 240, 48, 24), (Rect{-20, -20, 520, 280}));

    // The period is one second divided by the refresh rate, truncated: 1e9 ÷ 120 gives 8,333,333
    // ns; a rate of 0 or no rate gives no period.
    EXPECT_EQ(display_period_ns(120), 8'333'333u);
    EXPECT_EQ(display_period_ns(60), 16'666'666u);
    EXPECT_EQ(display_period_ns(1), 1'000'000'000u);
    EXPECT_FALSE(display_period_ns(0));
    EXPECT_FALSE(display_period_ns(std::nullopt));
}

TEST(Placing, CoverWindowOnlyWhenNoPointOfTheWindowIsLeftBare) {
    using P = std::vector<Placement>;
    const P stacked = {{0, 0, 0, 480, 360, Rotation::Upright}, {1, 0, 360, 480, 360, Rotation::Upright}};
    // Snapped edges that meet up to float rounding still meet.
    const P rounded = {{0, 0, 0, 480, 359.99998f, Rotation::Upright}, {1, 0, 360, 480, 360, Rotation::Upright}};
    const P side_by_side = {{1, 240, 0, 240, 720, Rotation::Cw90}, {0, 0, 0, 240, 720, Rotation::Cw270}};
    const P one_px_gap = {{0, 0, 0, 480, 359, Rotation::Upright}, {1, 0, 360, 480, 360, Rotation::Upright}};
    const P short_by_one = {{0, 0, 0, 480, 360, Rotation::Upright}, {1, 0, 360, 479, 360, Rotation::Upright}};
    const P beyond = {{0, -10, -10, 500, 740, Rotation::Upright}};
    // An L of two screens leaves one corner bare though every edge of the window is touched.
    const P ell = {{0, 0, 0, 480, 360, Rotation::Upright}, {1, 0, 360, 240, 360, Rotation::Upright}};
    struct C {
        const char* name;
        P placements;
        bool covered;
    };
    // Covered means the placements' union leaves no point of the 480×720 window bare: a
    // float-rounding shortfall still counts as meeting, a 1-pixel gap or a screen 1 short does
    // not, a placement hanging past the window counts, and an empty list never covers.
    const std::vector<C> cases = {
        {"stacked", stacked, true},       {"rounded", rounded, true},    {"side by side", side_by_side, true},
        {"1 px gap", one_px_gap, false},  {"short", short_by_one, false}, {"beyond", beyond, true},
        {"ell", ell, false},              {"none", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(cover_window(c.placements, 480, 720), c.covered) << c.name;
    // The same stacked screens do not cover a window 1 wider, and a window of zero size is never
    // reported as covered.
    EXPECT_FALSE(cover_window(stacked, 481, 720));
    EXPECT_FALSE(cover_window(stacked, 0, 0));
}
