#pragma once
// Opening a game: the paths a player chose become one Loaded game ready for a session.
//
//   auto opened = open_with(paths, {gb_colour_a, gb_colour_b}, default_lock_folder());
//   if (!opened) show(opened.error().chain());
//   if (opened->warning) show(*opened->warning);          // the game's folder cannot be written
//   auto session = Emulator::start(std::move(opened->loaded), std::move(events), std::move(services));
//   // keep opened->locks for as long as the game plays
//
// One path: a ROM, an RPG Maker game folder or a 3DS file. Two: a DS game with a Game Boy
// Advance cartridge in its second slot, or two linked consoles of one system.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/media.hpp"
#include "emu_core/result.hpp"
#include "emulator/error.hpp"
#include "emulator/services.hpp"
#include "game_path/game_path.hpp"
#include "persist/persist.hpp"

namespace kivrel::emulator {

struct Opened {
    std::vector<persist::GameLock> locks;  // released when dropped, after the game
    Loaded loaded;
    // Set when a folder of the game cannot be written; the game still opens.
    std::optional<std::string> warning;
};

// How cores are made; the registry of this build unless a caller (a test) gives its own.
struct CoreMaker {
    using Box = std::unique_ptr<emu_core::Core>;
    std::function<emu_core::Result<Box, emu_core::LoadError>(emu_core::System, const emu_core::Media&)> create;
    std::function<emu_core::Result<Box, emu_core::LoadError>(emu_core::System, std::span<const emu_core::Media>)>
        create_linked;

    static CoreMaker registry();
};

// Opens the classified paths into a game, reading what their records found (system, RPG Maker
// folder, 3DS title) rather than looking again. `gb_options` go unchanged into every Media;
// without a lock folder no per-game locks are taken.
emu_core::Result<Opened, Error> open_with(const std::vector<game_path::Classified>& games,
                                          std::array<uint8_t, 2> gb_options,
                                          const std::optional<std::filesystem::path>& lock_folder,
                                          const CoreMaker& cores = CoreMaker::registry());
// The same for paths not classified yet: each is classified first.
emu_core::Result<Opened, Error> open_with(const std::vector<std::filesystem::path>& paths,
                                          std::array<uint8_t, 2> gb_options,
                                          const std::optional<std::filesystem::path>& lock_folder,
                                          const CoreMaker& cores = CoreMaker::registry());

// Whether the path can be opened at all: an RPG Maker game folder, or an existing regular
// file with a ROM's, a 3DS game's or an archive's extension.
bool loadable(const std::filesystem::path& path);

// A 3DS file the 3DS core can start: a CIA package's executable, extracted into the games
// folder; any other 3DS file as it is.
emu_core::Result<std::filesystem::path, Error> playable_3ds(const std::filesystem::path& path);

// The data folder's "kivrel/Locks", or none without a data folder.
std::optional<std::filesystem::path> default_lock_folder();

// The warning for the first folder of the paths (each distinct run probed once) in which a
// new file cannot be created; none when every one can be written.
std::optional<std::string> unwritable_folder_warning(const std::vector<std::filesystem::path>& paths);

// A ZIP, 7z or RAR archive, by its extension.
using game_path::is_archive;

}  // namespace kivrel::emulator
