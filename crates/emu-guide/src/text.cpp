/*
 * Helpers that walk a UTF-8 string one code point at a time: decode_at reports a code point with
 * its byte length, trim and first advance through the string by those lengths, and count tallies
 * code points by skipping continuation bytes.
 */
#include "text.hpp"

#include "emu_core/utf8.hpp"

namespace emu_guide::text {

uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
    size_t next = i;
    uint32_t c = emu_core::utf8::decode(s, next);
    len = next - i;
    return c;
}

bool is_space(uint32_t c) {
    return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
    size_t start = 0, len;
    while (start < s.size() && is_space(decode_at(s, start, len))) start += len;
    // end starts at start, so a string of only white space trims to empty; end then moves past
    // each non-space code point, so trailing space is left out.
    size_t end = start;
    size_t i = start;
    while (i < s.size()) {
        bool space = is_space(decode_at(s, i, len));
        i += len;
        if (!space) end = i;
    }
    return s.substr(start, end - start);
}

size_t count(std::string_view s) {
    size_t n = 0;
    // Counts every byte that is not a 10xxxxxx continuation byte, so "é" (two bytes) counts once.
    for (char c : s)
        if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view first(std::string_view s, size_t n) {
    size_t i = 0, len;
    while (i < s.size() && n > 0) {
        decode_at(s, i, len);
        i += len;
        --n;
    }
    return s.substr(0, i);
}

}  // namespace emu_guide::text
