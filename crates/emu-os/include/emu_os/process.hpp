#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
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
// The question answered without reaping the child (waitid with WNOWAIT), for a child whose owner
// reaps it later. The status it gives is waitpid's word for the same end.
Ended ended_unreaped(pid_t pid);

// Which of a child's output streams a chunk was read from.
enum class Stream : uint8_t { Out, Err };
// Gets each chunk as it is read; returning false stops the reading.
using OnChunk = std::function<bool(Stream, std::span<const uint8_t>)>;

// How a reading of a child's pipes ended.
struct PipesRead {
    // The child's wait status whenever its end was seen, also when the reading was then stopped.
    std::optional<int> status;
    // `on_chunk` returned false before the reading ran to its end.
    bool stopped = false;
};

// The one reader of a child's output. Reads the pipes (taken over, and closed on every return;
// -1 for none) while the child runs, handing each chunk to `on_chunk`, until the child has ended
// and both pipes are closed, or `grace` has passed since it ended (a program it left behind may
// hold them open), or `on_chunk` returned false. `ended` is not asked again once it gave a status.
// An error of `ended` or of a read ends it and is the result.
emu_core::Result<PipesRead, IoError> read_pipes(int out, int err, const Ended& ended, const OnChunk& on_chunk,
                                                std::chrono::milliseconds grace = Keep{}.grace);
// `read_pipes` for a child of this process by its pid, which is reaped on return: when the
// reading fails or is stopped before the child was reaped, it is killed and reaped then (the
// status is then the kill's). A pid once reaped is never signalled or waited for again: it may
// already belong to another process. Nor is one whose check failed (waitpid's error, ECHILD for a
// child reaped elsewhere): its state is unknown, and the check's error is the result.
emu_core::Result<PipesRead, IoError> read_and_reap(pid_t pid, int out, int err, const OnChunk& on_chunk,
                                                   std::chrono::milliseconds grace = Keep{}.grace);

// Adds a chunk to what is kept of an output, cut back to its newest `keep` bytes now and then
// rather than on every chunk (so it may hold up to twice that and 64 KiB more in between).
void keep_newest(std::vector<uint8_t>& into, std::span<const uint8_t> chunk, size_t keep);

// Reads the child's pipes like `read_pipes`, keeping the newest `keep.bytes` of each.
emu_core::Result<Collected, IoError> collect(int out, int err, const Ended& ended, const Keep& keep = {});
// `collect` for a child of this process by its pid; when the reading fails before the child was
// reaped, it is killed and reaped before the error is returned, unless the failure is the check
// of its state itself (as `read_and_reap`).
emu_core::Result<Collected, IoError> collect_child(pid_t pid, int out, int err, const Keep& keep = {});

// Names the calling thread, cut to the 15 bytes Linux allows.
void set_thread_name(std::string_view name);

}  // namespace emu_os::process
