#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"

namespace emu_os {

enum class Folder : uint8_t { Data = 0, Config = 1, Cache = 2 };

// Data and config: <home>/Library/Application Support; cache: <home>/Library/Caches.
// The home is the override when given, else $HOME (when set and not empty), else the
// account's home in the password database; none without a home.
std::optional<std::filesystem::path> folder_path(Folder folder, std::optional<std::string_view> home_override);

// folder_path with KIVREL_HOME as the override when it is set and not empty. Nothing is created;
// callers append "kivrel" and their own names.
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> data_dir();
std::optional<std::filesystem::path> cache_dir();

// The system temporary folder: $TMPDIR when set and not empty, else a private folder
// /tmp/kivrel-<uid> (mode 0700, owned by the user, made without following links).
emu_core::Result<std::filesystem::path, IoError> temp_dir();

// The folder made if absent (mode 0700) and checked: a folder, not a link, owned by the user,
// its mode set to 0700. For folders of the app's own inside a shared temporary folder.
emu_core::Result<std::filesystem::path, IoError> private_folder(const std::filesystem::path& folder);

}  // namespace emu_os
