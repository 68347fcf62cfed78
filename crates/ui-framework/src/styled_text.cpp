// Styled text runs: painting shaped, wrapped lines and the styled and interactive text elements.

#include <algorithm>
#include <cmath>

#include "internal.hpp"

namespace uifw {

namespace {

// Moves `b` back over trailing spaces and tabs, but never before `a`. For example, "ab  " with a =
// 0 and b = 4 gives 2.
size_t trimmed(const std::string& s, size_t a, size_t b) {
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return b;
}

}  // namespace

void ShapedText::paint(Window& w, Point origin, float line_height, TextAlign align,
                       std::optional<float> align_width) const {
    if (!line) return;
    const ShapedLine& l = *line;
    float s = w.scale_factor();
    TextRun plain;
    // Rows outside the content mask would be clipped away: they are not painted at all, so a long
    // text costs only its visible rows.
    Bounds mask = w.content_mask();
    for (size_t r = 0; r < rows(); ++r) {
        // Plain names, not a structured binding: the lambdas below capture them (clang 14 cannot).
        float top = origin.y + r * line_height;
        // A row is skipped when it lies wholly above or below the mask. With line_height 20,
        // origin.y 0 and the mask starting at y 100, rows 0–3 end at 80 or above it and are
        // skipped.
        if (top + line_height < mask.origin.y || top > mask.origin.y + mask.size.height) continue;
        const auto [row_start, row_end] = row_range(r);
        size_t a = row_start, b = row_end;
        // Trailing blanks are left out of the row width and the run spans, so alignment centres or
        // right-aligns the visible text. Glyphs are still drawn up to `b`.
        size_t be = trimmed(l.text, a, b);
        float x0 = l.x_for_index(a);
        float row_w = l.x_for_index(be) - x0;
        float left = origin.x;
        // Centre adds half the space left over, Right adds all of it. With align_width 100 and
        // row_w 60, that is +20 or +40.
        if (align_width && align == TextAlign::Center) left += (*align_width - row_w) / 2;
        else if (align_width && align == TextAlign::Right) left += *align_width - row_w;
        // The ascent and descent are centred in the line height, and the baseline is snapped to a
        // device pixel. With s = 2, top 0, line_height 20, ascent 12 and descent 4: (0 + 2 + 12) ×
        // 2 = 28, rounded and divided by 2, gives 14.
        float baseline = std::round((top + (line_height - l.ascent - l.descent) / 2 + l.ascent) * s) / s;
        auto each_run = [&](auto&& fn) {
            if (l.runs.empty()) {
                fn(a, be, plain);
                return;
            }
            // Requires `l.runs` sorted by start. upper_bound finds the first run starting after
            // `a`, and stepping back one gives the run that covers `a`.
            auto it = std::upper_bound(l.runs.begin(), l.runs.end(), a,
                                       [](size_t v, const std::pair<size_t, TextRun>& run) { return v < run.first; });
            if (it != l.runs.begin()) --it;
            for (; it != l.runs.end() && it->first < be; ++it) {
                const auto& [start, run] = *it;
                // Each run is clipped to the row, so a run spanning two rows is painted in pieces.
                size_t ra = std::max(start, a), rb = std::min(start + run.len, be);
                if (rb > ra) fn(ra, rb, run);
            }
        };
        // Backgrounds under the glyphs, then glyphs, then decorations.
        each_run([&](size_t ra, size_t rb, const TextRun& run) {
            if (!run.background) return;
            float x1 = left + l.x_for_index(ra) - x0, x2 = left + l.x_for_index(rb) - x0;
            w.paint_quad(Quad{{{x1, top}, {x2 - x1, line_height}}, {}, Background(*run.background), {}, {}});
        });
        // glyphs run forward through the line: those of the row follow the first at or after its start
        auto first = std::lower_bound(l.glyphs.begin(), l.glyphs.end(), a,
                                      [](const ShapedGlyph& g, size_t v) { return g.index < v; });
        for (auto gi = first; gi != l.glyphs.end() && gi->index < b; ++gi) {
            const ShapedGlyph& g = *gi;
            const TextRun* run = l.run_at(g.index);
            // A glyph that no run covers gets the default TextRun's colour.
            Rgba color = run ? run->color : plain.color;
            w.paint_glyph(GlyphPrim{g.face, g.glyph, l.font_size, {left + g.x - x0, baseline + g.y}, color});
        }
        each_run([&](size_t ra, size_t rb, const TextRun& run) {
            float x1 = left + l.x_for_index(ra) - x0, x2 = left + l.x_for_index(rb) - x0;
            if (run.underline) {
                // A decoration is at least one device pixel thick: 0.5 at scale 2.
                float t = std::max(1.f / s, run.underline->thickness);
                // The underline sits halfway down the descent. The strikethrough below sits 30% of
                // the ascent above the baseline.
                w.paint_underline({{x1, baseline + l.descent / 2}, {x2 - x1, t}},
                                  run.underline->color.value_or(run.color), run.underline->wavy);
            }
            if (run.strikethrough) {
                float t = std::max(1.f / s, run.strikethrough->thickness);
                w.paint_underline({{x1, baseline - l.ascent * 0.3f}, {x2 - x1, t}},
                                  run.strikethrough->color.value_or(run.color), false);
            }
        });
    }
}

std::vector<TextRun> StyledText::effective_runs() const {
    TextRun base;
    base.len = content.size();
    base.font = text_font(text);
    base.color = text.color;
    base.background = text.background;
    // Decoration thickness grows with the size: size 28 gives 2, while anything up to 14 gives 1.
    if (text.underline) base.underline = UnderlineStyle{std::max(1.f, text.size / 14.f), std::nullopt, false};
    if (text.line_through) base.strikethrough = StrikethroughStyle{std::max(1.f, text.size / 14.f), std::nullopt};
    if (!runs || runs->empty()) return {base};
    // Given runs replace the base run entirely, so the text's own colour and decorations do not
    // apply to them.
    return *runs;
}

void StyledText::lay_out(std::optional<float> wrap_width, Window& w) {
    // Wrapping is dropped for nowrap text whatever width is passed.
    laid = w.text_system().shape_text(content, text.size, effective_runs(), text.nowrap ? std::nullopt : wrap_width);
    is_laid = true;
}

Size StyledText::measure(std::optional<float> kw, std::optional<float> kh, float aw, float ah, Window& w) {
    auto& ts = w.text_system();
    std::optional<float> wrap;
    if (kw) wrap = *kw;
    else if (std::isfinite(aw)) wrap = std::max(aw, text.nowrap ? 0.f : ts.min_content_width(content, text.size, effective_runs()));
    lay_out(wrap, w);
    float mw = 0;
    size_t rows = 0;
    for (auto& l : laid) {
        mw = std::max(mw, l.width());
        rows += l.rows();
    }
    // Known sizes win. Otherwise the width is the widest line, and the height is rows ×
    // line_height: 3 rows at 18 give 54.
    return {kw ? *kw : mw, kh ? *kh : rows * text.line_height};
}

void StyledText::paint_content(Window& w, App&) {
    // Lays out at the final width only when measure did not already.
    if (!is_laid) lay_out(bounds.size.width, w);
    float y = bounds.origin.y;
    for (auto& l : laid) {
        l.paint(w, {bounds.origin.x, y}, text.line_height, text.align, bounds.size.width);
        // The next shaped line starts below every wrapped row of this one.
        y += l.rows() * text.line_height;
    }
}

std::string StyledText::describe() const { return "\"" + content + "\""; }

std::optional<size_t> InteractiveText::State::range_at(Point p) const {
    if (!bounds.contains(p)) return std::nullopt;
    float y = bounds.origin.y;
    size_t start = 0;
    for (auto& l : lines) {
        float h = l.rows() * line_height;
        // Each shaped line takes the height of all its wrapped rows, and the point is tested
        // against that band.
        if (p.y >= y && p.y < y + h) {
            auto ix = l.index_for_position({p.x - bounds.origin.x, p.y - y}, line_height, true);
            if (!ix) return std::nullopt;
            // The offset is counted across lines, with one extra for the break between lines (see
            // `start += l.len() + 1`). Ranges are half-open byte spans, and the first one
            // containing the offset wins.
            size_t at = start + *ix;
            for (size_t k = 0; k < ranges.size(); ++k)
                if (ranges[k].first <= at && at < ranges[k].second) return k;
            return std::nullopt;
        }
        y += h;
        start += l.len() + 1;
    }
    return std::nullopt;
}

InteractiveText::InteractiveText(std::string id, StyledText t) : StyledText(std::move(t)) {
    element_id = std::move(id);
    // The listeners capture a copy of `state` rather than `this`, so they keep working after the
    // element is moved, as on_click does.
    auto st = state;
    mouse_down_listeners.emplace_back(MouseButton::Left, [st](const MouseDownEvent& e, Window& w, App&) {
        auto k = st->range_at(e.position);
        // The press is recorded in window state together with this element's global id, so a
        // release on another element cannot complete it.
        if (k) w.state().text_press = std::make_pair(st->global_id, *k);
        else w.state().text_press.reset();
    });
    mouse_up_listeners.emplace_back(MouseButton::Left, [st](const MouseUpEvent& e, Window& w, App& app) {
        auto pressed = w.state().text_press;
        w.state().text_press.reset();
        auto now = st->range_at(e.position);
        // A click fires only when press and release land on the same range of the same element.
        // Any left release clears the recorded press.
        if (pressed && now && pressed->first == st->global_id && pressed->second == *now && st->click)
            st->click(*now, w, app);
    });
    mouse_move_listeners.push_back([st](const MouseMoveEvent& e, Window& w, App&) {
        bool over = st->range_at(e.position).has_value();
        // The window is refreshed only when the pointer crosses a range boundary, not on every
        // move.
        if (over != st->over_range) {
            st->over_range = over;
            w.refresh();
        }
    });
    hover_listeners.push_back([st](bool hovered, Window& w, App&) {
        if (!hovered && st->over_range) {
            st->over_range = false;
            w.refresh();
        }
    });
}

InteractiveText InteractiveText::on_click(std::vector<std::pair<size_t, size_t>> ranges,
                                          std::function<void(size_t, Window&, App&)> fn) {
    // Replaces any earlier ranges and callback.
    state->ranges = std::move(ranges);
    state->click = std::move(fn);
    return std::move(*this);
}

void InteractiveText::paint_content(Window& w, App& app) {
    StyledText::paint_content(w, app);
    // State is copied on every paint, so hit tests use the latest layout and position.
    state->lines = laid;
    state->bounds = bounds;
    state->line_height = text.line_height;
    state->global_id = global_id;
    // Recomputed from the current mouse position, so the pointing-hand cursor follows layout
    // changes even without mouse movement.
    state->over_range = hovered && state->range_at(w.state().mouse).has_value();
    if (state->over_range) w.set_cursor_style(Cursor::PointingHand);
}

}  // namespace uifw
