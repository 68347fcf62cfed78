#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// What is kept of a child's output, and how long its pipes are read once it has ended.
struct Keep {
    size_t bytes = size_t{1} << 20;           // the newest bytes of each stream
    std::chrono::milliseconds grace{500};     // a program it left behind may hold the pipes open
};

// A child's end: its wait status and the newest bytes of its standard output and error.
struct Collected {
    int status = 0;
    std::vector<uint8_t> out, err;
};

// Asks without blocking whether the child has ended: its wait status once it has.
using Ended = std::function<emu_core::Result<std::optional<int>, IoError>()>;
// The question for a child of this process, answered with waitpid (which reaps it).
Ended reaped(pid_t pid);

// Reads the child's pipes (taken over and closed; -1 for none) while it runs, keeping the newest
// `keep.bytes` of each, until it has ended and both pipes are closed, or until `keep.grace` has
// passed since it ended. An error of `ended` stops the reading and is the result.
emu_core::Result<Collected, IoError> collect(int out, int err, const Ended& ended, const Keep& keep = {});
// `collect` for a child of this process by its pid; when the reading fails, the child is killed
// and reaped before the error is returned.
emu_core::Result<Collected, IoError> collect_child(pid_t pid, int out, int err, const Keep& keep = {});

// Names the calling thread, cut to the 15 bytes Linux allows.
void set_thread_name(std::string_view name);

}  // namespace emu_os::process
