#pragma once
// RPG Maker game folders: recognising a game, its mkxp-z player app and its title.

#include <filesystem>
#include <optional>
#include <string>

namespace emu_mkxp {

// The game folder a path stands for: the folder itself, the folder of a "<name>.app" player it names,
// or a randomizer run folder whose game qualifies. A game folder holds a regular "Game.ini" and a player app.
std::optional<std::filesystem::path> game_folder(const std::filesystem::path& path);

// The first (by path) non-hidden directory in the folder whose name ends in ".app", case ignored.
std::optional<std::filesystem::path> player_app(const std::filesystem::path& folder);

// The "Title" value of the folder's "Game.ini": the first line whose key is "title" (ASCII case ignored).
std::optional<std::string> title(const std::filesystem::path& game_folder);

}  // namespace emu_mkxp

#include <vector>

namespace emu_mkxp {

// The RPG Maker data folder: the application data folder with "kivrel" and "RPG Maker"; the
// players' folders, the bridge script and their logs live there.
std::optional<std::filesystem::path> data_dir();

// The folders whose save files belong to one game.
struct SaveFolders {
    std::vector<std::filesystem::path> folders;
    // The regular files (links followed) with a save extension ("rxdata", "rvdata", "rvdata2", any
    // case) directly in the folders, sorted, each once.
    std::vector<std::filesystem::path> files() const;
};

}  // namespace emu_mkxp
