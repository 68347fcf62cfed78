#pragma once
// File access shared by the settings and the bindings: the application's configuration
// folder, whole-file reads of UTF-8 text and atomic replacement.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"
#include "emu_os/file.hpp"

namespace kivrel::settings::io {

// A file-system failure: its errno value and the system's description.
using IoError = emu_os::IoError;

struct ReadError {
    bool not_found = false;  // the file (or a folder on its path) does not exist
    std::string text;        // the system's description
};

// "<config dir>/kivrel", the folder of the settings and bindings files; none when no home
// folder is known.
std::optional<std::filesystem::path> app_config_dir();

// The most of a settings or bindings file read: a thousand times what the app writes, for files
// the player keeps comments in.
inline constexpr emu_os::file::Cap kSettingsCap{1ull << 20, "a settings file"};
inline constexpr emu_os::file::Cap kBindingsCap{1ull << 20, "a bindings file"};

// The whole file as text; text that is not valid UTF-8 is a read failure, and so is anything but a
// regular file (refused before it is read) and a file larger than the cap.
emu_core::Result<std::string, ReadError> read_text(const std::filesystem::path& path, emu_os::file::Cap cap);

// Replaces the file in one step (emu_os::file::write_atomic).
emu_core::Result<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

}  // namespace kivrel::settings::io
