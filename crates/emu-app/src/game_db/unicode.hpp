#pragma once
// UTF-8 text helpers shared by the library's modules.

#include <cstdint>
#include <string>
#include <string_view>

namespace kivrel::unicode {

bool valid_utf8(std::string_view bytes);
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);
// The code point at s[i] of valid UTF-8; advances i.
char32_t next(std::string_view s, size_t& i);
void append(std::string& out, char32_t c);
// Unicode White_Space.
bool is_space(char32_t c);
// Alphabetic or numeric.
bool is_alnum(char32_t c);
// Unicode lower case of one character (possibly more than one character).
std::u32string lower(char32_t c);
// Full lower case of valid UTF-8 text.
std::string to_lower(std::string_view s);
// Without Unicode white space at either end (valid UTF-8).
std::string_view trim(std::string_view s);

}  // namespace kivrel::unicode
