#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace emu_cheats::codes {

// The line's characters without white space, when all of them are ASCII hex digits.
std::optional<std::string> hex_digits(std::string_view line);

}  // namespace emu_cheats::codes
