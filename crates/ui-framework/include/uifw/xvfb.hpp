#pragma once
// A private X server for tests that draw on real windows: started on first use on a free
// display, stopped when the test program exits. Test support only; the application never
// starts one.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace uifw::test {

namespace detail {

struct XvfbServer {
    pid_t pid = 0;
    bool started = false;
    bool ready = false;

    ~XvfbServer() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
    }
};

inline XvfbServer& xvfb_server() {
    static XvfbServer server;
    return server;
}

}  // namespace detail

// Starts /usr/bin/Xvfb on a free display with these arguments, its output thrown away; `pid` is its process
// (0 when it could not start). Its display number, empty when it has not said one within 30 s.
inline std::string start_xvfb(const std::vector<std::string>& arguments, pid_t& pid) {
    pid = 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1])};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Not the test's output either: a server left behind by a crashed test must not hold the runner's pipe.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], fds[1]);  // keeps the write end open in the server
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (pid > 0 && poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    return number;
}

// Sets DISPLAY (and software OpenGL) for a private Xvfb of the given screen size, started by
// the first call. False when Xvfb is not installed or has not said its display within 30 s.
inline bool xvfb(int width = 1024, int height = 768) {
    detail::XvfbServer& s = detail::xvfb_server();
    if (s.started) return s.ready;
    s.started = true;
    if (access("/usr/bin/Xvfb", X_OK) != 0) return false;
    // -noreset: a server that resets when its last client leaves refuses connections for a moment, so a
    // second window system opened in one test could find no display.
    // -r: no key repeat. A loaded machine can hold a typed key past the repeat delay, and a repeat
    // would type its letter twice.
    const std::string display = start_xvfb(
        {"-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset", "-r"},
        s.pid);
    if (display.empty()) return false;
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    s.ready = true;
    return true;
}

}  // namespace uifw::test
