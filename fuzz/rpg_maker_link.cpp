// The RPG Maker bridge's messages as the core reads them: the hello, then answers to SAVE (a state,
// or a refusal with its reason) until the link fails. The input is what the bridge sends.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "emu_mkxp/link.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int room = static_cast<int>(size) + 65536;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    emu_mkxp::link::Link link(fds[0]);
    (void)link.set_limits(std::chrono::milliseconds(200));
    // The whole input is queued at once, then the bridge's side stops sending.
    for (size_t done = 0; done < size;) {
        ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    if (link.hello()) {
        for (int i = 0; i < 64; ++i)
            if (!link.save()) break;
    }
    ::close(fds[1]);
    return 0;
}
