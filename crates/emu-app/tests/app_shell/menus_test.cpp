/*
 * Checks the menu bar that menus() builds from a MenuState. The first test covers the order and
 * names of the five top menus, the application menu on each platform, the item counts of File,
 * Emulation and View, and the labels of three View submenus. The second checks that the
 * fast-forward submenu marks only the current speed, and that the FPS item's label follows the
 * state while its action stays the same. The third binds the default key map in a test app and
 * checks the key label each item shows. The helpers find menus and submenus by name and flatten a
 * menu into its labels; <cmath> supplies std::nan for a speed that equals nothing.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "app/actions.hpp"
#include "app/key_map.hpp"
#include "app/menus.hpp"
#include "uifw/test.hpp"

using namespace kivrel::app;

namespace {

// Searches the bar in order by name. On a miss it records a non-fatal gtest failure and returns a
// shared empty static Menu, so the caller still gets a valid reference and the test goes on.
const uifw::Menu& find_menu(const std::vector<uifw::Menu>& bar, const std::string& name) {
    for (const auto& m : bar)
        if (m.name == name) return m;
    static uifw::Menu none;
    ADD_FAILURE() << "no menu " << name;
    return none;
}

// Matches only items of kind Submenu, so an OsSubmenu item such as Services is never found here.
// The item's submenu pointer is dereferenced without a check.
const uifw::Menu& submenu(const uifw::Menu& menu, const std::string& name) {
    for (const auto& i : menu.items)
        if (i.kind == uifw::MenuItem::Kind::Submenu && i.label == name) return *i.submenu;
    static uifw::Menu none;
    ADD_FAILURE() << "no submenu " << name;
    return none;
}

// Turns separators into "-" so that an expected vector can show a menu's layout, separators
// included, in one literal.
std::vector<std::string> labels(const uifw::Menu& m) {
    std::vector<std::string> out;
    for (const auto& i : m.items)
        out.push_back(i.kind == uifw::MenuItem::Kind::Separator ? "-" : i.label);
    return out;
}

TEST(Menus, FiveMenusAndTheApplicationMenuExactly) {
    // The two fields, as the second test uses them, are the fast-forward speed and whether the FPS
    // readout is on.
    auto bar = menus(MenuState{2.0, false});
    ASSERT_EQ(bar.size(), 5u);
    EXPECT_EQ(bar[0].name, "Corvane Emulator");
    EXPECT_EQ(bar[1].name, "File");
    EXPECT_EQ(bar[2].name, "Emulation");
    EXPECT_EQ(bar[3].name, "View");
    EXPECT_EQ(bar[4].name, "Window");
#ifdef __APPLE__
    EXPECT_EQ(labels(bar[0]),
              (std::vector<std::string>{"About Corvane Emulator", "-", "Settings…", "-", "Services", "-",
                                        "Hide Corvane Emulator", "Hide Others", "Show All", "-",
                                        "Quit Corvane Emulator"}));
    // Services sits at index 4 on Apple, and it is filled by the OS rather than by the app.
    EXPECT_EQ(bar[0].items[4].kind, uifw::MenuItem::Kind::OsSubmenu);
#else
    EXPECT_EQ(labels(bar[0]),
              (std::vector<std::string>{"About Corvane Emulator", "-", "Settings…", "-", "Quit Corvane Emulator"}));
#endif
    // These counts take in every item, including separators and submenu entries.
    EXPECT_EQ(bar[1].items.size(), 19u);
    EXPECT_EQ(bar[2].items.size(), 16u);
    EXPECT_EQ(bar[3].items.size(), 21u);
    EXPECT_EQ(labels(bar[4]), (std::vector<std::string>{"Minimize", "Zoom"}));
    EXPECT_EQ(labels(submenu(bar[3], "3D Resolution")),
              (std::vector<std::string>{"Match Display", "Native (1×)", "2×", "3×", "4×", "6×", "8×"}));
    EXPECT_EQ(labels(submenu(bar[3], "Picture")),
              (std::vector<std::string>{"Auto", "Sharp Pixels", "Smooth", "Rounded Pixels", "LCD Grid", "Scanlines"}));
    EXPECT_EQ(labels(submenu(bar[3], "Original Game Boy Games")),
              (std::vector<std::string>{"In Grey, as on a Game Boy", "In Colour, as on a Game Boy Color"}));
}

TEST(Menus, SpeedCheckMarkAndReadoutLabelFollowTheState) {
    // Each unchecked label starts with an em space, and the checked label starts with "✓ "
    // instead.
    const std::string em = "\u2003";
    struct Case {
        std::optional<double> speed;
        std::vector<std::string> labels;
    };
    // Only an exact match checks an item: 2.0 and 4.0 check their own entries, and nullopt checks
    // Unlimited. The speeds 2.5 and 1.5 match no entry, and NaN compares unequal to every value,
    // so those three leave every item unchecked.
    const std::vector<Case> cases = {
        {2.0, {"✓ 2×", em + "3×", em + "4×", em + "Unlimited"}},
        {4.0, {em + "2×", em + "3×", "✓ 4×", em + "Unlimited"}},
        {std::nullopt, {em + "2×", em + "3×", em + "4×", "✓ Unlimited"}},
        {2.5, {em + "2×", em + "3×", em + "4×", em + "Unlimited"}},
        {1.5, {em + "2×", em + "3×", em + "4×", em + "Unlimited"}},
        {std::nan(""), {em + "2×", em + "3×", em + "4×", em + "Unlimited"}},
    };
    for (const auto& c : cases) {
        auto bar = menus(MenuState{c.speed, false});
        const auto& speeds = submenu(find_menu(bar, "Emulation"), "Fast-Forward Speed");
        EXPECT_EQ(labels(speeds), c.labels);
        // The actions keep fixed places whatever the state: item 3 is Unlimited, with no speed,
        // and item 1 sets 3×.
        EXPECT_TRUE(speeds.items[3].action->partial_eq(SetFastForward(std::nullopt)));
        EXPECT_TRUE(speeds.items[1].action->partial_eq(SetFastForward(3.0)));
    }
    for (bool fps : {false, true}) {
        auto bar = menus(MenuState{2.0, fps});
        const auto& view = find_menu(bar, "View");
        // Item 13 of View swaps its label with the fps flag, while its action is ToggleFps either
        // way.
        EXPECT_EQ(view.items[13].label, fps ? "Hide FPS" : "Show FPS");
        EXPECT_TRUE(view.items[13].action->partial_eq(ToggleFps()));
    }
}

TEST(Menus, ItemsShowTheKeyOfTheirOwnPayload) {
    uifw::test::TestApp t;
    // The key map is bound before the menus are set, and each key_label query below reads the
    // binding that matches the item's action.
    t.app().bind_keys(default_key_map());
    t.app().set_menus(menus(MenuState{}));
    const auto& view = find_menu(t.app().menus(), "View");
    // The first four View items expect Ctrl+1 to Ctrl+4 on every platform.
    EXPECT_EQ(t.app().key_label(view.items[0]), "Ctrl+1");
    EXPECT_EQ(t.app().key_label(view.items[1]), "Ctrl+2");
    EXPECT_EQ(t.app().key_label(view.items[2]), "Ctrl+3");
    EXPECT_EQ(t.app().key_label(view.items[3]), "Ctrl+4");
    // Full Screen ends the View menu, with F11 on Linux, where desktops take Super chords.
    EXPECT_EQ(view.items.back().label, "Full Screen");
    EXPECT_TRUE(view.items.back().action->partial_eq(ToggleFullScreen()));
#ifdef __APPLE__
    EXPECT_EQ(t.app().key_label(view.items.back()), "⌃⌘F");
#else
    EXPECT_EQ(t.app().key_label(view.items.back()), "F11");
#endif
    const auto& app_menu = find_menu(t.app().menus(), "Corvane Emulator");
    EXPECT_EQ(t.app().key_label(app_menu.items.back()), "Ctrl+Q");
    // The About item has no binding, so its label is empty.
    EXPECT_EQ(t.app().key_label(app_menu.items[0]), "");
}

}  // namespace
