#pragma once
// Lua scripts from the main window: a script file read whole as UTF-8 text.

#include <filesystem>
#include <string>

#include "emu_core/result.hpp"

namespace kivrel::view::scripts {

// The file's text, or the error's text (a folder, a missing file, bytes that are not UTF-8).
emu_core::Result<std::string, std::string> read_script(const std::filesystem::path& path);
// The name the session shows: the last component when it is a plain name, else the whole path,
// with invalid UTF-8 replaced.
std::string script_name(const std::filesystem::path& path);

}  // namespace kivrel::view::scripts
