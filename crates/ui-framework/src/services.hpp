#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "uifw/app.hpp"

namespace uifw::detail {
// Starts a program with an argument vector (never a shell); reaped on a thread.
bool spawn_detached(const std::vector<std::string>& argv);
// Runs a program and collects the newest 8 MiB of its standard output and error until it has ended
// (and half a second more at most for a program it left holding them); nullopt when it cannot
// start (`spawn_error` then holds why). A failed reading kills it: SIGKILL, with the error's text;
// but a failed check of its state (reaped elsewhere) leaves its pid alone: the error's text alone.
struct ProcessOutput {
    int status = -1;  // -1 when a signal ended it
    int signal = 0;
    std::string out, err;
};
std::optional<ProcessOutput> run_capture(const std::vector<std::string>& argv, int* spawn_error = nullptr);
// Ends the programs `run_capture` still waits for (an open file chooser at quit, say): SIGTERM, and
// SIGKILL to those still running a second later; returns once they are reaped, or a second after that.
void end_captured_programs();
void reveal_in_file_manager(const std::string& path);
// Asks the desktop portal, else zenity, on a background thread. zenity's status 0 gives the chosen
// paths, 1 a dismissed panel, "not installed" the error "no file chooser" with the portal's reason,
// anything else a failure with zenity's own message.
void prompt_paths_async(const PathPromptOptions& o, std::optional<std::string> parent_window,
                        std::function<void(PromptAnswer)> done);
std::string file_uri_to_path(const std::string& uri);
}  // namespace uifw::detail
