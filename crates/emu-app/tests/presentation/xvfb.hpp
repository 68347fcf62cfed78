/*
 * Starts one private Xvfb per test program as a gtest global environment, points DISPLAY at it and
 * stops it at teardown. ready stays false when /usr/bin/Xvfb is missing, the pipe or spawn fails,
 * or no display number comes back, so drawing tests have a flag to skip on.
 */
#pragma once
// A private Xvfb for the tests that draw on a real window (started once per test program;
// the drawing tests skip when it is not installed).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace presentation_test {

class Xvfb : public ::testing::Environment {
public:
    void SetUp() override {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        std::string fd = std::to_string(fds[1]);
        // -displayfd makes Xvfb choose a free display and write its number, ended by a newline, to
        // the write end of the pipe.
        std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", "800x600x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        // On a failed spawn pid_ stays 0, so TearDown sends no signal.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&fa);
        // The parent closes its write end so that, if Xvfb never writes, the read loop below hits
        // end of file and display stays empty.
        close(fds[1]);
        std::string display;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') display.push_back(c);
        close(fds[0]);
        if (display.empty()) return;
        setenv("DISPLAY", (":" + display).c_str(), 1);
        // Forces software GL so drawing works on the display without a GPU.
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        ready = true;
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    static inline bool ready = false;

private:
    pid_t pid_ = 0;
};

inline auto* const xvfb = ::testing::AddGlobalTestEnvironment(new Xvfb);

}  // namespace presentation_test
