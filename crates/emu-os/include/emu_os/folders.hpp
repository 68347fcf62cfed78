#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"
#include "emu_os/file.hpp"

namespace emu_os {

// The most of the library file read whole, and so the most the app writes: tens of thousands of games
// of a few hundred bytes each.
inline constexpr file::Cap kLibraryFileCap{32ull << 20, "a library file"};

enum class Folder : uint8_t { Data = 0, Config = 1, Cache = 2 };

// The layout kept under KIVREL_HOME (and the one earlier builds used under the home): data and config
// in <home>/Library/Application Support, cache in <home>/Library/Caches. The home is the override when
// given, else $HOME (when set and not empty), else the account's home in the password database; none
// without a home.
std::optional<std::filesystem::path> folder_path(Folder folder, std::optional<std::string_view> home_override);

// What decides where the folders are; unset and empty variables are both nullopt.
struct FolderEnv {
    std::optional<std::string> kivrel_home;
    std::optional<std::string> home;  // nullopt: the account's home
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> xdg_cache_home;
    static FolderEnv from_process();
};

// KIVREL_HOME's layout when it is set; else the XDG base folders: data $XDG_DATA_HOME (~/.local/share),
// config $XDG_CONFIG_HOME (~/.config), cache $XDG_CACHE_HOME (~/.cache). A relative XDG value is
// ignored, as the base directory rules ask.
std::optional<std::filesystem::path> resolve_folder(Folder folder, const FolderEnv& env);

// resolve_folder with the process's environment, unless a failed move of the old folders (below) keeps
// this run on the old layout. Nothing is created; callers append "kivrel" and their own names.
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> data_dir();
std::optional<std::filesystem::path> cache_dir();

// Moves what earlier builds kept in <home>/Library/Application Support/kivrel and
// <home>/Library/Caches/kivrel to the XDG folders, by renames, when the new folders do not exist yet:
// the whole folder to the data folder, then the settings, bindings and library files into the config
// folder (with the library's paths into the moved folder rewritten). A move that fails is undone and
// the old place is kept; the lines in `said` tell it (once: they are for the caller to show).
// Nothing happens under KIVREL_HOME.
struct Migration {
    std::vector<std::string> said;
    bool old_support_kept = false;  // data and config stay in the old place
    bool old_cache_kept = false;
};
Migration migrate_old_folders(const FolderEnv& env);
// With the process's environment; the folders of this run follow the outcome.
std::vector<std::string> migrate_old_folders();

// The system temporary folder: $TMPDIR when set and not empty, else a private folder
// /tmp/kivrel-<uid> (mode 0700, owned by the user, made without following links).
emu_core::Result<std::filesystem::path, IoError> temp_dir();

// The folder made if absent (mode 0700) and checked: a folder, not a link, owned by the user,
// its mode set to 0700. For folders of the app's own inside a shared temporary folder.
emu_core::Result<std::filesystem::path, IoError> private_folder(const std::filesystem::path& folder);

}  // namespace emu_os
