#pragma once
// UTF-8 helpers shared by the text code of several crates.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace emu_core::utf8 {

// Length of the valid sequence at s[i], or 0 when it is invalid; `bad` is then the length of
// the invalid prefix (how many bytes a lossy conversion replaces).
inline size_t valid_at(std::string_view s, size_t i, size_t& bad) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) { n = 3; lo = 0xA0; }
    else if (c == 0xED) { n = 3; hi = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) { n = 4; lo = 0x90; }
    else if (c == 0xF4) { n = 4; hi = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else return 0;
    for (size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) { bad = k; return 0; }
        uint8_t d = b(i + k);
        if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) { bad = k; return 0; }
    }
    return n;
}

// The start of the character that byte `i` belongs to: `i` moved back over continuation bytes,
// never below `floor` (an `i` at or past the end stays).
inline size_t char_start(std::string_view s, size_t i, size_t floor = 0) {
    while (i > floor && i < s.size() && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

inline bool valid(std::string_view s) {
    size_t i = 0, bad;
    while (i < s.size()) {
        size_t n = valid_at(s, i, bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
inline std::string lossy(std::string_view s) {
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

// Whether the text holds a control character: below U+0020, or U+007F to U+009F (C1 as the
// UTF-8 bytes C2 80 to C2 9F).
inline bool has_control(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<uint8_t>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size()) {
            auto n = static_cast<uint8_t>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

// The code point at s[i] of valid UTF-8; advances i (never past the end).
inline char32_t decode(std::string_view s, size_t& i) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t v = c & (0x7F >> n);
    for (int k = 1; k < n && i + k < s.size(); ++k) v = (v << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    i = i + n < s.size() ? i + n : s.size();
    return v;
}

inline void append(std::string& out, char32_t c) {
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

// Unicode White_Space.
inline bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Without Unicode white space at either end (valid UTF-8).
inline std::string_view trim(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t j = start;
        if (!is_space(decode(s, j))) break;
        start = j;
    }
    size_t end = s.size();
    while (end > start) {
        size_t k = end - 1;
        while (k > start && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80) --k;
        size_t j = k;
        if (!is_space(decode(s, j))) break;
        end = k;
    }
    return s.substr(start, end - start);
}

// Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// Unicode general category Nd, Nl or No.
bool is_numeric(char32_t c);

// Equal but for the case of ASCII letters.
inline bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Unicode Alphabetic or Numeric.
bool is_alnum(char32_t c);
// Full Unicode lower case of one character (possibly more than one character).
std::u32string lower(char32_t c);
// Full Unicode upper case of one character (possibly more than one character).
std::u32string upper(char32_t c);
// Full lower case of valid UTF-8 text.
std::string to_lower(std::string_view s);

}  // namespace emu_core::utf8
