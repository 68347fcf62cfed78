/*
 * Starts a private Xvfb capped at 64 clients and lets a test take nearly all of its connections,
 * so the next client finds only a few left.
 */
#include "crowded_x_server.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <X11/Xlib.h>

#include "uifw/xvfb.hpp"

namespace uifw::test {

CrowdedXServer::CrowdedXServer() {
    number_ = start_xvfb({"-screen", "0", "320x240x24", "-nolisten", "tcp", "-noreset", "-maxclients", "64"}, pid_);
}

CrowdedXServer::~CrowdedXServer() {
    // Held connections close before the server is ended.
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
