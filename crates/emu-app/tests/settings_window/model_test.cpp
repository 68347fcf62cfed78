// The Settings window's rows, entries, keyboard decisions and measuring, without a window.

#include <gtest/gtest.h>

#include "settings_window/settings_window.hpp"

using namespace kivrel::settings_window;
namespace layout = kivrel::layout;
namespace picture = kivrel::picture;
using kivrel::openrouter::KeyCheck;
using kivrel::openrouter::Status;
using kivrel::settings::AppIcon;
using kivrel::settings::PictureStyle;
using kivrel::settings::Thinking;
using kivrel::theme::Accent;

namespace {

// Finds a row by exact name. When none matches, it records a failure and returns the first row so
// the test can continue, which requires a non-empty list.
const Row& row_named(const std::vector<Row>& rows, std::string_view name) {
    for (const Row& r : rows)
        if (name == r.name) return r;
    ADD_FAILURE() << "no row " << name;
    return rows.front();
}

// Turns a row's has_current flag and index into an optional, so a row with no matching choice
// compares equal to nullopt.
std::optional<size_t> shown(const Row& r) { return r.has_current ? std::optional<size_t>(r.current) : std::nullopt; }

// Dereferences the parse result unchecked, so every stroke text used here must parse.
uifw::Keystroke key(const std::string& text) { return *uifw::Keystroke::parse(text); }

}  // namespace

// entries lists the setting rows, the OpenRouter buttons entry and the look rows in display order.
// Only group-starting entries carry a heading. The indexes used are Rotation at 2, Gap at 3, 3D
// Resolution at 6 and App Icon at 12, with seven icon choices.
TEST(SettingsRows, NamesHeadingsAndLabelsInOrder) {
    const auto list = entries(Settings{}, Status::not_connected());
    std::vector<std::string> names, headings;
    for (const Entry& e : list) {
        names.emplace_back(entry_name(e));
        if (entry_heading(e)) headings.emplace_back(entry_heading(e));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Arrangement", "Order", "Rotation", "Gap", "Picture", "Backdrop",
                                               "3D Resolution", "Window Controls", "Thinking", "Look Things Up",
                                               "OpenRouter", "Accent", "App Icon"}));
    EXPECT_EQ(headings, (std::vector<std::string>{"Screens", "Video", "Window", "Guide"}));
    EXPECT_EQ(entry_labels(list[2]), (std::vector<std::string>{"0°", "90°", "180°", "270°"}));
    EXPECT_EQ(entry_labels(list[3]), (std::vector<std::string>{"None", "16 px", "48 px", "Hinge"}));
    EXPECT_EQ(entry_labels(list[6]), (std::vector<std::string>{"Match Display", "Native (1×)", "2×", "3×", "4×",
                                                               "6×", "8×"}));
    EXPECT_EQ(entry_labels(list[12]).size(), 7u);
}

// A row's current index is the position of the setting's value among its choices. A value with no
// exact choice, such as a gap of 32 or 16.5 or resolution factors 5 and 7, shows no current
// choice. The Gap choices are 0, 16, 48 and 90, the last labelled Hinge.
TEST(SettingsRows, PresentValueShown) {
    struct Case {
        const char* what;
        std::function<void(Settings&)> set;
        const char* row;
        std::optional<size_t> expected;
    };
    const std::vector<Case> cases = {
        {"defaults: stacked", [](Settings&) {}, "Arrangement", 0},
        {"hybrid", [](Settings& s) { s.layout.arrangement = layout::Arrangement::Hybrid; }, "Arrangement", 3},
        {"swapped", [](Settings& s) { s.layout.swapped = true; }, "Order", 1},
        {"270 degrees", [](Settings& s) { s.layout.rotation = layout::Rotation::Cw270; }, "Rotation", 3},
        {"gap 48", [](Settings& s) { s.layout.gap = 48; }, "Gap", 2},
        {"gap 90", [](Settings& s) { s.layout.gap = 90; }, "Gap", 3},
        {"gap 32 from the file", [](Settings& s) { s.layout.gap = 32; }, "Gap", std::nullopt},
        {"gap 16.5", [](Settings& s) { s.layout.gap = 16.5f; }, "Gap", std::nullopt},
        {"scanlines", [](Settings& s) { s.picture = PictureStyle::Scanlines; }, "Picture", 5},
        {"solid backdrop", [](Settings& s) { s.backdrop = false; }, "Backdrop", 1},
        {"match display", [](Settings&) {}, "3D Resolution", 0},
        {"native", [](Settings& s) { s.resolution_3d = picture::Resolution3d::fixed(1); }, "3D Resolution", 1},
        {"factor 6", [](Settings& s) { s.resolution_3d = picture::Resolution3d::fixed(6); }, "3D Resolution", 5},
        {"factor 5", [](Settings& s) { s.resolution_3d = picture::Resolution3d::fixed(5); }, "3D Resolution",
         std::nullopt},
        {"factor 7", [](Settings& s) { s.resolution_3d = picture::Resolution3d::fixed(7); }, "3D Resolution",
         std::nullopt},
        {"controls hidden", [](Settings& s) { s.controls = false; }, "Window Controls", 1},
        {"thinking high", [](Settings& s) { s.thinking = Thinking::High; }, "Thinking", 3},
        {"lookups off", [](Settings& s) { s.lookups = false; }, "Look Things Up", 1},
    };
    for (const auto& c : cases) {
        Settings s;
        c.set(s);
        EXPECT_EQ(shown(row_named(rows(s), c.row)), c.expected) << c.what;
    }
    // look_rows depends only on the accent and the icon: Violet is at index 4 of the accents and
    // Founder at index 6 of the icons.
    const auto look = look_rows(Accent::Violet, AppIcon::Founder);
    EXPECT_EQ(shown(look[0]), 4u);
    EXPECT_EQ(shown(look[1]), 6u);
}

// as_shown changes how a Single arrangement appears: with the flag set the row shows choice 1, and
// without it choice 2.
TEST(SettingsRows, OverrideShowsSideBySide) {
    Settings s;
    s.layout.arrangement = layout::Arrangement::Single;
    EXPECT_EQ(shown(rows(as_shown(s, true))[0]), 1u);
    EXPECT_EQ(shown(rows(as_shown(s, false))[0]), 2u);
}

// Each setter writes the value for a choice index; for 3D Resolution, index 6 is factor 8 and
// index 0 is match-display. Calling every setter with its label count, one past the last choice,
// must leave the record unchanged.
TEST(SettingsRows, SettersWriteTheirValueAndIgnoreIndexesPastTheEnd) {
    Settings s;
    auto list = rows(s);
    row_named(list, "Gap").setter(s, 3);
    EXPECT_EQ(s.layout.gap, 90.0f);
    row_named(list, "3D Resolution").setter(s, 6);
    EXPECT_EQ(s.resolution_3d, picture::Resolution3d::fixed(8));
    row_named(list, "3D Resolution").setter(s, 0);
    EXPECT_EQ(s.resolution_3d, picture::Resolution3d::match_display());
    row_named(list, "Rotation").setter(s, 2);
    EXPECT_EQ(s.layout.rotation, layout::Rotation::Cw180);
    row_named(list, "Backdrop").setter(s, 1);
    EXPECT_FALSE(s.backdrop);
    look_rows(s.accent, s.app_icon)[0].setter(s, 1);
    EXPECT_EQ(s.accent, Accent::Teal);
    look_rows(s.accent, s.app_icon)[1].setter(s, 5);
    EXPECT_EQ(s.app_icon, AppIcon::Ember);

    const Settings before = s;
    for (Row& r : rows(s)) r.setter(s, r.labels.size());
    for (Row& r : look_rows(s.accent, s.app_icon)) r.setter(s, r.labels.size());
    EXPECT_EQ(s, before);
}

// openrouter_entry maps a connection status to a status line, buttons and a warning flag. With the
// third connected argument true, the text names OPENROUTER_API_KEY and only Manage Keys is
// offered. With it false, Disconnect is added, and a rejected key offers Connect instead of
// Manage. Only Connect and Try Again are primary, every label comes from openrouter::label, and
// the entry is always named OpenRouter with no heading.
TEST(OpenRouterEntry, StatusButtonsAndWarningByState) {
    using B = ConnectionButton;
    struct Case {
        Status status;
        std::string text;
        std::vector<B> buttons;
        bool warning;
    };
    const KeyCheck rejected{KeyCheck::Kind::Rejected, {}};
    const KeyCheck summary{KeyCheck::Kind::Summary, "$1.20 used"};
    const std::vector<Case> cases = {
        {Status::not_connected(), "Guide asks OpenRouter's models about the game you're playing.",
         {B::ConnectOpenRouter}, false},
        {Status::connecting(false), "Finish connecting in your browser.", {B::Cancel}, false},
        {Status::connecting(true), "Finishing connecting…", {B::Cancel}, false},
        {Status::failed("No answer"), "No answer", {B::TryAgain}, true},
        {Status::connected("abcd", rejected, true), "This key no longer works — connect again.", {B::ManageKeys},
         true},
        {Status::connected("abcd", {}, true), "Using OPENROUTER_API_KEY …abcd", {B::ManageKeys}, false},
        {Status::connected("abcd", summary, true), "Using OPENROUTER_API_KEY …abcd · $1.20 used", {B::ManageKeys},
         false},
        {Status::connected("wxyz", rejected, false), "This key no longer works — connect again.",
         {B::ConnectOpenRouter, B::Disconnect}, true},
        {Status::connected("wxyz", summary, false), "Connected · key …wxyz · $1.20 used",
         {B::ManageKeys, B::Disconnect}, false},
    };
    for (const auto& c : cases) {
        const ButtonsEntry e = openrouter_entry(c.status);
        EXPECT_EQ(e.status, c.text);
        EXPECT_EQ(e.warning, c.warning) << c.text;
        std::vector<B> kinds;
        for (const auto& b : e.buttons) {
            kinds.push_back(b.kind);
            EXPECT_EQ(b.primary, b.kind == B::ConnectOpenRouter || b.kind == B::TryAgain);
            EXPECT_STREQ(b.label, kivrel::openrouter::label(b.kind));
        }
        EXPECT_EQ(kinds, c.buttons) << c.text;
        EXPECT_STREQ(e.name, "OpenRouter");
        EXPECT_EQ(e.heading, nullptr);
    }
}

// key_outcome maps a keystroke on the focused entry to Close, Move, Pick, Press or Nothing. Escape
// closes even with modifiers. Down/s and up/w move but stop at the ends; shift is allowed, while
// ctrl, alt or cmd turn a letter into Nothing. Right/d and left/a pick the next or previous choice
// and do nothing past the first choice. On a row with no current choice they pick the first or the
// last choice. On a buttons entry the arrows do nothing, and enter or space press its first
// button.
TEST(SettingsKeys, MovesPicksPressesAndIgnoredKeys) {
    using K = KeyOutcome::Kind;
    Settings s;
    s.layout.gap = 32;  // no current choice in the Gap row
    const auto list = entries(s, Status::not_connected());
    // Indexes into the default entry order listed in SettingsRows.
    const size_t last = list.size() - 1, gap = 3, openrouter = 10, arrangement = 0, app_icon = 12;
    struct Case {
        size_t focused;
        const char* stroke;
        K kind;
        size_t index = 0, choice = 0;
    };
    const std::vector<Case> cases = {
        {arrangement, "escape", K::Close},
        {arrangement, "cmd-shift-escape", K::Close},
        {arrangement, "down", K::Move, 1},
        {arrangement, "s", K::Move, 1},
        {arrangement, "shift-s", K::Move, 1},
        {arrangement, "up", K::Nothing},
        {last, "down", K::Nothing},
        {last, "w", K::Move, last - 1},
        {arrangement, "ctrl-s", K::Nothing},
        {arrangement, "alt-s", K::Nothing},
        {arrangement, "cmd-s", K::Nothing},
        {arrangement, "left", K::Nothing},
        {arrangement, "right", K::Pick, arrangement, 1},
        {arrangement, "d", K::Pick, arrangement, 1},
        {app_icon, "a", K::Nothing},
        {gap, "right", K::Pick, gap, 0},
        {gap, "d", K::Pick, gap, 0},
        {gap, "left", K::Pick, gap, 3},
        {gap, "a", K::Pick, gap, 3},
        {arrangement, "enter", K::Nothing},
        {openrouter, "enter", K::Press},
        {openrouter, "space", K::Press},
        {openrouter, "right", K::Nothing},
        {openrouter, "down", K::Move, openrouter + 1},
        {arrangement, "x", K::Nothing},
        {last + 5, "up", K::Move, last - 1},
    };
    for (const auto& c : cases) {
        const KeyOutcome out = key_outcome(list, c.focused, key(c.stroke));
        EXPECT_EQ(out.kind, c.kind) << c.stroke << " at " << c.focused;
        if (c.kind == K::Move || c.kind == K::Pick) {
            EXPECT_EQ(out.index, c.index) << c.stroke << " at " << c.focused;
        }
        if (c.kind == K::Pick) {
            EXPECT_EQ(out.choice, c.choice) << c.stroke << " at " << c.focused;
        }
        if (c.kind == K::Press) {
            EXPECT_EQ(out.button, ConnectionButton::ConnectOpenRouter);
        }
    }
    const auto connected_stored = entries(s, Status::connected("abcd", {}, false));
    EXPECT_EQ(key_outcome(connected_stored, openrouter, key("enter")).button, ConnectionButton::ManageKeys);
    // A focus past the end acts as the last entry, so up moves to the one before it, and an empty
    // list gives Nothing for any key.
    EXPECT_EQ(key_outcome({}, 0, key("down")).kind, K::Nothing);
}

// The name column is the widest name rounded up: "Window Controls" is 7*15+0.25 = 105.25, giving
// 106. Each row's track adds every label's width plus 24, rounded up, then 2 px for each of
// labels+1 gaps, plus 2. The track column is the widest of these. Padding is 24 when narrow. When
// wide, it grows so that both paddings, the name column, a 12 px space and the track fill the
// width. A buttons entry with no labels still has 2*1+2 = 4.
TEST(SettingsMeasure, ColumnsAndPadding) {
    // Every character 7 px wide.
    auto width = [](std::string_view t) { return 7.0f * static_cast<float>(t.size()) + 0.25f; };
    const auto list = entries(Settings{}, Status::not_connected());
    const Columns narrow = measure(list, width, 400);
    EXPECT_EQ(narrow.name, std::ceil(width("Window Controls")));
    float widest_track = 0;
    for (const Entry& e : list) {
        const auto labels = entry_labels(e);
        float t = 2.0f * static_cast<float>(labels.size() + 1) + 2;
        for (const auto& l : labels) t += std::ceil(width(l) + 24);
        widest_track = std::max(widest_track, t);
    }
    EXPECT_EQ(narrow.track, widest_track);
    EXPECT_EQ(narrow.padding, 24);
    const Columns wide = measure(list, width, 3000);
    EXPECT_FLOAT_EQ(wide.padding * 2 + wide.name + 12 + wide.track, 3000);
    EXPECT_EQ(measure({}, width, 100).track, 0);
    const std::vector<Entry> bare{ButtonsEntry{{}, "", "X", nullptr, false}};
    EXPECT_EQ(measure(bare, width, 100).track, 4);
}

// The height is the primary display's height minus 120, clamped to 320..886, and 886 when the
// display is unknown: 700 gives 580, 400 gives 320, and 1006 and up give 886.
TEST(SettingsWindowHeight, AgainstThePrimaryDisplay) {
    EXPECT_EQ(window_height(std::nullopt), 886);
    EXPECT_EQ(window_height(700), 580);
    EXPECT_EQ(window_height(400), 320);
    EXPECT_EQ(window_height(200), 320);
    EXPECT_EQ(window_height(1006), 886);
    EXPECT_EQ(window_height(1440), 886);
}
