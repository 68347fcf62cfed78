/*
 * Carries the local socket link between this process and the game's bridge. listen binds a
 * nonblocking Unix socket and draws a random token, and environment hands the path and token to
 * the game. accept_while then polls until a connection from the same user sends that token, and
 * returns it as a Link. A Link reads the hello header first, then exchanges 4-byte commands for
 * length-prefixed replies, with every number little-endian.
 */
#include "emu_mkxp/link.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "emu_core/utf8.hpp"
#include "bytes.hpp"
#include "emu_mkxp/error.hpp"
#include "emu_os/folders.hpp"
#include "text.hpp"

namespace emu_mkxp::link {

namespace fs = std::filesystem;
using emu_core::err;

namespace {

IoError last() { return IoError::last(); }

using bytes::le16;
using bytes::le32;

IoResult<void> set_timeout(int fd, int option, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    // The limit is split into whole seconds and leftover microseconds: 1500 ms becomes 1 s and
    // 500000 µs; zero turns the timeout off.
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return err(last());
    return emu_core::ok;
}

bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A failed lookup counts as a stranger, so the connection is refused rather than let through.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == ::getuid();
}

IoResult<void> read_exact_fd(int fd, std::span<uint8_t> into) {
    size_t done = 0;
    while (done < into.size()) {
        ssize_t n = ::recv(fd, into.data() + done, into.size() - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            return err(io::error(io::UNEXPECTED_END, "the game closed the link"));
        } else if (errno != EINTR) {
            // An expired receive timeout arrives here as EAGAIN through last(), which
            // io::timed_out reads as a stall; EINTR alone is retried.
            return err(last());
        }
    }
    return emu_core::ok;
}

}  // namespace

IoResult<fs::path> folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute runtime folder is used, and if a private folder cannot be made there the
    // temporary folder is tried instead.
    if (runtime && runtime[0] == '/') {
        auto made = emu_os::private_folder(fs::path(runtime) / "kivrel");
        if (made) return made;
    }
    auto temp = emu_os::temp_dir();
    if (!temp) return err(std::move(temp).error());
    return emu_os::private_folder(*temp / "kivrel");
}

IoResult<std::string> new_token() {
    uint8_t raw[TOKEN_SIZE / 2];
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so it is called until the buffer is full.
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(last());
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (uint8_t b : raw) {
        token += hex[b >> 4];
        // Each byte becomes two lowercase hex digits, high nibble first: 0xA7 gives "a7", so the
        // token is TOKEN_SIZE characters long.
        token += hex[b & 15];
    }
    return token;
}

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), token_(std::move(o.token_)) {
    // The source gives up its descriptor so only one destructor closes it.
    o.fd_ = -1;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult<std::vector<std::pair<std::string, std::string>>> Listener::environment() const {
    const std::string& p = path_.native();
    if (!emu_core::utf8::valid(p))
        return err(io::error(io::INVALID_INPUT, text::lossy(p) + " is not a UTF-8 path"));
    return std::vector<std::pair<std::string, std::string>>{{"KIVREL_LINK", p}, {"KIVREL_TOKEN", token_}};
}

IoResult<Listener> listen(const fs::path& path) {
    const std::string& p = path.native();
    // A socket file left by an earlier run would make bind fail, so it is removed first; a missing
    // one is fine.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return err(last());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (p.find('\0') != std::string::npos) return err(IoError::from_errno(EINVAL));
    // sun_path needs room for the terminating zero, which the zeroed address already supplies.
    if (p.size() >= sizeof addr.sun_path) return err(IoError::from_errno(ENAMETOOLONG));
    std::memcpy(addr.sun_path, p.data(), p.size());
    // The token is made before the socket so that a failure here leaves no descriptor to close.
    auto token = new_token();
    if (!token) return err(std::move(token).error());
    // Nonblocking so that accept4 in accept_while returns at once when nobody is waiting.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return err(last());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        IoError e = last();
        ::close(fd);
        return err(std::move(e));
    }
    return Listener(fd, path, std::move(token.value()));
}

Link& Link::operator=(Link&& o) noexcept {
    if (this != &o) {
        // The old descriptor is closed before taking over the other's, and self-assignment is left
        // alone.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Link::~Link() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult<void> Link::set_limits(std::chrono::milliseconds each) {
    if (auto r = set_timeout(fd_, SO_RCVTIMEO, each); !r) return r;
    return set_timeout(fd_, SO_SNDTIMEO, each);
}

IoResult<void> Link::read_exact(std::span<uint8_t> into) { return read_exact_fd(fd_, into); }

IoResult<void> Link::write_all(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            return err(last());
        }
    }
    return emu_core::ok;
}

IoResult<uint32_t> Link::u32() {
    uint8_t b[4];
    if (auto r = read_exact(b); !r) return err(std::move(r).error());
    return le32(b);
}

IoResult<Hello> Link::hello() {
    uint8_t head[16];
    if (auto r = read_exact(head); !r) return err(std::move(r).error());
    // Header layout: bytes 0-3 the magic, 4-5 the version, 6-7 width, 8-9 height, 10-11 frame
    // rate, 12-15 the pid.
    if (std::memcmp(head, "KVRL", 4) != 0 || le16(head + 4) != VERSION)
        return err(io::error(io::INVALID_DATA, "the game's bridge speaks another version of the link"));
    Hello h;
    h.width = le16(head + 6);
    h.height = le16(head + 8);
    h.frame_rate = le16(head + 10);
    h.pid = le32(head + 12);
    if (h.width == 0 || h.height == 0) return err(io::error(io::INVALID_DATA, "the game said its screen has no size"));
    if (h.width > LARGEST_SIDE || h.height > LARGEST_SIDE)
        return err(io::error(io::INVALID_DATA,
                             fmt::format("the game said its screen is {}×{}, too big to be one", h.width, h.height)));
    uint8_t nb[2];
    if (auto r = read_exact(nb); !r) return err(std::move(r).error());
    std::string folder(le16(nb), '\0');
    // The folder bytes are always read, even when they are dropped next, so the stream stays in
    // step for the first frame.
    if (auto r = read_exact({reinterpret_cast<uint8_t*>(folder.data()), folder.size()}); !r)
        return err(std::move(r).error());
    // An empty or non-UTF-8 folder leaves save_folder unset rather than failing the hello.
    if (!folder.empty() && emu_core::utf8::valid(folder)) h.save_folder = std::move(folder);
    return h;
}

IoResult<std::vector<uint8_t>> Link::bytes(uint32_t n) {
    if (n > LARGEST_STATE) return err(io::error(io::INVALID_DATA, "the game sent a state too big to be one"));
    constexpr size_t piece = size_t{1} << 20;
    std::vector<uint8_t> out;
    while (out.size() < n) {
        size_t at = out.size();
        // Growing by 1 MiB pieces means a peer that claims a large size but sends little never
        // causes the whole allocation up front; 2.5 MiB is read as 1, 1 and 0.5 MiB.
        out.resize(at + std::min<size_t>(piece, n - at));
        if (auto r = read_exact({out.data() + at, out.size() - at}); !r) return err(std::move(r).error());
    }
    return out;
}

IoResult<SaveAnswer> Link::save() {
    const uint8_t command[4] = {SAVE, 0, 0, 0};
    if (auto r = write_all(command); !r) return err(std::move(r).error());
    auto n = u32();
    if (!n) return err(std::move(n).error());
    // Reply: a 4-byte length and that many state bytes, or NO_STATE followed by a 4-byte length
    // and a refusal reason.
    if (*n != NO_STATE) {
        auto state = bytes(*n);
        if (!state) return err(std::move(state).error());
        return SaveAnswer{SaveAnswer::State{std::move(state.value())}};
    }
    auto m = u32();
    if (!m) return err(std::move(m).error());
    auto reason = bytes(*m);
    if (!reason) return err(std::move(reason).error());
    std::string_view raw(reinterpret_cast<const char*>(reason->data()), reason->size());
    return SaveAnswer{SaveAnswer::Refused{text::lossy(raw)}};
}

void Link::shut_down() {
    // shutdown rather than close: a blocked read on the socket returns, and the descriptor is
    // still closed by the destructor.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool sent_token(int fd, std::string_view expected, std::chrono::milliseconds wait) {
    if (!set_timeout(fd, SO_RCVTIMEO, wait)) return false;
    uint8_t got[TOKEN_SIZE];
    bool read = read_exact_fd(fd, got).ok();
    // The timeout is cleared even when the read failed, and a failed reset rejects the peer as
    // well.
    bool reset = set_timeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(0)).ok();
    if (!read || !reset || expected.size() != TOKEN_SIZE) return false;
    // Every byte is looked at, so the time taken says nothing of where a difference lies.
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < TOKEN_SIZE; ++i) diff = diff | (got[i] ^ static_cast<uint8_t>(expected[i]));
    return diff == 0;
}

IoResult<Link> accept_while(const Listener& listener, const Limits& limits, const std::function<bool()>& gone) {
    auto deadline = std::chrono::steady_clock::now() + limits.accept;
    for (;;) {
        int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Blocking from here on; a stranger is closed and waiting goes on.
            int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                IoError e = last();
                ::close(fd);
                return err(std::move(e));
            }
            // A connection that fails either check is closed and the loop tries again at once,
            // without sleeping.
            if (same_user(fd) && sent_token(fd, listener.token(), limits.token)) return Link(fd);
            ::close(fd);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            return err(last());
        }
        // The deadline is checked after every attempt, so a stream of rejected strangers cannot
        // stretch the wait past limits.accept.
        if (std::chrono::steady_clock::now() >= deadline)
            return err(io::error(io::TIMED_OUT, "the game did not connect in time"));
        // Whether the game has ended is asked only when no connection came, and polling pauses 10
        // ms between tries.
        if (fd < 0 && gone && gone()) return err(io::error(io::UNEXPECTED_END, "the game ended before it connected"));
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace emu_mkxp::link
