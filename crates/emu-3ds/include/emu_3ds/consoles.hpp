#pragma once
// Console folders: where the outside core keeps a game's system files, saves and mods.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "emu_3ds/io.hpp"

namespace emu_3ds {

// The 3DS data folder: data folder / "kivrel" / "3DS"; none without a data folder.
std::optional<std::filesystem::path> data_dir();
// The game's own console (its path with the extension "console") when that folder exists, else `fallback`.
std::filesystem::path console_of(const std::filesystem::path& game, const std::filesystem::path& fallback);
// Makes `to` a console holding the system state of `from`, without its saves or mods.
IoResult<void> new_console(const std::filesystem::path& from, const std::filesystem::path& to);
std::filesystem::path mods_dir(const std::filesystem::path& console);
IoResult<void> add_mod(const std::filesystem::path& console, const std::filesystem::path& mod);
bool has_mod(const std::filesystem::path& console);
bool has_saves(const std::filesystem::path& console);
// Copies a folder tree; files already present in `to` are kept as they are.
IoResult<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);
// Every regular file under the folder, at any depth (links not followed).
std::vector<std::filesystem::path> files_under(const std::filesystem::path& folder);

// One title's save folders in one console.
class SaveData {
public:
    static SaveData of(const std::filesystem::path& game, const std::filesystem::path& console);
    SaveData(std::filesystem::path root, std::vector<std::filesystem::path> relative)
        : root_(std::move(root)), relative_(std::move(relative)) {}

    // The save folders that exist, under every pair of identity folders.
    std::vector<std::filesystem::path> folders() const;
    // Every file in them, sorted.
    std::vector<std::filesystem::path> files() const;
    IoResult<void> copy_to(const std::filesystem::path& console) const;

    const std::filesystem::path& root() const { return root_; }
    const std::vector<std::filesystem::path>& relative() const { return relative_; }

private:
    std::filesystem::path root_;
    std::vector<std::filesystem::path> relative_;
};

// The relative save folders of a title ID and an extra save data ID.
std::vector<std::filesystem::path> save_folders(std::optional<uint64_t> title_id, std::optional<uint64_t> extdata_id);

}  // namespace emu_3ds
