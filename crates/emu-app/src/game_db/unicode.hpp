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
using emu_core::utf8::is_alnum;
using emu_core::utf8::lower;
using emu_core::utf8::to_lower;
using emu_core::utf8::upper;

}  // namespace kivrel::unicode
