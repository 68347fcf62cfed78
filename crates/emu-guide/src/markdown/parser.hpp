#pragma once
// Internals shared by the block and inline halves of the Markdown parser.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "emu_guide/markdown.hpp"

namespace emu_guide::markdown::detail {

// Text gathered from the source for inline parsing, with the source offset of every byte: kept as
// runs, each either copied from the source (offsets counting up) or made up (one offset for all).
struct Content {
    struct Run {
        size_t from = 0;  // first byte of the run in `text`
        size_t at = 0;    // its source offset
        bool made = false;
    };
    std::string text;
    std::vector<Run> runs;
    size_t end_at = 0;  // source offset just after the content

    void add(std::string_view src, size_t from, size_t to) {
        end_at = to;
        if (to <= from) return;
        if (runs.empty() || runs.back().made || offset(text.size() - 1) + 1 != from) runs.push_back({text.size(), from, false});
        text.append(src.substr(from, to - from));
    }
    void add_made(char c, size_t where) {
        if (runs.empty() || !runs.back().made || runs.back().at != where) runs.push_back({text.size(), where, true});
        text.push_back(c);
        end_at = where;
    }
    // The source offset of byte i (< text.size()).
    size_t offset(size_t i) const {
        auto it = std::upper_bound(runs.begin(), runs.end(), i, [](size_t v, const Run& r) { return v < r.from; });
        const Run& r = *(it - 1);
        return r.made ? r.at : r.at + (i - r.from);
    }
    void drop_front(size_t n) {
        n = std::min(n, text.size());
        if (n == 0) return;
        text.erase(0, n);
        auto it = std::upper_bound(runs.begin(), runs.end(), n, [](size_t v, const Run& r) { return v < r.from; });
        runs.erase(runs.begin(), it - 1);
        if (!runs.front().made) runs.front().at += n - runs.front().from;
        runs.front().from = n;
        for (auto& r : runs) r.from -= n;
        if (text.empty()) runs.clear();
    }
    void keep_front(size_t n) {
        if (n >= text.size()) return;
        end_at = offset(n);
        text.resize(n);
        while (!runs.empty() && runs.back().from >= n) runs.pop_back();
    }
    size_t source_start(size_t i) const { return i < text.size() ? offset(i) : end_at; }
    size_t source_end(size_t i) const {
        return i == 0 ? source_start(0) : (i <= text.size() ? offset(i - 1) + 1 : end_at);
    }
};

bool is_punct(char32_t c);        // ASCII or Unicode punctuation
bool is_ascii_punct(char c);
// A link label starting at text[pos] == '['; end is just after ']'.
bool scan_label(std::string_view text, size_t pos, size_t& end, std::string& label);
// A link destination at text[pos]; end just after it.
bool scan_destination(std::string_view text, size_t pos, size_t& end, std::string& dest);
// A link title at text[pos]; end just after it.
bool scan_title(std::string_view text, size_t pos, size_t& end, std::string& title);
// Backslash escapes and entities resolved.
std::string unescape(std::string_view text);
// An entity at text[pos] == '&'; its length and text, or 0.
size_t scan_entity(std::string_view text, size_t pos, std::string& out);
// Length of inline raw HTML at text[pos] == '<', or 0.
size_t scan_inline_html(std::string_view text, size_t pos);
// Length of an open or closing tag at text[pos] == '<', or 0.
size_t scan_tag(std::string_view text, size_t pos);

// What a parse saw of the blocks that stay open: the line starts where none was open, whether
// none was at the end, and the blocks open at the end of the text (resumable: they can be opened
// again from made-up lines).
struct ParseStop {
    std::vector<size_t> safe;
    bool end_safe = false;
    std::vector<OpenBlock> open;
    bool resumable = false;
};
Parsed parse(std::string_view text, ParseStop* stop);
// Parses `text`, handing the events of each top-level block to `sink` as soon as they are made
// (the returned events stay empty): a long text never holds the events of more than one block.
using BlockSink = std::function<void(std::vector<Event>&)>;
Parsed parse_blocks(std::string_view text, const BlockSink& sink);

// A parse that may be given up: while a scope holds a flag, parses on its thread end soon after
// the flag is set (their results then incomplete).
class StopScope {
public:
    explicit StopScope(const std::atomic<bool>* flag);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    const std::atomic<bool>* before_;
};
bool stopped();

// Inline events of one leaf's content, appended to `out`.
void parse_inlines(const Content& content, const Parsed& refs, std::vector<Event>& out);

}  // namespace emu_guide::markdown::detail
