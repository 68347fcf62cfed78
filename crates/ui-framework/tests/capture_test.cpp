// Capturing a program's output (zenity's answer, gsettings' value) when the program leaves another
// behind holding its pipes.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
