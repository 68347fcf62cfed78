#pragma once
// Browser sign-in to OpenRouter with PKCE and a loopback callback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_guide/api.hpp"
#include "emu_guide/key.hpp"
#include "emu_os/error.hpp"

namespace emu_guide::login {

// The computer's name (gethostname), trimmed, or empty.
std::string device_name();
// "Corvane Emulator · {name}", or "Corvane Emulator" without a name.
std::string key_label(std::string_view device);

class LoginError {
public:
    enum class Kind : uint8_t { Start = 0, Declined = 1, TimedOut = 2, Cancelled = 3, NoKey = 4, Save = 5 };

    static LoginError start(emu_os::IoError e) { return LoginError(Kind::Start, std::move(e)); }
    static LoginError declined() { return LoginError(Kind::Declined); }
    static LoginError timed_out() { return LoginError(Kind::TimedOut); }
    static LoginError cancelled() { return LoginError(Kind::Cancelled); }
    static LoginError no_key(api::ApiError e) {
        LoginError l(Kind::NoKey);
        l.api_ = std::move(e);
        return l;
    }
    static LoginError save(emu_os::IoError e) { return LoginError(Kind::Save, std::move(e)); }

    Kind kind() const { return kind_; }
    const std::optional<api::ApiError>& api() const { return api_; }
    std::string message() const;

private:
    explicit LoginError(Kind k, emu_os::IoError os = {}) : kind_(k), os_(std::move(os)) {}
    Kind kind_;
    emu_os::IoError os_;
    std::optional<api::ApiError> api_;
};

struct CallbackPage {
    enum class Kind : uint8_t { Connected, Declined, Failed, NotFound };
    Kind kind = Kind::NotFound;
    std::string message;  // Failed

    static CallbackPage connected() { return {Kind::Connected, {}}; }
    static CallbackPage declined() { return {Kind::Declined, {}}; }
    static CallbackPage failed(std::string m) { return {Kind::Failed, std::move(m)}; }
    static CallbackPage not_found() { return {Kind::NotFound, {}}; }
};

// "&", "<", ">" and the double quote as HTML entities.
std::string escape_html(std::string_view text);
// The whole HTTP answer for a page.
std::string http_answer(std::string_view status, const CallbackPage& page);

// An accepted browser connection; closed when dropped.
class Connection {
public:
    Connection() = default;
    explicit Connection(int fd) : fd_(fd) {}
    Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Sends the page and closes the connection; reports nothing.
void respond(Connection stream, std::string_view status, const CallbackPage& page);

// A browser's request: the callback's code (an empty optional inside when it came back without
// one), or none when the request is not the callback.
std::optional<std::optional<std::string>> read_callback(std::string_view request);

// The loopback listener: 127.0.0.1 and, when it can be had, ::1, on one port.
class Callback {
public:
    static emu_core::Result<Callback, emu_os::IoError> bind() { return bind_at(0); }
    // The same on a given IPv4 port (0: the system picks one).
    static emu_core::Result<Callback, emu_os::IoError> bind_at(uint16_t port);
    Callback(Callback&& o) noexcept : fds_(std::move(o.fds_)), port_(o.port_) { o.fds_.clear(); }
    Callback& operator=(Callback&&) = delete;
    ~Callback();
    uint16_t port() const { return port_; }
    size_t listeners() const { return fds_.size(); }

    // Waits for the browser's good request; the code, or none when it came back without one.
    // Other requests get a 404 page and the wait goes on.
    emu_core::Result<std::pair<Connection, std::optional<std::string>>, LoginError> wait(
        std::chrono::milliseconds limit, const std::atomic<bool>& cancel) &&;

private:
    Callback() = default;
    std::vector<int> fds_;
    uint16_t port_ = 0;
};

// The verifier (32 random bytes, base64url without padding) and its S256 challenge.
struct Pkce {
    std::string verifier;
    std::string challenge;
};
emu_core::Result<Pkce, emu_os::IoError> make_pkce();
std::string challenge_of(std::string_view verifier);

// What the sign-in tells the app: the address to open (Progress with an address), the browser's
// return (Progress without), and the end (Done; no error means the key is saved).
struct Event {
    enum class Kind : uint8_t { Progress, Done };
    Kind kind = Kind::Progress;
    std::optional<std::string> address;
    std::optional<LoginError> error;

    static Event progress(std::optional<std::string> a) { return {Kind::Progress, std::move(a), std::nullopt}; }
    static Event done(std::optional<LoginError> e) { return {Kind::Done, std::nullopt, std::move(e)}; }
};

// The whole sign-in, on the caller's thread. Exactly one Done is sent, last.
void sign_in(const key::KeyStore& store, const api::Endpoints& endpoints, std::shared_ptr<std::atomic<bool>> cancel,
             const std::function<void(Event)>& send);

}  // namespace emu_guide::login
