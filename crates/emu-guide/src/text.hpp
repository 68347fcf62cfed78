#pragma once
// Unicode helpers for texts that arrive as UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

namespace emu_guide::text {

// The code point at s[i] (valid UTF-8 assumed) and its byte length.
uint32_t decode_at(std::string_view s, size_t i, size_t& len);

// Unicode's White_Space property.
bool is_space(uint32_t c);

// Without Unicode white space at either end.
std::string_view trim(std::string_view s);

// The number of code points.
size_t count(std::string_view s);

// The first n code points.
std::string_view first(std::string_view s, size_t n);

}  // namespace emu_guide::text
