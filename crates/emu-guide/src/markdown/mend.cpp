// Mending the unfinished end of a streaming answer so it shows the formatting it will have.

#include <algorithm>

#include "emu_core/utf8.hpp"
#include "emu_guide/markdown.hpp"

namespace emu_guide::markdown::mend {

namespace utf8 = emu_core::utf8;

// Appends bytes [from, to) of the written text and records where they start in both texts, so that
// to_written can map back. An empty or reversed range adds nothing and records no piece.
void Mended::written(std::string_view written_text, size_t from, size_t to) {
    if (to <= from) return;
    map.push_back(Piece{text.size(), from, true});
    text.append(written_text.substr(from, to - from));
}

// Appends made-up text as a piece whose every byte maps to the single written offset `at`. Pieces
// stay sorted by mended_at because both methods only append.
void Mended::insert(std::string_view inserted, size_t at) {
    if (inserted.empty()) return;
    map.push_back(Piece{text.size(), at, false});
    text.append(inserted);
}

// Maps an offset in the mended text back to the written text through the last piece that starts at
// or before p. For example, after written(leaf, 0, 5) and insert("**", 5), p = 6 lands in the
// insert and gives 5. Offsets before the first piece map to themselves.
size_t Mended::to_written(size_t p) const {
    auto it = std::upper_bound(map.begin(), map.end(), p, [](size_t v, const Piece& piece) { return v < piece.mended_at; });
    if (it == map.begin()) return p;
    --it;
    return it->copied ? it->written_at + (p - it->mended_at) : it->written_at;
}

namespace {

// One decoded code point, with the byte offset in the leaf where its encoding starts.
struct Ch {
    char32_t c;
    size_t at;
};

// An emphasis opener still waiting for a closer: how many delimiter characters are unmatched, the
// character index just after the run, and the delimiter.
struct Run {
    size_t count;
    size_t end;
    char32_t ch;
};

std::string closing_link() { return "](" + std::string(PENDING_LINK) + ")"; }

}  // namespace

// Returns the leaf with closers added for whatever the scan leaves open (a code span, emphasis
// runs, the innermost link text), or cut at an unfinished link address, or nullopt when nothing
// needs adding. Indices count code points in chars, while Ch::at and the cut are byte offsets.
std::optional<Mended> mend_leaf(std::string_view leaf) {
    std::vector<Ch> chars;
    for (size_t i = 0; i < leaf.size();) {
        size_t at = i;
        chars.push_back({utf8::decode(leaf, i), at});
    }
    const size_t n = chars.size();
    auto run_of = [&](size_t i) {
        size_t k = i;
        while (k < n && chars[k].c == chars[i].c) ++k;
        return k - i;
    };

    // last_content is the index of the latest non-space character that counts as text. A closer is
    // only added for an opener with text after it, so "**" alone gets nothing.
    bool has_content = false;
    size_t last_content = 0;
    auto content = [&](size_t i) {
        has_content = true;
        last_content = i;
    };
    bool code_open = false;
    size_t code_len = 0, code_start = 0;
    std::vector<size_t> brackets;
    std::vector<Run> runs;
    std::optional<size_t> cut;  // byte offset of the "]" of a link whose address is being written

    size_t i = 0;
    while (i < n && !cut) {
        char32_t c = chars[i].c;
        // Inside a code span only a backtick run of the same length closes it; any other run is
        // code text.
        if (code_open) {
            if (c == U'`') {
                size_t k = run_of(i);
                if (k == code_len) code_open = false;
                else content(i + k - 1);
                i += k;
            } else {
                content(i);
                ++i;
            }
            continue;
        }
        if (c == U'`') {
            size_t k = run_of(i);
            code_open = true;
            code_len = k;
            code_start = i + k;
            i += k;
            continue;
        }
        // An escape makes the next character text and skips both characters; a trailing backslash
        // adds nothing.
        if (c == U'\\') {
            if (i + 1 < n) content(i + 1);
            i += 2;
            continue;
        }
        if (c == U'[') {
            brackets.push_back(i);
            ++i;
            continue;
        }
        if (c == U']') {
            if (brackets.empty()) {
                content(i);
                ++i;
                continue;
            }
            size_t o = brackets.back();
            brackets.pop_back();
            // Emphasis opened at or after the bracket cannot be closed outside the link text, so
            // those runs are dropped.
            std::erase_if(runs, [&](const Run& r) { return r.end >= o; });
            if (i + 1 < n && chars[i + 1].c == U'(') {
                size_t level = 0;
                std::optional<size_t> close;
                // Finds the ")" that matches the "(", allowing nested pairs. Without one, the
                // address is still being written and the scan stops at the cut.
                for (size_t j = i + 2; j < n; ++j) {
                    if (chars[j].c == U'(') {
                        ++level;
                    } else if (chars[j].c == U')') {
                        if (level == 0) {
                            close = j;
                            break;
                        }
                        --level;
                    }
                }
                if (close) {
                    content(*close);
                    i = *close + 1;
                } else {
                    cut = chars[i].at;
                }
            } else {
                content(i);
                ++i;
            }
            continue;
        }
        if (c == U'*' || c == U'_' || c == U'~') {
            size_t k = run_of(i);
            size_t e = i + k;
            std::optional<char32_t> p, nx;
            if (i > 0) p = chars[i - 1].c;
            if (e < n) nx = chars[e].c;
            // A tilde run longer than two, an underscore run, or a lone asterisk between two
            // alphanumerics is plain text.
            bool literal = (c == U'~' && k > 2) ||
                           (p && nx && utf8::is_alnum(*p) && utf8::is_alnum(*nx) && (c == U'_' || (c == U'*' && k == 1)));
            if (literal) {
                content(e - 1);
                i = e;
                continue;
            }
            bool can_close = p && !utf8::is_space(*p);
            bool can_open = nx && !utf8::is_space(*nx);
            size_t remaining = k;
            if (can_close) {
                // A closing run pairs with the latest opener of the same character. resize drops
                // every opener after it, and the opener too unless it held more than k. For
                // example, "**a*" leaves the "**" opener with count 1.
                for (size_t s = runs.size(); s-- > 0;) {
                    if (runs[s].ch != c) continue;
                    size_t old = runs[s].count;
                    size_t m = std::min(old, remaining);
                    runs[s].count -= m;
                    remaining -= m;
                    runs.resize(old > k ? s + 1 : s);
                    break;
                }
            }
            if (remaining > 0) {
                // Leftover delimiters open a run only when followed by a non-space, and tildes
                // only as a pair; otherwise they count as text.
                if (!can_open || (c == U'~' && remaining != 2)) content(e - 1);
                else runs.push_back({remaining, e, c});
            }
            i = e;
            continue;
        }
        if (!utf8::is_space(c)) content(i);
        ++i;
    }

    Mended out;
    if (cut) {
        out.written(leaf, 0, *cut);
        out.insert(closing_link(), *cut);
        return out;
    }

    struct Closer {
        size_t key;
        std::string text;
    };
    std::vector<Closer> closers;
    // Each closer is keyed by where its opener ends, and sorting keys in descending order closes
    // the innermost first. For example, "**a `b" gets the suffix "`**".
    if (code_open && has_content && last_content >= code_start) closers.push_back({code_start, std::string(code_len, '`')});
    for (const auto& r : runs) {
        if (has_content && last_content >= r.end) {
            std::string t;
            for (size_t k = 0; k < r.count; ++k) utf8::append(t, r.ch);
            closers.push_back({r.end, t});
        }
    }
    // Only the innermost unclosed bracket gets a link closer.
    if (!brackets.empty() && has_content && last_content > brackets.back()) closers.push_back({brackets.back(), closing_link()});
    std::stable_sort(closers.begin(), closers.end(), [](const Closer& a, const Closer& b) { return a.key > b.key; });
    std::string suffix;
    for (const auto& c : closers) suffix += c.text;

    // guard marks a last line of one or two '-' or '=' under a non-blank line, which Markdown
    // would read as a setext heading underline.
    bool guard = false;
    size_t last_nl = leaf.rfind('\n');
    if (last_nl != std::string_view::npos) {
        std::string_view tail = utf8::trim(leaf.substr(last_nl + 1));
        std::string_view after = leaf.substr(last_nl + 1);
        size_t lead = 0;
        while (lead < after.size() && (after[lead] == ' ' || after[lead] == '\t')) ++lead;
        tail = after.substr(lead);
        bool underline = (tail.size() == 1 || tail.size() == 2) &&
                         (tail.find_first_not_of('-') == std::string_view::npos || tail.find_first_not_of('=') == std::string_view::npos);
        std::string_view before = leaf.substr(0, last_nl);
        if (before.ends_with('\r')) before.remove_suffix(1);
        size_t prev_nl = before.rfind('\n');
        std::string_view prev_line = prev_nl == std::string_view::npos ? before : before.substr(prev_nl + 1);
        guard = underline && !utf8::trim(prev_line).empty();
    }

    if (suffix.empty() && !guard) return std::nullopt;
    // In the guard case, closers go before the last newline, at the end of the line above. A
    // zero-width space is then appended after the underline characters so the line no longer holds
    // only them.
    if (guard) {
        if (!suffix.empty()) {
            out.written(leaf, 0, last_nl);
            out.insert(suffix, last_nl);
            out.written(leaf, last_nl, leaf.size());
        } else {
            out.written(leaf, 0, leaf.size());
        }
        out.insert(ZERO_WIDTH_SPACE, leaf.size());
        out.zero_width_tail = true;
        return out;
    }
    // Closers go before trailing whitespace, since a delimiter after a space cannot close: "*a "
    // becomes "*a* ".
    size_t end = leaf.size();
    while (end > 0) {
        const size_t k = utf8::char_start(leaf, end - 1);
        size_t j = k;
        if (!utf8::is_space(utf8::decode(leaf, j))) break;
        end = k;
    }
    out.written(leaf, 0, end);
    out.insert(suffix, end);
    out.written(leaf, end, leaf.size());
    return out;
}

}  // namespace emu_guide::markdown::mend
