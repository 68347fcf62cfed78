#pragma once
// Small text helpers: lenient UTF-8 decoding and white-space trimming.

#include <cstdint>
#include <string>
#include <string_view>

namespace emu_mkxp::text {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);
// The text without Unicode white space at either end.
std::string_view trim(std::string_view s);
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace emu_mkxp::text
