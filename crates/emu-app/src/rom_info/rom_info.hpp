#pragma once
// What kind of game a library record is, and the facts read from a game file.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivrel::rom_info {

enum class Platform : uint8_t { Gb = 0, Gbc = 1, Gba = 2, Nds = 3, RpgMaker = 4, N3ds = 5 };

// "gb", "gbc", "gba", "nds", "rpgmaker", "3ds" (a value beyond the table is written as "3ds").
std::string_view key(Platform p);
// The platform of a key, compared exactly.
std::optional<Platform> from_key(std::string_view key);

struct RomInfo {
    std::optional<std::string> serial;        // game code or product code
    std::optional<std::string> banner_title;  // DS banner's first English line, or the 3DS icon title
    std::optional<std::string> header_title;  // the cartridge header's title field
    uint32_t crc32 = 0;
    Platform platform = Platform::Gb;
};

// A header text field: bytes [start, end) up to the first zero, printable ASCII only, trimmed; empty is none.
std::optional<std::string> ascii(std::span<const uint8_t> data, size_t start, size_t end);

// The size of a DS banner as the library reads it.
inline constexpr size_t kBannerSize = 0x840;
using Icon = std::array<uint8_t, 32 * 32 * 4>;  // RGBA rows, top to bottom
// The 32x32 icon of a DS banner (at least kBannerSize bytes).
Icon icon_in_banner(std::span<const uint8_t> banner);

}  // namespace kivrel::rom_info
