#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"

namespace emu_os::process {

// Starts a program with an argument vector (never a shell) without waiting for it; a background
// thread reaps it. Errors: "{program} isn't installed" when it is not found, else
// "{program} didn't start: {reason}".
emu_core::Result<void, IoError> start_detached(const std::string& program, const std::vector<std::string>& args);

// The program and arguments that open a file in the user's text editor: xdg-open with the path
// made absolute, so a name starting with "-" is never read as an option.
std::vector<std::string> text_editor_command(const std::filesystem::path& path);

// Opens the file in the user's text editor and returns at once.
emu_core::Result<void, IoError> open_in_text_editor(const std::filesystem::path& path);

// Names the calling thread, cut to the 15 bytes Linux allows.
void set_thread_name(std::string_view name);

}  // namespace emu_os::process
