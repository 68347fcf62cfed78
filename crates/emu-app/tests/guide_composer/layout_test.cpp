// Measuring, rows, scrolling, painting read from the scene, and the pointer.

#include <string>

#include "fixture.hpp"

namespace composer_test {
namespace {

namespace gc = kivrel::guide::composer;

// Builds "line0\nline1…"; below ten lines each line takes six bytes with its line feed, so line k
// starts at byte 6k.
std::string lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "\nline" : "line") + std::to_string(i);
    return s;
}

// Rows are 22 px and the field stops growing at 160 px: 7 rows give 154, 8 rows give 176 px of
// content with 16 to scroll, and 12 rows give 264 with 104.
TEST_F(Field, GrowsByRowsUpToItsLargestHeight) {
    struct Case {
        int rows;
        float height, max_scroll;
    };
    for (const Case& k : {Case{1, 22, 0}, Case{2, 44, 0}, Case{7, 154, 0}, Case{8, 160, 16}, Case{12, 160, 104}}) {
        SCOPED_TRACE(k.rows);
        set(lines(k.rows), {0, 0});
        EXPECT_FLOAT_EQ(drawn().height, k.height);
        EXPECT_FLOAT_EQ(drawn().content_height - drawn().height, k.max_scroll);
        EXPECT_EQ(drawn().rows.size(), static_cast<size_t>(k.rows));
    }
    set("", {0, 0});
    EXPECT_FLOAT_EQ(drawn().height, 22);
    ASSERT_EQ(drawn().rows.size(), 1u);
    EXPECT_EQ(drawn().rows[0], (gc::VisualRow{0, 0, 0, 0, true}));
}

TEST_F(Field, PlaceholderShowsInItsColourAndMayWrap) {
    with([](Composer& c, auto& cx) {
        c.placeholder = std::make_shared<const std::string>("Ask anything about it");
        cx.notify();
    });
    set("", {0, 0});
    // 66 px is three 22 px rows, yet rows holds only the one empty text row.
    EXPECT_FLOAT_EQ(drawn().height, 66) << "the placeholder wraps to three rows";
    EXPECT_EQ(drawn().rows.size(), 1u);
    uifw::Rgba want = c().placeholder_color.to_rgba();
    int glyphs = 0;
    for (auto& p : window().scene().primitives)
        if (auto* g = std::get_if<uifw::GlyphPrim>(&p.kind)) {
            ++glyphs;
            EXPECT_EQ(g->color, want);
        }
    EXPECT_GT(glyphs, 10);
    auto caret_at = caret();
    ASSERT_TRUE(caret_at);
    EXPECT_NEAR(caret_at->left(), kLeft, 0.5);
    // The click lands inside the placeholder's area, but with no text the caret stays at 0.
    t.click(window(), {kLeft + 60, kTop + 40});
    EXPECT_EQ(sel(), (Range{0, 0}));
}

TEST_F(Field, RowsFollowTheWrapBoundaries) {
    set("aaaa bbbb cccc dddd\n\nxy", {0, 0});
    const auto& rows = drawn().rows;
    ASSERT_EQ(rows.size(), 4u);
    // Row 0 ends at the wrap at 10 and carries false; row 1 starts at glyph_x(0, 10), the x where
    // the wrap fell, and carries true like every row that ends its line.
    EXPECT_EQ(rows[0], (gc::VisualRow{0, 0, 10, 0, false}));
    EXPECT_EQ(rows[1], (gc::VisualRow{0, 10, 19, glyph_x(0, 10), true}));
    EXPECT_EQ(rows[2], (gc::VisualRow{1, 20, 20, 0, true}));
    EXPECT_EQ(rows[3], (gc::VisualRow{2, 21, 23, 0, true}));
}

TEST_F(Field, ScrollKeepsTheCaretRowInView) {
    set("", {0, 0});
    // Nine newlines give ten rows, 220 px of content in 160 px, so the scroll must reach 60.
    for (int i = 0; i < 9; ++i) {
        window().dispatch_action(gc::Newline());
        t.draw();
    }
    // Ten rows, caret on the last: its row is whole at the bottom.
    EXPECT_FLOAT_EQ(c().scroll_y, 10 * 22 - 160);
    auto at = caret();
    ASSERT_TRUE(at);
    EXPECT_LE(at->bottom(), kTop + 160 + 0.5);
    EXPECT_GE(at->top(), kTop + 160 - 22 - 0.5);
    window().dispatch_action(gc::MoveToStart());
    t.draw();
    EXPECT_FLOAT_EQ(c().scroll_y, 0);
    // The caret is 18.85 px high and centred in its 22 px row, so its top sits 1.575 px below the
    // row's top.
    EXPECT_NEAR(caret()->top(), kTop + (22 - 18.85f) / 2, 0.5);
}

TEST_F(Field, CaretAtASoftWrapStandsAtTheNextRowsStart) {
    set("aaaa bbbb cccc", {10, 10});
    auto at = caret();
    ASSERT_TRUE(at);
    EXPECT_NEAR(at->left(), kLeft, 0.5);
    EXPECT_NEAR(at->top(), kTop + 22 + (22 - 18.85f) / 2, 0.5);
    EXPECT_NEAR(at->size.height, 18.85f, 1);
    EXPECT_NEAR(at->size.width, 1.5f, 1);
}

TEST_F(Field, SelectionRectangles) {
    // The extra width drawn for a selected line feed: 0.35 × 14.5 = 5.075 px.
    const float through = 0.35f * 14.5f;
    // Over a line feed and an empty line: the line's end gets the extension, the empty line just that width.
    set("ab\n\ncd", {1, 5});
    auto r = quads(0.4f);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_NEAR(r[0].left(), kLeft + glyph_x(0, 1), 0.5);
    EXPECT_NEAR(r[0].right(), kLeft + glyph_x(0, 2) + through, 0.5);
    EXPECT_NEAR(r[1].left(), kLeft, 0.5);
    EXPECT_NEAR(r[1].size.width, through, 1);
    EXPECT_FLOAT_EQ(r[1].top(), kTop + 22);
    EXPECT_NEAR(r[2].left(), kLeft, 0.5);
    EXPECT_NEAR(r[2].right(), kLeft + glyph_x(2, 1), 0.5);
    EXPECT_FALSE(caret()) << "no caret while a selection exists";

    // Ending exactly at a soft-wrapped row's end adds nothing on the next row.
    set("aaaa bbbb cccc", {0, 10});
    EXPECT_EQ(quads(0.4f).size(), 1u);

    // Without focus: half the alpha and no caret.
    auto outer = host().outer_focus;
    // Focus moves to the root, so the field draws unfocused.
    outer.focus(window());
    t.draw();
    EXPECT_EQ(quads(0.2f).size(), 1u);
    EXPECT_TRUE(quads(0.4f).empty());
    set("abc", {1, 1});
    EXPECT_FALSE(caret());
}

TEST_F(Field, MarkedTextIsUnderlined) {
    set("abc", {3, 3});
    // Composing "de" at 3 makes "abcde" with 3..5 marked, the span the underline must cover.
    t.compose(window(), "de");
    std::vector<uifw::UnderlinePrim> lines_drawn;
    for (auto& p : window().scene().primitives)
        if (auto* u = std::get_if<uifw::UnderlinePrim>(&p.kind)) lines_drawn.push_back(*u);
    ASSERT_EQ(lines_drawn.size(), 1u);
    EXPECT_FLOAT_EQ(lines_drawn[0].bounds.left(), kLeft + glyph_x(0, 3));
    EXPECT_FLOAT_EQ(lines_drawn[0].bounds.right(), kLeft + glyph_x(0, 5));
    EXPECT_FLOAT_EQ(lines_drawn[0].bounds.size.height, 1);
    EXPECT_EQ(lines_drawn[0].color, c().text_color.to_rgba());
    EXPECT_FALSE(lines_drawn[0].wavy);

    // An invalid marked range draws plain text.
    with([](Composer& c, auto& cx) {
        // 99 lies past the five bytes of text, so the range is dropped rather than clipped.
        c.buffer.marked = Range{2, 99};
        cx.notify();
    });
    t.draw();
    for (auto& p : window().scene().primitives) EXPECT_FALSE(std::holds_alternative<uifw::UnderlinePrim>(p.kind));
}

TEST(ComposerTextRuns, SplitsAroundAValidMarkedRange) {
    uifw::Font f;
    uifw::Rgba col = uifw::rgb(0x102030);
    // Collects each run's length and whether it is underlined, for a 10-byte text.
    auto lens = [&](std::optional<Range> m) {
        std::vector<std::pair<size_t, bool>> out;
        for (auto& r : gc::text_runs(10, f, col, m)) out.emplace_back(r.len, r.underline.has_value());
        return out;
    };
    using V = std::vector<std::pair<size_t, bool>>;
    EXPECT_EQ(lens(std::nullopt), (V{{10, false}}));
    EXPECT_EQ(lens(Range{2, 5}), (V{{2, false}, {3, true}, {5, false}}));
    EXPECT_EQ(lens(Range{0, 10}), (V{{10, true}}));
    EXPECT_EQ(lens(Range{4, 4}), (V{{10, false}}));
    // A range reaching past the length, like an empty one, yields a single plain run.
    EXPECT_EQ(lens(Range{5, 11}), (V{{10, false}}));
}

TEST_F(Field, Clicks) {
    set("foo  bar, baz\n\nend", {0, 0});
    // Rows: "foo  bar, " and "baz" (one line wrapped), the empty line, "end". `i` is a byte of the row's line.
    auto at = [&](int row, size_t i, float frac = 0.5f) {
        // The field's font is monospace, so the advance of the first glyph is every glyph's width.
        float adv = glyph_x(0, 1);
        float x = row == 0 ? glyph_x(0, i) : row == 1 ? glyph_x(0, i) - glyph_x(0, 10) : glyph_x(2, i);
        // y is the middle of the row's 22 px band.
        return uifw::Point{kLeft + x + adv * frac, kTop + row * 22 + 11};
    };
    ASSERT_EQ(drawn().rows.size(), 4u);
    struct Case {
        const char* what;
        uifw::Point p;
        int count;
        Range sel;
    };
    // At x 94 on row 0 the caret lands at 9, before the trailing space, because offset 10 would be
    // drawn at the start of the next row.
    const Case cases[] = {
        {"left half of a character", at(0, 1, 0.3f), 1, {1, 1}},
        {"right half of a character", at(0, 1, 0.7f), 1, {2, 2}},
        {"left half of a line's last character", at(1, 12, 0.3f), 1, {12, 12}},
        {"right half of a line's last character", at(1, 12, 0.7f), 1, {13, 13}},
        {"past a line's end", {kLeft + 90, kTop + 22 + 11}, 1, {13, 13}},
        {"past a soft-wrapped row's end: before its last cluster", {kLeft + 94, kTop + 11}, 1, {9, 9}},
        {"the last row", at(3, 2, 0.9f), 1, {18, 18}},
        {"double on a word", at(0, 1), 2, {0, 3}},
        {"double on a space run", at(0, 3), 2, {3, 5}},
        {"double on punctuation", at(0, 8), 2, {8, 9}},
        {"double past a line's end takes its last word", {kLeft + 90, kTop + 22 + 11}, 2, {10, 13}},
        {"double on an empty line", {kLeft + 5, kTop + 44 + 11}, 2, {14, 14}},
        {"triple selects the line without its line feed", at(0, 6), 3, {0, 13}},
        {"four clicks still select the line", at(3, 1), 4, {15, 18}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        set("foo  bar, baz\n\nend", {0, 0});
        t.click(window(), k.p, uifw::MouseButton::Left, k.count);
        EXPECT_EQ(sel(), k.sel);
        EXPECT_FALSE(c().buffer.reversed);
        EXPECT_TRUE(c().focus_handle.is_focused(window()));
    }
}

TEST_F(Field, ShiftClickExtendsFromTheAnchor) {
    set("abcdefgh", {4, 4});
    float adv = glyph_x(0, 1);
    auto shift_press = [&](float x, int count) {
        window().handle_mouse_down(uifw::MouseDownEvent{uifw::MouseButton::Left, {kLeft + x, kTop + 5},
                                                        uifw::Modifiers{.shift = true}, count, false});
        window().handle_mouse_up(uifw::MouseUpEvent{uifw::MouseButton::Left, {kLeft + x, kTop + 5}, {}, count});
        t.draw();
    };
    // The anchor is the caret at 4; a shift click moves only the head, here to 6.
    shift_press(adv * 6, 1);
    EXPECT_EQ(sel(), (Range{4, 6}));
    EXPECT_FALSE(c().buffer.reversed);
    // Clicking left of the anchor gives {1,4} with the head at the start, so it is reversed.
    shift_press(adv * 1, 1);
    EXPECT_EQ(sel(), (Range{1, 4}));
    EXPECT_TRUE(c().buffer.reversed);
    shift_press(adv * 1, 2);
    EXPECT_EQ(sel(), (Range{0, 8})) << "shift with a double click selects the word";
}

TEST_F(Field, DragExtendsInAndOutOfTheFieldUntilAnyRelease) {
    set(lines(10), {0, 0});  // scrolls: 220 px of rows in 160
    float adv = glyph_x(0, 1);
    t.mouse_down(window(), {kLeft + adv * 2, kTop + 5});
    EXPECT_EQ(sel(), (Range{2, 2}));
    t.mouse_move(window(), {kLeft + adv * 4, kTop + 5});
    EXPECT_EQ(sel(), (Range{2, 4}));
    // Below the field: rows beyond the visible part, and the reveal scrolls toward them.
    t.mouse_move(window(), {kLeft + 2, kTop + 190});
    EXPECT_EQ(c().buffer.head(), 8u * 6) << "the start of the ninth line, below the visible rows";
    EXPECT_GT(c().scroll_y, 0);
    // Left of the field, above it: the start.
    t.mouse_move(window(), {0, 0});
    t.mouse_move(window(), {0, -40});
    // Above the field the head goes to 0; the anchor stays at 2, so the selection is reversed.
    EXPECT_EQ(sel(), (Range{0, 2}));
    EXPECT_TRUE(c().buffer.reversed);
    // A right-button release elsewhere ends the drag.
    window().handle_mouse_up(uifw::MouseUpEvent{uifw::MouseButton::Right, {300, 250}, {}, 1});
    EXPECT_FALSE(c().selecting);
    // Once the drag has ended, moving over the field no longer changes the selection.
    t.mouse_move(window(), {kLeft + adv * 4, kTop + 5});
    EXPECT_EQ(sel(), (Range{0, 2}));
}

TEST_F(Field, DragBackToTheCaretChangesNothing) {
    set("abcdef", {0, 0});
    float adv = glyph_x(0, 1);
    t.mouse_down(window(), {kLeft + adv * 3, kTop + 5});
    clear_records();
    // One pixel right and down stays in the same half of the glyph, so the offset is still 3 and
    // no notify happens.
    t.mouse_move(window(), {kLeft + adv * 3 + 1, kTop + 6});
    EXPECT_EQ(host().redraws, 0);
    EXPECT_EQ(sel(), (Range{3, 3}));
}

TEST_F(Field, WheelScrollsOnlyWhatOverflows) {
    set("short", {0, 0});
    // In these checks a delta with true moves by 22 px rows and one with false by pixels; a
    // negative y raises scroll_y.
    t.scroll(window(), {kLeft + 5, kTop + 5}, uifw::ScrollDelta{true, 0, -1});
    EXPECT_EQ(host().wheels_passed, 1) << "content that fits leaves the wheel to what lies below";

    set(lines(12), {0, 0});
    clear_records();
    t.scroll(window(), {kLeft + 5, kTop + 5}, uifw::ScrollDelta{true, 0, -1});
    // One line scrolls one 22 px row; 15 px then brings it to 37; -50 lines clamps at 264 − 160 =
    // 104; +50 clamps at 0.
    EXPECT_FLOAT_EQ(c().scroll_y, 22);
    EXPECT_EQ(host().wheels_passed, 0);
    t.scroll(window(), {kLeft + 5, kTop + 5}, uifw::ScrollDelta{false, 0, -15});
    EXPECT_FLOAT_EQ(c().scroll_y, 37);
    t.scroll(window(), {kLeft + 5, kTop + 5}, uifw::ScrollDelta{true, 0, -50});
    EXPECT_FLOAT_EQ(c().scroll_y, 12 * 22 - 160);
    t.scroll(window(), {kLeft + 5, kTop + 5}, uifw::ScrollDelta{true, 0, 50});
    EXPECT_FLOAT_EQ(c().scroll_y, 0);
    // The view stays where the wheel put it until the caret moves.
    t.scroll(window(), {kLeft + 5, kTop + 5}, uifw::ScrollDelta{true, 0, -2});
    // Drawing does not pull the view back to the caret, which has not moved, so scroll_y stays at
    // two rows, 44.
    t.draw();
    EXPECT_FLOAT_EQ(c().scroll_y, 44);
}

// In a proportional font the pointer's x falls between glyph edges.
class ProportionalField : public Field {
protected:
    // A wide field in the platform's proportional UI font, so glyph widths differ.
    void SetUp() override { open(300, ".SystemUIFont"); }
};

TEST_F(ProportionalField, TheLastCharactersLeftHalfPutsTheCaretBeforeIt) {
    set("ab\niiiiiiii", {0, 0});
    // b is the left edge of "b", end its right edge (the line's width), and mid its middle.
    float b = glyph_x(0, 1), end = drawn().lines[0].second.line->width;
    float mid = (b + end) / 2;
    // Click in the left half of "b", and right of its middle.
    t.click(window(), {kLeft + (b + mid) / 2, kTop + 5});
    EXPECT_EQ(sel(), (Range{1, 1}));
    t.click(window(), {kLeft + (mid + end) / 2, kTop + 5});
    EXPECT_EQ(sel(), (Range{2, 2}));

    // A vertical move from a spot under the left half of "b" lands before it, not after it.
    std::optional<size_t> from;
    // Looks for an offset of "iiiiiiii", bytes 3..11, whose x lies under the left half of "b",
    // keeping half a pixel away from b and from mid.
    for (size_t i = 0; i <= 8 && !from; ++i) {
        float x = glyph_x(1, i);
        if (x > b + 0.5f && x < mid - 0.5f) from = 3 + i;
    }
    ASSERT_TRUE(from) << "no offset of the second line lies under the left half of b";
    set("ab\niiiiiiii", {*from, *from});
    window().dispatch_action(gc::MoveUp());
    t.draw();
    // The vertical move aims from an x in the left half of "b", so it lands before it at 1, as a
    // click there does.
    EXPECT_EQ(sel(), (Range{1, 1}));
}

}  // namespace
}  // namespace composer_test
