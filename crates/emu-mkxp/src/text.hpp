#pragma once
// Small text helpers: lenient UTF-8 decoding and white-space trimming.

#include <cstdint>
#include <string>
#include <string_view>

#include "emu_os/file.hpp"

namespace emu_mkxp::text {

// The most of the player's own small text files read whole (its Info.plist, a copy's stamp, a
// game's mkxp.json): they are a few KB, and a thousand times that is no such file.
inline constexpr emu_os::file::Cap kPlayerTextCap{4ull << 20, "a settings file of the player"};

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);
// The text without Unicode white space at either end.
std::string_view trim(std::string_view s);
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace emu_mkxp::text
