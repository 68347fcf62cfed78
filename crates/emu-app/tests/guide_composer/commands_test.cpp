// Editing commands, reached through the field's actions: text, selection, events, redraws and the vertical goal.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace composer_test {
namespace {

namespace gc = kivrel::guide::composer;
using E = ComposerEvent;

// With a 95 px field in DejaVu Sans Mono ten characters fit a row: "aaaa bbbb cccc dddd" wraps after "bbbb ".
const std::string T = "aaaa bbbb cccc dddd\nxy";

// Stale cases bump the composer's revision after the field was drawn, so layout_current() turns
// false and the commands fall back to text lines, as the "when stale" rows show.
enum class Layout { Current, Stale };

// One table row: the action, the starting text, selection and direction, and the expected text,
// selection, direction, emitted events, whether any redraw was observed and whether a vertical
// goal remains.
struct Case {
    const char* what;
    std::shared_ptr<const uifw::Action> action;
    std::string text;
    Range sel;
    bool reversed;
    Layout layout;
    std::string out;
    Range out_sel;
    bool out_reversed;
    std::vector<E> events;
    // True when the host's observer ran at least once; copy, and cut without a selection, expect
    // false.
    bool redraw;
    // Whether goal_x holds a value afterwards; in this table only vertical moves over a current
    // layout leave one.
    bool goal;
};

// Default-constructs an action behind a shared pointer so the table can hold every action type in
// one field.
template <class A>
std::shared_ptr<const uifw::Action> a() {
    return std::make_shared<A>();
}

TEST_F(Field, CommandTable) {
    const auto C = Layout::Current, S = Layout::Stale;
    // Rows that alter the text expect a single Changed; most others expect no events.
    const std::vector<E> none, changed{E::Changed};
    const Case cases[] = {
        {"paste with an empty clipboard (before anything was copied)", a<gc::Paste>(), T, {1, 1}, false, C, T, {1, 1}, false, none, false, false},
        {"up in an empty field recalls", a<gc::MoveUp>(), "", {0, 0}, false, C, "", {0, 0}, false, {E::RecallLast}, false, false},
        {"down in an empty field", a<gc::MoveDown>(), "", {0, 0}, false, C, "", {0, 0}, false, none, false, false},
        {"select up in an empty field", a<gc::SelectUp>(), "", {0, 0}, false, C, "", {0, 0}, false, none, false, false},
        {"select down in an empty field", a<gc::SelectDown>(), "", {0, 0}, false, C, "", {0, 0}, false, none, false, false},
        {"up on the first row", a<gc::MoveUp>(), T, {3, 3}, false, C, T, {0, 0}, false, none, true, true},
        {"down on the last row", a<gc::MoveDown>(), T, {21, 21}, false, C, T, {22, 22}, false, none, true, true},
        {"down to the wrapped row", a<gc::MoveDown>(), T, {2, 2}, false, C, T, {12, 12}, false, none, true, true},
        {"down by text lines when stale", a<gc::MoveDown>(), T, {2, 2}, false, S, T, {22, 22}, false, none, true, false},
        {"up by text lines when stale", a<gc::MoveUp>(), T, {21, 21}, false, S, T, {1, 1}, false, none, true, false},
        {"select up from the wrapped row", a<gc::SelectUp>(), T, {13, 13}, false, C, T, {3, 13}, true, none, true, true},
        {"backspace at the start", a<gc::Backspace>(), T, {0, 0}, false, C, T, {0, 0}, false, none, true, false},
        {"delete at the end", a<gc::Delete>(), T, {22, 22}, false, C, T, {22, 22}, false, none, true, false},
        {"backspace deletes the selection", a<gc::Backspace>(), T, {5, 10}, true, C, "aaaa cccc dddd\nxy", {5, 5}, false, changed, true, false},
        {"delete one character", a<gc::Delete>(), T, {4, 4}, false, C, "aaaabbbb cccc dddd\nxy", {4, 4}, false, changed, true, false},
        {"cut without a selection", a<gc::CutSelection>(), T, {3, 3}, false, C, T, {3, 3}, false, none, false, false},
        {"cut a selection", a<gc::CutSelection>(), T, {0, 5}, false, C, "bbbb cccc dddd\nxy", {0, 0}, false, changed, true, false},
        {"copy", a<gc::CopySelection>(), T, {0, 4}, false, C, T, {0, 4}, false, none, false, false},
        {"submit", a<gc::Submit>(), T, {1, 1}, false, C, T, {1, 1}, false, {E::Submit}, false, false},
        {"submit in an empty field", a<gc::Submit>(), "", {0, 0}, false, C, "", {0, 0}, false, {E::Submit}, false, false},
        {"cancel", a<gc::Cancel>(), T, {1, 1}, false, C, T, {1, 1}, false, {E::Cancel}, false, false},
        {"newline replaces the selection", a<gc::Newline>(), T, {4, 5}, false, C, "aaaa\nbbbb cccc dddd\nxy", {5, 5}, false, changed, true, false},
        {"left collapses a selection to its start", a<gc::MoveLeft>(), T, {2, 7}, true, C, T, {2, 2}, false, none, true, false},
        {"right collapses a selection to its end", a<gc::MoveRight>(), T, {2, 7}, true, C, T, {7, 7}, false, none, true, false},
        {"left by one character", a<gc::MoveLeft>(), T, {2, 2}, false, C, T, {1, 1}, false, none, true, false},
        {"word left from a selection's start", a<gc::MoveWordLeft>(), T, {7, 12}, false, C, T, {5, 5}, false, none, true, false},
        {"word right from a selection's end", a<gc::MoveWordRight>(), T, {1, 7}, true, C, T, {9, 9}, false, none, true, false},
        {"select to start from a forward selection", a<gc::SelectToStart>(), T, {3, 8}, false, C, T, {0, 3}, true, none, true, false},
        {"select to end", a<gc::SelectToEnd>(), T, {3, 3}, false, C, T, {3, 22}, false, none, true, false},
        {"select all", a<gc::SelectAll>(), T, {3, 3}, false, C, T, {0, 22}, false, none, true, false},
        {"select word right", a<gc::SelectWordRight>(), T, {0, 0}, false, C, T, {0, 4}, false, none, true, false},
        {"select word left from a reversed head", a<gc::SelectWordLeft>(), T, {7, 12}, true, C, T, {5, 12}, true, none, true, false},
        {"select to row start", a<gc::SelectToLineStart>(), T, {13, 13}, false, C, T, {10, 13}, true, none, true, false},
        {"select to row end", a<gc::SelectToLineEnd>(), T, {1, 1}, false, C, T, {1, 9}, false, none, true, false},
        {"row start of a wrapped row", a<gc::MoveToLineStart>(), T, {12, 12}, false, C, T, {10, 10}, false, none, true, false},
        {"row start by text lines when stale", a<gc::MoveToLineStart>(), T, {12, 12}, false, S, T, {0, 0}, false, none, true, false},
        {"row end of a wrapped row stays on it", a<gc::MoveToLineEnd>(), T, {2, 2}, false, C, T, {9, 9}, false, none, true, false},
        {"row end of a line's last row", a<gc::MoveToLineEnd>(), T, {12, 12}, false, C, T, {19, 19}, false, none, true, false},
        {"row end of the text's last row", a<gc::MoveToLineEnd>(), T, {20, 20}, false, C, T, {22, 22}, false, none, true, false},
        {"row end by text lines when stale", a<gc::MoveToLineEnd>(), T, {2, 2}, false, S, T, {19, 19}, false, none, true, false},
        {"start and end", a<gc::MoveToStart>(), T, {5, 9}, false, C, T, {0, 0}, false, none, true, false},
        {"end", a<gc::MoveToEnd>(), T, {5, 5}, false, C, T, {22, 22}, false, none, true, false},
        {"delete to row start at a line start joins lines", a<gc::DeleteToLineStart>(), T, {20, 20}, false, C, "aaaa bbbb cccc ddddxy", {19, 19}, false, changed, true, false},
        {"delete to row start in a wrapped row", a<gc::DeleteToLineStart>(), T, {12, 12}, false, C, "aaaa bbbb cc dddd\nxy", {10, 10}, false, changed, true, false},
        {"delete to row end at a line end joins lines", a<gc::DeleteToLineEnd>(), T, {19, 19}, false, C, "aaaa bbbb cccc ddddxy", {19, 19}, false, changed, true, false},
        {"delete to row end by text lines when stale", a<gc::DeleteToLineEnd>(), T, {2, 2}, false, S, "aa\nxy", {2, 2}, false, changed, true, false},
        {"delete word left", a<gc::DeleteWordLeft>(), T, {9, 9}, false, C, "aaaa  cccc dddd\nxy", {5, 5}, false, changed, true, false},
        {"delete word right", a<gc::DeleteWordRight>(), T, {4, 4}, false, C, "aaaa cccc dddd\nxy", {4, 4}, false, changed, true, false},
        {"character palette", a<gc::ShowCharacterPalette>(), T, {1, 1}, false, C, T, {1, 1}, false, none, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        set(k.text, k.sel, k.reversed);
        // set draws the field, so the layout must match the revision before any Stale bump.
        ASSERT_TRUE(c().layout_current());
        // Bumping the revision without drawing is what makes the layout stale for this one
        // dispatch.
        if (k.layout == Layout::Stale) with([](Composer& c, auto&) { ++c.revision; });
        window().dispatch_action(*k.action);
        // Runs pending tasks so events and observer calls land in the host's records before they
        // are read.
        t.run_until_parked();
        EXPECT_EQ(c().buffer.text, k.out);
        EXPECT_EQ(sel(), k.out_sel);
        EXPECT_EQ(c().buffer.reversed, k.out_reversed);
        EXPECT_EQ(host().events, k.events);
        // Redraws count observer notifications since set cleared the records.
        EXPECT_EQ(host().redraws > 0, k.redraw);
        EXPECT_EQ(c().goal_x.has_value(), k.goal);
    }
}

// Offsets: "aaaaaaaaa" is 0..9, "bb" 10..12 and "cccccccccc" 13..23; from 8, down clamps to 12 at
// the short row's end, and the kept goal brings the next down back to 13 + 8 = 21.
TEST_F(Field, TheGoalLivesForARunOfVerticalMoves) {
    // Long, short, long rows: from far right, down lands at the short row's end, then back at the same x.
    set("aaaaaaaaa\nbb\ncccccccccc", {8, 8});
    window().dispatch_action(gc::MoveDown());
    t.run_until_parked();
    EXPECT_EQ(sel(), (Range{12, 12}));
    ASSERT_TRUE(c().goal_x);
    float goal = *c().goal_x;
    // The goal is the pen x where the caret started, not where it landed on the short row.
    EXPECT_FLOAT_EQ(goal, glyph_x(0, 8));
    // Draws again so the second move also sees a current layout.
    t.draw();
    window().dispatch_action(gc::MoveDown());
    t.run_until_parked();
    EXPECT_EQ(sel(), (Range{21, 21}));
    EXPECT_FLOAT_EQ(*c().goal_x, goal);

    // A left move forgets it: the next down aims from where the caret is.
    set("aaaaaaaaa\nbb\ncccccccccc", {8, 8});
    window().dispatch_action(gc::MoveDown());
    t.draw();
    // From 12 the left move reaches 11, column 1 of "bb", and clears the goal; down then keeps
    // that column: 13 + 1 = 14.
    window().dispatch_action(gc::MoveLeft());
    t.draw();
    EXPECT_FALSE(c().goal_x);
    window().dispatch_action(gc::MoveDown());
    t.run_until_parked();
    EXPECT_EQ(sel(), (Range{14, 14}));
}

TEST_F(Field, VerticalMovesAfterAnEditUseTextLines) {
    // The wrapped line "aaaa bbbb cccc" then "x": after typing, before the next layout, down goes by lines.
    set("aaaa bbbb cccc\nx", {1, 1});
    window().dispatch_action(gc::Newline());
    window().dispatch_action(gc::MoveUp());
    window().dispatch_action(gc::MoveDown());
    window().dispatch_action(gc::MoveDown());
    t.run_until_parked();
    // "a\naaa bbbb cccc\nx": up to 0, down to column 0 of line 2, down again to column 0 of "x".
    EXPECT_EQ(c().buffer.text, "a\naaa bbbb cccc\nx");
    // "aaa bbbb cccc" spans 2..15 and its line feed is 15, so "x" starts at 16.
    EXPECT_EQ(sel(), (Range{16, 16}));
    // Moves by text lines leave no goal behind.
    EXPECT_FALSE(c().goal_x);
}

TEST_F(Field, SelectionSteps) {
    set("abc", {1, 1});
    // From {1,1} the left step gives {0,1} reversed; the right step brings the head back to 1, and
    // the empty selection is not reversed.
    window().dispatch_action(gc::SelectLeft());
    window().dispatch_action(gc::SelectRight());
    EXPECT_EQ(sel(), (Range{1, 1}));
    EXPECT_FALSE(c().buffer.reversed);

    window().dispatch_action(gc::SelectAll());
    // After select all, {0,3}, the head is the end, so the left step shrinks it to {0,2}.
    window().dispatch_action(gc::SelectLeft());
    EXPECT_EQ(sel(), (Range{0, 2}));
    EXPECT_FALSE(c().buffer.reversed);
}

TEST_F(Field, ClipboardAndWholeText) {
    set("one two", {4, 7});
    window().dispatch_action(gc::CutSelection());
    t.run_until_parked();
    EXPECT_EQ(t.app().read_from_clipboard(), std::optional<std::string>("two"));
    EXPECT_EQ(c().buffer.text, "one ");

    // Paste normalizes line endings and replaces the marked text when there is one.
    t.app().write_to_clipboard("a\r\nb");
    // The cut emitted Changed, so the records are cleared before the paste is judged.
    clear_records();
    // The marked range {0,3} covers "one"; the paste replaces it with "a\nb", the CRLF reduced to
    // a line feed, and the trailing space stays.
    with([](Composer& c, auto&) { c.buffer.marked = Range{0, 3}; });
    window().dispatch_action(gc::Paste());
    t.run_until_parked();
    EXPECT_EQ(c().buffer.text, "a\nb ");
    EXPECT_EQ(host().events, std::vector<E>{E::Changed});

    // Pasting the same text it replaces changes nothing but still redraws.
    set("xyz", {0, 3});
    t.app().write_to_clipboard("xyz");
    // The selection {0,3} is replaced by identical text: no Changed event, yet the caret collapses
    // to 3 after it.
    window().dispatch_action(gc::Paste());
    t.run_until_parked();
    EXPECT_TRUE(host().events.empty());
    EXPECT_GT(host().redraws, 0);
    EXPECT_EQ(sel(), (Range{3, 3}));

    // Copy without a selection leaves the clipboard alone.
    set("xyz", {1, 1});
    window().dispatch_action(gc::CopySelection());
    // The clipboard still holds "xyz" from the write above.
    EXPECT_EQ(t.app().read_from_clipboard(), std::optional<std::string>("xyz"));

    // set_text: the same text emits nothing but moves the caret to the end and drops selection and marking.
    set("same", {0, 2}, true);
    // rev shows that the same text leaves the revision alone while different text bumps it by one.
    uint64_t rev = c().revision;
    with([](Composer& c, auto&) { c.buffer.marked = Range{0, 1}; });
    with([](Composer& c, auto& cx) { c.set_text("same", cx); });
    EXPECT_TRUE(host().events.empty());
    EXPECT_EQ(c().revision, rev);
    EXPECT_EQ(sel(), (Range{4, 4}));
    EXPECT_FALSE(c().buffer.reversed);
    EXPECT_FALSE(c().buffer.marked);
    // The CRLF becomes a line feed here as well.
    with([](Composer& c, auto& cx) { c.set_text("new\r\ntext", cx); });
    t.run_until_parked();
    EXPECT_EQ(c().buffer.text, "new\ntext");
    EXPECT_EQ(c().revision, rev + 1);
    EXPECT_EQ(host().events, std::vector<E>{E::Changed});
}

TEST_F(Field, CharacterPaletteIsAskedOfTheWindow) {
    set("x");
    window().dispatch_action(gc::ShowCharacterPalette());
    const auto& calls = t.recorded_calls();
    // The field passes the request to the window, which the test app records by name.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "show_character_palette"), calls.end());
}

}  // namespace
}  // namespace composer_test
