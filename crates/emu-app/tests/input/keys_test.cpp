/*
 * Tests for KeyRouter and menu_move. Key presses and releases are routed by the scene's state into
 * a Route, and the commands they produce are compared as text lines. Rig keeps one router, one
 * GameInput and one InputContext for the whole test, so the router's pressed set and the held
 * controls carry over from call to call while the test flips scene fields in between. The MenuKeys
 * tests drive menu_move alone, checking the focus it returns and the row it writes back.
 */
#include <gtest/gtest.h>

#include "describe.hpp"
#include "view/input/keys.hpp"

using namespace kivrel::view::input;
using input_test::Lines;
using input_test::lines;
using Route = KeyDown::Route;

namespace {

// Tests change scene fields such as running, guide_focused and game_menu_open on a live Rig rather
// than building a new one, so a key pressed under one scene can be released under another.
struct Rig {
    KeyRouter router;
    GameInput in;
    InputContext cx;
    KeyScene scene{true, false, false, false};

    // Returns the whole KeyDown so a test can check the route, the repeat flag and the commands.
    // The repeat argument is carried in the KeyStroke.
    KeyDown down(const std::string& key, Modifiers m = {}, bool repeat = false) {
        return router.key_down(KeyStroke{key, m, repeat}, scene, in, cx);
    }
    // Releases give only commands, so this returns just their rendered lines.
    Lines up(const std::string& key) { return lines(router.key_up(key, in, cx)); }
};

// Each helper sets exactly one modifier flag and leaves the others at their defaults.
Modifiers with_command() { Modifiers m; m.command = true; return m; }
Modifiers with_control() { Modifiers m; m.control = true; return m; }
Modifiers with_alt() { Modifiers m; m.alt = true; return m; }
Modifiers with_shift() { Modifiers m; m.shift = true; return m; }

}  // namespace

// A repeat of a held game key keeps the Game route but sends nothing, because the held state is
// unchanged. The release sends the cleared input and removes the key from pressed.
TEST(KeyRouting, GameKeysPressRepeatAndRelease) {
    Rig r;
    auto d = r.down("w");
    EXPECT_EQ(d.route, Route::Game);
    EXPECT_EQ(lines(d.commands), (Lines{"Input 0 0x40"}));
    auto again = r.down("w", {}, true);
    EXPECT_EQ(again.route, Route::Game);
    EXPECT_TRUE(again.repeat);
    EXPECT_TRUE(again.commands.empty());
    EXPECT_EQ(r.up("w"), (Lines{"Input 0 0x0"}));
    EXPECT_TRUE(r.router.pressed().empty());
}

// Once the guide takes focus, a repeat of the still-held "w" is stopped rather than typed into the
// guide. A fresh key goes to the guide. The release of "w" still reaches the game afterwards.
TEST(KeyRouting, HeldGameKeyDoesNotTypeIntoTheGuide) {
    Rig r;
    r.down("w");
    r.scene.guide_focused = true;
    EXPECT_EQ(r.down("w", {}, true).route, Route::SwallowStop);
    EXPECT_EQ(r.down("x").route, Route::Guide);
    r.scene.guide_focused = false;
    EXPECT_EQ(r.up("w"), (Lines{"Input 0 0x0"}));
}

// Shift does not stop Escape from opening the menu. Control, Alt or Command send it to the game
// instead.
TEST(KeyRouting, EscapeOpensTheMenuOnlyWithoutControlAltCommand) {
    struct Case {
        Modifiers mods;
        Route route;
    } cases[] = {
        {{}, Route::OpenMenu},
        {with_shift(), Route::OpenMenu},
        {with_control(), Route::Game},
        {with_alt(), Route::Game},
        {with_command(), Route::Game},
    };
    // A new Rig for each case, so no earlier press is still in the pressed set.
    for (const auto& c : cases) {
        Rig r;
        EXPECT_EQ(r.down("escape", c.mods).route, c.route);
    }
}

TEST(KeyRouting, EscapeWhileHoldingAKeyReleasesPausesAndSaves) {
    Rig r;
    r.down("d");
    EXPECT_EQ(r.down("escape").route, Route::OpenMenu);
    // The order checked is the cleared input, a Release, the input again, Debug and then a
    // checkpoint save.
    EXPECT_EQ(lines(menu_opening(r.in, r.cx)),
              (Lines{"Input 0 0x0", "Release 0", "Input 0 0x0", "Debug", "SaveCheckpoint 0"}));
    r.scene.game_menu_open = true;
    // With the menu open, a repeat of the key held from before is swallowed. Enter goes to the
    // menu and keeps the repeat flag of its stroke.
    EXPECT_EQ(r.down("d", {}, true).route, Route::Swallow);
    auto enter = r.down("enter");
    EXPECT_EQ(enter.route, Route::Menu);
    EXPECT_FALSE(enter.repeat);
    EXPECT_TRUE(r.down("enter", {}, true).repeat);
    // The release still reaches the table after the menu closes.
    EXPECT_EQ(r.up("d"), Lines{});
    EXPECT_FALSE(r.router.pressed().count("d"));
}

// A Command press sends nothing and is not recorded as pressed, so its repeat is swallowed. Alt
// does not keep a letter from the game, while Control+k sends nothing.
TEST(KeyRouting, ModifierRules) {
    Rig r;
    auto cmd = r.down("a", with_command());
    EXPECT_TRUE(cmd.commands.empty());
    EXPECT_FALSE(r.router.pressed().count("a"));
    EXPECT_EQ(r.down("a", with_command(), true).route, Route::Swallow);
    EXPECT_EQ(lines(r.down("a", with_alt()).commands), (Lines{"Input 0 0x20"}));
    EXPECT_TRUE(r.down("k", with_control()).commands.empty());
}

// The release arrives under the shifted name "!", yet it finds the press recorded as "1", undoes
// its speed change and empties the pressed set.
TEST(KeyRouting, ShiftedReleaseFindsTheNameThePressUsed) {
    Rig r;
    EXPECT_EQ(lines(r.down("1").commands), (Lines{"Speed 0.5"}));
    EXPECT_EQ(r.up("!"), (Lines{"Speed 1"}));
    EXPECT_TRUE(r.router.pressed().empty());
}

TEST(KeyRouting, CommandLetsGoOfEveryKey) {
    Rig r;
    r.down("d");
    // Holds a control under a mouse name directly in GameInput, to show that pressing Command also
    // lets go of holds that did not come from the keyboard.
    r.in.controls.set("mouse:left", kivrel::bindings::Held::of(emu_core::input::Button::A), true);
    EXPECT_EQ(lines(r.router.modifiers(with_command(), r.scene, r.in, r.cx)), (Lines{"Input 0 0x11", "Input 0 0x1"}));
    EXPECT_TRUE(r.router.pressed().empty());
    // The key was already dropped when Command went down, so its later release sends nothing.
    EXPECT_EQ(r.up("d"), Lines{});
}

// Shift alone sends an input marked tilt, and clearing the modifiers sends it again unmarked. With
// the guide focused, Shift sends nothing.
TEST(KeyRouting, ShiftIsTiltOnlyWhileTheGameHasTheKeys) {
    Rig r;
    EXPECT_EQ(lines(r.router.modifiers(with_shift(), r.scene, r.in, r.cx)), (Lines{"Input 0 0x0 tilt"}));
    EXPECT_EQ(lines(r.router.modifiers({}, r.scene, r.in, r.cx)), (Lines{"Input 0 0x0"}));
    r.scene.guide_focused = true;
    EXPECT_EQ(lines(r.router.modifiers(with_shift(), r.scene, r.in, r.cx)), Lines{});
}

// With running off, a second press that has no release in between is reported as a repeat even
// though its stroke says otherwise. The router takes this from its own pressed set.
TEST(KeyRouting, LibraryGetsLostReleasesAsRepeats) {
    Rig r;
    r.scene.running = false;
    auto first = r.down("down");
    EXPECT_EQ(first.route, Route::Library);
    EXPECT_FALSE(first.repeat);
    auto next = r.down("down");
    EXPECT_EQ(next.route, Route::Library);
    EXPECT_TRUE(next.repeat);
}

TEST(MenuKeys, MainPageGrid) {
    MenuShape five{0, true, false, 3};
    struct Case {
        uint8_t from;
        const char* key;
        uint8_t to;
        size_t row;
    } cases[] = {
        {MenuFocus::CheatsTile, "down", MenuFocus::CloseGame, 1},
        {MenuFocus::RandomizerTile, "down", MenuFocus::RandomizerTile, 0},
        {MenuFocus::CloseGame, "up", MenuFocus::CheatsTile, 0},
        {MenuFocus::Resume, "a", MenuFocus::Resume, 0},
        {MenuFocus::CloseGame, "d", MenuFocus::CloseGame, 1},
        {MenuFocus::Resume, "right", MenuFocus::CheatsTile, 0},
        {MenuFocus::Resume, "x", MenuFocus::Resume, 0},
    };
    for (const auto& c : cases) {
        // The 99 sentinel shows that menu_move writes the row in every case, including the cases
        // where focus does not move.
        size_t row = 99;
        auto f = menu_move({MenuFocus::Page::Main, c.from}, five, c.key, row);
        EXPECT_EQ(f.index, c.to) << int(c.from) << " " << c.key;
        EXPECT_EQ(row, c.row) << int(c.from) << " " << c.key;
    }
}

TEST(MenuKeys, SubPages) {
    size_t row = 0;
    MenuShape shape{2, true, false, 4};
    using P = MenuFocus::Page;
    // On a sub-page, "s" at index 2 stays put and "w" moves up, so these letters act like the
    // arrow keys. Left leaves the Cheats page for its tile on the main page.
    EXPECT_EQ(menu_move({P::Cheats, 2}, shape, "s", row), (MenuFocus{P::Cheats, 2}));
    EXPECT_EQ(menu_move({P::Cheats, 1}, shape, "w", row), (MenuFocus{P::Cheats, 0}));
    EXPECT_EQ(menu_move({P::Cheats, 1}, shape, "left", row), (MenuFocus{P::Main, MenuFocus::CheatsTile}));
    EXPECT_EQ(menu_move({P::StartOver, 0}, shape, "right", row), (MenuFocus{P::StartOver, 1}));
    EXPECT_EQ(row, 1u);
    EXPECT_EQ(menu_move({P::Randomizer, 1}, shape, "right", row), (MenuFocus{P::Randomizer, 1}));
    EXPECT_EQ(row, 2u);
    EXPECT_EQ(menu_move({P::Randomizer, 0}, shape, "down", row), (MenuFocus{P::Randomizer, 1}));
    // "a" on the Randomizer page returns to the main page at the Randomizer tile.
    EXPECT_EQ(menu_move({P::Randomizer, 1}, shape, "a", row), (MenuFocus{P::Main, MenuFocus::RandomizerTile}));
    // With spoiler_log set, index 2 of the Randomizer page becomes reachable by right. Up from it
    // goes to index 0 and writes row 0.
    shape.spoiler_log = true;
    EXPECT_EQ(menu_move({P::Randomizer, 1}, shape, "right", row), (MenuFocus{P::Randomizer, 2}));
    EXPECT_EQ(menu_move({P::Randomizer, 2}, shape, "left", row), (MenuFocus{P::Randomizer, 1}));
    EXPECT_EQ(menu_move({P::Randomizer, 2}, shape, "up", row), (MenuFocus{P::Randomizer, 0}));
    EXPECT_EQ(row, 0u);
}
