#pragma once
// xdotool for tests that drive real windows. Its search walks every window on the display, and one that closes
// meanwhile (a program's short-lived window, a frame part a window manager makes anew for full screen) ends it
// with an X error, which exits as "nothing matched" does. A run that ends so is made again. Test support only.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace uifw::test {

namespace detail {

// Runs `/usr/bin/timeout <seconds> /usr/bin/xdotool args`; its exit status (-1 when it could not run) and
// whether it told of an X error.
inline int xdotool_once(const std::vector<std::string>& args, long seconds, bool& x_error) {
    x_error = false;
    std::vector<std::string> all{"/usr/bin/timeout", std::to_string(seconds), "/usr/bin/xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(err[1]);
    if (spawned != 0) {
        close(err[0]);
        return -1;
    }
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) != 0;) {
        if (n > 0) said.append(buf, (size_t)n);
        else if (errno != EINTR) break;
    }
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    x_error = said.find("X Error") != std::string::npos;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace detail

// Runs xdotool with `args`, each run cut off after `seconds` (a `--sync` search waits so long at most), again
// while a run ends on an X error, until `seconds` have passed; its exit status: 0 done, 1 nothing matched, 124
// cut off, -1 not run.
inline int xdotool(const std::vector<std::string>& args, long seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const long left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now()).count();
        bool x_error = false;
        const int status = detail::xdotool_once(args, std::max(1L, left), x_error);
        if (!x_error || std::chrono::steady_clock::now() >= end) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace uifw::test
