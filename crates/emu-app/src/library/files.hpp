#pragma once
// Reading a game file (or RPG Maker game folder) into a library record, and its cached pictures.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "emu_core/result.hpp"
#include "library/library.hpp"

namespace kivrel::library {

// The largest game file the library reads.
inline constexpr uint64_t kGameCap = 512ull * 1024 * 1024;

// Reads a game for the library: an RPG Maker folder, a 3DS file or a ROM file. `cache` is the cache
// root of box art and icons (a DS banner icon is written there); `hacks` the patched-games folder,
// whose games keep their file names as titles. The error is a message for the player.
emu_core::Result<Game, std::string> read_game(const std::filesystem::path& path,
                                              const std::optional<std::filesystem::path>& cache,
                                              const std::optional<std::filesystem::path>& hacks);

// The same with the patched-games folder "Hacks" in the folder "kivrel" of the data folder.
emu_core::Result<Game, std::string> read_game(const std::filesystem::path& path,
                                              const std::optional<std::filesystem::path>& cache);

// The cached box art (present when it is a PNG) and icon (present when it exists) of a game.
struct CachedPictures {
    std::optional<std::filesystem::path> boxart;
    std::optional<std::filesystem::path> icon;
};
CachedPictures cached_pictures(const std::optional<std::filesystem::path>& cache, uint32_t crc32);

}  // namespace kivrel::library
