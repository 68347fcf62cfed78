// Blocks from parser events, and the streaming re-parse of an answer document.

#include <algorithm>

#include "emu_core/utf8.hpp"
#include "emu_guide/markdown.hpp"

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

ParsedEvents parse_events(std::string_view text, const std::function<size_t(size_t)>& map, bool streaming) {
    Parsed parsed = parse(text);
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
        e.start = map(e.start);
        e.end = map(e.end);
    }
    return out;
}

void Document::push(std::string_view delta) {
    if (delta.empty()) return;
    size_t from = 0;
    if (!starts.empty()) {
        size_t last = starts.back();
        if (source.find('\n', last) != std::string::npos) from = last;
        else from = starts.size() >= 2 ? starts[starts.size() - 2] : starts.back();
    }
    from = line_start(source, from);
    source.append(delta);
    reparse(from, true);
}

void Document::reparse(size_t from, bool streaming) {
    size_t keep = static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), from) - starts.begin());
    starts.resize(keep);
    blocks.resize(std::min(keep, blocks.size()));

    std::string_view rest = std::string_view(source).substr(from);
    auto first = parse_events(rest, [from](size_t p) { return from + p; }, streaming);
    const auto& events = first.events;

    std::vector<std::pair<size_t, size_t>> tops;  // event index, source start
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

    auto finish = [&](std::vector<Block> built) {
        has_definitions = has_definitions || first.has_definitions;
        for (const auto& t : tops) starts.push_back(t.second);
        for (auto& b : built) blocks.push_back(std::move(b));
    };

    if (!streaming || tops.empty()) {
        finish(build(events, streaming));
        return;
    }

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
    std::optional<mend::Mended> mended;
    if (kind == LeafKind::Inline && leaf_end >= leaf_start && leaf_end <= source.size())
        mended = mend::mend_leaf(std::string_view(source).substr(leaf_start, leaf_end - leaf_start));
    if (!mended) {
        finish(build(events, streaming));
        return;
    }

    size_t ls = line_start(source, tops.back().second);
    // the block's text with the mended leaf in place; written positions count from ls
    mend::Mended text;
    if (leaf_start > ls) text.map.push_back({0, 0, true});
    text.text.assign(source, ls, leaf_start - ls);
    size_t shift = text.text.size();
    for (const auto& p : mended->map)
        text.map.push_back({p.mended_at + shift, p.written_at + (leaf_start - ls), p.copied});
    text.text += mended->text;
    if (leaf_end < source.size()) {
        text.map.push_back({text.text.size(), leaf_end - ls, true});
        text.text.append(source, leaf_end, std::string::npos);
    }
    text.zero_width_tail = mended->zero_width_tail;

    std::vector<Event> before(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(tops.back().first));
    std::vector<Block> built = build(before, true);
    auto tail = parse_events(text.text, [&](size_t p) { return ls + text.to_written(p); }, true);
    std::vector<Block> tail_blocks = build(tail.events, true);
    if (text.zero_width_tail) drop_zero_width(tail_blocks);
    for (auto& b : tail_blocks) built.push_back(std::move(b));
    finish(std::move(built));
}

}  // namespace emu_guide::markdown
