/*
 * Converts and inspects UTF-8 text one code point at a time: validation, lossy repair, decoding
 * and encoding, whitespace and alphanumeric tests, lower-casing and trimming. Classification and
 * case mapping of non-ASCII code points go through one lazily created UTF-8 locale; ASCII is
 * handled directly and never touches it.
 */
#include "game_db/unicode.hpp"

#include "emu_core/utf8.hpp"

#include <locale.h>
#include <wctype.h>

namespace kivrel::unicode {

namespace {

using emu_core::utf8::valid_at;

locale_t utf8_locale() {
    // Created once on first use and kept for the process; null if neither locale name is
    // available, in which case non-ASCII code points are never alphanumeric and lower-case to
    // themselves.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", nullptr);
        return l;
    }();
    return loc;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    size_t i = 0, bad;
    while (i < s.size()) {
        size_t n = valid_at(s, i, bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

// Each invalid stretch reported by valid_at is skipped by its `bad` length and replaced by one
// fixed three-byte sequence; valid sequences are copied unchanged.
std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t bad;
        size_t n = valid_at(s, i, bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

char32_t next(std::string_view s, size_t& i) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) { ++i; return c; }
    // The lead byte picks the length and `0x7F >> n` keeps its payload bits: for "é" (C3 A9), n is
    // 2, v starts as 0x03 and becomes 0x03 << 6 | 0x29 = 0xE9.
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t v = c & (0x7F >> n);
    for (int k = 1; k < n && i + k < s.size(); ++k) v = (v << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    i += n;
    return v;
}

// Inverse of next: 0xE9 falls below 0x800 and becomes C3 A9.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_alnum(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    locale_t l = utf8_locale();
    return l && iswalnum_l(static_cast<wint_t>(c), l);
}

std::u32string lower(char32_t c) {
    if (c < 0x80) return std::u32string(1, (c >= 'A' && c <= 'Z') ? c + 32 : c);
    // U+0130 lower-cases to two code points, so the result is a string rather than one code point.
    if (c == 0x130) return U"i\u0307";  // the one unconditional multi-character lower case
    locale_t l = utf8_locale();
    return std::u32string(1, l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)) : c);
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();)
        for (char32_t c : lower(next(s, i))) append(out, c);
    return out;
}

std::string_view trim(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t j = start;
        if (!is_space(next(s, j))) break;
        start = j;
    }
    size_t end = s.size();
    while (end > start) {
        size_t k = end - 1;
        while (k > start && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80) --k;
        size_t j = k;
        if (!is_space(next(s, j))) break;
        end = k;
    }
    return s.substr(start, end - start);
}

}  // namespace kivrel::unicode
