/*
 * The question field's controller: key-bound commands, the platform's text-input callbacks and
 * pointer events all edit or move the caret in `buffer`, then finish through `moved` or
 * `after_edit`. Those two clear the remembered column, ask for the caret to be revealed, increase
 * `revision` and emit Changed when the text changed, and request a redraw. Row motions use the
 * last drawn layout `drawn` only while its revision equals `revision`; otherwise they fall back to
 * logical lines split at line feeds. Platform ranges arrive in UTF-16 units and are turned into
 * byte ranges at the edge, and `scroll_y` links drawing, reported bounds and pointer hit-testing.
 */
#include "guide/composer/composer.hpp"

#include <algorithm>
#include <cmath>

#include "uifw/window.hpp"

namespace kivrel::guide::composer {

namespace {

// One past the last line feed before `o`, or 0.
size_t line_start_before(std::string_view text, size_t o) {
    if (o == 0) return 0;
    // The search starts at `o - 1`, so a line feed at `o` itself belongs to the line it ends: in
    // "ab\ncd", o=3 gives 3 and o=2 gives 0.
    size_t nl = text.rfind('\n', o - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
}

// The line's end is the next line feed at or after `o`, not included.
size_t line_end_from(std::string_view text, size_t o) {
    size_t nl = text.find('\n', o);
    return nl == std::string_view::npos ? text.size() : nl;
}

}  // namespace

Composer::Composer(uifw::Context<Composer>& cx) : focus_handle(cx.focus_handle()) {}

// ---- shared steps

void Composer::moved(uifw::Context<Composer>& cx) {
    // Any motion other than a vertical run forgets the goal column, so the next vertical move
    // takes its column from the caret again.
    goal_x.reset();
    reveal_caret = true;
    cx.notify();
}

void Composer::after_edit(bool changed, uifw::Context<Composer>& cx) {
    if (changed) {
        // A higher `revision` makes an older `drawn` layout count as stale in `layout_current`.
        ++revision;
        cx.emit(ComposerEvent::Changed);
    }
    moved(cx);
}

void Composer::move_to(size_t target, uifw::Context<Composer>& cx) {
    size_t o = buffer.clamp_offset(target);
    buffer.selection = {o, o};
    buffer.reversed = false;
    moved(cx);
}

void Composer::select_to(size_t head, uifw::Context<Composer>& cx) {
    // The anchor stays and only the head moves; with anchor 5 and head 2 the selection is {2, 5},
    // reversed, and `head()` returns 2.
    size_t anchor = buffer.anchor();
    size_t h = buffer.clamp_offset(head);
    buffer.selection = {std::min(anchor, h), std::max(anchor, h)};
    buffer.reversed = h < anchor;
    moved(cx);
}

void Composer::delete_towards(size_t target, uifw::Context<Composer>& cx) {
    size_t t = buffer.clamp_offset(target);
    Range r = buffer.selection;
    // With a selection, the target is ignored and the selection is deleted; otherwise the range
    // runs between the caret and the target, whichever comes first.
    if (r.empty()) {
        size_t h = buffer.head();
        r = {std::min(h, t), std::max(h, t)};
    }
    after_edit(buffer.replace(r.start, r.end, ""), cx);
}

void Composer::insert(std::string text, uifw::Context<Composer>& cx) {
    // Text in composition is replaced first, before the selection, and line breaks are normalized.
    Range r = buffer.marked.value_or(buffer.selection);
    after_edit(buffer.replace(r.start, r.end, normalize(std::move(text))), cx);
}

void Composer::set_text(std::string text, uifw::Context<Composer>& cx) {
    // The comparison is made after normalizing, so the same text with "\r\n" emits no Changed,
    // though the caret still moves to the end.
    std::string t = normalize(std::move(text));
    bool changed = t != buffer.text;
    buffer.text = std::move(t);
    buffer.marked.reset();
    buffer.selection = {buffer.text.size(), buffer.text.size()};
    buffer.reversed = false;
    after_edit(changed, cx);
}

void Composer::copy(uifw::App& app) const {
    const Range& s = buffer.selection;
    // An empty selection leaves the clipboard untouched.
    if (s.empty()) return;
    app.write_to_clipboard(buffer.text.substr(s.start, s.end - s.start));
}

// ---- rows

bool Composer::layout_current() const { return drawn && !drawn->rows.empty() && drawn->revision == revision; }

size_t Composer::row_start(size_t offset) const {
    // With a current layout this is the start of the wrapped visual row; otherwise it is the start
    // of the logical line.
    if (layout_current()) return drawn->rows[drawn->row_of(offset)].start;
    return line_start_before(buffer.text, buffer.clamp_offset(offset));
}

size_t Composer::row_end(size_t offset) const {
    if (!layout_current()) return line_end_from(buffer.text, buffer.clamp_offset(offset));
    const VisualRow& row = drawn->rows[drawn->row_of(offset)];
    size_t end = row.end;
    // On a wrapped row that does not end in a line feed, the end is moved back to the start of the
    // last cluster that begins before `row.end`, but not before `row.start`; the result is never
    // before `offset`.
    if (!row.ends_line) {
        auto starts = cluster_starts(buffer.text);
        auto it = std::lower_bound(starts.begin(), starts.end(), row.end);
        end = it == starts.begin() ? 0 : *(it - 1);
        end = std::max(end, row.start);
    }
    return std::max(end, offset);
}

size_t Composer::vertical(size_t offset, Direction dir) {
    const std::string& t = buffer.text;
    if (layout_current()) {
        size_t r = drawn->row_of(offset);
        // The target x is the remembered goal, or else the caret's x in its row. Moving down from
        // the last row goes to the text's end, and moving up from the first row goes to 0. Storing
        // `aim` keeps the column across shorter rows.
        float aim = goal_x.value_or(drawn->x_in_row(r, offset));
        size_t out = dir == Direction::Down ? t.size() : 0;
        if (dir == Direction::Down && r + 1 < drawn->rows.size()) out = drawn->offset_in_row(r + 1, t, aim);
        if (dir == Direction::Up && r > 0) out = drawn->offset_in_row(r - 1, t, aim);
        goal_x = aim;
        return out;
    }
    // Without a layout, lines are split at line feeds and columns are counted in code points. In
    // "abcd\nxy", down from offset 3 (column 3) stops at 7, the end of the shorter line.
    size_t o = buffer.clamp_offset(offset);
    if (dir == Direction::Down) {
        size_t nl = t.find('\n', o);
        if (nl == std::string::npos) return t.size();
        size_t col = Buffer::column(t, line_start_before(t, o), o);
        return Buffer::at_column(t, nl + 1, line_end_from(t, nl + 1), col);
    }
    size_t start = line_start_before(t, o);
    // Moving up from the first line goes to 0.
    if (start == 0) return 0;
    size_t prev_nl = start - 1;
    size_t col = Buffer::column(t, start, o);
    // `prev_nl` is the line feed that ends the previous line, so it serves as that line's end.
    return Buffer::at_column(t, line_start_before(t, prev_nl), prev_nl, col);
}

// ---- commands

void Composer::submit(uifw::Context<Composer>& cx) { cx.emit(ComposerEvent::Submit); }
void Composer::cancel(uifw::Context<Composer>& cx) { cx.emit(ComposerEvent::Cancel); }
// A newline goes through `insert`, so it replaces any text in composition or the selection.
void Composer::newline(uifw::Context<Composer>& cx) { insert("\n", cx); }

void Composer::paste(uifw::Context<Composer>& cx) {
    auto clip = cx.app().read_from_clipboard();
    // When nothing is read or the text is empty, nothing is edited.
    if (!clip || clip->empty()) return;
    insert(std::move(*clip), cx);
}

void Composer::copy_selection(uifw::Context<Composer>& cx) { copy(cx.app()); }

void Composer::cut_selection(uifw::Context<Composer>& cx) {
    Range s = buffer.selection;
    // With an empty selection, cut does nothing, not even a copy.
    if (s.empty()) return;
    copy(cx.app());
    after_edit(buffer.replace(s.start, s.end, ""), cx);
}

void Composer::select_all(uifw::Context<Composer>& cx) {
    buffer.selection = {0, buffer.text.size()};
    buffer.reversed = false;
    moved(cx);
}

// In each of these deletions an existing selection is deleted instead of the target range, as
// `delete_towards` does.
void Composer::backspace(uifw::Context<Composer>& cx) { delete_towards(buffer.prev_cluster(buffer.head()), cx); }
void Composer::delete_forward(uifw::Context<Composer>& cx) { delete_towards(buffer.next_cluster(buffer.head()), cx); }
void Composer::delete_word_left(uifw::Context<Composer>& cx) {
    delete_towards(Buffer::prev_word(buffer.text, buffer.head()), cx);
}
void Composer::delete_word_right(uifw::Context<Composer>& cx) {
    delete_towards(Buffer::next_word(buffer.text, buffer.head()), cx);
}

void Composer::delete_to_line_start(uifw::Context<Composer>& cx) {
    size_t h = buffer.head();
    // When the caret is already at the row's start, one cluster before it is deleted instead; at a
    // line start that cluster is the line feed, which joins the two lines.
    size_t t = row_start(h);
    delete_towards(t == h ? buffer.prev_cluster(h) : t, cx);
}

void Composer::delete_to_line_end(uifw::Context<Composer>& cx) {
    size_t h = buffer.head();
    // In the same way, at the row's end one cluster after the caret is deleted, such as the line
    // feed ending the line.
    size_t t = row_end(h);
    delete_towards(t == h ? buffer.next_cluster(h) : t, cx);
}

void Composer::move_left(uifw::Context<Composer>& cx) {
    const Range& s = buffer.selection;
    // With a selection, Left only collapses it to its start without moving further; Right
    // collapses it to its end.
    move_to(s.empty() ? buffer.prev_cluster(s.start) : s.start, cx);
}

void Composer::move_right(uifw::Context<Composer>& cx) {
    const Range& s = buffer.selection;
    move_to(s.empty() ? buffer.next_cluster(s.end) : s.end, cx);
}

void Composer::vertical_step(size_t from, Direction dir, bool select, uifw::Context<Composer>& cx) {
    // In an empty text there is nowhere to move, so nothing changes.
    if (buffer.text.empty()) return;
    size_t t = vertical(from, dir);
    auto goal = goal_x;  // the shared steps forget it; a run of vertical moves keeps it
    if (select) select_to(t, cx);
    else move_to(t, cx);
    // The goal that `vertical` set is restored after `move_to` or `select_to` has cleared it.
    goal_x = goal;
}

void Composer::move_up(uifw::Context<Composer>& cx) {
    // Up in an empty field emits RecallLast instead of moving.
    if (buffer.text.empty()) cx.emit(ComposerEvent::RecallLast);
    else vertical_step(buffer.selection.start, Direction::Up, false, cx);
}

void Composer::move_down(uifw::Context<Composer>& cx) {
    vertical_step(buffer.selection.end, Direction::Down, false, cx);
}

void Composer::move_word_left(uifw::Context<Composer>& cx) {
    // Plain word and line moves start from the selection's outer edge, whichever direction it has;
    // the selecting variants below start from `head()`.
    move_to(Buffer::prev_word(buffer.text, buffer.selection.start), cx);
}
void Composer::move_word_right(uifw::Context<Composer>& cx) {
    move_to(Buffer::next_word(buffer.text, buffer.selection.end), cx);
}
void Composer::move_to_line_start(uifw::Context<Composer>& cx) { move_to(row_start(buffer.selection.start), cx); }
void Composer::move_to_line_end(uifw::Context<Composer>& cx) { move_to(row_end(buffer.selection.end), cx); }
void Composer::move_to_start(uifw::Context<Composer>& cx) { move_to(0, cx); }
void Composer::move_to_end(uifw::Context<Composer>& cx) { move_to(buffer.text.size(), cx); }

// The selecting commands move only the head and keep the anchor, through `select_to`.
void Composer::select_left(uifw::Context<Composer>& cx) { select_to(buffer.prev_cluster(buffer.head()), cx); }
void Composer::select_right(uifw::Context<Composer>& cx) { select_to(buffer.next_cluster(buffer.head()), cx); }

void Composer::select_up(uifw::Context<Composer>& cx) { vertical_step(buffer.head(), Direction::Up, true, cx); }
void Composer::select_down(uifw::Context<Composer>& cx) { vertical_step(buffer.head(), Direction::Down, true, cx); }

void Composer::select_word_left(uifw::Context<Composer>& cx) {
    select_to(Buffer::prev_word(buffer.text, buffer.head()), cx);
}
void Composer::select_word_right(uifw::Context<Composer>& cx) {
    select_to(Buffer::next_word(buffer.text, buffer.head()), cx);
}
void Composer::select_to_line_start(uifw::Context<Composer>& cx) { select_to(row_start(buffer.head()), cx); }
void Composer::select_to_line_end(uifw::Context<Composer>& cx) { select_to(row_end(buffer.head()), cx); }
void Composer::select_to_start(uifw::Context<Composer>& cx) { select_to(0, cx); }
void Composer::select_to_end(uifw::Context<Composer>& cx) { select_to(buffer.text.size(), cx); }

void Composer::show_character_palette(uifw::Window& window) { window.show_character_palette(); }

// ---- platform text input

std::optional<Range> Composer::byte_range(std::optional<uifw::Utf16Range> range) const {
    // Without a range, the marked text is used if there is any, else the selection; a value is
    // always returned, so callers may take it with `*`.
    if (range) return Buffer::range_from_utf16(buffer.text, range->start, range->end);
    return buffer.marked.value_or(buffer.selection);
}

std::optional<std::pair<std::string, uifw::Utf16Range>> Composer::text_for_range(uifw::Utf16Range range,
                                                                                 uifw::Window&,
                                                                                 uifw::Context<Composer>&) {
    // The range is snapped to character starts and the snapped range is reported back; in "a😀b",
    // asking for 2..3 gives "" at 3..3.
    Range r = Buffer::range_from_utf16(buffer.text, range.start, range.end);
    return std::pair{buffer.text.substr(r.start, r.end - r.start),
                     uifw::Utf16Range{buffer.utf16_offset(r.start), buffer.utf16_offset(r.end)}};
}

std::optional<uifw::UTF16Selection> Composer::selected_text_range(uifw::Window&, uifw::Context<Composer>&) {
    // The selection's direction is passed on as `reversed`.
    return uifw::UTF16Selection{
        {buffer.utf16_offset(buffer.selection.start), buffer.utf16_offset(buffer.selection.end)}, buffer.reversed};
}

std::optional<uifw::Utf16Range> Composer::marked_text_range(uifw::Window&, uifw::Context<Composer>&) {
    if (!buffer.marked) return std::nullopt;
    return uifw::Utf16Range{buffer.utf16_offset(buffer.marked->start), buffer.utf16_offset(buffer.marked->end)};
}

void Composer::unmark_text(uifw::Window&, uifw::Context<Composer>& cx) {
    // Only the marking is dropped; the composed text stays in the field.
    buffer.marked.reset();
    cx.notify();
}

void Composer::replace_text_in_range(std::optional<uifw::Utf16Range> range, const std::string& text, uifw::Window&,
                                     uifw::Context<Composer>& cx) {
    // Committed text goes through `replace`, which also ends the composition.
    Range r = *byte_range(range);
    after_edit(buffer.replace(r.start, r.end, normalize(text)), cx);
}

void Composer::replace_and_mark_text_in_range(std::optional<uifw::Utf16Range> range, const std::string& text,
                                              std::optional<uifw::Utf16Range> selected, uifw::Window&,
                                              uifw::Context<Composer>& cx) {
    Range r = *byte_range(range);
    size_t sel_start = 0, sel_end = 0;
    // `selected` is in UTF-16 units of the new text and is turned into byte offsets within it; for
    // "éx" (3 bytes), {1, 2} becomes {2, 3}.
    if (selected && !text.empty()) {
        auto at = [&](size_t p16) { return Buffer::range_from_utf16(text, p16, p16).start; };
        sel_end = std::min(at(selected->end), text.size());
        sel_start = std::min(at(selected->start), sel_end);
    }
    // This edit is made directly rather than through `replace`, because here the new text stays
    // marked and the selection is placed inside it.
    size_t start = buffer.clamp_offset(r.start);
    size_t end = std::max(buffer.clamp_offset(r.end), start);
    bool changed = std::string_view(buffer.text).substr(start, end - start) != text;
    buffer.text.replace(start, end - start, text);
    // Empty composed text ends the composition.
    if (text.empty()) buffer.marked.reset();
    else buffer.marked = Range{start, start + text.size()};
    // The selection offsets are relative to where the new text starts.
    if (selected) buffer.selection = {start + sel_start, start + sel_end};
    else buffer.selection = {start + text.size(), start + text.size()};
    buffer.reversed = false;
    after_edit(changed, cx);
}

std::optional<uifw::Bounds> Composer::bounds_for_range(uifw::Utf16Range range, uifw::Bounds element_bounds,
                                                       uifw::Window&, uifw::Context<Composer>&) {
    if (!drawn || drawn->rows.empty()) return std::nullopt;
    Range r = Buffer::range_from_utf16(buffer.text, range.start, range.end);
    // Only the range's first row is measured; the end is capped at that row's end, so a range that
    // spans rows reports just its part on the first row.
    size_t k = drawn->row_of(r.start);
    const VisualRow& row = drawn->rows[k];
    float sx = drawn->x_in_row(k, r.start);
    float ex = drawn->x_in_row(k, std::max(r.start, std::min(r.end, row.end)));
    // The top is the element's top minus the scroll, plus the row index times the line height.
    return uifw::Bounds{{element_bounds.left() + sx, element_bounds.top() - scroll_y + k * drawn->line_height},
                        {ex - sx, drawn->line_height}};
}

std::optional<size_t> Composer::character_index_for_point(uifw::Point p, uifw::Window&, uifw::Context<Composer>&) {
    if (!drawn) return std::nullopt;
    // Points outside the area the field was drawn in give no index.
    if (p.x < drawn->origin.x || p.y < drawn->origin.y || p.x > drawn->origin.x + drawn->width ||
        p.y > drawn->origin.y + drawn->height)
        return std::nullopt;
    return buffer.utf16_offset(pointer_offset(p));
}

// ---- pointer

size_t Composer::pointer_offset(uifw::Point p) const {
    if (!drawn || drawn->rows.empty() || buffer.text.empty()) return 0;
    // The y is measured in the content, scroll included; a point above the first row gives 0 and
    // one below the last row gives the text's end.
    float y = p.y - drawn->origin.y + scroll_y;
    if (y < 0) return 0;
    auto row = static_cast<size_t>(std::floor(y / drawn->line_height));
    if (row >= drawn->rows.size()) return buffer.text.size();
    return buffer.clamp_offset(drawn->offset_in_row(row, buffer.text, p.x - drawn->origin.x));
}

void Composer::press(const uifw::MouseDownEvent& e, uifw::Window& window, uifw::Context<Composer>& cx) {
    focus_handle.focus(window);
    // Stopping propagation keeps the press away from the elements the field sits in.
    cx.stop_propagation();
    size_t o = pointer_offset(e.position);
    // `selecting` lets `drag` extend the selection from this press.
    selecting = true;
    const std::string& t = buffer.text;
    auto select = [&](size_t a, size_t b) {
        buffer.selection = {buffer.clamp_offset(a), buffer.clamp_offset(b)};
        buffer.reversed = false;
    };
    if (e.click_count >= 3) {
        // Three clicks select the logical line between line feeds, without its line feed.
        select(line_start_before(t, o), line_end_from(t, o));
    } else if (e.click_count == 2) {
        auto cl = Buffer::clusters(t);
        // This finds the cluster that holds `o`, the last one starting at or before it.
        auto it = std::upper_bound(cl.begin(), cl.end(), o, [](size_t v, const auto& c) { return v < c.first; });
        if (it == cl.begin()) {
            select(o, o);
        } else {
            size_t k = static_cast<size_t>(it - cl.begin()) - 1;
            // A click on the line feed that ends a line goes to the cluster before it, so a double
            // click past the end of a line selects its last word.
            if (cl[k].second == ClusterKind::LineBreak && k > 0 && cl[k - 1].second != ClusterKind::LineBreak) --k;
            auto end_of = [&](size_t i) { return i + 1 < cl.size() ? cl[i + 1].first : t.size(); };
            ClusterKind kind = cl[k].second;
            // On an empty line only the caret is placed. An Other cluster is selected alone, and
            // Word or Space selects the whole run of that kind, such as both spaces in "foo  bar".
            if (kind == ClusterKind::LineBreak) {
                select(o, o);
            } else if (kind == ClusterKind::Other) {
                select(cl[k].first, end_of(k));
            } else {
                size_t a = k, b = k;
                while (a > 0 && cl[a - 1].second == kind) --a;
                while (b + 1 < cl.size() && cl[b + 1].second == kind) ++b;
                select(cl[a].first, end_of(b));
            }
        }
    } else if (e.modifiers.shift) {
        // Shift-click extends from the anchor; `pointer_offset` already returns a character start.
        size_t anchor = buffer.anchor();
        buffer.selection = {std::min(anchor, o), std::max(anchor, o)};
        buffer.reversed = o < anchor;
    } else {
        select(o, o);
    }
    moved(cx);
}

void Composer::drag(const uifw::MouseMoveEvent& e, uifw::Context<Composer>& cx) {
    // Dragging only moves the head while a press started in the field and the left button is held.
    if (!selecting || e.pressed_button != uifw::MouseButton::Left) return;
    size_t o = pointer_offset(e.position);
    // No update is made when the pointer is still over the head's offset.
    if (o == buffer.head()) return;
    select_to(o, cx);
}

void Composer::wheel(const uifw::ScrollWheelEvent& e, uifw::Context<Composer>& cx) {
    if (!drawn) return;
    float max = drawn->content_height - drawn->height;
    // When there is nothing to scroll, the event is not stopped and goes on to the elements around
    // the field.
    if (max <= 0) return;
    cx.stop_propagation();
    // Line deltas are scaled by the line height, while pixel deltas are used as they are. With max
    // 40, scroll 30, dy -3 lines and a line height of 16, the result 78 is clamped to 40.
    float delta = e.delta.lines ? e.delta.dy * drawn->line_height : e.delta.dy;
    float s = std::clamp(scroll_y - delta, 0.f, max);
    // A redraw is requested only when the offset actually changed.
    if (s != scroll_y) {
        scroll_y = s;
        cx.notify();
    }
}

}  // namespace kivrel::guide::composer
