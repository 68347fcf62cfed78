#pragma once
// Typing into the library's and the store's search texts.

#include <string>

#include "emu_core/utf8.hpp"
#include "game_db/unicode.hpp"

namespace kivrel::library_view {

// Whether a key's text can be typed: valid UTF-8 without control characters.
inline bool printable(const std::string& text) {
    if (text.empty() || !kivrel::unicode::valid_utf8(text)) return false;
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = kivrel::unicode::next(text, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

// Removes the last character (a whole UTF-8 sequence).
inline void pop_char(std::string& s) {
    if (s.empty()) return;
    s.erase(emu_core::utf8::char_start(s, s.size() - 1));
}

}  // namespace kivrel::library_view
