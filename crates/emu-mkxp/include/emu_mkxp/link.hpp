#pragma once
// The link between the RPG Maker core and the bridge script inside the player: one Unix stream
// socket in a private folder. Only a process of this user that sends the run's token is taken.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"

namespace emu_mkxp::link {

using emu_os::IoError;
template <class T>
using IoResult = emu_core::Result<T, IoError>;

inline constexpr uint16_t VERSION = 3;
inline constexpr uint8_t STEP = 0;
inline constexpr uint8_t SAVE = 1;
inline constexpr uint8_t LOAD = 2;
inline constexpr uint8_t RESET = 1;  // STEP's flag
inline constexpr uint32_t NO_STATE = 0xFFFFFFFF;
inline constexpr uint32_t LARGEST_STATE = 0x10000000;
// The widest and tallest screen the core takes: room for a 4K game; a picture is then at most
// 64 MiB, and a hello that says more is refused before anything is made for it.
inline constexpr uint16_t LARGEST_SIDE = 4096;
inline constexpr size_t TOKEN_SIZE = 32;

// How long each wait may last; tests shorten them.
struct Limits {
    std::chrono::milliseconds accept{60'000};  // for the player to connect
    std::chrono::milliseconds io{30'000};      // each read or write on the link
    std::chrono::milliseconds token{5'000};    // for a connection to send its token
};

// The private folder the runner's sockets and pipes live in: "$XDG_RUNTIME_DIR/kivrel", else
// "kivrel" in the system's temporary folder; mode 0700, owned by this user, not a link.
IoResult<std::filesystem::path> folder();

// 32 random characters a player proves itself with.
IoResult<std::string> new_token();

class Listener {
public:
    Listener(Listener&& o) noexcept;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    ~Listener();

    // The pairs the player's environment needs: KIVREL_LINK (the socket's path) and KIVREL_TOKEN.
    IoResult<std::vector<std::pair<std::string, std::string>>> environment() const;
    const std::filesystem::path& path() const { return path_; }
    const std::string& token() const { return token_; }
    int fd() const { return fd_; }

private:
    Listener(int fd, std::filesystem::path path, std::string token)
        : fd_(fd), path_(std::move(path)), token_(std::move(token)) {}
    friend IoResult<Listener> listen(const std::filesystem::path& path);
    int fd_ = -1;
    std::filesystem::path path_;
    std::string token_;
};

// Replaces whatever is at the path with a listening, non-blocking Unix socket and a new token.
IoResult<Listener> listen(const std::filesystem::path& path);

struct Hello {
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t frame_rate = 0;
    uint32_t pid = 0;
    std::optional<std::string> save_folder;
};

struct SaveAnswer {
    struct State {
        std::vector<uint8_t> bytes;
    };
    struct Refused {
        std::string text;
    };
    std::variant<State, Refused> answer;
};

class Link {
public:
    explicit Link(int fd) : fd_(fd) {}
    Link(Link&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Link& operator=(Link&& o) noexcept;
    Link(const Link&) = delete;
    ~Link();

    // The receive and the send time limits, in that order.
    IoResult<void> set_limits(std::chrono::milliseconds each);
    IoResult<Hello> hello();
    IoResult<SaveAnswer> save();
    // Exactly n bytes; n over LARGEST_STATE is refused unread. The buffer grows with what arrives,
    // so a length the bridge does not send costs no memory.
    IoResult<std::vector<uint8_t>> bytes(uint32_t n);
    IoResult<uint32_t> u32();
    IoResult<void> read_exact(std::span<uint8_t> into);
    IoResult<void> write_all(std::span<const uint8_t> bytes);
    // Both directions shut; errors ignored.
    void shut_down();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Waits for the player: accepts until the limit passes (polling every 10 ms), or until `gone` says
// the player has ended (the error then reads as a closed link). A connection from another user, or
// one that does not send the token in time, is closed and waiting goes on.
IoResult<Link> accept_while(const Listener& listener, const Limits& limits = {},
                            const std::function<bool()>& gone = nullptr);

// Whether the first bytes the socket sends are the expected token: exactly TOKEN_SIZE bytes within
// the wait, compared in full in constant time.
bool sent_token(int fd, std::string_view expected, std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace emu_mkxp::link
