// Typed text and input methods through the platform text-input client (UTF-16 positions).

#include "fixture.hpp"
#include "uifw/text_input.hpp"

namespace composer_test {
namespace {

using E = ComposerEvent;

// Four UTF-8 bytes but two UTF-16 units, so byte positions and the handler's UTF-16 positions
// drift apart after this character.
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

// The caret sits at byte 5, after "a" (1 byte) and the emoji (4 bytes); in UTF-16 that is 1 + 2 =
// 3, so the handler reports {3, 3}.
TEST_F(Field, AnswersInUtf16Positions) {
    set("a" + kEmoji + "b", {5, 5});
    auto h = window().input_handler();
    ASSERT_TRUE(h);
    auto s = h->selected_text_range(window());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->range, (uifw::Utf16Range{3, 3}));
    EXPECT_FALSE(s->reversed);
    // The range {1, 2} ends inside the emoji's surrogate pair; the handler returns the whole
    // character and reports the range it actually used, {1, 3}.
    auto text = h->text_for_range({1, 2}, window());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->first, kEmoji);
    EXPECT_EQ(text->second, (uifw::Utf16Range{1, 3}));
    // An end past the text is clamped to the UTF-16 length, 4, so only "b" comes back.
    auto past = h->text_for_range({3, 99}, window());
    EXPECT_EQ(past->first, "b");
    EXPECT_EQ(past->second, (uifw::Utf16Range{3, 4}));
    EXPECT_FALSE(h->marked_text_range(window()));

    set("abc", {1, 3}, true);
    // The third argument to set makes the selection reversed; the range is still reported low to
    // high, with the direction in the reversed flag.
    EXPECT_EQ(h->selected_text_range(window())->range, (uifw::Utf16Range{1, 3}));
    EXPECT_TRUE(h->selected_text_range(window())->reversed);
}

// Each typed character is committed on its own, giving one Changed event each; é takes two UTF-8
// bytes, so the caret ends at byte 4, not 3.
TEST_F(Field, TypingCommitsEachCharacter) {
    set("", {0, 0});
    t.type_text(window(), "hé!");
    EXPECT_EQ(c().buffer.text, "h\xC3\xA9!");
    EXPECT_EQ(sel(), (Range{4, 4}));
    EXPECT_EQ(host().events, (std::vector<E>{E::Changed, E::Changed, E::Changed}));
    EXPECT_EQ(c().revision, 4u);  // one edit from `set`, three typed
}

TEST_F(Field, CompositionEditsOneProvisionalStretch) {
    set("x", {1, 1});
    // A dead key: the accent is marked, the caret after it.
    t.compose(window(), "\xC2\xB4");
    EXPECT_EQ(c().buffer.text, "x\xC2\xB4");
    // The marked stretch is in bytes {1, 3}, because the accent takes two bytes, while the handler
    // reports the same stretch in UTF-16 as {1, 2}.
    EXPECT_EQ(c().buffer.marked, (std::optional<Range>{{1, 3}}));
    EXPECT_EQ(sel(), (Range{3, 3}));
    EXPECT_EQ(window().input_handler()->marked_text_range(window()), (std::optional<uifw::Utf16Range>{{1, 2}}));
    // The next provisional text replaces it in place, with its own selection.
    t.compose(window(), "ab", uifw::Utf16Range{1, 1});
    EXPECT_EQ(c().buffer.text, "xab");
    EXPECT_EQ(c().buffer.marked, (std::optional<Range>{{1, 3}}));
    // The selection passed with the composition is relative to the new marked text: marked start 1
    // plus offset 1 puts the caret at byte 2.
    EXPECT_EQ(sel(), (Range{2, 2}));
    // Committing replaces the marked text and ends the marking.
    t.commit_text(window(), "\xC3\xA9");
    EXPECT_EQ(c().buffer.text, "x\xC3\xA9");
    EXPECT_FALSE(c().buffer.marked);
    EXPECT_EQ(sel(), (Range{3, 3}));
    // Three Changed events: one for each composition and one for the commit.
    EXPECT_EQ(host().events, (std::vector<E>{E::Changed, E::Changed, E::Changed}));
}

TEST_F(Field, EmptyCompositionRemovesTheMarkedText) {
    set("x", {1, 1});
    // An empty composition deletes the marked text and puts the caret back where the marking
    // began.
    t.compose(window(), "ka");
    t.compose(window(), "");
    EXPECT_EQ(c().buffer.text, "x");
    EXPECT_FALSE(c().buffer.marked);
    EXPECT_EQ(sel(), (Range{1, 1}));
}

TEST_F(Field, UnmarkKeepsTheTextAndEmitsNothing) {
    set("x", {1, 1});
    t.compose(window(), "ka");
    // Drops the records of the compose call, so the checks below see only what unmarking produces.
    clear_records();
    uint64_t rev = c().revision;
    window().input_handler()->unmark_text(window());
    t.draw();
    EXPECT_EQ(c().buffer.text, "xka");
    EXPECT_FALSE(c().buffer.marked);
    EXPECT_TRUE(host().events.empty());
    // Unmarking keeps the text as typed, so the revision stays where the composition left it.
    EXPECT_EQ(c().revision, rev);
}

TEST_F(Field, CarriageReturnsBecomeLineFeedsOnlyWhenCommitted) {
    set("", {0, 0});
    t.compose(window(), "a\r\nb");
    EXPECT_EQ(c().buffer.text, "a\r\nb");
    t.commit_text(window(), "a\r\nb");
    // Only the committed text has CR LF folded into a single LF; the composition above kept the
    // CR.
    EXPECT_EQ(c().buffer.text, "a\nb");
    // A commit with a range replaces that range.
    window().input_handler()->replace_text_in_range(uifw::Utf16Range{0, 1}, "Z", window());
    EXPECT_EQ(c().buffer.text, "Z\nb");
    // The caret lands after the inserted "Z" at byte 1.
    EXPECT_EQ(sel(), (Range{1, 1}));
}

TEST_F(Field, CharacterUnderAPoint) {
    set("ab\ncd", {0, 0});
    auto h = window().input_handler();
    float adv = glyph_x(0, 1);
    // Two rows of 22 make the field 44 tall, so y = 44 is its bottom edge, where the index is the
    // text's end, 5; one pixel lower gives nullopt.
    EXPECT_EQ(h->character_index_for_point({kLeft + 2, kTop + 44}, window()), std::optional<size_t>(5))
        << "on the field's bottom edge, below the last row";
    EXPECT_EQ(h->character_index_for_point({kLeft + 2, kTop + 45}, window()), std::nullopt);
    EXPECT_EQ(h->character_index_for_point({kLeft - 1, kTop + 5}, window()), std::nullopt);
    // The second row starts at byte 3 ("c"); 1.2 advances in is inside "d", so the index is 3 + 1
    // = 4.
    EXPECT_EQ(h->character_index_for_point({kLeft + adv * 1.2f, kTop + 22 + 5}, window()),
              std::optional<size_t>(4));
    EXPECT_EQ(h->character_index_for_point({kLeft, kTop}, window()), std::optional<size_t>(0)) << "an edge counts";
    set("", {0, 0});
    // On empty text any point inside the field gives index 0.
    EXPECT_EQ(h->character_index_for_point({kLeft + 40, kTop + 10}, window()), std::optional<size_t>(0));
}

TEST_F(Field, RangeBoundsStayOnTheFirstRow) {
    // "aaaa bbbb " then "cccc" in rows of ten characters.
    set("aaaa bbbb cccc", {0, 0});
    auto h = window().input_handler();
    // Bytes 2 to 12 run onto the second row, but the rectangle ends where the first row does, at
    // glyph 10, and is one row (22) tall.
    auto r = h->bounds_for_range({2, 12}, window());
    ASSERT_TRUE(r);
    EXPECT_FLOAT_EQ(r->left(), kLeft + glyph_x(0, 2));
    EXPECT_FLOAT_EQ(r->right(), kLeft + glyph_x(0, 10));
    EXPECT_FLOAT_EQ(r->top(), kTop);
    EXPECT_FLOAT_EQ(r->size.height, 22);
    auto second = h->bounds_for_range({11, 12}, window());
    EXPECT_FLOAT_EQ(second->top(), kTop + 22);
    // The second row starts at byte 10, so byte 11 lies one glyph in from the left edge.
    EXPECT_FLOAT_EQ(second->left(), kLeft + glyph_x(0, 11) - glyph_x(0, 10));
}

TEST_F(Field, CandidateWindowFollowsTheMarkedText) {
    set("abc", {3, 3});
    t.compose(window(), "de");
    // The candidate rectangle spans the marked "de", bytes 3 to 5.
    auto rect = t.text_input_rect(window());
    ASSERT_TRUE(rect);
    EXPECT_FLOAT_EQ(rect->left(), kLeft + glyph_x(0, 3));
    EXPECT_FLOAT_EQ(rect->right(), kLeft + glyph_x(0, 5));
    EXPECT_FLOAT_EQ(rect->top(), kTop);

    // Without focus the field takes no text input.
    auto outer = host().outer_focus;
    // Focusing the outer handle takes focus from the field, and after the redraw it reports no
    // input rectangle.
    outer.focus(window());
    t.draw();
    EXPECT_FALSE(t.text_input_rect(window()));
}

}  // namespace
}  // namespace composer_test
