#pragma once
// What a path names: told from its name (its extension, whether it is an archive or a patch), or
// classified once on its way in, into one record the later steps of opening a game read.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "emu_core/system.hpp"

namespace kivrel::game_path {

// The extensions, in lower case, of the games of every system, of the archives they come in and
// of patches.
inline constexpr std::array<std::string_view, 15> GAME_EXTENSIONS = {
    "gb", "gbc", "cgb", "gba", "agb", "nds", "srl", "3ds", "cci", "cxi", "3dsx", "zcci", "zcxi", "z3dsx", "cia",
};
inline constexpr std::array<std::string_view, 3> ARCHIVE_EXTENSIONS = {"zip", "7z", "rar"};
inline constexpr std::array<std::string_view, 11> PATCH_EXTENSIONS = {
    "ips", "ups", "bps", "xdelta", "vcdiff", "apred", "apblue", "apcrystal", "apemerald", "apfirered", "apleafgreen",
};

// The text after the last dot of the last component (none for "..", a leading-dot-only or dotless
// name, or an extension that is not UTF-8).
std::optional<std::string> extension(const std::filesystem::path& path);
// Whether the name's extension is zip, 7z or rar (ASCII case ignored).
bool is_archive(const std::filesystem::path& path);
// Whether the name's extension is a patch's: ips, ups, bps, xdelta, vcdiff or an Archipelago kind.
bool is_patch(const std::filesystem::path& path);

// The largest game of a system, as its largest cartridge (or, for the 3DS, its largest title file)
// holds, and the system's name in messages: a larger file is no game of it. Opening refuses such a
// file before reading it and unpacking before writing it.
struct Largest {
    uint64_t bytes = 0;
    std::string_view system;
};
std::optional<Largest> largest_game(emu_core::System system);
// "{shown} is {MB} MB, too large for a {system} game: the largest cartridge holds {MB} MB".
std::string too_large(std::string_view shown, uint64_t size, const Largest& largest);

// A path classified once: what it names and what was found there.
struct Classified {
    std::filesystem::path path;                         // as given
    bool archive = false;                               // a ZIP, 7z or RAR archive, by its name
    bool patch = false;                                 // a ROM patch, by its name
    std::optional<std::filesystem::path> rpg_maker;     // the RPG Maker game folder found there
    bool game_ini = false;                              // a folder holding a Game.ini (an RPG Maker game's)
    bool n3ds = false;                                  // a 3DS title or package
    std::optional<emu_core::System> system;             // the cartridge system its extension names
    bool regular_file = false;

    // Whether the session's loader can take it: an RPG Maker game folder, or a file that is a
    // game of a known system, a 3DS title or an archive.
    bool loadable() const { return rpg_maker || (regular_file && (system || n3ds || archive)); }
    // Whether it runs in an outside process that only one game may use at a time.
    bool runs_outside() const { return n3ds || rpg_maker; }
};

// Looks at the path once: its name, then the file system (an RPG Maker folder, a 3DS header).
Classified classify(const std::filesystem::path& path);

}  // namespace kivrel::game_path
