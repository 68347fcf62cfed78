/*
 * Implements the field's text helpers: clamping byte offsets to UTF-8 character starts, a small
 * cluster split that keeps combining marks, joiner sequences and regional-indicator pairs
 * together, word classes for word motion, code-point columns, carriage-return normalization and
 * UTF-16 conversion. Cluster starts are recomputed from the whole text on every call, so none of
 * these keep a cache that could go stale after an edit. `Buffer::replace` is the edit step here;
 * after each edit it puts the caret after the new text, makes the direction forward and drops the
 * marked text.
 */
#include "guide/composer/buffer.hpp"

#include <algorithm>

#include "emu_core/utf8.hpp"

namespace kivrel::guide::composer {

namespace {

using emu_core::utf8::decode;

// A UTF-8 continuation byte has the form 10xxxxxx, for example 0xA9 & 0xC0 == 0x80.
bool is_continuation(std::string_view s, size_t i) { return (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80; }

size_t clamp_in(std::string_view s, size_t offset) {
    // An offset past the end becomes the length and is not stepped back; one inside a character
    // moves back to its lead byte, so for "é" (C3 A9) offset 1 gives 0.
    size_t o = std::min(offset, s.size());
    while (o > 0 && o < s.size() && is_continuation(s, o)) --o;
    return o;
}

// Regional indicator symbols; two of them in a row form one flag.
bool is_regional(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

bool is_extending(char32_t c) {
    // Combining marks, the zero-width joiner and non-joiner, variation selectors, skin-tone
    // modifiers and tag characters; each joins the cluster before it.
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05BD) ||
           (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || c == 0x0E31 ||
           (c >= 0x0E34 && c <= 0x0E3A) || (c >= 0x0E47 && c <= 0x0E4E) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || c == 0x200C || c == 0x200D || (c >= 0x20D0 && c <= 0x20FF) ||
           c == 0x3099 || c == 0x309A || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// White space of the word classes; the line feed is a class of its own.
bool is_blank(char32_t c) {
    return c == 0x09 || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

ClusterKind kind_of(char32_t c) {
    if (c == '\n') return ClusterKind::LineBreak;
    if (is_blank(c)) return ClusterKind::Space;
    // The underscore counts as a word character, so "foo_bar" moves as one word.
    if (c == '_' || emu_core::utf8::is_alphabetic(c) || emu_core::utf8::is_numeric(c)) return ClusterKind::Word;
    return ClusterKind::Other;
}

char32_t first_char(std::string_view s, size_t at) { return decode(s, at); }

}  // namespace

std::vector<size_t> cluster_starts(std::string_view text) {
    std::vector<size_t> out;
    std::optional<char32_t> prev;
    bool pair_open = false;
    size_t i = 0;
    while (i < text.size()) {
        size_t p = i;
        // `decode` advances `i` past the character it reads, which is what moves the loop forward.
        char32_t c = decode(text, i);
        bool regional = is_regional(c);
        // The first character always opens a cluster, and so do a line feed and the character
        // after one, so every line feed is a cluster of its own. `pair_open` records that a
        // regional indicator is waiting for its partner.
        if (!prev || *prev == '\n' || c == '\n') {
            out.push_back(p);
            pair_open = regional && !pair_open;
        } else if (*prev == 0x200D) {
            pair_open = regional && !pair_open;
        } else if (is_extending(c)) {
            pair_open = false;
        } else if (regional && pair_open) {
            pair_open = false;
        } else {
            out.push_back(p);
            pair_open = regional;
        }
        prev = c;
    }
    return out;
}

std::string normalize(std::string text) {
    // A text without a carriage return is returned unchanged, with no copy.
    if (text.find('\r') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        // A "\r\n" becomes a single line feed because the following "\n" is skipped; "a\r\nb\rc"
        // becomes "a\nb\nc".
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

size_t Buffer::clamp_offset(size_t offset) const { return clamp_in(text, offset); }

std::vector<std::pair<size_t, ClusterKind>> Buffer::clusters(std::string_view text) {
    std::vector<std::pair<size_t, ClusterKind>> out;
    // Each cluster takes its kind from its first character.
    for (size_t s : cluster_starts(text)) out.emplace_back(s, kind_of(first_char(text, s)));
    // An apostrophe between two word clusters becomes part of the word, so "don't" moves as one
    // word; the first and last clusters are never reclassified.
    for (size_t k = 1; k + 1 < out.size(); ++k) {
        char32_t c = first_char(text, out[k].first);
        if ((c == 0x27 || c == 0x2019) && out[k - 1].second == ClusterKind::Word &&
            out[k + 1].second == ClusterKind::Word)
            out[k].second = ClusterKind::Word;
    }
    return out;
}

size_t Buffer::prev_cluster(size_t offset) const {
    auto starts = cluster_starts(text);
    // `lower_bound` finds the first start at or after `offset`, and the start before it is the
    // previous cluster; when there is none the result is 0.
    auto it = std::lower_bound(starts.begin(), starts.end(), offset);
    return it == starts.begin() ? 0 : *(it - 1);
}

size_t Buffer::next_cluster(size_t offset) const {
    auto starts = cluster_starts(text);
    // `upper_bound` finds the first start after `offset`; when there is none the result is the
    // text's end.
    auto it = std::upper_bound(starts.begin(), starts.end(), offset);
    return it == starts.end() ? text.size() : *it;
}

size_t Buffer::prev_word(std::string_view text, size_t offset) {
    auto cl = clusters(text);
    // Starting from the first cluster at or after `offset`, this walks back over any non-word
    // clusters and then over the word itself. For "ab cd" at offset 5, `i` goes 5, then 3, giving
    // 3.
    size_t i = std::lower_bound(cl.begin(), cl.end(), offset, [](const auto& c, size_t o) { return c.first < o; }) -
               cl.begin();
    while (i > 0 && cl[i - 1].second != ClusterKind::Word) --i;
    while (i > 0 && cl[i - 1].second == ClusterKind::Word) --i;
    return i < cl.size() ? cl[i].first : 0;
}

size_t Buffer::next_word(std::string_view text, size_t offset) {
    auto cl = clusters(text);
    size_t j = std::lower_bound(cl.begin(), cl.end(), offset, [](const auto& c, size_t o) { return c.first < o; }) -
               cl.begin();
    while (j < cl.size() && cl[j].second != ClusterKind::Word) ++j;
    while (j < cl.size() && cl[j].second == ClusterKind::Word) ++j;
    return j < cl.size() ? cl[j].first : text.size();
}

size_t Buffer::column(std::string_view text, size_t line_start, size_t offset) {
    // The offset is clamped and kept no earlier than `line_start`, and the count is of code
    // points, not clusters, so `at_column` can find the same point again.
    size_t o = std::max(clamp_in(text, offset), line_start);
    size_t n = 0;
    for (size_t i = line_start; i < o && i < text.size(); ++i)
        if (!is_continuation(text, i)) ++n;
    return n;
}

size_t Buffer::at_column(std::string_view text, size_t line_start, size_t line_end, size_t column) {
    size_t end = std::min(line_end, text.size());
    size_t o = std::min(line_start, end);
    for (size_t k = 0; k < column && o < end; ++k) {
        auto lead = static_cast<uint8_t>(text[o]);
        // A character's length is read from its lead byte: under 0x80 it is 1, under 0xE0 it is 2,
        // under 0xF0 it is 3, and 4 otherwise. `min` stops the walk at the line's end when the
        // line is shorter than `column`.
        size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        o = std::min(o + n, end);
    }
    return o;
}

bool Buffer::replace(size_t start, size_t end, std::string_view new_text) {
    // Both ends are clamped to character starts, and a reversed range shrinks to an empty one at
    // `s`.
    size_t s = clamp_offset(start), e = clamp_offset(end);
    if (e < s) e = s;
    // `changed` has to be computed before the text is overwritten.
    bool changed = std::string_view(text).substr(s, e - s) != new_text;
    text.replace(s, e - s, new_text);
    size_t caret = clamp_offset(s + new_text.size());
    selection = {caret, caret};
    reversed = false;
    // An edit made through `replace` ends any input-method composition.
    marked.reset();
    return changed;
}

// Walks the code points and counts 2 UTF-16 units for each one above 0xFFFF. Each end is the byte
// offset of the first character whose UTF-16 position is at or past the target, and a target
// beyond the text maps to its length. For "a😀b", start16 2 (inside the pair) and end16 3 both give
// byte 5.
Range Buffer::range_from_utf16(std::string_view text, size_t start16, size_t end16) {
    // An empty text gives {0, 0}.
    if (text.empty()) return {};
    std::optional<size_t> start, end;
    size_t pos16 = 0, i = 0;
    while (i < text.size() && !(start && end)) {
        size_t at = i;
        char32_t c = decode(text, i);
        if (!start && pos16 >= start16) start = at;
        if (!end && pos16 >= end16) end = at;
        pos16 += c > 0xFFFF ? 2 : 1;
    }
    Range r{start.value_or(text.size()), end.value_or(text.size())};
    // The end is never left before the start.
    r.end = std::max(r.end, r.start);
    return r;
}

size_t Buffer::utf16_offset(size_t offset) const {
    size_t o = clamp_offset(offset), n = 0, i = 0;
    while (i < o) n += decode(text, i) > 0xFFFF ? 2 : 1;
    return n;
}

}  // namespace kivrel::guide::composer
