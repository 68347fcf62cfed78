// The built program: its command-line errors, and its main window under a private Xvfb.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../common/program.hpp"
#include "shell_fixture.hpp"
#include "uifw/xvfb.hpp"
#include "kivrel_test/tools.hpp"

namespace {

using kivrel_test::PROGRAM;

using kivrel_test::spawn;
using kivrel_test::wait_status;
using kivrel_test::wait_status_within;

TEST(Program, ScriptWithoutPathPrintsUsageAndExitsTwo) {
    // Fails early, showing the path, when the built program is missing or not executable.
    ASSERT_EQ(access(PROGRAM.c_str(), X_OK), 0) << PROGRAM;
    shell_test::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{PROGRAM, "a.nds", "--script"}, 2,
         "kivrel: --script needs a path\nusage: kivrel [--script SCRIPT.lua] [--] [ROM [LINKED_ROM | GBA_ROM]]\n"},
        {{PROGRAM, "--3ds-helper", "x"}, 2, "usage: --3ds-helper CORE MOLTENVK GAME CONSOLE\n"},
    };
    for (const auto& c : cases) {
        auto err_path = dir.path() / "err.txt";
        // The file is truncated for each row, so each row's error text is read alone.
        int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A display name that cannot be reached; these argument errors must appear without any
        // window.
        pid_t pid = spawn(c.args, {"DISPLAY=:none-such"}, fd);
        close(fd);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(wait_status(pid), c.status);
        EXPECT_EQ(shell_test::read_file(err_path), c.err);
    }
}

TEST(Program, OpensTheMainWindowAndWritesTheProbeFile) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(1280, 1024), "Xvfb");
    shell_test::TempDir dir;
    int devnull = open("/dev/null", O_WRONLY);

    auto home = dir.path() / "home";
    auto probe = dir.path() / "probe";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(probe);
    // The private home keeps real settings out, KIVREL_PROBE names the folder for probe files, and
    // LIBGL_ALWAYS_SOFTWARE asks Mesa for software rendering.
    pid_t app = spawn({PROGRAM}, {"DISPLAY=" + std::string(getenv("DISPLAY")), "LIBGL_ALWAYS_SOFTWARE=1", "KIVREL_HOME=" + home.string(),
                                  "KIVREL_PROBE=" + probe.string()},
                      devnull);
    ASSERT_GT(app, 0);
    // The first layouts may come before the library's: wait for its line.
    auto file = probe / "main.tsv";
    // The leading newline makes the match start at the beginning of a line that follows an earlier
    // one.
    const std::string library_line = "\nlibrary\t0\t0\t554\t831\n";
    std::string text;
    // Polls up to 300 times at 100 ms, about 30 seconds, before giving up.
    for (int i = 0; i < 300; ++i) {
        if (std::filesystem::exists(file)) text = shell_test::read_file(file);
        if (text.find(library_line) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(app, SIGTERM);
    int status = wait_status_within(app);
    close(devnull);
    // The default window on a 1280 × 1024 display is 554 × 831.
    EXPECT_NE(text.find(library_line), std::string::npos) << text;
    // spawn restores the default SIGTERM action, so being killed by it would give 128 + 15 = 143.
    // A status of 0 needs the program to catch the signal and exit normally.
    EXPECT_EQ(status, 0);
}

}  // namespace
