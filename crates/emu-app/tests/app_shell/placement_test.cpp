/*
 * Checks the rules that place the main window: its default size from the primary display, centring
 * that size, and choosing between a remembered placement and the defaults against the connected
 * displays. It also checks how the decoration setting and the placement become window options.
 * Each test runs table rows through one function and compares the whole result, so a new rule is
 * added as a row.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "app/run.hpp"

using namespace kivrel::app;

namespace {

// Every expected width is two thirds of its height, rounded: 882 × 2 / 3 = 588, and 793 × 2 / 3 ≈
// 528.7 gives 529. Displays only 100 or 60 high give 0 × 0, and no display gives 512 × 768.
TEST(Placement, DefaultSizeFromThePrimaryDisplay) {
    struct Case {
        std::optional<uifw::Bounds> display;
        uifw::Size size;
    };
    const std::vector<Case> cases = {
        {uifw::Bounds{{0, 0}, {1512, 982}}, {529, 793}},
        {uifw::Bounds{{0, 0}, {1920, 1080}}, {588, 882}},
        {uifw::Bounds{{0, 0}, {1440, 900}}, {480, 720}},
        {uifw::Bounds{{0, 0}, {800, 100}}, {0, 0}},
        {uifw::Bounds{{0, 0}, {800, 60}}, {0, 0}},
        {std::nullopt, {512, 768}},
    };
    for (const auto& c : cases) EXPECT_EQ(default_size(c.display), c.size);
    // Centring adds the display's origin: x = 100 + (1920 − 588) / 2 = 766, y = (1080 − 882) / 2 =
    // 99.
    auto centred = default_bounds(uifw::Bounds{{100, 0}, {1920, 1080}});
    EXPECT_EQ(centred.origin.x, 100 + (1920 - 588) / 2);
    EXPECT_EQ(centred.origin.y, (1080 - 882) / 2);
}

TEST(Placement, RememberedPlacementIsUsedOnlyWhereItCanBeSeen) {
    std::array<uint8_t, 16> uuid_a{}, uuid_b{};
    uuid_a[15] = 1;
    uuid_b[15] = 2;
    // The rows show settings display 1 resolving to display 7 and 2 to display 8, while 3 matches
    // no display; the display without a uuid is picked by no row.
    uifw::Display main{7, uuid_a, {{0, 0}, {1920, 1080}}, 60};
    uifw::Display side{8, uuid_b, {{1920, 0}, {1280, 1024}}, 60};
    uifw::Display unreadable{9, std::nullopt, {{-1280, 0}, {1280, 1024}}, 60};
    std::vector<uifw::Display> displays{unreadable, main, side};
    // The centred default size on the main display, as default_bounds gives it for 1920 × 1080 at
    // the origin.
    uifw::Bounds defaults{{666, 99}, {588, 882}};
    auto place = [](float x, float y, float w, float h, std::optional<kivrel::settings::DisplayId> d, bool full) {
        kivrel::settings::WindowPlace p;
        p.x = x, p.y = y, p.width = w, p.height = h, p.display = d, p.fullscreen = full;
        return p;
    };
    using Kind = uifw::WindowBounds::Kind;
    struct Case {
        std::optional<kivrel::settings::WindowPlace> place;
        Kind kind;
        uifw::Bounds bounds;
        std::optional<uint32_t> display;
    };
    // A size below 256 × 192 grows to it, and so does a NaN height, but a NaN width falls back to
    // the defaults. The top may sit 20 above the display but not 21. Fullscreen needs a known
    // display and takes its whole bounds. A placement equal to the defaults reports no display,
    // and one without a display lands on the primary.
    const std::vector<Case> cases = {
        {std::nullopt, Kind::Windowed, defaults, std::nullopt},
        {place(100, 100, 100, 100, 1, false), Kind::Windowed, {{100, 100}, {256, 192}}, 7},
        {place(100, 100, 100, NAN, 1, false), Kind::Windowed, {{100, 100}, {256, 192}}, 7},
        {place(100, 100, NAN, 300, 1, false), Kind::Windowed, defaults, std::nullopt},
        {place(2000, 10, 600, 800, 2, false), Kind::Windowed, {{2000, 10}, {600, 800}}, 8},
        {place(100, -21, 600, 800, 1, false), Kind::Windowed, defaults, std::nullopt},
        {place(100, -20, 600, 800, 1, false), Kind::Windowed, {{100, -20}, {600, 800}}, 7},
        {place(0, 0, 800, 600, 3, true), Kind::Windowed, defaults, std::nullopt},
        {place(0, 0, 1920, 1080, 1, true), Kind::Fullscreen, {{0, 0}, {1920, 1080}}, 7},
        {place(666, 99, 588, 882, 1, false), Kind::Windowed, defaults, std::nullopt},
        {place(300, 200, 600, 700, std::nullopt, false), Kind::Windowed, {{300, 200}, {600, 700}}, 7},
        {place(0, 0, 600, 700, 1, false), Kind::Windowed, {{0, 0}, {600, 700}}, 7},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto got = choose_placement(cases[i].place, displays, main, defaults);
        EXPECT_EQ(got.bounds.kind, cases[i].kind) << i;
        EXPECT_EQ(got.bounds.bounds.origin.x, cases[i].bounds.origin.x) << i;
        EXPECT_EQ(got.bounds.bounds.origin.y, cases[i].bounds.origin.y) << i;
        EXPECT_EQ(got.bounds.bounds.size, cases[i].bounds.size) << i;
        EXPECT_EQ(got.display, cases[i].display) << i;
        EXPECT_TRUE(got.bounds.placed) << i;  // the screen's corner 0,0 too
    }
    // No primary display and a placement without a display: the default size, with no place to put it.
    auto got = choose_placement(place(10, 10, 600, 600, std::nullopt, false), displays, std::nullopt, defaults);
    EXPECT_EQ(got.bounds.bounds.size, defaults.size);
    EXPECT_FALSE(got.bounds.placed);
}

TEST(Placement, WindowOptionsAndDecorations) {
    // Matching is exact: capitals, a trailing space, an empty string and no value all give
    // Default.
    EXPECT_EQ(decorations_from(std::string("client")), uifw::WindowDecorations::Client);
    EXPECT_EQ(decorations_from(std::string("server")), uifw::WindowDecorations::Server);
    for (std::optional<std::string> v : {std::optional<std::string>("Client"), std::optional<std::string>(""),
                                         std::optional<std::string>("client "), std::optional<std::string>()})
        EXPECT_EQ(decorations_from(v), uifw::WindowDecorations::Default);

    auto o = main_window_options(Placement{uifw::WindowBounds::centered({0, 0}), std::nullopt},
                                 uifw::WindowDecorations::Default);
    EXPECT_EQ(o.title, "Corvane Emulator");
    EXPECT_EQ(o.app_id, "kivrel");
    ASSERT_TRUE(o.min_size);
    // The same 256 × 192 floor that choose_placement applies to remembered sizes.
    EXPECT_EQ(*o.min_size, (uifw::Size{256, 192}));
    ASSERT_TRUE(o.titlebar && o.titlebar->traffic_light_position);
    EXPECT_TRUE(o.titlebar->appears_transparent);
    EXPECT_EQ(o.titlebar->traffic_light_position->x, 16);
    EXPECT_EQ(o.titlebar->traffic_light_position->y, 13);
}

}  // namespace
