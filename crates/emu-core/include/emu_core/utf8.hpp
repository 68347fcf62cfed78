#pragma once
// UTF-8 validation shared by the text helpers of several crates.

#include <cstddef>
#include <cstdint>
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

}  // namespace emu_core::utf8
