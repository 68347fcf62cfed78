#pragma once
// Internals shared by the block and inline halves of the Markdown parser.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "emu_guide/markdown.hpp"

namespace emu_guide::markdown::detail {

// Text gathered from the source for inline parsing, with the source offset of every byte.
struct Content {
    std::string text;
    std::vector<size_t> at;  // one source offset per byte
    size_t end_at = 0;       // source offset just after the content

    void add(std::string_view src, size_t from, size_t to) {
        text.append(src.substr(from, to - from));
        for (size_t i = from; i < to; ++i) at.push_back(i);
        end_at = to;
    }
    void add_made(char c, size_t where) {
        text.push_back(c);
        at.push_back(where);
        end_at = where;
    }
    void drop_front(size_t n) {
        text.erase(0, n);
        at.erase(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(n));
    }
    void keep_front(size_t n) {
        if (n < text.size()) end_at = at[n];
        text.resize(n);
        at.resize(n);
    }
    size_t source_start(size_t i) const { return i < at.size() ? at[i] : end_at; }
    size_t source_end(size_t i) const { return i == 0 ? source_start(0) : (i <= at.size() ? at[i - 1] + 1 : end_at); }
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

// Inline events of one leaf's content, appended to `out`.
void parse_inlines(const Content& content, const Parsed& refs, std::vector<Event>& out);

}  // namespace emu_guide::markdown::detail
