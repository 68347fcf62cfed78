/*
 * Provides file descriptor helpers for the curl pipes. They cover a full write that reports a
 * closed reader as EPIPE without a SIGPIPE, clearing O_NONBLOCK, closing with a reset, and ASCII
 * trimming.
 */
#include "pipes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace emu_guide::pipes {

int write_all(int fd, std::span<const uint8_t> bytes) {
    // SIGPIPE is held back on this thread while writing; one it raised is taken off again.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Blocking only delays delivery, and the old mask is restored at the end.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool was_pending = false;
    {
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was already pending before the write didn't come from it, so it is left
        // for the restored mask to deliver.
        was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    int result = 0;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        result = n == 0 ? EIO : errno;
        break;
    }
    // A zero-timeout sigtimedwait takes away the SIGPIPE this write raised, so restoring the mask
    // doesn't deliver it. EINTR retries the wait.
    if (result == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

void set_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Setting -1 makes a second call on the same variable do nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace emu_guide::pipes
