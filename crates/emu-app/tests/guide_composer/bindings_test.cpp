// The field's actions in the registry and its key bindings, in order and through keystrokes.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.hpp"

namespace composer_test {
namespace {

namespace gc = kivrel::guide::composer;

// stroke, action: the general bindings, then the text-editing conventions.
const char* const kGolden =
    "enter Submit\nshift-enter Newline\nalt-enter Newline\nescape Cancel\nleft MoveLeft\nright MoveRight\n"
    "up MoveUp\ndown MoveDown\nhome MoveToLineStart\nend MoveToLineEnd\nshift-left SelectLeft\n"
    "shift-right SelectRight\nshift-up SelectUp\nshift-down SelectDown\nshift-home SelectToLineStart\n"
    "shift-end SelectToLineEnd\nsecondary-a SelectAll\nbackspace Backspace\nshift-backspace Backspace\n"
    "delete Delete\nsecondary-c CopySelection\nsecondary-x CutSelection\nsecondary-v Paste\n"
    "alt-left MoveWordLeft\nalt-right MoveWordRight\nsecondary-left MoveToLineStart\nsecondary-right MoveToLineEnd\n"
    "ctrl-a MoveToLineStart\nctrl-e MoveToLineEnd\nsecondary-up MoveToStart\nsecondary-down MoveToEnd\n"
    "alt-shift-left SelectWordLeft\nalt-shift-right SelectWordRight\nsecondary-shift-left SelectToLineStart\n"
    "secondary-shift-right SelectToLineEnd\nsecondary-shift-up SelectToStart\nsecondary-shift-down SelectToEnd\n"
    "ctrl-h Backspace\n"
    "ctrl-d Delete\nalt-backspace DeleteWordLeft\nalt-delete DeleteWordRight\nsecondary-backspace DeleteToLineStart\n"
    "secondary-delete DeleteToLineEnd\nctrl-k DeleteToLineEnd\nctrl-cmd-space ShowCharacterPalette\n";

// Splits kGolden into pairs, one per line. Each line is cut at its first space, and the action
// gets the "guide_composer::" prefix: "enter Submit\n" becomes ("enter",
// "guide_composer::Submit"). The loop stops when i reaches the end, which relies on every line,
// the last one included, ending in '\n'.
std::vector<std::pair<std::string, std::string>> golden() {
    std::vector<std::pair<std::string, std::string>> out;
    std::string g = kGolden;
    size_t i = 0;
    while (i < g.size()) {
        size_t nl = g.find('\n', i), sp = g.find(' ', i);
        out.emplace_back(g.substr(i, sp - i), "guide_composer::" + g.substr(sp + 1, nl - sp - 1));
        i = nl + 1;
    }
    return out;
}

// bindings() must match kGolden position by position: 45 entries, each in the GuideComposer
// context.
TEST(ComposerBindings, ListMatchesTheTablesInOrder) {
    auto list = gc::bindings();
    auto want = golden();
    ASSERT_EQ(list.size(), 45u);
    ASSERT_EQ(want.size(), 45u);
    std::map<std::string, int> per_action;
    std::set<std::string> strokes;
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(want[i].first);
        auto parsed = uifw::Keystroke::parse(want[i].first);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(list[i].keystroke.matches(*parsed));
        // On Linux "ctrl-a" matches "secondary-a", so written_secondary is compared too, to tell
        // the two spellings apart.
        EXPECT_EQ(list[i].keystroke.written_secondary, parsed->written_secondary);
        EXPECT_EQ(list[i].action->name(), want[i].second);
        EXPECT_EQ(list[i].context, std::optional<std::string>("GuideComposer"));
        ++per_action[want[i].second];
        strokes.insert(want[i].first);
    }
    // Strokes are collected as written, so "ctrl-a" and "secondary-a" count as two different
    // strokes.
    EXPECT_EQ(strokes.size(), 45u) << "no two bindings share a keystroke as written";
    EXPECT_EQ(per_action.size(), 34u) << "every action has a binding";
    // Three actions are bound three times and five actions twice; the other 26 are bound once
    // each. That gives 3×3 + 5×2 + 26 = 45 bindings over 3 + 5 + 26 = 34 actions.
    for (auto& [name, n] : per_action) {
        int expected = 1;
        if (name == "guide_composer::MoveToLineStart" || name == "guide_composer::MoveToLineEnd" ||
            name == "guide_composer::Backspace")
            expected = 3;
        else if (name == "guide_composer::Newline" || name == "guide_composer::SelectToLineStart" ||
                 name == "guide_composer::SelectToLineEnd" || name == "guide_composer::Delete" ||
                 name == "guide_composer::DeleteToLineEnd")
            expected = 2;
        EXPECT_EQ(n, expected) << name;
    }
}

// Every registered guide_composer:: action has docs, no aliases and no deprecation. Building one
// succeeds whatever the payload (null, a number, a string or an object) and gives the registered
// type. A bare build equals its own clone, and only Submit equals gc::Submit().
TEST(ComposerBindings, RegistryBuildsEveryActionWithItsDocs) {
    std::vector<std::string> names;
    for (auto& n : uifw::ActionRegistry::names())
        if (n.rfind("guide_composer::", 0) == 0) names.push_back(n);
    ASSERT_EQ(names.size(), 34u);
    for (auto& n : names) {
        SCOPED_TRACE(n);
        const uifw::ActionInfo* info = uifw::ActionRegistry::find(n);
        ASSERT_TRUE(info);
        EXPECT_FALSE(info->docs.empty());
        EXPECT_TRUE(info->aliases.empty());
        EXPECT_FALSE(info->deprecation);
        for (const nlohmann::json& payload :
             {nlohmann::json(), nlohmann::json(7), nlohmann::json("text"), nlohmann::json{{"a", 1}}}) {
            auto built = uifw::ActionRegistry::build(n, payload);
            ASSERT_TRUE(built);
            EXPECT_EQ((*built)->name(), n);
            EXPECT_EQ((*built)->type_id(), info->type);
        }
        auto bare = uifw::ActionRegistry::build(n);
        ASSERT_TRUE(bare);
        EXPECT_TRUE((*bare)->partial_eq(*(*bare)->boxed_clone()));
        EXPECT_EQ((*bare)->partial_eq(gc::Submit()), n == "guide_composer::Submit");
    }
    EXPECT_EQ(uifw::ActionRegistry::find("guide_composer::Submit")->docs, "Sends the text.");
    EXPECT_EQ(uifw::ActionRegistry::find("guide_composer::MoveUp")->docs,
              "Moves the caret a row up, or asks for the last message back in\nan empty field.");
    EXPECT_EQ(uifw::ActionRegistry::find("guide_composer::ShowCharacterPalette")->docs,
              "Opens the system's emoji and symbols palette.");
    EXPECT_TRUE(gc::MoveLeft() == gc::MoveLeft());
    EXPECT_FALSE(gc::MoveLeft().partial_eq(gc::MoveRight()));
}

// Every keystroke that the field and the application's key map both bind, on Linux or as written for macOS
// (where "secondary" is the command key), runs the field's action while the field has focus.
TEST(ComposerBindings, WinOverTheMainKeyMapInTheField) {
    // Both maps go into one keymap, the main map first. With the context stack Emulator then
    // GuideComposer, the field's binding must come first among the candidates.
    const auto main_map = kivrel::app::default_key_map();
    const auto field = gc::bindings();
    uifw::Keymap keymap;
    for (const auto& b : main_map) keymap.add(b);
    for (const auto& b : field) keymap.add(b);
    const std::vector<std::vector<std::string>> in_field = {{"Emulator"}, {"GuideComposer"}};
    // Re-parses the written stroke as macOS, where "secondary" is the command key. A pair counts
    // as shared if it matches on either platform.
    auto on_mac = [](const uifw::Keystroke& k) { return *uifw::Keystroke::parse(k.unparse(), uifw::OsKind::Mac); };

    std::set<std::string> shared;
    for (const auto& f : field)
        for (const auto& m : main_map) {
            if (!f.keystroke.matches(m.keystroke) && !on_mac(f.keystroke).matches(on_mac(m.keystroke))) continue;
            SCOPED_TRACE(f.keystroke.unparse() + " / " + m.keystroke.unparse());
            // The main map's spelling is recorded, which is why the field's "ctrl-e" appears as
            // "secondary-e".
            shared.insert(m.keystroke.unparse());
            // What Linux dispatches for the main map's keystroke typed in the field.
            auto found = keymap.candidates(m.keystroke, in_field);
            ASSERT_FALSE(found.empty());
            EXPECT_EQ(found.front()->context, std::optional<std::string>("GuideComposer"))
                << "runs " << found.front()->action->name();
            EXPECT_TRUE(found.front()->action->partial_eq(*f.action)) << "runs " << found.front()->action->name();
        }
    EXPECT_EQ(shared, (std::set<std::string>{"secondary-backspace", "secondary-e"}));
}

TEST_F(Field, EveryKeystrokeReachesItsActionWhileFocused) {
    for (auto& [stroke, action] : golden()) {
        SCOPED_TRACE(stroke);
        set("ab\ncd", {1, 1});
        t.simulate_keystrokes(window(), stroke);
        // Ctrl is the secondary modifier here: "ctrl-a" is the same keystroke as "secondary-a", which wins.
        std::string expected = stroke == "ctrl-a" ? "guide_composer::SelectAll" : action;
        // Each stroke must dispatch exactly one action.
        EXPECT_EQ(host().dispatched, std::vector<std::string>{expected});
        EXPECT_EQ(host().outer_actions, 0) << "the outer context's binding of the same keystroke loses";
    }
}

// In "ab\ncd" the second row starts at byte 3 and the text ends at 5. From 4, Home and Ctrl+Left
// go to 3, Ctrl+Up goes to 0, and Ctrl+A selects 0..5.
TEST_F(Field, LinuxKeysOfTheRowAndSelectAll) {
    set("ab\ncd", {4, 4});
    t.simulate_keystrokes(window(), "ctrl-a");
    EXPECT_EQ(sel(), (Range{0, 5})) << "Ctrl+A selects all";
    set("ab\ncd", {4, 4});
    t.simulate_keystrokes(window(), "home");
    EXPECT_EQ(sel(), (Range{3, 3}));
    set("ab\ncd", {4, 4});
    t.simulate_keystrokes(window(), "ctrl-left");
    EXPECT_EQ(sel(), (Range{3, 3}));
    set("ab\ncd", {4, 4});
    t.simulate_keystrokes(window(), "ctrl-up");
    EXPECT_EQ(sel(), (Range{0, 0}));

    // Ctrl+Backspace, Remove from Library in the main window, deletes to the row start in the field; Ctrl+E,
    // Swap Screens there, goes to the row end.
    set("ab\ncd", {5, 5});
    t.simulate_keystrokes(window(), "ctrl-backspace");
    // From the end of the text, deleting to the row start removes "cd" and leaves "ab\n".
    EXPECT_EQ(c().buffer.text, "ab\n");
    set("ab\ncd", {3, 3});
    t.simulate_keystrokes(window(), "ctrl-e");
    EXPECT_EQ(sel(), (Range{5, 5}));
    EXPECT_EQ(host().outer_actions, 0);

    // Enter submits; Shift+Enter and Alt+Enter break the line without submitting; Escape cancels.
    set("ab", {2, 2});
    t.simulate_keystrokes(window(), "shift-enter alt-enter enter escape");
    // Each line break adds a newline and a Changed event. Enter submits without touching the text.
    EXPECT_EQ(c().buffer.text, "ab\n\n");
    EXPECT_EQ(host().events, (std::vector<ComposerEvent>{ComposerEvent::Changed, ComposerEvent::Changed,
                                                          ComposerEvent::Submit, ComposerEvent::Cancel}));
    set("", {0, 0});
    // In an empty field Shift+Up emits no event; only Up asks for the last message back.
    t.simulate_keystrokes(window(), "shift-up up");
    EXPECT_EQ(host().events, std::vector<ComposerEvent>{ComposerEvent::RecallLast});
}

// With focus on the outer handle, none of the field's strokes dispatch, and the text and selection
// stay as set. Only enter, secondary-backspace and ctrl-e reach an outer binding, once each.
TEST_F(Field, NoBindingAppliesWithFocusElsewhere) {
    set("ab\ncd", {1, 1});
    auto outer = host().outer_focus;
    outer.focus(window());
    t.draw();
    for (auto& [stroke, action] : golden()) {
        SCOPED_TRACE(stroke);
        // The records are cleared before each stroke so that the count belongs to that stroke
        // alone.
        clear_records();
        t.simulate_keystrokes(window(), stroke);
        EXPECT_TRUE(host().dispatched.empty());
        EXPECT_EQ(host().outer_actions, stroke == "enter" || stroke == "secondary-backspace" || stroke == "ctrl-e" ? 1 : 0);
    }
    EXPECT_EQ(c().buffer.text, "ab\ncd");
    EXPECT_EQ(sel(), (Range{1, 1}));
}

}  // namespace
}  // namespace composer_test
