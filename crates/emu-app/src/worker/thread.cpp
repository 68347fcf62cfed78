#include "worker/thread.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kivrel::worker {

void name_this_thread(std::string_view name) {
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

void raise_priority() {
    auto tid = static_cast<id_t>(syscall(SYS_gettid));
    (void)setpriority(PRIO_PROCESS, tid, -5);
    // Timers of an interactive thread are not coalesced: a paced sleep then ends within
    // tens of microseconds of its due time instead of the default 50 µs slack and more.
    (void)prctl(PR_SET_TIMERSLACK, 10'000UL, 0UL, 0UL, 0UL);
}

}  // namespace kivrel::worker
