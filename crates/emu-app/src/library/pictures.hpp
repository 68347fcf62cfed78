#pragma once
// The picture cache of the library: box art and icons by CRC-32 under a cache root, and the
// converter that writes an RPG Maker player's app icon there.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu_core/result.hpp"
#include "rom_info/rom_info.hpp"

namespace kivrel::library {

// The cache root: "kivrel" in the system's cache folder, when there is one.
std::optional<std::filesystem::path> cache_root();
std::filesystem::path art_path(const std::filesystem::path& root, uint32_t crc32);
std::filesystem::path icon_path(const std::filesystem::path& root, uint32_t crc32);
// Whether the file starts with the PNG signature.
bool is_png(const std::filesystem::path& path);
// Stores box art bytes as they came; the error is the operating system's text.
emu_core::Result<void, std::string> save_art(const std::filesystem::path& root, uint32_t crc32,
                                             std::span<const uint8_t> bytes);
// Stores a 32x32 RGBA icon as a 128x128 PNG; answers its path.
emu_core::Result<std::filesystem::path, std::string> save_icon(const std::filesystem::path& root, uint32_t crc32,
                                                               const rom_info::Icon& rgba);
// An RGBA picture as a PNG (8 bits per channel).
std::optional<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

// Writes the icon of an app bundle (an RPG Maker game's player) as a PNG; failures are ignored.
using AppIconSaver = std::function<void(const std::filesystem::path& app, const std::filesystem::path& png)>;
// Installs the app's converter (none by default: RPG Maker games then get no icon).
void set_app_icon_saver(AppIconSaver saver);
AppIconSaver app_icon_saver();

}  // namespace kivrel::library
