#pragma once
// Starting the built program in tests: with environment settings of its own, its output into files, and waiting for it.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivrel_test/loopback.hpp"

extern char** environ;

namespace kivrel_test {

inline const std::string PROGRAM = std::string(KIVREL_BINARY_DIR) + "/crates/emu-app/kivrel";

// `dir`: the program's working folder when not empty. Unless `env` says otherwise, the program finds no
// network beyond loopback (kivrel_test::offline_settings): its downloads from other hosts fail as offline.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int err_fd = -1,
                   int out_fd = -1, const std::string& dir = {}) {
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args, e = env;
    for (auto& setting : offline_settings()) {
        const std::string_view name = std::string_view(setting).substr(0, setting.find('=') + 1);
        if (std::none_of(env.begin(), env.end(), [&](const std::string& s) { return s.starts_with(name); }))
            e.push_back(std::move(setting));
    }
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The given settings replace inherited ones of the same name.
    auto overridden = [&](const char* entry) {
        for (const auto& s : e) {
            size_t eq = s.find('=');
            if (eq != std::string::npos && std::string_view(entry).substr(0, eq + 1) == std::string_view(s).substr(0, eq + 1))
                return true;
        }
        return false;
    };
    for (char** p = environ; *p; ++p)
        if (!overridden(*p)) envp.push_back(*p);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    // Termination signals as a terminal gives them, even when this test runs with them ignored.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid = 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

inline int wait_status(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The status, or -1 after killing a program that did not end within ten seconds.
inline int wait_status_within(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    wait_status(pid);
    return -1;
}

}  // namespace kivrel_test
