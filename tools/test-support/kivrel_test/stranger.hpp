#pragma once
// A live process that is no child of the test: what a child's pid names once the child was reaped
// behind its owner's back and the pid was taken again. waitpid on it fails with ECHILD; a signal
// sent to it ends it. It is `cat` on a socket: `alive()` sends it a byte and reads the byte back,
// which a process that was signalled to death can no longer do, so the answer needs no waiting.
#include <linux/sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kivrel_test {

class Stranger {
public:
    // Started by a process that ends at once, so that it is nobody's child here. With `want`, it
    // takes that very pid (clone3's set_tid, which needs root); `started()` says whether it could.
    explicit Stranger(pid_t want = 0) {
        int s[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) return;
        pid_t middle = ::fork();
        if (middle == 0) {
            pid_t cat;
            if (want > 0) {
                clone_args args{};
                args.exit_signal = SIGCHLD;
                args.set_tid = reinterpret_cast<uintptr_t>(&want);
                args.set_tid_size = 1;
                cat = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
            } else {
                cat = ::fork();
            }
            if (cat == 0) {
                ::dup2(s[1], 0);
                ::dup2(s[1], 1);
                ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            (void)!::write(s[1], &cat, sizeof cat);
            ::_exit(0);
        }
        ::close(s[1]);
        socket_ = s[0];
        if (middle < 0) return;
        int status;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        pid_t cat = -1;
        if (::read(socket_, &cat, sizeof cat) == static_cast<ssize_t>(sizeof cat) && cat > 0) pid_ = cat;
    }
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;
    // Its input closes, so it ends by itself.
    ~Stranger() {
        if (socket_ >= 0) ::close(socket_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool alive() const {
        char sent = 'k', back = 0;
        if (!started() || ::send(socket_, &sent, 1, MSG_NOSIGNAL) != 1) return false;
        ssize_t n;
        while ((n = ::recv(socket_, &back, 1, 0)) < 0 && errno == EINTR) {
        }
        return n == 1 && back == sent;
    }

private:
    int socket_ = -1;
    pid_t pid_ = -1;
};

}  // namespace kivrel_test
