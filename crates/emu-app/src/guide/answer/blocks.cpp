/*
 * Builds the UI elements of answer blocks. element() recurses through lists and quotes, pushing
 * each child's index onto path, so every text, table and picture gets an id from its place in the
 * block tree. Text goes through inline_text and clickable, and a text longer than PIECE bytes is
 * split by pieces() into several elements. cut_block, part_spans and block_part form a second
 * route, which divides one paragraph or heading into rows. cut_block keeps the list of cuts
 * current as spans arrive, and part_spans and block_part draw the text between two neighbouring
 * cuts.
 */
#include "guide/answer/blocks.hpp"

#include <fmt/format.h>

#include "emu_core/utf8.hpp"
#include "icons/icons.hpp"
#include "links/links.hpp"

namespace kivrel::guide::answer {

using emu_guide::markdown::Block;
using emu_guide::markdown::Picture;
using uifw::px;

namespace {

uifw::Rgba rgba(uifw::Hsla c) { return c.to_rgba(); }

// Packs a colour into 0xRRGGBB, rounding each channel to the nearest byte, for tinting the copy
// icon.
uint32_t hex(uifw::Hsla c) {
    uifw::Rgba r = c.to_rgba();
    auto byte = [](float v) { return static_cast<uint32_t>(std::clamp(v, 0.f, 1.f) * 255.f + 0.5f); };
    return byte(r.r) << 16 | byte(r.g) << 8 | byte(r.b);
}

// Message 3 and block 7 give 3007.
long long code_number(const DrawContext& cx) { return static_cast<long long>(cx.message * 1000 + cx.block); }

}  // namespace

// Without links the text is returned as is. Otherwise each link's byte range becomes a click
// range. The click index picks the address at the same position, since both lists are filled in
// one pass.
uifw::AnyElement clickable(std::string id, Inline in) {
    auto text = uifw::styled_text(in.text).with_runs(in.runs);
    if (in.links.empty()) return text;
    std::vector<std::pair<size_t, size_t>> ranges;
    std::vector<std::string> addresses;
    for (auto& [range, address] : in.links) {
        ranges.push_back(range);
        addresses.push_back(address);
    }
    return uifw::interactive_text(std::move(id), std::move(text))
        .on_click(std::move(ranges), [addresses](size_t k, uifw::Window&, uifw::App& app) {
            if (k < addresses.size()) links::open_web_url(app, addresses[k]);
        });
}

namespace {

// A text longer than this is drawn as several, cut at a line break or else a space: the text
// system keeps the layout of each while it stays the same, so a long paragraph that is streaming
// is laid out again only at its end. A cut at a space starts a row.
constexpr size_t PIECE = 4096;

// Each piece's runs and links are clipped to its byte range and shifted to start at 0. run, run_at
// and link only move forward, because pieces are produced in order.
std::vector<Inline> pieces(Inline in) {
    if (in.text.size() <= PIECE) return {std::move(in)};
    std::vector<Inline> out;
    size_t run = 0, run_at = 0;  // the run holding byte `start`, and where it begins
    size_t link = 0;             // the first link not ending before `start`
    for (size_t start = 0; start < in.text.size();) {
        size_t end = in.text.size(), next = end;
        // Only the second half of the window is searched for a break, with a line break preferred
        // over a space. If neither is found, the cut falls at limit, moved back to a character
        // start.
        if (end - start > PIECE) {
            size_t limit = start + PIECE;
            size_t nl = in.text.rfind('\n', limit);
            size_t sp = in.text.rfind(' ', limit);
            if (nl != std::string::npos && nl > start + PIECE / 2) {
                end = nl;  // the line break itself is the break between the pieces
                next = nl + 1;
            } else if (sp != std::string::npos && sp > start + PIECE / 2) {
                // The space stays at the end of this piece.
                end = next = sp + 1;
            } else {
                end = emu_core::utf8::char_start(in.text, limit, start + 1);
                next = end;
            }
        }
        Inline piece;
        piece.text = in.text.substr(start, end - start);
        while (run < in.runs.size() && run_at + in.runs[run].len <= start) run_at += in.runs[run++].len;
        for (size_t r = run, at = run_at; r < in.runs.size() && at < end; at += in.runs[r++].len) {
            size_t a = std::max(at, start), b = std::min(at + in.runs[r].len, end);
            if (b <= a) continue;
            uifw::TextRun t = in.runs[r];
            t.len = b - a;
            piece.runs.push_back(std::move(t));
        }
        // A piece that overlaps no run still gets the style of the current run, stretched to the
        // piece's length.
        if (piece.runs.empty() && !in.runs.empty()) {
            piece.runs.push_back(in.runs[std::min(run, in.runs.size() - 1)]);
            piece.runs.back().len = piece.text.size();
        }
        while (link < in.links.size() && in.links[link].first.second <= start) ++link;
        // A link that crosses a cut is split between both pieces, and each part opens the same
        // address.
        for (size_t k = link; k < in.links.size() && in.links[k].first.first < end; ++k) {
            const auto& [range, address] = in.links[k];
            size_t a = std::max(range.first, start), b = std::min(range.second, end);
            if (a < b) piece.links.push_back({{a - start, b - start}, address});
        }
        out.push_back(std::move(piece));
        start = next;
    }
    return out;
}

}  // namespace

uifw::AnyElement text_block(const std::vector<emu_guide::markdown::Span>& spans, bool bold, const DrawContext& cx,
                            const std::vector<size_t>& path, float size, float line_height) {
    uifw::Font font = cx.font;
    if (bold) font.weight = 600;
    Inline in = inline_text(spans, cx.ink, font, cx.fade, cx.now);
    auto box = uifw::div().text_size(px(size)).line_height(px(line_height));
    std::string id = path_id("guide-text", cx.message, path);
    // Short text becomes one clickable. Long text becomes a column of pieces whose ids append
    // "+1", "+2" and so on to the first piece's id.
    if (in.text.size() <= PIECE) return std::move(box).child(clickable(std::move(id), std::move(in)));
    auto list = pieces(std::move(in));
    box = std::move(box).flex_col();
    for (size_t k = 0; k < list.size(); ++k)
        box = std::move(box).child(clickable(k == 0 ? id : id + "+" + std::to_string(k), std::move(list[k])));
    return box;
}

namespace {

using emu_guide::markdown::Span;

// Where a row that starts at `begin` ends, given the point `limit` ROW_BYTES after it: after the
// last space or line break in its second half outside links, else before a link starting there,
// else at `limit` itself.
Cut row_end(const std::vector<Span>& spans, Cut begin, Cut limit) {
    // The search walks back from limit, span by span, through at most ROW_BYTES / 2 bytes and
    // never before begin. In a plain span it takes the last space or line break inside its window.
    // A link span is skipped, except that reaching a link's first byte outside the begin span cuts
    // before the link, so the link is not split.
    size_t budget = ROW_BYTES / 2;
    size_t j = limit.span, end = limit.at;
    for (;;) {
        const Span& s = spans[j];
        const size_t low = j == begin.span ? begin.at : 0;
        const size_t from = end - std::min(end - low, budget);
        if (s.link.state == emu_guide::markdown::SpanLink::State::NotLink) {
            size_t p = std::string_view(s.text).substr(from, end - from).find_last_of(" \n");
            if (p != std::string_view::npos) return {j, from + p + 1};
        } else if (from == 0 && j != begin.span) {
            return {j, 0};
        }
        // A window that stops short of its span's start uses up the whole budget, which ends the
        // search.
        budget -= end - from;
        if (budget == 0 || j == begin.span) break;
        --j;
        end = spans[j].text.size();
    }
    // When no break is found, the row ends at limit itself, moved back to a character start so no
    // character is split.
    const std::string& t = spans[limit.span].text;
    return {limit.span, emu_core::utf8::char_start(t, limit.at)};
}

struct TextLook {
    bool bold = false;
    float size = 14.5f, line_height = 23;
};

// Level 1 and 2 headings are bold and larger, other headings are only bold, and every other block
// keeps the default look.
TextLook look_of(const Block& block) {
    if (block.kind != Block::Kind::Heading) return {};
    if (block.level == 1) return {true, 17, 25};
    if (block.level == 2) return {true, 15, 23};
    return {true, 14.5f, 23};
}

}  // namespace

// Only paragraphs and headings are cut; any other block leaves cuts empty. Cuts in span from_span
// or later are dropped and found again, so only spans from from_span on are cut anew. The search
// resumes after the last cut that was kept.
void cut_block(const Block& block, std::vector<Cut>& cuts, size_t from_span) {
    if (block.kind != Block::Kind::Paragraph && block.kind != Block::Kind::Heading) {
        cuts.clear();
        return;
    }
    const auto& spans = block.spans;
    while (!cuts.empty() && cuts.back().span >= from_span) cuts.pop_back();
    Cut begin = cuts.empty() ? Cut{} : cuts.back();
    for (;;) {
        // the point ROW_BYTES on from `begin`; none when the rest fits in one row
        size_t need = ROW_BYTES, j = begin.span, at = begin.at;
        // The walk spends need over the rest of each span. With 40 bytes needed from {0, 10} and
        // spans of 30 and 50 bytes, span 0 gives 20, leaving 20, so the limit falls at {1, 20}.
        // When the remaining text fits exactly, no cut is made.
        while (j < spans.size() && spans[j].text.size() - std::min(at, spans[j].text.size()) <= need) {
            need -= spans[j].text.size() - std::min(at, spans[j].text.size());
            ++j;
            at = 0;
        }
        if (j >= spans.size()) return;
        Cut cut = row_end(spans, begin, {j, at + need});
        // A cut at the end of a span moves to the start of the next span, so no row begins with an
        // empty remainder.
        if (cut.at >= spans[cut.span].text.size() && cut.span + 1 < spans.size()) cut = {cut.span + 1, 0};
        cuts.push_back(cut);
        begin = cut;
    }
}

// Part k runs from cuts[k − 1], or the block's start for part 0, to cuts[k], or to the block's end
// for the last part. A part number beyond cuts.size() yields the whole block. Each span slice
// keeps its style and link, and its start moves forward by the bytes cut off, so fade marks still
// map onto it.
std::vector<Span> part_spans(const Block& block, const std::vector<Cut>& cuts, size_t part) {
    const auto& spans = block.spans;
    const Cut a = part == 0 || part > cuts.size() ? Cut{} : cuts[part - 1];
    const bool last = part >= cuts.size();
    const Cut b = last ? Cut{spans.size(), 0} : cuts[part];
    std::vector<Span> out;
    // The span holding the end cut is included only when the cut lies inside it.
    for (size_t k = a.span; k < spans.size() && (k < b.span || (k == b.span && b.at > 0)); ++k) {
        const Span& s = spans[k];
        const size_t from = k == a.span ? std::min(a.at, s.text.size()) : 0;
        const size_t to = k == b.span ? std::min(b.at, s.text.size()) : s.text.size();
        if (to <= from) continue;
        Span piece;
        piece.text = s.text.substr(from, to - from);
        piece.link = s.link;
        piece.start = std::min(s.start + from, s.end);
        piece.end = s.end;
        piece.bold = s.bold;
        piece.italic = s.italic;
        piece.strike = s.strike;
        piece.code = s.code;
        out.push_back(std::move(piece));
    }
    // the line break a row ends with is the break between the rows
    if (!last && !out.empty() && out.back().text.ends_with('\n')) {
        out.back().text.pop_back();
        if (out.back().text.empty()) out.pop_back();
    }
    return out;
}

// The id follows text_block's scheme for a top-level block, with "+part" added from part 1 on.
uifw::AnyElement block_part(const Block& block, const std::vector<Cut>& cuts, size_t part, const DrawContext& cx) {
    const TextLook look = look_of(block);
    uifw::Font font = cx.font;
    if (look.bold) font.weight = 600;
    Inline in = inline_text(part_spans(block, cuts, part), cx.ink, font, cx.fade, cx.now);
    std::string id = path_id("guide-text", cx.message, {cx.block});
    if (part > 0) id += "+" + std::to_string(part);
    return uifw::div()
        .text_size(px(look.size))
        .line_height(px(look.line_height))
        .child(clickable(std::move(id), std::move(in)));
}

// Trailing line breaks are dropped from both the shown text and the copied text. The click handler
// captures copy, text and the indices by value because the element keeps it and calls it later.
uifw::AnyElement code_block(const Host& host, const Block& block, const DrawContext& cx) {
    std::string text = block.text;
    while (text.ends_with('\n')) text.pop_back();
    auto copy = host.copy;
    uint64_t message = cx.message;
    size_t top = cx.block;
    auto button = uifw::div()
                      .id("guide-code-copy", code_number(cx))
                      .flex_row()
                      .items_center()
                      .p_y(px(2))
                      .p_x(px(6))
                      .gap(px(4))
                      .rounded(px(6))
                      .cursor_pointer()
                      .hover(uifw::style().bg(rgba(cx.ink.wash)))
                      .text_color(rgba(cx.ink.secondary))
                      .child(icons::icon("icons/copy.svg", hex(cx.ink.secondary), 13))
                      .child(uifw::text(cx.copied ? "Copied" : "Copy"))
                      .on_click([copy, text, message, top](const uifw::ClickEvent&, uifw::Window&, uifw::App& app) {
                          if (copy) copy(text, message, 1, top, app);
                      });
    auto header = uifw::div()
                      .flex_row()
                      .items_center()
                      .justify_between()
                      .pt(px(4))
                      .p_x(px(10))
                      .text_size(px(11))
                      .text_color(rgba(cx.ink.muted))
                      .child(uifw::text(block.language.value_or("")))
                      .child(std::move(button));
    // The body and the copy button share code_number but use different id names.
    auto body = uifw::div()
                    .id("guide-code", code_number(cx))
                    .overflow_x_scroll()
                    .pt(px(2))
                    .p_x(px(12))
                    .pb(px(10))
                    .font_family("Menlo")
                    .text_size(px(12.5f))
                    .line_height(px(18))
                    .text_color(rgba(cx.ink.text))
                    .whitespace_nowrap()
                    .child(uifw::text(text));
    return uifw::div()
        .flex_col()
        .rounded(px(10))
        .bg(rgba(cx.ink.wash))
        .border(px(1))
        .border_color(rgba(cx.ink.hairline))
        .child(std::move(header))
        .child(std::move(body));
}

// Every row draws as many cells as the widest row has columns, so short rows get empty cells and
// the columns line up. Cell ids add the row number, 0 for the head and 1 onward for the body, then
// the column index.
uifw::AnyElement table(const Block& block, const DrawContext& cx, const std::vector<size_t>& path) {
    std::vector<float> widths = column_widths(block);
    std::string id = path_id("guide-table", cx.message, path);
    auto row = [&](const std::vector<emu_guide::markdown::Cell>& cells, size_t number, bool head) {
        auto r = uifw::div().flex_row().border_b(px(1)).border_color(rgba(cx.ink.hairline));
        for (size_t k = 0; k < widths.size(); ++k) {
            auto cell = uifw::div()
                            .flex_col()
                            .flex_none()
                            .w(px(widths[k]))
                            .p_y(px(6))
                            .p_x(px(8))
                            .text_size(px(13.5f))
                            .line_height(px(19))
                            .text_color(rgba(cx.ink.text));
            auto align = k < block.alignments.size() ? block.alignments[k] : emu_guide::markdown::Align::None;
            if (align == emu_guide::markdown::Align::Center) cell = std::move(cell).items_center();
            else if (align == emu_guide::markdown::Align::Right) cell = std::move(cell).items_end();
            if (k < cells.size()) {
                uifw::Font font = cx.font;
                if (head) font.weight = 600;
                Inline in = inline_text(cells[k], cx.ink, font, cx.fade, cx.now);
                cell = std::move(cell).child(clickable(fmt::format("{}-{}-{}", id, number, k), std::move(in)));
            }
            r = std::move(r).child(std::move(cell));
        }
        return r;
    };
    auto column = uifw::div().flex_col().border_t(px(1)).border_color(rgba(cx.ink.hairline)).child(row(block.head, 0, true));
    for (size_t i = 0; i < block.rows.size(); ++i) column = std::move(column).child(row(block.rows[i], i + 1, false));
    return uifw::div().id(id).w_full().overflow_x_scroll().child(std::move(column));
}

uifw::AnyElement picture_cell(const Host& host, const Picture& picture, std::string id, bool in_row, const DrawContext& cx,
                              float max_width, float max_height) {
    // A picture is drawn only when its target has a Ready entry in host.pictures. Anything else,
    // including a picture with no target, draws a placeholder box.
    const pictures::Ready* ready = nullptr;
    if (picture.target && host.pictures)
        if (auto it = host.pictures->find(*picture.target); it != host.pictures->end())
            ready = std::get_if<pictures::Ready>(&it->second);
    auto caption = uifw::div()
                       .mt(px(4))
                       .w_full()
                       .text_size(px(12))
                       .line_height(px(16))
                       .text_color(rgba(cx.ink.secondary))
                       .whitespace_nowrap()
                       .text_ellipsis()
                       .child(uifw::text(picture.title));
    if (in_row) caption = std::move(caption).text_center();
    auto cell = uifw::div().flex_col().w_full();
    cell = in_row ? std::move(cell).items_center() : std::move(cell).items_start();
    if (!ready) {
        // In a row the placeholder fills the cell; on its own it takes 62% of the width and is 140
        // high.
        auto holder = uifw::div()
                          .id(id)
                          .rounded(px(12))
                          .bg(rgba(cx.ink.wash))
                          .w(in_row ? px(max_width) : px(max_width * 0.62f))
                          .h(in_row ? px(max_height) : px(140));
        return std::move(cell).child(std::move(holder)).child(std::move(caption));
    }
    const pictures::Decoded& d = ready->decoded;
    auto [w, h] = pictures::drawn_size(d.width, d.height, max_width, max_height);
    float opacity = pictures::fade_opacity(cx.now - ready->shown_at, host.reduce_motion);
    // the frame's 1-pixel border stays inside the drawn size
    float inset = d.transparent ? 0.f : 2.f;
    auto image = uifw::img(d.image)
                     .w(px(std::max(0.f, static_cast<float>(w) - inset)))
                     .h(px(std::max(0.f, static_cast<float>(h) - inset)));
    auto frame = uifw::div().id(id).cursor_pointer().opacity(opacity);
    if (!d.transparent)
        frame = std::move(frame).rounded(px(10)).overflow_hidden().border(px(1)).border_color(uifw::Rgba{1, 1, 1, 0.08f});
    Enlarged big{Enlarged::Picture{picture.title, host.wiki_name, d.page, d.image}};
    auto enlarge = host.enlarge;
    // The enlarged view's data is captured by value for the click handler.
    frame = std::move(frame).child(std::move(image)).on_click([enlarge, big](const uifw::ClickEvent&, uifw::Window&, uifw::App& app) {
        if (enlarge) enlarge(big, app);
    });
    return std::move(cell).child(std::move(frame)).child(std::move(caption));
}

namespace {

// Quotes and list items indent their blocks up to this many levels; deeper ones draw at the width
// of the last, so text never narrows to a few characters (each row of it laid out on its own).
constexpr size_t MAX_INDENT = 6;

uifw::AnyElement element(const Host& host, const Block& block, const DrawContext& cx, std::vector<size_t>& path,
                         size_t indent) {
    // From level MAX_INDENT on, indents is false, so quotes lose their side bar and left padding.
    const bool indents = indent < MAX_INDENT;
    switch (block.kind) {
    case Block::Kind::Paragraph:
    case Block::Kind::Heading: {
        const TextLook look = look_of(block);
        return text_block(block.spans, look.bold, cx, path, look.size, look.line_height);
    }
    case Block::Kind::Pictures: {
        // path holds the top block's index first, so its length minus one is the nesting depth.
        float budget = picture_budget(host.width, path.size() - 1);
        std::vector<const Picture*> shown;
        for (const auto& p : block.pictures) {
            // Pictures whose load failed are left out; pending ones stay.
            bool failed = p.target && host.pictures && host.pictures->count(*p.target) &&
                          std::holds_alternative<pictures::Failed>(host.pictures->at(*p.target));
            if (!failed) shown.push_back(&p);
        }
        // A single picture is drawn up to 240 high. No pictures at all gives an empty row.
        if (shown.size() == 1)
            return picture_cell(host, *shown[0], pictures::picture_id(cx.message, path, 0), false, cx, budget, 240);
        Grid g = picture_grid(budget, shown.size());
        auto row = uifw::div().flex_row().flex_wrap().gap(px(8)).items_end();
        for (size_t i = 0; i < shown.size(); ++i)
            row = std::move(row).child(uifw::div().flex_none().w(px(g.cell_width)).child(
                picture_cell(host, *shown[i], pictures::picture_id(cx.message, path, i), true, cx, g.cell_width, g.cell_height)));
        return row;
    }
    case Block::Kind::List: {
        auto column = uifw::div().flex_col().gap(px(4));
        for (size_t i = 0; i < block.items.size(); ++i) {
            bool ordered = block.start.has_value();
            // Ordered items are numbered from the list's start value, so start 3 gives 3., 4., 5.;
            // unordered items get a bullet.
            std::string marker = ordered ? fmt::format("{}.", *block.start + i) : "\u2022";
            auto mark = uifw::div()
                            .flex_none()
                            .min_w(px(ordered ? 18.f : 10.f))
                            .text_size(px(14.5f))
                            .line_height(px(23))
                            .text_color(rgba(ordered ? cx.ink.secondary : cx.ink.accent))
                            .child(uifw::text(marker));
            auto content = uifw::div().flex_col().gap(px(4)).flex_1().min_w_0();
            // Each item's blocks get the item index and then the block index on path. Both are
            // popped again so siblings see the same prefix.
            path.push_back(i);
            for (size_t k = 0; k < block.items[i].size(); ++k) {
                path.push_back(k);
                content = std::move(content).child(element(host, block.items[i][k], cx, path, indent + 1));
                path.pop_back();
            }
            path.pop_back();
            // past the deepest indent the marker stands above the item's blocks
            auto item = indents ? uifw::div().flex_row().gap(px(8)) : uifw::div().flex_col().gap(px(2));
            column = std::move(column).child(std::move(item).child(std::move(mark)).child(std::move(content)));
        }
        return column;
    }
    case Block::Kind::Quote: {
        auto column = uifw::div().flex_col().gap(px(6)).text_color(rgba(cx.ink.secondary));
        if (indents) column = std::move(column).border_l(px(2)).border_color(rgba(cx.ink.accent)).pl(px(12));
        for (size_t k = 0; k < block.blocks.size(); ++k) {
            path.push_back(k);
            column = std::move(column).child(element(host, block.blocks[k], cx, path, indent + 1));
            path.pop_back();
        }
        return column;
    }
    case Block::Kind::Code: return code_block(host, block, cx);
    case Block::Kind::Table: return table(block, cx, path);
    case Block::Kind::Rule: return uifw::div().h(px(1)).my(px(6)).bg(rgba(cx.ink.hairline));
    }
    // Reached only when block.kind matches none of the cases above; it draws nothing.
    return uifw::div();
}

}  // namespace

uifw::AnyElement block_element(const Host& host, const Block& block, const DrawContext& cx, std::vector<size_t>& path) {
    return element(host, block, cx, path, 0);
}

// Top-level entry point: the path starts with cx.block.
uifw::AnyElement draw_block(const Host& host, const Block& block, const DrawContext& cx) {
    std::vector<size_t> path{cx.block};
    return block_element(host, block, cx, path);
}

}  // namespace kivrel::guide::answer
