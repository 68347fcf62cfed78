/*
 * Lays out and paints the Guide's question field and builds the Composer view that hosts it.
 * Composer::render makes a focus-tracking div that binds its actions to Composer commands, sends
 * left presses and wheel events to the composer, and adds a Field child. Field::measure sizes the
 * field from its shaped rows. prepaint_content reshapes the text or placeholder, stores a Drawn
 * layout of logical lines and visual rows in the composer, settles the scroll, and builds the
 * selection and caret quads; paint_content then paints them and hooks pointer and input handling.
 * Drawn's lookups read that stored layout, so they reflect the last prepaint.
 */
#include "guide/composer/field.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "guide/composer/actions.hpp"
#include "probe/probe.hpp"
#include "uifw/window.hpp"

namespace kivrel::guide::composer {

namespace {

using uifw::Context;
using uifw::Window;

// x of the first glyph at or after byte `local` of the line, or the line's width.
float glyph_x(const uifw::ShapedLine& line, size_t local) {
    // Scans glyphs in order and takes the first whose byte index reaches local; an offset past the
    // last glyph maps to the line's width, which is where the caret sits at line end.
    for (auto& g : line.glyphs)
        if (g.index >= local) return g.x;
    return line.width;
}

uifw::Quad filled(uifw::Bounds b, uifw::Rgba color) {
    uifw::Quad q;
    q.bounds = b;
    q.background = uifw::Background(color);
    return q;
}

// Binds action type A to a Composer member taking only the context, so each binding in render is
// one line.
template <class A, void (Composer::*Command)(Context<Composer>&)>
uifw::Div on(uifw::Div d, Context<Composer>& cx) {
    return std::move(d).on_action<A>(
        cx.listener([](Composer& c, const A&, Window&, Context<Composer>& cx) { (c.*Command)(cx); }));
}

}  // namespace

// ---- layout

size_t Drawn::row_of(size_t offset) const {
    // upper_bound finds the first row starting after offset, and the row before it holds the
    // offset. With rows starting at 0, 10 and 20, offset 10 gives index 2 and so row 1: an offset
    // on a wrap boundary belongs to the following row.
    auto it = std::upper_bound(rows.begin(), rows.end(), offset,
                               [](size_t o, const VisualRow& r) { return o < r.start; });
    return it == rows.begin() ? 0 : static_cast<size_t>(it - rows.begin()) - 1;
}

float Drawn::x_in_row(size_t r, size_t offset) const {
    if (r >= rows.size() || rows[r].line >= lines.size() || !lines[rows[r].line].second.line) return 0;
    const auto& [start, shaped] = lines[rows[r].line];
    // Offsets before the line's start count as 0, which keeps the unsigned subtraction from
    // wrapping.
    size_t local = offset > start ? offset - start : 0;
    // Glyph x is measured along the unwrapped line, so the row's own start x is taken off: a glyph
    // at 130 in a row starting at 100 gives 30.
    return glyph_x(*shaped.line, local) - rows[r].x;
}

size_t Drawn::offset_in_row(size_t r, std::string_view text, float x) const {
    if (r >= rows.size()) return 0;
    const VisualRow& row = rows[r];
    if (row.line >= lines.size() || !lines[row.line].second.line) return row.start;
    const auto& [line_start, shaped] = lines[row.line];
    const uifw::ShapedLine& line = *shaped.line;
    // Converts the row-relative x back into the unwrapped line's coordinates so it compares with
    // glyph x.
    float target = x + row.x;
    size_t prev_index = 0;
    float prev_x = 0;
    std::optional<size_t> index;
    for (auto& g : line.glyphs) {
        if (g.x >= target) {
            // Picks the nearer of this glyph and the previous one, and ties go to the previous.
            // With prev_x 10, g.x 18 and target 15, the gap 3 is less than 5, so this glyph wins.
            index = (g.x - target) < (target - prev_x) ? g.index : prev_index;
            break;
        }
        prev_index = g.index;
        prev_x = g.x;
    }
    if (!index) {
        // Past the last glyph: its left edge or the line's end, whichever half the target lies in.
        size_t len = line.text.size();
        if (line.glyphs.empty()) index = len;
        else index = target > (prev_x + line.width) / 2 ? len : prev_index;
    }
    size_t offset = line_start + *index;
    // A row that ends its line may return row.end, the caret position after the last character.
    if (row.ends_line) return std::clamp(offset, row.start, row.end);
    // In a wrapped row, row.end is the next row's start, so the result is capped at the last
    // cluster start below row.end. That keeps a click at the right edge on this row. lower_bound
    // relies on the starts being ascending.
    auto starts = cluster_starts(text);
    auto it = std::lower_bound(starts.begin(), starts.end(), row.end);
    size_t last = it == starts.begin() ? 0 : *(it - 1);
    return std::clamp(offset, row.start, std::max(row.start, last));
}

// Splits len bytes into runs and underlines the marked range. With len 10 and marked [3,6), the
// runs are 3 plain, 3 underlined and 4 plain. An empty, reversed or out-of-range mark gives one
// plain run.
std::vector<uifw::TextRun> text_runs(size_t len, const uifw::Font& font, uifw::Rgba color,
                                     std::optional<Range> marked) {
    auto run = [&](size_t n, bool underline) {
        uifw::TextRun r;
        r.len = n;
        r.font = font;
        r.color = color;
        if (underline) r.underline = uifw::UnderlineStyle{1, color, false};
        return r;
    };
    if (!marked || marked->start >= marked->end || marked->end > len) return {run(len, false)};
    std::vector<uifw::TextRun> out;
    if (marked->start > 0) out.push_back(run(marked->start, false));
    out.push_back(run(marked->end - marked->start, true));
    if (marked->end < len) out.push_back(run(len - marked->end, false));
    return out;
}

Field::Field(uifw::Entity<Composer> c) : composer(std::move(c)) { style.width = uifw::relative(1); }

// Wraps at the known width, or else at a finite available width, and does not wrap otherwise. The
// height is the row count times line_height, clamped between one line and max_height: 14 rows of
// 22 gives 308, cut to 160, and zero rows count as one. An empty field is measured by its
// placeholder.
uifw::Size Field::measure(std::optional<float> known_w, std::optional<float>, float avail_w, float, Window& window) {
    const Composer& c = composer.read(window.app());
    const std::string& shown = c.buffer.text.empty() ? *c.placeholder : c.buffer.text;
    std::optional<float> wrap = known_w;
    if (!wrap && std::isfinite(avail_w)) wrap = avail_w;
    auto runs = text_runs(shown.size(), uifw::text_font(text), c.text_color.to_rgba(), std::nullopt);
    size_t rows = 0;
    for (auto& line : window.text_system().shape_text(shown, c.text_size, runs, wrap)) rows += line.rows();
    rows = std::max<size_t>(rows, 1);
    float h = std::max(c.line_height, std::min(c.max_height, rows * c.line_height));
    return {wrap.value_or(0), h};
}

void Field::prepaint_content(Window& window, uifw::App& app) {
    uifw::Bounds b = bounds;
    // Runs inside the composer's update because it writes drawn, scroll_y and reveal_caret back.
    composer.update(app, [&](Composer& c, Context<Composer>&) {
        const Buffer& buf = c.buffer;
        bool empty = buf.text.empty();
        const std::string& shown = empty ? *c.placeholder : buf.text;
        uifw::Rgba color = (empty ? c.placeholder_color : c.text_color).to_rgba();
        // Only real text carries the marked underline; the placeholder never does.
        auto runs = text_runs(shown.size(), uifw::text_font(text), color, empty ? std::nullopt : buf.marked);
        auto shaped = window.text_system().shape_text(shown, c.text_size, runs, b.size.width);

        Drawn d;
        Painting p;
        float lh = c.line_height;
        float y = 0;
        size_t start = 0;
        for (auto& line : shaped) {
            d.lines.emplace_back(start, line);
            p.lines.emplace_back(y, line);
            // Advances past the line plus the one separator byte between logical lines, so stored
            // starts are offsets in the whole text.
            start += line.len() + 1;
            y += line.rows() * lh;
        }
        d.content_height = std::max(y, lh);
        if (empty) {
            // An empty field still gets one zero-width row, so caret lookups at offset 0 find a
            // row.
            d.rows.push_back(VisualRow{0, 0, 0, 0, true});
        } else {
            for (size_t i = 0; i < d.lines.size(); ++i) {
                const auto& [s, line] = d.lines[i];
                size_t prev = 0;
                float px = 0;
                // Each wrap boundary closes a row, and the next row starts at that boundary's x. A
                // line starting at 50 with wraps at 20 and 45 and length 60 gives rows [50,70),
                // [70,95) and [95,110], and only the last ends the line.
                for (auto& wb : line.wrap_boundaries) {
                    d.rows.push_back(VisualRow{i, s + prev, s + wb.index, px, false});
                    prev = wb.index;
                    px = wb.x;
                }
                d.rows.push_back(VisualRow{i, s + prev, s + line.len(), px, true});
            }
        }
        // Records which revision this layout was built from.
        d.revision = c.revision;
        d.origin = b.origin;
        d.width = b.size.width;
        d.height = b.size.height;
        d.line_height = lh;

        // Cached so that paint_content knows whether to register input handling and whether a
        // caret was built.
        focused_ = c.focus_handle.is_focused(window);
        size_t caret = buf.head();
        size_t caret_row = d.row_of(caret);
        float caret_x = d.x_in_row(caret_row, caret);

        float s = c.scroll_y;
        // Scrolls just enough to show the caret's row. With lh 22, height 66, caret row 5 and
        // scroll 0, the row's bottom at 132 exceeds 66, so the scroll becomes 66.
        if (c.reveal_caret) {
            float top = caret_row * lh;
            if (top < s) s = top;
            else if (top + lh > s + b.size.height) s = top + lh - b.size.height;
        }
        // Keeps the scroll within the content; content shorter than the field always gives 0.
        s = std::clamp(s, 0.f, std::max(d.content_height - b.size.height, 0.f));
        float text_top = b.top() - s;
        p.origin = {b.left(), text_top};
        p.line_height = lh;

        const Range& sel = buf.selection;
        if (!sel.empty()) {
            uifw::Hsla fill = c.selection_color;
            if (!focused_) fill.a /= 2;
            for (size_t k = 0; k < d.rows.size(); ++k) {
                const VisualRow& row = d.rows[k];
                size_t lo = std::max(row.start, sel.start), hi = std::min(row.end, sel.end);
                // When the selection runs past this line's end, the separator is drawn as extra
                // width of 0.35 text size. That also gives an empty line inside a selection (lo
                // equal to hi) a visible quad.
                bool through = row.ends_line && sel.end > row.end;
                if (!(lo < hi || (lo == hi && through))) continue;
                float left = b.left() + d.x_in_row(k, lo), right = b.left() + d.x_in_row(k, hi);
                if (through) right += 0.35f * c.text_size;
                // Rows are stacked at a uniform line_height, so row k's top is k times lh below
                // the text top.
                p.selection.push_back(filled({{left, text_top + k * lh}, {right - left, lh}}, fill.to_rgba()));
            }
        }
        if (focused_ && sel.empty()) {
            // The caret is at most 1.3 times the text size and is centred in its row: with a text
            // size of 14.5 it is 18.85 tall in a 22 row, 1.575 from the top.
            float h = std::min(lh, 1.3f * c.text_size);
            p.caret = filled({{b.left() + caret_x, text_top + caret_row * lh + (lh - h) / 2}, {1.5f, h}},
                             c.caret_color.to_rgba());
        }

        c.drawn = std::move(d);
        c.scroll_y = s;
        // Cleared so that a caret reveal is applied once per request; later frames keep the user's
        // scroll.
        c.reveal_caret = false;
        painting_ = std::move(p);
    });
}

void Field::paint_content(Window& window, uifw::App& app) {
    const Composer& c = composer.read(app);
    // Platform text input is registered only while the field is focused.
    if (focused_)
        window.handle_input(c.focus_handle, bounds, std::make_shared<uifw::EntityInputHandler<Composer>>(composer, bounds));
    if (painting_) {
        const Painting& p = *painting_;
        // Widened by 1.5 on each side, so a 1.5-wide caret at either edge is not clipped.
        uifw::Bounds clip{{bounds.left() - 1.5f, bounds.top()}, {bounds.size.width + 3, bounds.size.height}};
        window.with_content_mask(clip, [&] {
            for (auto& q : p.selection) window.paint_quad(q);
            for (auto& [y, line] : p.lines) {
                float top = p.origin.y + y;
                // Lines wholly above or below the field are skipped.
                if (top + line.rows() * p.line_height < bounds.top() || top > bounds.bottom()) continue;
                line.paint(window, {p.origin.x, top}, p.line_height, uifw::TextAlign::Left);
            }
            if (p.caret) window.paint_quad(*p.caret);
        });
    }
    // The listeners hold a weak handle and are registered on the window, not the div. Moves feed
    // drag, and a mouse release ends selecting.
    auto weak = composer.downgrade();
    window.on_mouse_event<uifw::MouseMoveEvent>([weak](const uifw::MouseMoveEvent& e, Window&, uifw::App& app) {
        weak.update(app, [&](Composer& c, Context<Composer>& cx) { c.drag(e, cx); });
    });
    window.on_mouse_event<uifw::MouseUpEvent>([weak](const uifw::MouseUpEvent&, Window&, uifw::App& app) {
        weak.update(app, [&](Composer& c, Context<Composer>&) { c.selecting = false; });
    });
}

// ---- the view

uifw::AnyElement Composer::render(Window&, Context<Composer>& cx) {
    // The actions below bind under the GuideComposer key context while this div tracks
    // focus_handle.
    auto d = uifw::div().key_context("GuideComposer").track_focus(focus_handle).relative_().w_full().cursor(
        uifw::Cursor::IBeam);
    d = on<Submit, &Composer::submit>(std::move(d), cx);
    d = on<Cancel, &Composer::cancel>(std::move(d), cx);
    d = on<Newline, &Composer::newline>(std::move(d), cx);
    d = on<MoveLeft, &Composer::move_left>(std::move(d), cx);
    d = on<MoveRight, &Composer::move_right>(std::move(d), cx);
    d = on<MoveUp, &Composer::move_up>(std::move(d), cx);
    d = on<MoveDown, &Composer::move_down>(std::move(d), cx);
    d = on<MoveWordLeft, &Composer::move_word_left>(std::move(d), cx);
    d = on<MoveWordRight, &Composer::move_word_right>(std::move(d), cx);
    d = on<MoveToLineStart, &Composer::move_to_line_start>(std::move(d), cx);
    d = on<MoveToLineEnd, &Composer::move_to_line_end>(std::move(d), cx);
    d = on<MoveToStart, &Composer::move_to_start>(std::move(d), cx);
    d = on<MoveToEnd, &Composer::move_to_end>(std::move(d), cx);
    d = on<SelectLeft, &Composer::select_left>(std::move(d), cx);
    d = on<SelectRight, &Composer::select_right>(std::move(d), cx);
    d = on<SelectUp, &Composer::select_up>(std::move(d), cx);
    d = on<SelectDown, &Composer::select_down>(std::move(d), cx);
    d = on<SelectWordLeft, &Composer::select_word_left>(std::move(d), cx);
    d = on<SelectWordRight, &Composer::select_word_right>(std::move(d), cx);
    d = on<SelectToLineStart, &Composer::select_to_line_start>(std::move(d), cx);
    d = on<SelectToLineEnd, &Composer::select_to_line_end>(std::move(d), cx);
    d = on<SelectToStart, &Composer::select_to_start>(std::move(d), cx);
    d = on<SelectToEnd, &Composer::select_to_end>(std::move(d), cx);
    d = on<SelectAll, &Composer::select_all>(std::move(d), cx);
    d = on<Backspace, &Composer::backspace>(std::move(d), cx);
    d = on<Delete, &Composer::delete_forward>(std::move(d), cx);
    d = on<DeleteWordLeft, &Composer::delete_word_left>(std::move(d), cx);
    d = on<DeleteWordRight, &Composer::delete_word_right>(std::move(d), cx);
    d = on<DeleteToLineStart, &Composer::delete_to_line_start>(std::move(d), cx);
    d = on<DeleteToLineEnd, &Composer::delete_to_line_end>(std::move(d), cx);
    d = on<CopySelection, &Composer::copy_selection>(std::move(d), cx);
    d = on<CutSelection, &Composer::cut_selection>(std::move(d), cx);
    d = on<Paste, &Composer::paste>(std::move(d), cx);
    d = std::move(d).on_action<ShowCharacterPalette>(cx.listener(
        [](Composer& c, const ShowCharacterPalette&, Window& w, Context<Composer>&) { c.show_character_palette(w); }));
    d = std::move(d).on_mouse_down(uifw::MouseButton::Left,
                                   cx.listener([](Composer& c, const uifw::MouseDownEvent& e, Window& w,
                                                  Context<Composer>& cx) { c.press(e, w, cx); }));
    d = std::move(d).on_scroll_wheel(cx.listener(
        [](Composer& c, const uifw::ScrollWheelEvent& e, Window&, Context<Composer>& cx) { c.wheel(e, cx); }));
    // The Field child does the text layout and painting; a probe part is added only when
    // bordered_part returns one.
    d = std::move(d).child(Field(cx.entity()));
    if (auto part = probe::bordered_part("field:guide", 0)) d = std::move(d).child(std::move(*part));
    return d;
}

}  // namespace kivrel::guide::composer
