/*
 * Decodes UTF-8 text one code point at a time so cheat text can be measured and split at Unicode
 * white space; every malformed byte counts as one replacement character.
 */
#include "text.hpp"

namespace emu_cheats::text {

uint32_t next(std::string_view s, size_t& i) {
    auto b = [&](size_t k) { return uint8_t(s[k]); };
    uint8_t c = b(i);
    // need is the number of continuation bytes the lead byte announces; a stray continuation byte
    // or a lead above 0xF7 gets 9, marking it invalid.
    size_t need = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    if (need == 0) {
        ++i;
        return c;
    }
    if (need == 9 || i + need >= s.size()) {
        ++i;
        return 0xFFFD;  // a malformed byte is never white space or a digit
    }
    // Keeps the payload bits of the lead byte: for C3 A9, 0x03 and then 0x29 combine to 0xE9.
    uint32_t cp = c & (0x3F >> need);
    for (size_t k = 1; k <= need; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            // Advances one byte only, so the following byte is decoded on its own.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    i += need + 1;
    return cp;
}

bool is_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

size_t length(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) next(s, i);
    return n;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0, start = 0;
    bool in_word = false;
    while (i < s.size()) {
        size_t at = i;
        uint32_t cp = next(s, i);
        if (is_space(cp)) {
            // at is the byte offset where the space began, so the word ends just before it.
            if (in_word) out.push_back(s.substr(start, at - start));
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            start = at;
        }
    }
    if (in_word) out.push_back(s.substr(start));
    return out;
}

}  // namespace emu_cheats::text
