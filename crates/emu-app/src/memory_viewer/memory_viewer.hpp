#pragma once
// Addresses typed into the debugger window's fields.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivrel::memory_viewer {

// An unsigned 32-bit hexadecimal address: white space around it is ignored, one leading "0x",
// "0X" or "$" is dropped, and a single "+" may precede the digits. None for anything else,
// an empty number or one above FFFFFFFF.
std::optional<uint32_t> parse_address(std::string_view text);

}  // namespace kivrel::memory_viewer
