// Blocks from parser events, and the streaming re-parse of an answer document.

#include <algorithm>
#include <functional>
#include <string>

#include "emu_core/utf8.hpp"
#include "emu_guide/markdown.hpp"
#include "parser.hpp"

namespace emu_guide::markdown {

namespace utf8 = emu_core::utf8;

namespace {

bool text_like(EventKind k) { return k != EventKind::Start && k != EventKind::End && k != EventKind::Rule; }

bool same_link(const SpanLink& a, const SpanLink& b) {
    if (a.state != b.state) return false;
    return a.state != SpanLink::State::Url || a.url == b.url;
}

class Builder {
public:
    Builder(const std::vector<Event>& events, bool streaming) : ev_(events), streaming_(streaming) {}

    std::vector<Block> blocks() {
        std::vector<Block> out;
        while (pos_ < ev_.size()) {
            const Event& e = ev_[pos_++];
            if (e.kind == EventKind::Start) out.push_back(started(e.tag));
            else if (e.kind == EventKind::Rule) out.push_back(Block{Block::Kind::Rule});
        }
        return out;
    }

private:
    const std::vector<Event>& ev_;
    size_t pos_ = 0;
    bool streaming_;

    // Consumes events through the end of an element whose start was consumed.
    void skip_rest() {
        int depth = 1;
        while (pos_ < ev_.size()) {
            const Event& e = ev_[pos_++];
            if (e.kind == EventKind::Start) ++depth;
            else if (e.kind == EventKind::End && --depth == 0) return;
        }
    }

    Block run_block() {
        auto [spans, pictures] = inline_run();
        Block b;
        if (pictures) {
            b.kind = Block::Kind::Pictures;
            b.pictures = std::move(*pictures);
        } else {
            b.spans = std::move(spans);
        }
        return b;
    }

    Block started(const TagData& tag) {
        Block b;
        switch (tag.tag) {
        case Tag::Paragraph:
            b = run_block();
            skip_rest();
            return b;
        case Tag::Heading:
            b.kind = Block::Kind::Heading;
            b.level = tag.level;
            b.spans = leaf();
            return b;
        case Tag::BlockQuote:
            b.kind = Block::Kind::Quote;
            b.blocks = children();
            return b;
        case Tag::CodeBlock: {
            b.kind = Block::Kind::Code;
            if (tag.fenced) {
                std::string_view info = tag.info;
                size_t s = 0;
                while (s < info.size() && (info[s] == ' ' || info[s] == '\t')) ++s;
                size_t e = s;
                while (e < info.size() && info[e] != ' ' && info[e] != '\t') ++e;
                if (e > s) b.language = std::string(info.substr(s, e - s));
            }
            while (pos_ < ev_.size()) {
                const Event& e = ev_[pos_++];
                if (e.kind == EventKind::End) break;
                if (e.kind == EventKind::Start) skip_rest();
                else if (e.kind == EventKind::Text) b.text += e.text;
            }
            if (b.text.ends_with('\n')) b.text.pop_back();
            return b;
        }
        case Tag::HtmlBlock: {
            b.spans = leaf();
            if (!b.spans.empty()) {
                Span& last = b.spans.back();
                size_t removed = 0;
                while (!last.text.empty() && (last.text.back() == '\n' || last.text.back() == '\r')) {
                    last.text.pop_back();
                    ++removed;
                }
                last.end = std::max(last.start, last.end >= removed ? last.end - removed : 0);
                if (last.text.empty()) b.spans.pop_back();
            }
            return b;
        }
        case Tag::List:
            b.kind = Block::Kind::List;
            b.start = tag.start;
            while (pos_ < ev_.size()) {
                const Event& e = ev_[pos_++];
                if (e.kind == EventKind::Start) {
                    if (e.tag.tag == Tag::Item) b.items.push_back(children());
                    else skip_rest();
                } else if (e.kind == EventKind::End) {
                    break;
                }
            }
            return b;
        case Tag::Table:
            b.kind = Block::Kind::Table;
            b.alignments = tag.alignments;
            while (pos_ < ev_.size()) {
                const Event& e = ev_[pos_++];
                if (e.kind == EventKind::Start) {
                    if (e.tag.tag == Tag::TableHead) b.head = cells();
                    else if (e.tag.tag == Tag::TableRow) b.rows.push_back(cells());
                    else skip_rest();
                } else if (e.kind == EventKind::End) {
                    break;
                }
            }
            return b;
        default:
            b.spans = leaf();
            return b;
        }
    }

    std::vector<Block> children() {
        std::vector<Block> out;
        while (pos_ < ev_.size()) {
            const Event& e = ev_[pos_];
            if (e.kind == EventKind::Rule) {
                ++pos_;
                out.push_back(Block{Block::Kind::Rule});
            } else if (text_like(e.kind) || is_inline(e.tag.tag)) {
                out.push_back(run_block());
            } else if (e.kind == EventKind::Start) {
                ++pos_;
                out.push_back(started(e.tag));
            } else {
                ++pos_;
                break;
            }
        }
        return out;
    }

    std::vector<Span> leaf() {
        auto spans = inline_run().first;
        skip_rest();
        return spans;
    }

    std::vector<Cell> cells() {
        std::vector<Cell> out;
        while (pos_ < ev_.size()) {
            const Event& e = ev_[pos_++];
            if (e.kind == EventKind::Start) {
                if (e.tag.tag == Tag::TableCell) out.push_back(leaf());
                else skip_rest();
            } else if (e.kind == EventKind::End) {
                break;
            }
        }
        return out;
    }

    std::pair<std::vector<Span>, std::optional<std::vector<Picture>>> inline_run() {
        int strong = 0, emphasis = 0, strike = 0, image_depth = 0;
        std::vector<SpanLink> links;
        std::vector<Picture> pictures;
        std::vector<Span> spans;
        bool has_text = false;
        while (pos_ < ev_.size()) {
            const Event& e = ev_[pos_];
            if (e.kind == EventKind::Rule) break;
            if ((e.kind == EventKind::Start || e.kind == EventKind::End) && !is_inline(e.tag.tag)) break;
            ++pos_;
            if (e.kind == EventKind::Start || e.kind == EventKind::End) {
                int step = e.kind == EventKind::Start ? 1 : -1;
                auto bump = [&](int& counter) { counter = std::max(0, counter + step); };
                switch (e.tag.tag) {
                case Tag::Emphasis: bump(emphasis); break;
                case Tag::Strong: bump(strong); break;
                case Tag::Strikethrough: bump(strike); break;
                case Tag::Link:
                    if (step > 0) {
                        SpanLink l;
                        if (streaming_ && e.tag.dest == PENDING_LINK) {
                            l.state = SpanLink::State::Pending;
                        } else {
                            l.state = SpanLink::State::Url;
                            l.url = e.tag.link_type == LinkType::Email ? "mailto:" + e.tag.dest : e.tag.dest;
                        }
                        links.push_back(std::move(l));
                    } else if (!links.empty()) {
                        links.pop_back();
                    }
                    break;
                case Tag::Image:
                    if (step > 0) {
                        if (image_depth == 0) {
                            Picture p;
                            if (!(streaming_ && e.tag.dest == PENDING_LINK)) p.target = e.tag.dest;
                            p.start = e.start;
                            p.end = e.end;
                            pictures.push_back(std::move(p));
                            image_depth = 1;
                        } else {
                            ++image_depth;
                        }
                    } else {
                        image_depth = std::max(0, image_depth - 1);
                    }
                    break;
                default: break;
                }
                continue;
            }
            std::string text;
            switch (e.kind) {
            case EventKind::Text:
            case EventKind::Code:
            case EventKind::Html:
            case EventKind::InlineHtml: text = e.text; break;
            case EventKind::SoftBreak: text = " "; break;
            case EventKind::HardBreak: text = "\n"; break;
            default: break;
            }
            if (!pictures.empty() && image_depth > 0) pictures.back().title += text;
            else if (!utf8::trim(text).empty()) has_text = true;
            if (text.empty()) continue;
            Span s;
            s.text = std::move(text);
            s.bold = strong > 0;
            s.italic = emphasis > 0;
            s.strike = strike > 0;
            s.code = e.kind == EventKind::Code;
            if (!links.empty()) s.link = links.back();
            s.start = e.start;
            s.end = e.end;
            if (!spans.empty()) {
                Span& last = spans.back();
                if (last.bold == s.bold && last.italic == s.italic && last.strike == s.strike && last.code == s.code &&
                    same_link(last.link, s.link)) {
                    last.text += s.text;
                    last.end = std::max(last.end, s.end);
                    continue;
                }
            }
            spans.push_back(std::move(s));
        }
        if (pictures.empty() || has_text) return {std::move(spans), std::nullopt};
        for (auto& p : pictures) p.title = std::string(utf8::trim(p.title));
        return {std::move(spans), std::move(pictures)};
    }
};

// The zero-width space that kept a possible underline ordinary text leaves the last span.
void drop_zero_width(std::vector<Block>& blocks) {
    if (blocks.empty()) return;
    Block* b = &blocks.back();
    std::vector<Span>* spans = nullptr;
    for (;;) {
        switch (b->kind) {
        case Block::Kind::Quote:
            if (b->blocks.empty()) return;
            b = &b->blocks.back();
            continue;
        case Block::Kind::List:
            if (b->items.empty() || b->items.back().empty()) return;
            b = &b->items.back().back();
            continue;
        case Block::Kind::Table:
            if (!b->rows.empty()) {
                if (b->rows.back().empty()) return;
                spans = &b->rows.back().back();
            } else {
                if (b->head.empty()) return;
                spans = &b->head.back();
            }
            break;
        case Block::Kind::Paragraph:
        case Block::Kind::Heading: spans = &b->spans; break;
        default: return;
        }
        break;
    }
    if (!spans || spans->empty()) return;
    Span& last = spans->back();
    if (last.text.ends_with(mend::ZERO_WIDTH_SPACE)) {
        last.text.resize(last.text.size() - mend::ZERO_WIDTH_SPACE.size());
        if (last.text.empty()) spans->pop_back();
    }
}

bool is_leaf_tag(Tag t) {
    return t == Tag::Paragraph || t == Tag::Heading || t == Tag::TableCell || t == Tag::CodeBlock || t == Tag::HtmlBlock;
}

}  // namespace

std::vector<Block> build(const std::vector<Event>& events, bool streaming) { return Builder(events, streaming).blocks(); }

size_t line_start(std::string_view text, size_t at) {
    at = std::min(at, text.size());
    size_t s = at;
    while (s > 0 && text[s - 1] != '\n') --s;
    for (size_t i = s; i < at; ++i)
        if (text[i] != ' ' && text[i] != '\t') return at;
    return s;
}
// Streaming. A line start where no block is open (a heading or rule ends at the next line) splits
// the text: the blocks before it are final. Such a point becomes `settled` only once a whole
// parse from the previous one agrees that nothing is open there; a closing parse starts from it.
// Inside a long block a push parses from a resume point instead: the blocks open there are opened
// again by a few made-up lines (an empty heading stands for the container's last block, "x" for a
// paragraph's or code block's text so far), and what the parse adds after them joins the kept
// blocks. What is shown may differ from the whole parse where an inline construct spans a resume
// point; the closing parse from `settled` mends that.

namespace {

ParsedEvents events_of(std::string_view text, const std::function<size_t(size_t)>& map, bool streaming,
                       detail::ParseStop* stop) {
    Parsed parsed = detail::parse(text, stop);
    ParsedEvents out;
    out.has_definitions = !parsed.definitions.empty();
    out.events = std::move(parsed.events);
    for (auto& e : out.events) {
        bool reference = e.tag.link_type != LinkType::Inline && e.tag.link_type != LinkType::Autolink &&
                         e.tag.link_type != LinkType::Email;
        if (streaming && out.has_definitions && (e.kind == EventKind::Start || e.kind == EventKind::End) &&
            (e.tag.tag == Tag::Link || e.tag.tag == Tag::Image) && reference) {
            if (const Definition* d = parsed.find(e.tag.label); d && text.find('\n', d->end) == std::string_view::npos)
                e.tag.dest = std::string(PENDING_LINK);
        }
        if (map) {
            e.start = map(e.start);
            e.end = map(e.end);
        }
    }
    return out;
}

using Open = OpenBlock::Kind;

bool is_container(Open k) { return k == Open::Quote || k == Open::List || k == Open::Item; }

// What one parse reads: made-up lines that open the resumed blocks again, then `source` from `at`.
struct Window {
    std::string text;
    size_t made = 0;
    size_t at = 0;
    size_t to_source(size_t p) const { return p < made ? at : at + (p - made); }
};

const char* html_opener(int kind) {
    switch (kind) {
    case 1: return "<pre";
    case 2: return "<!--";
    case 3: return "<?";
    case 4: return "<!X";
    case 5: return "<![CDATA[";
    case 6: return "<div";
    default: return "<x>";
    }
}

// Lines that open `open` again: every container on one line, with an empty heading as the
// innermost one's last block, then the open leaf with one made-up line ("x") where it has lines.
std::string reopen(const std::vector<OpenBlock>& open) {
    if (open.empty()) return {};
    std::string first, cont;
    auto spaces = [](int n) { return std::string(static_cast<size_t>(std::max(0, n)), ' '); };
    size_t i = 0;
    for (; i < open.size() && is_container(open[i].kind); ++i) {
        const OpenBlock& b = open[i];
        if (b.kind == Open::Quote) {
            first += "> ";
            cont += "> ";
        } else if (b.kind == Open::Item) {
            first += spaces(b.marker_offset);
            if (b.marker == '.' || b.marker == ')') first += std::string(static_cast<size_t>(std::max(1, b.marker_width - 1)), '1');
            first += b.marker;
            first += spaces(b.padding - b.marker_width);
            cont += spaces(b.marker_offset + b.padding);
        }
    }
    std::string out = first + "#\n";
    if (i == open.size()) return out;
    const OpenBlock& leaf = open[i];
    switch (leaf.kind) {
    case Open::Paragraph:
        out += cont + "x";
        if (!leaf.mid_line) out += leaf.hard_break ? "\\\n" : "\n";
        break;
    case Open::Code:
        if (leaf.fenced)
            out += cont + spaces(leaf.fence_offset) + std::string(static_cast<size_t>(leaf.fence_len), leaf.fence_char) +
                   "\n" + cont + "x\n";
        else
            out += cont + "    x\n";
        break;
    case Open::Html: out += cont + html_opener(leaf.html_kind) + "\n"; break;
    case Open::Table: {
        std::string head = "|", rule = "|";
        for (size_t c = 0; c < std::max<size_t>(1, leaf.columns); ++c) {
            head += "x|";
            rule += "-|";
        }
        out += cont + head + "\n" + cont + rule + "\n";
        break;
    }
    default: break;
    }
    return out;
}

Window window_at(const Document& d, size_t to) {
    Window w;
    w.text = reopen(d.resume.open);
    w.made = w.text.size();
    w.at = d.resume.at;
    w.text.append(d.source, d.resume.at, to - d.resume.at);
    return w;
}

// Top-level blocks of a parse: event index and start.
std::vector<std::pair<size_t, size_t>> top_blocks(const std::vector<Event>& events) {
    std::vector<std::pair<size_t, size_t>> tops;
    int depth = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.kind == EventKind::Start) {
            if (depth == 0) tops.emplace_back(i, e.start);
            ++depth;
        } else if (e.kind == EventKind::End) {
            depth = std::max(0, depth - 1);
        } else if (e.kind == EventKind::Rule && depth == 0) {
            tops.emplace_back(i, e.start);
        }
    }
    return tops;
}

std::vector<Event> mapped(std::vector<Event> events, const Window& w) {
    for (auto& e : events) {
        e.start = w.to_source(e.start);
        e.end = w.to_source(e.end);
    }
    return events;
}

// Cuts the blocks back to what the resume point keeps.
void restore(Document& d) {
    const auto& r = d.resume;
    size_t top = r.kept.empty() ? 0 : r.kept[0];  // a new document keeps nothing
    d.blocks.resize(std::min(d.blocks.size(), top));
    d.starts.resize(std::min(d.starts.size(), top));
    d.mark_changed(top);
    if (!r.open.empty() && top > 0 && top <= d.blocks.size()) {
        // the block open at the resume point: a paragraph or heading keeps its first spans
        const Block& b = d.blocks[top - 1];
        bool leaf = r.open.size() == 1 && r.open[0].kind == Open::Paragraph && b.kind == r.leaf_kind &&
                    b.level == r.leaf_level;
        d.mark_changed(top - 1, leaf ? std::min(r.leaf_kept, b.spans.size()) : 0);
    }
    std::vector<Block>* level = &d.blocks;
    std::vector<std::vector<Block>>* items = nullptr;
    size_t k = 1;
    for (const auto& b : r.open) {
        if (is_container(b.kind)) {
            if (k >= r.kept.size()) return;
            if (b.kind == Open::Item) {
                if (!items || items->empty()) return;
                level = &items->back();
                level->resize(std::min(level->size(), r.kept[k++]));
                continue;
            }
            if (level->empty()) return;
            Block& c = level->back();
            if (b.kind == Open::Quote) {
                c.blocks.resize(std::min(c.blocks.size(), r.kept[k++]));
                level = &c.blocks;
            } else {
                c.items.resize(std::min(c.items.size(), r.kept[k++]));
                items = &c.items;
            }
            continue;
        }
        if (level->empty()) return;
        Block& leaf = level->back();
        switch (b.kind) {
        case Open::Paragraph:
            leaf.kind = r.leaf_kind;
            leaf.level = r.leaf_level;
            leaf.spans.resize(std::min(leaf.spans.size(), r.leaf_kept));
            break;
        case Open::Html: leaf.spans.resize(std::min(leaf.spans.size(), r.leaf_kept)); break;
        case Open::Code: leaf.text.resize(std::min(leaf.text.size(), r.leaf_kept)); break;
        case Open::Table: leaf.rows.resize(std::min(leaf.rows.size(), r.leaf_kept)); break;
        default: break;
        }
        return;
    }
}

// Strips the made-up line of an open leaf from its built block and adds the rest to the kept one;
// false when the built block is not what the made-up lines make.
bool merge_leaf(Block& kept, Block& built, const OpenBlock& leaf, bool kept_lines, std::vector<Block>& after) {
    switch (leaf.kind) {
    case Open::Paragraph: {
        if (built.kind != Block::Kind::Paragraph && built.kind != Block::Kind::Heading) {
            after.push_back(std::move(built));  // the text became another block (a table head)
            return true;
        }
        if (kept.kind != Block::Kind::Paragraph && kept.kind != Block::Kind::Heading) return false;
        if (built.spans.empty() || !built.spans[0].text.starts_with('x')) return false;
        built.spans[0].text.erase(0, 1);
        if (built.spans[0].text.empty()) built.spans.erase(built.spans.begin());
        if (built.kind == Block::Kind::Heading) {
            kept.kind = Block::Kind::Heading;
            kept.level = built.level;
        }
        for (auto& s : built.spans) kept.spans.push_back(std::move(s));
        return true;
    }
    case Open::Code: {
        if (kept.kind != Block::Kind::Code || built.kind != Block::Kind::Code || !built.text.starts_with('x')) return false;
        if (built.text.size() == 1) return true;
        if (built.text[1] != '\n') return false;
        if (kept_lines) kept.text += '\n';
        kept.text.append(built.text, 2, std::string::npos);
        return true;
    }
    case Open::Html: {
        if (kept.kind != Block::Kind::Paragraph || built.kind != Block::Kind::Paragraph) return false;
        if (built.spans.empty()) return true;
        std::string& first = built.spans[0].text;
        size_t nl = first.find('\n');
        if (nl == std::string::npos) {
            built.spans.erase(built.spans.begin());
        } else {
            first.erase(0, nl + 1);
            if (kept_lines) first.insert(0, "\n");
        }
        for (auto& s : built.spans) kept.spans.push_back(std::move(s));
        return true;
    }
    case Open::Table:
        if (kept.kind != Block::Kind::Table || built.kind != Block::Kind::Table) return false;
        for (auto& r : built.rows) kept.rows.push_back(std::move(r));
        return true;
    default: return false;
    }
}

// Adds the blocks of a parse from the resume point to the kept ones: at each level of the open
// containers the made-up block stands for the kept one; what follows it is new.
bool splice(Document& d, std::vector<Block> built, const std::vector<size_t>& new_starts) {
    const auto& open = d.resume.open;
    if (open.empty()) {
        for (auto& b : built) d.blocks.push_back(std::move(b));
        for (size_t s : new_starts) d.starts.push_back(s);
        return true;
    }
    std::vector<Block>* kept = &d.blocks;
    std::vector<Block>* made = &built;
    std::vector<std::vector<Block>>* kept_items = nullptr;
    std::vector<std::vector<Block>>* made_items = nullptr;
    size_t i = 0;
    // The blocks after the made-up one at each level; appended innermost first, so no vector grows
    // while a pointer into it is held.
    std::vector<std::function<void()>> appends;
    for (; i < open.size() && is_container(open[i].kind); ++i) {
        if (open[i].kind == Open::Item) {
            if (!kept_items || !made_items || kept_items->empty() || made_items->empty()) return false;
            auto* ki = kept_items;
            auto* mi = made_items;
            appends.push_back([ki, mi] {
                for (size_t k = 1; k < mi->size(); ++k) ki->push_back(std::move((*mi)[k]));
            });
            kept = &kept_items->back();
            made = &made_items->front();
            continue;
        }
        if (kept->empty() || made->empty()) return false;
        Block& k = kept->back();
        Block& m = made->front();
        auto* kv = kept;
        auto* mv = made;
        appends.push_back([kv, mv] {
            for (size_t j = 1; j < mv->size(); ++j) kv->push_back(std::move((*mv)[j]));
        });
        if (open[i].kind == Open::Quote) {
            if (k.kind != Block::Kind::Quote || m.kind != Block::Kind::Quote) return false;
            kept = &k.blocks;
            made = &m.blocks;
        } else {
            if (k.kind != Block::Kind::List || m.kind != Block::Kind::List) return false;
            kept_items = &k.items;
            made_items = &m.items;
        }
    }
    // the innermost level: the made-up empty heading, then the open leaf's block
    if (made->empty() || made->front().kind != Block::Kind::Heading) return false;
    size_t next = 1;
    std::vector<Block> extra;
    if (i < open.size()) {
        if (made->size() < 2 || kept->empty()) return false;
        const Block::Kind kind = kept->back().kind;
        const uint8_t level = kept->back().level;
        if (!merge_leaf(kept->back(), (*made)[1], open[i], d.resume.leaf_lines, extra)) return false;
        if (i == 0 && (kept->back().kind != kind || kept->back().level != level)) d.mark_changed(kept->size() - 1);
        next = 2;
    }
    for (auto& b : extra) kept->push_back(std::move(b));
    for (size_t j = next; j < made->size(); ++j) kept->push_back(std::move((*made)[j]));
    for (auto it = appends.rbegin(); it != appends.rend(); ++it) (*it)();
    for (size_t s : new_starts) d.starts.push_back(s);
    return true;
}

// The resume point at `at` with the blocks open there, or false when the kept blocks do not match.
bool resume_at(Document& d, size_t at, std::vector<OpenBlock> open) {
    Document::Resume r;
    r.at = at;
    r.kept.push_back(d.blocks.size());
    std::vector<Block>* level = &d.blocks;
    std::vector<std::vector<Block>>* items = nullptr;
    for (const auto& b : open) {
        if (b.kind == Open::Item) {
            if (!items || items->empty()) return false;
            level = &items->back();
            r.kept.push_back(level->size());
            continue;
        }
        if (level->empty()) return false;
        Block& last = level->back();
        switch (b.kind) {
        case Open::Quote:
            if (last.kind != Block::Kind::Quote) return false;
            level = &last.blocks;
            r.kept.push_back(level->size());
            continue;
        case Open::List:
            if (last.kind != Block::Kind::List) return false;
            items = &last.items;
            r.kept.push_back(items->size());
            continue;
        case Open::Paragraph:
            if (last.kind != Block::Kind::Paragraph && last.kind != Block::Kind::Heading) return false;
            r.leaf_kept = last.spans.size();
            r.leaf_kind = last.kind;
            r.leaf_level = last.level;
            break;
        case Open::Html:
            if (last.kind != Block::Kind::Paragraph) return false;
            r.leaf_kept = last.spans.size();
            r.leaf_lines = !last.spans.empty();
            break;
        case Open::Code:
            if (last.kind != Block::Kind::Code) return false;
            r.leaf_kept = last.text.size();
            r.leaf_lines = b.has_lines;
            break;
        case Open::Table:
            if (last.kind != Block::Kind::Table) return false;
            r.leaf_kept = last.rows.size();
            break;
        default: return false;
        }
        break;
    }
    r.open = std::move(open);
    d.resume = std::move(r);
    return true;
}

void start_at_settled(Document& d) {
    d.resume = Document::Resume{};
    d.resume.at = d.settled;
    d.resume.kept.push_back(d.settled_blocks);
}

// New entries of `starts`: the top-level blocks after the made-up one.
std::vector<size_t> starts_of(const std::vector<std::pair<size_t, size_t>>& tops, const Window& w) {
    std::vector<size_t> out;
    for (const auto& t : tops)
        if (w.made == 0 || t.second >= w.made) out.push_back(w.to_source(t.second));
    return out;
}

// Parses the whole text from `settled` to `to` and keeps it, when that parse leaves nothing open
// at `to` (the made-up lines of a resumed parse may have seen it closed where it is not).
bool settle(Document& d, size_t to) {
    std::string_view text = std::string_view(d.source).substr(d.settled, to - d.settled);
    size_t from = d.settled;
    detail::ParseStop stop;
    auto parsed = events_of(text, [from](size_t p) { return from + p; }, false, &stop);
    if (!stop.end_safe) {
        d.unsafe = to;
        return false;
    }
    d.blocks.resize(std::min(d.blocks.size(), d.settled_blocks));
    d.starts.resize(std::min(d.starts.size(), d.settled_blocks));
    d.mark_changed(d.blocks.size());
    d.has_definitions = d.has_definitions || parsed.has_definitions;
    for (const auto& t : top_blocks(parsed.events)) d.starts.push_back(t.second);
    for (auto& b : build(parsed.events, false)) d.blocks.push_back(std::move(b));
    d.settled = to;
    d.settled_blocks = d.blocks.size();
    d.retry_at = 0;
    start_at_settled(d);
    return true;
}

// The last line start of `text` after `from` (a lone '\r' at the end may still become "\r\n").
size_t last_line_start(std::string_view text, size_t from) {
    for (size_t i = text.size(); i > from + 1; --i) {
        char c = text[i - 1];
        if (c == '\n' || (c == '\r' && i < text.size() && text[i] != '\n')) return i;
    }
    return std::string::npos;
}

enum class Cut { Moved, Failed, Reset };

// Moves the resume point forward: the text up to a later line start (or a space inside a long
// paragraph line) is parsed once more and kept, with the blocks open there.
Cut cut(Document& d) {
    const size_t x = d.resume.at, size = d.source.size();
    size_t at = last_line_start(d.source, x);
    bool mid = false;
    if (at == std::string::npos || at - x < d.cut_after / 2) {
        size_t line = at == std::string::npos ? x : at;
        if (size - line <= d.cut_after) return Cut::Failed;
        // a space well before the end of the line being written, else any character boundary there
        size_t limit = size - d.cut_after / 4;
        size_t sp = d.source.rfind(' ', limit);
        if (sp == std::string::npos || sp <= line || sp < x + d.cut_after / 2) {
            sp = utf8::char_start(d.source, limit, line);
            if (sp <= line || sp < x + d.cut_after / 2) return Cut::Failed;
        }
        at = sp;
        mid = true;
    }
    Window w = window_at(d, at);
    detail::ParseStop stop;
    auto parsed = events_of(w.text, nullptr, true, &stop);
    if (!stop.resumable) return Cut::Failed;
    std::vector<OpenBlock> open = stop.open;
    if (mid) {
        // Inside a paragraph line whose kind its start settles: a line of only "*-_=|:" may yet be a
        // rule, an underline or a table's delimiter row, and one that starts with a tag an HTML block.
        if (open.empty() || open.back().kind != Open::Paragraph || open.back().line_first == '<') return Cut::Failed;
        // (read back from the cut only as far as such characters go, not to the line's start)
        size_t k = at;
        while (k > 0 && std::string_view("*-_=|:> \t").find(d.source[k - 1]) != std::string_view::npos) --k;
        if (k == 0 || (k > 1 && (d.source[k - 1] == '\n' || d.source[k - 1] == '\r'))) return Cut::Failed;
        open.back().mid_line = true;
    }
    d.has_definitions = d.has_definitions || parsed.has_definitions;
    auto tops = top_blocks(parsed.events);
    auto events = mapped(std::move(parsed.events), w);
    if (!splice(d, build(events, true), starts_of(tops, w))) return Cut::Failed;
    if (!resume_at(d, at, std::move(open))) {
        start_at_settled(d);
        return Cut::Reset;
    }
    d.retry_at = 0;
    return Cut::Moved;
}

// Parses from the resume point to the end, mending the unfinished end while streaming, and adds
// the blocks to the kept ones.
bool show(Document& d, const Window& w, ParsedEvents first, bool streaming) {
    d.has_definitions = d.has_definitions || first.has_definitions;
    auto& events = first.events;
    auto tops = top_blocks(events);
    auto plain = [&] { return splice(d, build(mapped(std::move(events), w), streaming), starts_of(tops, w)); };
    if (!streaming || tops.empty()) return plain();

    // the leaf to mend: the last one in the last top-level block
    enum class LeafKind { None, Inline, Literal };
    LeafKind kind = LeafKind::None;
    size_t leaf_start = 0, leaf_end = 0;
    bool in_leaf = false, loose = false;
    for (size_t i = tops.back().first; i < events.size(); ++i) {
        const Event& e = events[i];
        bool tag_event = e.kind == EventKind::Start || e.kind == EventKind::End;
        if (e.kind == EventKind::Start && is_leaf_tag(e.tag.tag)) {
            bool literal = e.tag.tag == Tag::CodeBlock || e.tag.tag == Tag::HtmlBlock;
            kind = literal ? LeafKind::Literal : LeafKind::Inline;
            leaf_start = e.start;
            leaf_end = e.end;
            in_leaf = true;
            loose = false;
        } else if (in_leaf) {
            if (e.kind == EventKind::End && is_leaf_tag(e.tag.tag)) in_leaf = false;
        } else if (text_like(e.kind) || (tag_event && is_inline(e.tag.tag))) {
            if (!loose) {
                kind = LeafKind::Inline;
                leaf_start = e.start;
                leaf_end = e.end;
                loose = true;
            } else {
                leaf_end = std::max(leaf_end, e.end);
            }
        } else if (e.kind == EventKind::Rule) {
            kind = LeafKind::Literal;
            leaf_start = e.start;
            leaf_end = e.end;
            loose = false;
        } else {
            loose = false;
        }
    }
    const std::string& src = w.text;
    std::optional<mend::Mended> mended;
    if (kind == LeafKind::Inline && leaf_end >= leaf_start && leaf_end <= src.size())
        mended = mend::mend_leaf(std::string_view(src).substr(leaf_start, leaf_end - leaf_start));
    if (!mended) return plain();

    size_t ls = line_start(src, tops.back().second);
    // the block's text with the mended leaf in place; written positions count from ls
    mend::Mended text;
    if (leaf_start > ls) text.map.push_back({0, 0, true});
    text.text.assign(src, ls, leaf_start - ls);
    size_t shift = text.text.size();
    for (const auto& p : mended->map)
        text.map.push_back({p.mended_at + shift, p.written_at + (leaf_start - ls), p.copied});
    text.text += mended->text;
    if (leaf_end < src.size()) {
        text.map.push_back({text.text.size(), leaf_end - ls, true});
        text.text.append(src, leaf_end, std::string::npos);
    }
    text.zero_width_tail = mended->zero_width_tail;

    std::vector<Event> before(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(tops.back().first));
    std::vector<Block> built = build(mapped(std::move(before), w), true);
    auto tail = events_of(text.text, [&](size_t p) { return w.to_source(ls + text.to_written(p)); }, true, nullptr);
    std::vector<Block> tail_blocks = build(tail.events, true);
    if (text.zero_width_tail) drop_zero_width(tail_blocks);
    for (auto& b : tail_blocks) built.push_back(std::move(b));
    return splice(d, std::move(built), starts_of(tops, w));
}

// The closing parse from the settled point (where nothing is open): each top-level block is built
// as soon as the parser has it. The definitions it met, if any.
bool build_closed(Document& d, const Window& w) {
    auto parsed = detail::parse_blocks(w.text, [&](std::vector<Event>& events) {
        events = mapped(std::move(events), w);
        for (const auto& t : top_blocks(events)) d.starts.push_back(t.second);
        for (auto& b : build(events, false)) d.blocks.push_back(std::move(b));
    });
    return !parsed.definitions.empty();
}

// A closing parse met a reference definition, which the streamed parses may not have seen whole:
// it may name links before it, so the text is parsed again from its start.
void start_over(Document& d) {
    d.has_definitions = true;
    d.settled = 0;
    d.settled_blocks = 0;
    start_at_settled(d);
}

// Parses from the resume point to the end. While streaming, a line start where nothing is open
// (with a block after it) becomes the settled point first, and a long live part is cut.
void refresh(Document& d, bool streaming) {
    for (;;) {
        if (detail::stopped()) return;
        restore(d);
        Window w = window_at(d, d.source.size());
        if (!streaming && d.resume.open.empty()) {
            bool definitions = build_closed(d, w);
            if (definitions && d.settled > 0) {
                start_over(d);
                continue;
            }
            d.has_definitions = d.has_definitions || definitions;
            return;
        }
        detail::ParseStop stop;
        auto first = events_of(w.text, nullptr, streaming, &stop);
        if (!streaming && first.has_definitions && d.settled > 0) {
            start_over(d);
            continue;
        }
        if (streaming) {
            auto tops = top_blocks(first.events);
            size_t safe = std::string::npos;
            for (auto it = stop.safe.rbegin(); it != stop.safe.rend(); ++it) {
                if (*it <= w.made || w.to_source(*it) <= d.unsafe) break;
                if (!tops.empty() && tops.back().second >= *it) {
                    safe = *it;
                    break;
                }
            }
            if (safe != std::string::npos && settle(d, w.to_source(safe))) continue;
            if (d.source.size() - d.resume.at > d.cut_after && d.source.size() >= d.retry_at) {
                Cut c = cut(d);
                if (c == Cut::Moved) continue;
                d.retry_at = d.source.size() + (d.source.size() - d.resume.at);
                if (c == Cut::Reset) continue;
            }
        }
        if (show(d, w, std::move(first), streaming)) return;
        // the kept blocks do not fit the parse: parse again from the settled point
        start_at_settled(d);
    }
}

}  // namespace

ParsedEvents parse_events(std::string_view text, const std::function<size_t(size_t)>& map, bool streaming) {
    return events_of(text, map, streaming, nullptr);
}

void Document::mark_changed(size_t block, size_t span) {
    if (block < changed || (block == changed && span < changed_span)) {
        changed = block;
        changed_span = span;
    }
}

void Document::push(std::string_view delta) {
    if (delta.empty()) return;
    source.append(delta);
    refresh(*this, true);
}

void Document::reparse(size_t from, bool streaming) {
    from = std::min(from, source.size());
    if (from <= settled) {
        settled = from;
        settled_blocks = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), from) - starts.begin());
        settled_blocks = std::min(settled_blocks, blocks.size());
    }
    start_at_settled(*this);
    retry_at = 0;
    refresh(*this, streaming);
}

Closing Document::closing(size_t from) {
    Closing c;
    from = std::min(from, source.size());
    if (from <= settled) {
        c.from = from;
        c.keep = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), from) - starts.begin());
    } else {
        c.from = settled;
        c.keep = settled_blocks;
    }
    c.keep = std::min(c.keep, blocks.size());
    c.source = std::move(source);
    source.clear();
    c.has_definitions = has_definitions;
    return c;
}

bool Closing::run(const std::atomic<bool>* stop) {
    detail::StopScope scope(stop);
    Document d;
    d.source = std::move(source);
    d.has_definitions = has_definitions;
    d.settled = from;
    d.reparse(from, false);
    source = std::move(d.source);
    if (detail::stopped()) return false;
    if (d.settled < from) {  // a reference definition: the whole text was parsed again
        from = 0;
        keep = 0;
    }
    blocks = std::move(d.blocks);
    starts = std::move(d.starts);
    has_definitions = d.has_definitions;
    done = true;
    return true;
}

void Document::close(Closing&& c) {
    source = std::move(c.source);
    if (!c.done) return;
    const size_t keep = std::min(c.keep, blocks.size());
    blocks.resize(keep);
    starts.resize(std::min(starts.size(), keep));
    mark_changed(keep);
    blocks.reserve(keep + c.blocks.size());
    for (auto& b : c.blocks) blocks.push_back(std::move(b));
    for (size_t s : c.starts) starts.push_back(s);
    has_definitions = has_definitions || c.has_definitions;
    settled = c.from;
    settled_blocks = keep;
    retry_at = 0;
    start_at_settled(*this);
}

}  // namespace emu_guide::markdown
