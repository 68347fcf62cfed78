// The built program as a desktop program: --help, no display, and termination requests during a game.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>
#include <thread>

#include <gtest/gtest.h>

#include "../common/program.hpp"
#include "../common/temp_dir.hpp"
#include "kivrel_test/testroms.hpp"
#include "uifw/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using kivrel_test::PROGRAM;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program to its end with its output in files: {status, standard output, standard error}.
std::tuple<int, std::string, std::string> run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                              const fs::path& dir) {
    int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = kivrel_test::spawn(args, env, err, out);
    close(out);
    close(err);
    if (pid <= 0) return {-2, "", ""};
    int status = kivrel_test::wait_status_within(pid);
    return {status, read_file(dir / "out.txt"), read_file(dir / "err.txt")};
}

TEST(DesktopProgram, HelpPrintsTheUsageAndExitsZero) {
    kivrel_test::TempDir dir;
    auto [status, out, err] = run({PROGRAM, "--help"}, {"DISPLAY=", "KIVREL_HOME=" + dir.path().string()}, dir.path());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.rfind("usage: kivrel [--script SCRIPT.lua] [ROM [LINKED_ROM | GBA_ROM]]\n", 0), 0u) << out;
    EXPECT_EQ(err, "");
}

TEST(DesktopProgram, NoDisplayIsOneErrorAndAFailure) {
    kivrel_test::TempDir dir;
    // An empty DISPLAY counts as unset.
    auto [status, out, err] =
        run({PROGRAM}, {"DISPLAY=", "WAYLAND_DISPLAY=", "KIVREL_HOME=" + dir.path().string()}, dir.path());
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "the program did not end";
    EXPECT_EQ(err, "kivrel: opening the main window: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
}

TEST(DesktopProgram, TerminationDuringAGameWritesTheResumePoint) {
    KIVREL_NEEDS_TESTROMS();
    if (!uifw::test::xvfb(1600, 1000)) GTEST_SKIP() << "Xvfb is not installed";
    for (int sig : {SIGTERM, SIGINT}) {
        kivrel_test::TempDir dir;
        fs::path game = dir.path() / "GAME.gb";
        fs::copy_file(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb", game);
        int devnull = open("/dev/null", O_WRONLY);
        pid_t app = kivrel_test::spawn(
            {PROGRAM, game.string()},
            {"DISPLAY=" + std::string(getenv("DISPLAY")), "LIBGL_ALWAYS_SOFTWARE=1",
             "KIVREL_HOME=" + (dir.path() / "home").string(), "SDL_AUDIODRIVER=dummy"},
            devnull, devnull);
        close(devnull);
        ASSERT_GT(app, 0);
        // The game runs once its battery lock is taken; give it a moment of play.
        fs::path locks = dir.path() / "home/Library/Application Support/kivrel/Locks";
        for (int i = 0; i < 200 && (!fs::exists(locks) || fs::is_empty(locks)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kill(app, sig);
        EXPECT_EQ(kivrel_test::wait_status_within(app), 0) << "signal " << sig;
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "GAME.ss0")) << "signal " << sig;
    }
}

}  // namespace
