#pragma once
// UTF-8 text helpers shared by the library's modules.

#include <cstdint>
#include <string>
#include <string_view>

#include "emu_core/utf8.hpp"

namespace kivrel::unicode {

inline bool valid_utf8(std::string_view bytes) { return emu_core::utf8::valid(bytes); }
using emu_core::utf8::append;
using emu_core::utf8::is_space;
using emu_core::utf8::lossy;
using emu_core::utf8::trim;
// The code point at s[i] of valid UTF-8; advances i.
inline char32_t next(std::string_view s, size_t& i) { return emu_core::utf8::decode(s, i); }
// Alphabetic or numeric.
bool is_alnum(char32_t c);
// Unicode lower case of one character (possibly more than one character).
std::u32string lower(char32_t c);
// Full lower case of valid UTF-8 text.
std::string to_lower(std::string_view s);

}  // namespace kivrel::unicode
