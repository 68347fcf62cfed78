#pragma once
// Lua scripts of the running game: a script file read whole as UTF-8 text, and the command
// that runs it in the session.

#include <filesystem>
#include <string>

#include "emu_core/result.hpp"
#include "emulator/command.hpp"

namespace kivrel::game::scripts {

// The file's text, or the error's text (a folder, a missing file, bytes that are not UTF-8).
emu_core::Result<std::string, std::string> read_script(const std::filesystem::path& path);
// The name the session shows: the last component when it is a plain name, else the whole path,
// with invalid UTF-8 replaced.
std::string script_name(const std::filesystem::path& path);

// The command that runs the file's script, or the notice of why it cannot be read
// ("Cannot read {path}: {why}").
emu_core::Result<emulator::Command, std::string> run_command(const std::filesystem::path& path);

}  // namespace kivrel::game::scripts
