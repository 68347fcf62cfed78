#pragma once
// The text work behind the running game's cheat files: the template of a new file, its lines,
// and switching one cheat by rewriting its "[name]" line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu_core/result.hpp"

namespace kivrel::view::cheat_files {

// The commented template a new cheat file starts with.
std::string_view cheat_template();

// Lines without their ends ("\n", or "\r\n"); a last line without "\n" counts, the empty piece
// after a final "\n" does not.
std::vector<std::string_view> lines(std::string_view text);
// A line that begins with "[" after leading white space.
bool is_header(std::string_view line);
// The header line with "on" and "off" dropped and "off" added when switched off.
std::string rewrite_header(std::string_view line, bool on);
// The whole text with cheat row `index` (of `rows`) switched to `on`; line ends become "\n".
// The error is the player's notice when the row has no header line of its own.
emu_core::Result<std::string, std::string> switch_cheat(std::string_view text, size_t rows, size_t index, bool on);
// The whole file as UTF-8 text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const std::string& path);

}  // namespace kivrel::view::cheat_files
