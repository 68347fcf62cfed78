#include "crowded_x_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

extern char** environ;

namespace uifw::test {

CrowdedXServer::CrowdedXServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "320x240x24",
                                  "-nolisten", "tcp", "-noreset", "-maxclients", "64"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], fds[1]);  // keeps the write end open in the server
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (pid_ > 0 && poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number_.push_back(c);
    close(fds[0]);
}

CrowdedXServer::~CrowdedXServer() {
    for (void* d : held_) XCloseDisplay(static_cast<Display*>(d));
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

size_t CrowdedXServer::fill(size_t left) {
    if (number_.empty()) return 0;
    const std::string name = display();
    while (Display* d = XOpenDisplay(name.c_str())) held_.push_back(d);
    for (size_t i = 0; i < left && !held_.empty(); ++i) {
        XCloseDisplay(static_cast<Display*>(held_.back()));
        held_.pop_back();
    }
    return held_.size();
}

}  // namespace uifw::test
