/*
 * Turns markdown spans into one styled text with separate runs, and supplies the colour conversion
 * and the sizes the block drawing uses. inline_text cuts a span into runs wherever a fade mark
 * falls inside it, so each run can carry its own opacity while streamed text fades in.
 */
#include "guide/answer/answer.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "emu_core/utf8.hpp"
#include "emu_guide/sources.hpp"

namespace kivrel::guide::answer {

namespace utf8 = emu_core::utf8;
using emu_guide::markdown::Block;
using emu_guide::markdown::Span;
using emu_guide::markdown::SpanLink;

namespace {

constexpr std::string_view THIN_SPACE = "\u2009";

uifw::Hsla faded(uifw::Hsla c, float f) { return {c.h, c.s, c.l, c.a * f}; }

// Counts UTF-8 characters rather than bytes, relying on utf8::decode to move i past one character
// on each call.
size_t char_count(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        utf8::decode(s, i);
        ++n;
    }
    return n;
}

}  // namespace

// Lightness is the mean of the largest and smallest channels. Saturation is 0 at lightness 0 or 1,
// which also avoids a division by zero. Pure green (0, 1, 0) gives l = 0.5, s = 1 and h = (0 + 2)
// / 6 = 1/3.
uifw::Hsla to_hsla(palette::Color c) {
    float mx = std::max({c.r, c.g, c.b}), mn = std::min({c.r, c.g, c.b});
    float l = (mx + mn) / 2, d = mx - mn;
    float s = (l == 0 || l == 1) ? 0 : l < 0.5f ? d / (2 * l) : d / (2 - 2 * l);
    float h = 0;
    if (d != 0) {
        if (mx == c.r) {
            h = std::fmod((c.g - c.b) / d, 6.f);
            if (h < 0) h += 6;
            h /= 6;
        } else if (mx == c.g) {
            h = ((c.b - c.r) / d + 2) / 6;
        } else {
            h = ((c.r - c.g) / d + 4) / 6;
        }
    }
    return {h, s, l, 1};
}

Ink Ink::from(const palette::Palette& p) {
    // wash and hairline are white at low opacity rather than palette colours.
    return {to_hsla(p.text),  to_hsla(p.secondary), to_hsla(p.muted),    to_hsla(p.accent),
            {0, 0, 1, 0.075f}, {0, 0, 1, 0.08f},     to_hsla(p.alert),   to_hsla(p.background)};
}

// The trimmed text matches in three cases: it equals the site name ignoring ASCII case; it does so
// after trailing " +1" groups are dropped ("Docs +1 +1" matches "Docs"); or it has at most 24
// characters and lies inside the lower-cased name. An empty text is found inside any name.
bool is_citation(std::string_view text, std::string_view address) {
    std::string name = emu_guide::sources::site_name(address);
    std::string_view t = utf8::trim(text);
    if (utf8::ascii_iequal(t, name)) return true;
    std::string_view stripped = t;
    while (stripped.ends_with(" +1")) stripped.remove_suffix(3);
    if (stripped != t && utf8::ascii_iequal(stripped, name)) return true;
    return char_count(t) <= 24 && utf8::to_lower(name).find(utf8::to_lower(t)) != std::string::npos;
}

Inline inline_text(const std::vector<Span>& spans, const Ink& ink, const uifw::Font& base, const Fade* fade,
                   Clock::time_point now) {
    Inline out;
    for (const Span& s : spans) {
        uifw::Font font = base;
        if (s.bold) font.weight = 600;
        if (s.italic) font.italic = true;
        if (s.code) font.family = "Menlo";
        bool url = s.link.state == SpanLink::State::Url;
        bool citation = url && is_citation(s.text, s.link.url);
        bool in_link = s.link.state != SpanLink::State::NotLink;
        uifw::Hsla color = citation ? ink.secondary : ink.text;
        std::optional<uifw::Hsla> background;
        if (citation) background = ink.wash;
        else if (s.code) background = uifw::Hsla{ink.accent.h, ink.accent.s, ink.accent.l, 0.14f};
        bool underline = in_link && !citation;
        std::string text = citation ? std::string(THIN_SPACE) + std::string(utf8::trim(s.text)) + std::string(THIN_SPACE) : s.text;

        // pieces cut where fade marks fall inside the span
        std::vector<size_t> cuts;
        // A mark splits the span only if it lies strictly inside the span's source range. Its
        // offset from s.start is clamped to the drawn text and moved back to a character start.
        // Cuts at either end, and repeated cuts, are dropped.
        if (fade)
            for (const auto& [offset, at] : fade->marks) {
                if (offset <= s.start || offset >= s.end) continue;
                size_t cut = std::min(offset - s.start, text.size());
                cut = emu_core::utf8::char_start(text, cut);
                if (cut == 0 || cut >= text.size()) continue;
                if (std::find(cuts.begin(), cuts.end(), cut) == cuts.end()) cuts.push_back(cut);
            }
        std::sort(cuts.begin(), cuts.end());
        cuts.push_back(text.size());
        size_t begin = out.text.size();
        size_t from = 0;
        for (size_t cut : cuts) {
            float f = 1;
            if (fade) {
                const std::pair<size_t, Clock::time_point>* mark = nullptr;
                // Each piece takes the last mark, in list order, at or before its source start.
                // With no such mark the piece stays fully opaque.
                for (const auto& m : fade->marks)
                    if (m.first <= s.start + from) mark = &m;
                if (mark) {
                    double e = std::max(0.0, std::chrono::duration<double>(now - mark->second).count());
                    double t = std::min(1.0, e / std::max(fade->duration.count(), 0.001));
                    // The opacity eases out. With a duration of 0.3 s and 0.15 s elapsed, t = 0.5
                    // and f = 1 − 0.5^1.6 ≈ 0.67. The 0.001 floor keeps a zero duration from
                    // dividing by zero.
                    f = static_cast<float>(1 - std::pow(1 - t, 1.6));
                }
            }
            uifw::TextRun run;
            run.len = cut - from;
            run.font = font;
            run.color = faded(color, f).to_rgba();
            if (background) run.background = faded(*background, f).to_rgba();
            if (underline) run.underline = uifw::UnderlineStyle{1, faded(ink.muted, f).to_rgba(), false};
            // The strike line keeps full opacity while the rest of the run fades.
            if (s.strike) run.strikethrough = uifw::StrikethroughStyle{1, ink.text.to_rgba()};
            out.runs.push_back(std::move(run));
            from = cut;
        }
        out.text += text;
        // The link covers the whole span as drawn, including the chip's padding.
        if (url) out.links.push_back({{begin, out.text.size()}, s.link.url});
    }
    // An empty span list still yields one run in the base font.
    if (out.runs.empty()) {
        uifw::TextRun run;
        run.font = base;
        run.color = ink.text.to_rgba();
        out.runs.push_back(run);
    }
    return out;
}

std::vector<float> column_widths(const Block& table) {
    size_t n = table.head.size();
    for (const auto& r : table.rows) n = std::max(n, r.size());
    std::vector<float> out;
    auto count = [](const std::vector<Span>& cell) {
        size_t c = 0;
        for (const auto& s : cell) c += char_count(s.text);
        return c;
    };
    for (size_t k = 0; k < n; ++k) {
        size_t m = k < table.head.size() ? count(table.head[k]) : 0;
        for (const auto& r : table.rows)
            if (k < r.size()) m = std::max(m, count(r[k]));
        // A column whose longest cell has 10 characters is 108 wide; 30 characters would give 276,
        // which is kept to 220.
        out.push_back(std::clamp(8.4f * static_cast<float>(m) + 24.f, 64.f, 220.f));
    }
    return out;
}

float picture_budget(float panel_width, size_t nesting) {
    // A panel 100 or narrower is treated as 320 wide. A 600-wide panel at nesting 2 gets 560 − 52
    // = 508.
    float w = panel_width > 100 ? panel_width - 40 : 320;
    return std::max(120.f, w - 26.f * static_cast<float>(nesting));
}

Grid picture_grid(float budget, size_t shown) {
    Grid g;
    g.columns = shown == 0 ? 1 : std::min<size_t>(shown, 4);
    float c = static_cast<float>(g.columns);
    // The 8-wide gaps between columns come out of the budget, so 508 shared by three pictures
    // gives (508 − 16) / 3 = 164 each.
    g.cell_width = (budget - 8 * (c - 1)) / c;
    g.cell_height = g.columns <= 2 ? 150 : g.columns == 3 ? 120 : 96;
    return g;
}

std::string path_id(std::string_view name, uint64_t message, const std::vector<size_t>& path) {
    std::string joined;
    // An empty path leaves the id ending in a dash.
    for (size_t i = 0; i < path.size(); ++i) joined += (i ? "." : "") + std::to_string(path[i]);
    return fmt::format("{}-{}-{}", name, message, joined);
}

}  // namespace kivrel::guide::answer
