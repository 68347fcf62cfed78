#pragma once
// UTF-8 helpers for the cheat text.

#include <cstdint>
#include <string_view>
#include <vector>

namespace emu_cheats::text {

// Decodes the code point at `i`, advancing it; a malformed byte reads as U+FFFD.
uint32_t next(std::string_view s, size_t& i);
bool is_space(uint32_t cp);
// Number of code points.
size_t length(std::string_view s);
// Splits at runs of white space.
std::vector<std::string_view> words(std::string_view s);

}  // namespace emu_cheats::text
