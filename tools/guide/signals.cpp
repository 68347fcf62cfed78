/*
 * Blocks SIGINT and SIGTERM in the calling thread, which threads it starts later inherit, then a
 * detached thread waits for either signal with sigwait and runs the handler once.
 */
#include "signals.hpp"

#include <signal.h>

#include <thread>

namespace guide_tool {

void on_interrupt(std::function<void()> handler) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler = std::move(handler)] {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) handler();
    }).detach();
}

}  // namespace guide_tool
