// Capturing a program's output (zenity's answer, gsettings' value) when the program leaves another
// behind holding its pipes.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "kivrel_test/stranger.hpp"
#include "services.hpp"

namespace {

namespace fs = std::filesystem;

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(Capture, AProgramLeftHoldingThePipesIsNotWaitedFor) {
    // As a D-Bus daemon that GTK starts may do: the capture returns within its grace, with the
    // program's answer and status, and leaves no descriptor open.
    fs::path pid_file = fs::temp_directory_path() / ("kivrel-capture-" + std::to_string(::getpid()));
    size_t before = open_descriptors();
    auto start = std::chrono::steady_clock::now();
    auto got = uifw::detail::run_capture(
        {"/bin/sh", "-c", "sleep 20 & echo $! > '" + pid_file.string() + "'; echo /chosen/game.gba; exit 0"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 0);
    EXPECT_EQ(got->out, "/chosen/game.gba\n");
    EXPECT_EQ(open_descriptors(), before);
    pid_t left = 0;
    std::ifstream(pid_file) >> left;
    ASSERT_GT(left, 0);
    ::kill(left, SIGKILL);
    fs::remove(pid_file);
}

TEST(Capture, AProgramReapedElsewhereIsNeverSignalledAgain) {
    // With SIGCHLD ignored the system reaps the program as it ends, so the capture's own check
    // fails (ECHILD). Its pid is then free: a process that takes it must get no signal, neither
    // from the capture nor from the end of the captured programs at quit.
    fs::path pid_file = fs::temp_directory_path() / ("kivrel-capture-" + std::to_string(::getpid()));
    auto before = ::signal(SIGCHLD, SIG_IGN);
    auto got = uifw::detail::run_capture({"/bin/sh", "-c", "echo $$ > '" + pid_file.string() + "'"});
    ::signal(SIGCHLD, before);
    ASSERT_TRUE(got);
    EXPECT_NE(got->err, "");
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    fs::remove(pid_file);
    ASSERT_GT(pid, 0);
    kivrel_test::Stranger other(pid);
    if (!other.started()) GTEST_SKIP() << "pid " << pid << " cannot be taken here (clone3's set_tid needs root)";
    ASSERT_TRUE(other.alive());
    uifw::detail::end_captured_programs();
    EXPECT_TRUE(other.alive()) << "the end at quit signalled a pid the capture had lost";
}

}  // namespace
