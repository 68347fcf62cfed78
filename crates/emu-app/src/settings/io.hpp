#pragma once
// File access shared by the settings and the bindings: the configuration folder, whole-file
// reads of UTF-8 text and atomic replacement.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "emu_core/result.hpp"

namespace kivrel::settings::io {

// A file-system failure as the system reports it.
struct IoError {
    std::error_code code;
    std::string text;  // the system's description
    const std::string& message() const { return text; }
    static IoError from(std::error_code ec);
};

struct ReadError {
    bool not_found = false;  // the file (or a folder on its path) does not exist
    std::string text;        // the system's description
};

// "<config dir>/kivrel", the folder of the settings and bindings files; none when no home
// folder is known.
std::optional<std::filesystem::path> app_config_dir();

// The whole file as text; text that is not valid UTF-8 is a read failure.
emu_core::Result<std::string, ReadError> read_text(const std::filesystem::path& path);

// Replaces the file in one step (temporary file beside it, flushed, renamed over it).
emu_core::Result<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

}  // namespace kivrel::settings::io
