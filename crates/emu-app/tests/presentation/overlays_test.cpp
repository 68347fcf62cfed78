// Where the overlays land on the screens: script drawings, the touch cursor and the status
// column's import line.

#include "view/screens/overlays.hpp"

#include <gtest/gtest.h>

using namespace kivrel;
using namespace kivrel::view::screens;
using layout::Placement;
using layout::Rotation;

TEST(Overlays, ScreenPointsFollowTheScaleAndTheTurn) {
    const emu_core::video::ScreenSize ds{256, 192};
    // A DS bottom screen at twice its size.
    const Placement bottom{1, 0, 384, 512, 384, Rotation::Upright};
    EXPECT_EQ(overlay_scale(bottom, ds), 2.0f);
    EXPECT_EQ(map_point(bottom, ds, 10, 20), (PointF{20, 40}));
    // At half size the shadow offset keeps at least a point (the builder's max(scale × 0.5, 1)).
    EXPECT_EQ(overlay_scale(Placement{0, 0, 0, 128, 96, Rotation::Upright}, ds), 0.5f);
    // Turned 90° clockwise the screen's top-left corner is the placement's top-right.
    const Placement turned{0, 0, 0, 384, 512, Rotation::Cw90};
    EXPECT_EQ(overlay_scale(turned, ds), 2.0f);
    EXPECT_EQ(map_point(turned, ds, 0, 0), (PointF{384, 0}));
    EXPECT_EQ(map_point(Placement{0, 0, 0, 256, 192, Rotation::Cw180}, ds, 0, 0), (PointF{256, 192}));
    EXPECT_EQ(map_point(Placement{0, 0, 0, 192, 256, Rotation::Cw270}, ds, 0, 0), (PointF{0, 256}));
}

TEST(Overlays, DrawingsOnlyForShownScreens) {
    const emu_core::video::ScreenSize sizes[] = {{256, 192}, {256, 192}};
    const Placement places[] = {{0, 0, 0, 512, 384, Rotation::Upright}};  // only the top screen shown
    std::vector<emu_script::draw::Draw> drawings = {emu_script::draw::Text{"hi", 1, 0, 0, 0xFFFFFFFF}};
    EXPECT_TRUE(script_drawings(places, sizes, drawings).empty());
    drawings.push_back(emu_script::draw::Box{0, 1, 1, 4, 4, 0, 0});
    drawings.push_back(emu_script::draw::Text{"beyond", 7, 0, 0, 0xFFFFFFFF});
    EXPECT_EQ(script_drawings(places, sizes, drawings).size(), 1u);
}

TEST(Overlays, TheTouchCursorMarksEveryCopyOfTheTouchScreen) {
    const emu_core::video::ScreenSize ds[] = {{256, 192}, {256, 192}};
    // Hybrid: the large bottom screen, then both small ones.
    const Placement hybrid[] = {{1, 0, 0, 512, 384, Rotation::Upright},
                                {0, 512, 0, 256, 192, Rotation::Upright},
                                {1, 512, 192, 256, 192, Rotation::Upright}};
    EXPECT_EQ(touch_cursor(hybrid, ds, 1, {10.7f, 3.2f}, false).size(), 2u);
    EXPECT_TRUE(touch_cursor(hybrid, ds, 2, {0, 0}, false).empty());
    // Two linked DS consoles: the second player's touch screen is screen 3.
    EXPECT_EQ(touch_cursor_screen(2, 4, 1, 1), 3u);
    EXPECT_EQ(touch_cursor_screen(2, 4, 5, 1), 3u);
    EXPECT_EQ(touch_cursor_screen(1, 2, 0, 1), 1u);
    EXPECT_FALSE(touch_cursor_screen(1, 1, 0, std::nullopt));
    EXPECT_FALSE(touch_cursor_screen(1, 1, 0, 1));
}

TEST(Overlays, ImportLines) {
    EXPECT_EQ(import_line({"Name", "Adding\u2026"}, 2), "Adding Name\u2026 \u00b7 2 more");
    EXPECT_EQ(import_line({"Game.zip", "Unpacking \u00b7 40%"}, 0), "Unpacking Game.zip \u00b7 40%");
    EXPECT_EQ(import_line({"Game.zip", "Unpacking\u2026"}, 0), "Unpacking Game.zip\u2026");
    EXPECT_EQ(import_line({"Fix.ips", "Patching\u2026"}, 0), "Patching Fix.ips\u2026");
}
