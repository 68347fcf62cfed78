#pragma once
// Shared by the 3DS host's tests.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>

#include "emu_3ds/three_ds.hpp"
#include "kivrel_test/temp_dir.hpp"

namespace emu_3ds_test {

using kivrel_test::read_file;
using kivrel_test::ScopedEnv;
using kivrel_test::TempDir;
using kivrel_test::write_file;

// Whether the process has ended, within the time.
inline bool gone_within(pid_t pid, int millis) {
    for (int i = 0; i < millis / 10; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        ::usleep(10000);
    }
    return false;
}

// True once the process has died: gone, or a zombie its parent has not reaped yet.
inline bool dead_within(pid_t pid, int millis) {
    for (int i = 0; i < millis / 10; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        ::usleep(10000);
    }
    return false;
}

// Whether the process has ended and been reaped: it is no child of this process any more. (A zombie
// child is reaped by the asking.)
inline bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// Writes a game of the fake core and opens it through the real helper, drawing with the renderer
// given ("software"), or with Vulkan when none is.
inline emu_core::Result<std::unique_ptr<emu_3ds::ThreeDs>, emu_3ds::OpenError> open_fake(
    const TempDir& dir, const std::string& text, std::optional<std::string> renderer,
    const std::string& name = "Game.3ds", emu_3ds::link::Limits limits = {}) {
    std::signal(SIGPIPE, SIG_IGN);
    // The helper reads the renderer once, when it starts.
    ScopedEnv drawing("KIVREL_3DS_RENDERER", std::move(renderer));
    std::filesystem::path game = write_file(dir / name, text);
    std::filesystem::create_directories(dir / "console");
    return emu_3ds::ThreeDs::open_with(game, dir / "data", dir / "console", HELPER, {FAKE_CORE, std::nullopt}, limits);
}

}  // namespace emu_3ds_test
