/*
 * Tests the text shown for keys. shortcut turns a chord written as dash-joined names into a label
 * for one platform: symbols on Mac, plus-joined words on Linux. key_name maps a key name typed in
 * any case to the name the window uses. preferred picks one label from a control's key list. rows
 * builds the two key-guide rows for a System from a Bindings, labelling each control with
 * preferred.
 */
#include <gtest/gtest.h>

#include <optional>

#include "bindings/bindings.hpp"
#include "key_guide/key_guide.hpp"
#include "keys/keys.hpp"

using kivrel::keys::Platform;
using kivrel::keys::shortcut;
using namespace kivrel::key_guide;
using emu_core::System;
using Labels = std::vector<std::string>;

// secondary becomes ⌘ on Mac and Ctrl on Linux. Modifiers are placed in a fixed order per platform
// whatever order they are written in, and secondary plus ctrl collapses to one Ctrl on Linux.
// Whitespace of any kind separates chords. Letters are upper-cased, with ß becoming SS. Chords
// with unknown modifiers, a missing key or a leading dash are passed through as written.
TEST(KeysShortcut, LabelsOnBothPlatforms) {
    struct Case {
        const char* text;
        const char* mac;
        const char* linux_label;
    };
    const Case cases[] = {
        {"secondary-s", "\u2318S", "Ctrl+S"},
        {"secondary-alt-l", "\u2325\u2318L", "Ctrl+Alt+L"},
        {"secondary-shift-r", "\u2318\u21E7R", "Ctrl+Shift+R"},
        {"secondary-shift-s", "\u2318\u21E7S", "Ctrl+Shift+S"},
        {"secondary-backspace", "\u2318\u232B", "Ctrl+Backspace"},
        {"ctrl-shift-tab", "\u2303\u21E7\u21E5", "Ctrl+Shift+Tab"},
        {"cmd-h", "\u2318H", "Super+H"},
        {"shift-cmd-alt-ctrl-fn-x", "fn \u2303\u2325\u2318\u21E7X", "Fn+Ctrl+Alt+Shift+Super+X"},
        {"secondary-ctrl-q", "\u2303\u2318Q", "Ctrl+Q"},
        {"f5", "F5", "F5"},
        {"alt-f12", "\u2325F12", "Alt+F12"},
        {"escape", "esc", "Esc"},
        {"enter", "\u23CE", "Enter"},
        {"space", "Space", "Space"},
        {"up", "\u2191", "Up"},
        {"down", "\u2193", "Down"},
        {"left", "\u2190", "Left"},
        {"right", "\u2192", "Right"},
        {"home", "\u2196", "Home"},
        {"end", "\u2198", "End"},
        {"pageup", "\u21DE", "Page Up"},
        {"pagedown", "\u21DF", "Page Down"},
        {"delete", "\u2326", "Delete"},
        {"control", "\u2303", "Ctrl"},
        {"alt", "\u2325", "Alt"},
        {"shift", "\u21E7", "Shift"},
        {"ctrl--", "\u2303-", "Ctrl+-"},
        {"secondary-=", "\u2318=", "Ctrl+="},
        {"f", "F", "F"},
        {"fx", "fx", "fx"},
        {"insert", "insert", "insert"},
        {"alt-\u00e9", "\u2325\u00c9", "Alt+\u00c9"},
        {"alt-\u00df", "\u2325SS", "Alt+SS"},
        {"ctrl-k ctrl-s", "\u2303K \u2303S", "Ctrl+K Ctrl+S"},
        {"  ctrl-k\u3000\tctrl-s  ", "\u2303K \u2303S", "Ctrl+K Ctrl+S"},
        {"", "", ""},
        {"   ", "", ""},
        {"hyper-x", "hyper-x", "hyper-x"},
        {"ctrl-", "ctrl-", "ctrl-"},
        {"-x", "-x", "-x"},
        {"ctrl-k bogus-x", "\u2303K bogus-x", "Ctrl+K bogus-x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortcut(c.text, Platform::Mac), c.mac) << c.text;
        EXPECT_EQ(shortcut(c.text, Platform::Linux), c.linux_label) << c.text;
    }
    // Without a platform argument, shortcut uses current_platform.
    EXPECT_EQ(shortcut("secondary-o"), shortcut("secondary-o", kivrel::keys::current_platform()));
}

// key_name lower-cases ASCII and other letters alike. It returns nothing for names no key has:
// F-numbers outside 1 to 24 or with a leading zero, empty or whitespace names, control characters,
// chords, aliases such as return and esc, multi-character text, and characters outside the ones
// listed.
TEST(KeysName, AnyLetterCaseGivesTheWindowsName) {
    struct Case {
        const char* written;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"l", "l"}, {"L", "l"}, {"Enter", "enter"}, {"ENTER", "enter"}, {"Shift", "shift"},
        {"PageUp", "pageup"}, {"Escape", "escape"}, {"Insert", "insert"}, {"F1", "f1"}, {"f24", "f24"},
        {"!", "!"}, {"~", "~"}, {"\\", "\\"}, {"\"", "\""}, {"1", "1"}, {"f", "f"}, {"F", "f"},
        {"\u00c9", "\u00e9"}, {"\u00e9", "\u00e9"}, {"\u00df", "\u00df"}, {"\u0416", "\u0436"},
        {"\u20ac", "\u20ac"},
        // No key has these names.
        {"f25", std::nullopt}, {"f0", std::nullopt}, {"f01", std::nullopt}, {"f123", std::nullopt},
        {"", std::nullopt}, {" ", std::nullopt}, {"\t", std::nullopt}, {"\x7f", std::nullopt},
        {"ctrl+q", std::nullopt}, {"Ctrl-Q", std::nullopt}, {"secondary-q", std::nullopt},
        {"return", std::nullopt}, {"esc", std::nullopt}, {"control", std::nullopt}, {"alt", std::nullopt},
        {"ll", std::nullopt}, {"\u00e9\u00e9", std::nullopt},
        {"\xF0\x9F\x98\x80", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kivrel::keys::key_name(c.written), c.name) << c.written;
}

// A letter key wins over a named key, so {enter, k} shows K and {up, w} shows W. A named key alone
// gets its platform label, except home, pagedown and f5, which show as written. An empty list
// gives no label.
TEST(KeyGuide, PreferredKey) {
    struct Case {
        Labels keys;
        std::optional<std::string> mac, linux_label;
    };
    const Case cases[] = {
        {{"enter", "k"}, "K", "K"},
        {{"down", "s"}, "S", "S"},
        {{"down"}, "\u2193", "Down"},
        {{"up", "w"}, "W", "W"},
        {{"space"}, "Space", "Space"},
        {{"shift"}, "\u21E7", "Shift"},
        {{"backspace"}, "\u232B", "Backspace"},
        {{"escape"}, "esc", "Esc"},
        {{"tab"}, "\u21E5", "Tab"},
        {{"home"}, "home", "home"},
        {{"pagedown"}, "pagedown", "pagedown"},
        {{"f5"}, "f5", "f5"},
        {{"1"}, "1", "1"},
        {{"\u00e9"}, "\u00c9", "\u00c9"},
        {{}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preferred(c.keys, Platform::Mac), c.mac);
        EXPECT_EQ(preferred(c.keys, Platform::Linux), c.linux_label);
    }
}

namespace {
// Keeps just the control names, so a row's order can be compared without its labels.
Labels names(const std::vector<Control>& list) {
    Labels out;
    for (const auto& c : list) out.push_back(c.name);
    return out;
}
}  // namespace

// The first row holds Move and the face buttons, the second the shoulder buttons, Start and
// Select. N3ds adds Tilt gently, ZL and ZR, and Gb has no shoulder buttons.
TEST(KeyGuide, RowsPerSystem) {
    const kivrel::bindings::Bindings d;
    struct Case {
        System system;
        Labels first, second;
    };
    const Case cases[] = {
        {System::Gb, {"Move", "A", "B"}, {"Start", "Select"}},
        {System::Gba, {"Move", "A", "B"}, {"L", "R", "Start", "Select"}},
        {System::Nds, {"Move", "A", "B", "X", "Y"}, {"L", "R", "Start", "Select"}},
        {System::RpgMaker, {"Move", "A", "B", "X", "Y"}, {"L", "R", "Start", "Select"}},
        {System::N3ds, {"Move", "A", "B", "X", "Y", "Tilt gently"}, {"L", "R", "ZL", "ZR", "Start", "Select"}},
    };
    for (const auto& c : cases) {
        Guide g = rows(d, c.system, Platform::Mac);
        EXPECT_EQ(names(g.first), c.first) << static_cast<int>(c.system);
        EXPECT_EQ(names(g.second), c.second) << static_cast<int>(c.system);
    }
}

// Move gathers the four direction labels in up, left, down, right order (W, A, S, D). Each other
// control shows one label chosen by preferred.
TEST(KeyGuide, DefaultDsLabels) {
    const kivrel::bindings::Bindings d;
    Guide mac = rows(d, System::Nds, Platform::Mac);
    EXPECT_EQ(mac.first, (std::vector<Control>{{{"W", "A", "S", "D"}, "Move"},
                                                {{"K"}, "A"},
                                                {{"J"}, "B"},
                                                {{"I"}, "X"},
                                                {{"U"}, "Y"}}));
    EXPECT_EQ(mac.second, (std::vector<Control>{{{"Q"}, "L"}, {{"E"}, "R"}, {{"Space"}, "Start"}, {{"\u232B"}, "Select"}}));
    Guide linux_guide = rows(d, System::Nds, Platform::Linux);
    EXPECT_EQ(linux_guide.second.back(), (Control{{"Backspace"}, "Select"}));
    EXPECT_EQ(rows(d, System::N3ds, Platform::Mac).first.back(), (Control{{"\u21E7"}, "Tilt gently"}));
}

// Unbinding left drops A from Move. Controls left with no keys, here B and Tilt gently, leave the
// row, while x bound to home shows "home".
TEST(KeyGuide, UnboundControlsLeaveRows) {
    auto unbound = kivrel::bindings::Bindings::overlay(
        {}, "[keys]\nleft = []\nb = []\ntilt_gently = []\nx = [\"home\"]\n");
    ASSERT_TRUE(unbound.ok());
    Guide g = rows(*unbound, System::N3ds, Platform::Mac);
    EXPECT_EQ(g.first, (std::vector<Control>{{{"W", "S", "D"}, "Move"}, {{"K"}, "A"}, {{"home"}, "X"}, {{"U"}, "Y"}}));

    auto nothing = kivrel::bindings::Bindings::overlay({}, "[keys]\nup = []\nleft = []\ndown = []\nright = []\n");
    ASSERT_TRUE(nothing.ok());
    // With all four directions unbound, Move leaves the row entirely.
    EXPECT_EQ(names(rows(*nothing, System::Gb, Platform::Mac).first), (Labels{"A", "B"}));
}
