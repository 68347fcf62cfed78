/*
 * Connects the app to OpenRouter through a browser sign-in with PKCE. sign_in binds a loopback
 * listener, makes a verifier and its challenge, reports the authorize URL, then waits up to ten
 * minutes for the browser to come back to /callback. Callback::wait accepts connections without
 * blocking and reads each request against its own deadline, and read_callback picks out the code.
 * The code and verifier are exchanged for a key, the key store saves it, and the waiting browser
 * tab is answered with an HTML page describing the outcome. Each path through sign_in ends with
 * one done event.
 */
#include "emu_guide/login.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "emu_core/utf8.hpp"
#include "emu_guide/url.hpp"
#include "pipes.hpp"
#include "text.hpp"

namespace emu_guide::login {

// gethostname is given one byte less than the zeroed buffer, so the last byte always ends the
// string even when the name is truncated.
std::string device_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    std::string lossy = emu_core::utf8::lossy(name);
    return std::string(text::trim(lossy));
}

// An empty or blank device name gives the bare label; otherwise the trimmed name follows a middle
// dot.
std::string key_label(std::string_view device) {
    std::string_view name = text::trim(device);
    if (name.empty()) return "Corvane Emulator";
    return fmt::format("Corvane Emulator \u00B7 {}", name);
}

// NoKey appends the API error's message when one is held, and nothing after the colon otherwise.
std::string LoginError::message() const {
    switch (kind_) {
        case Kind::Start: return fmt::format("Couldn't start connecting: {}", os_.message());
        case Kind::Declined: return "Access was declined on OpenRouter.";
        case Kind::TimedOut: return "OpenRouter didn't send the browser back in time.";
        case Kind::Cancelled: return "Connecting was cancelled.";
        case Kind::NoKey: return fmt::format("OpenRouter didn't issue a key: {}", api_ ? api_->message() : "");
        case Kind::Save: return fmt::format("The key couldn't be saved: {}", os_.message());
    }
    return {};
}

// ---- Pages ---------------------------------------------------------------------------------

std::string escape_html(std::string_view text) {
    // Escapes the characters that could open a tag, start an entity or close a quoted attribute,
    // so a failure message appears in the page as text.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string http_answer(std::string_view status, const CallbackPage& page) {
    std::string title, heading, body;
    switch (page.kind) {
        case CallbackPage::Kind::Connected:
            title = "OpenRouter connected";
            heading = "OpenRouter is connected";
            body = "Corvane Emulator can now ask OpenRouter's models about your games. You can close this tab.";
            break;
        case CallbackPage::Kind::Declined:
            title = "OpenRouter not connected";
            heading = "OpenRouter wasn't connected";
            body = "You declined access. To connect later, choose Connect OpenRouter in Corvane Emulator's settings.";
            break;
        case CallbackPage::Kind::Failed:
            title = "OpenRouter not connected";
            heading = "OpenRouter wasn't connected";
            body = page.message;
            // A period is added unless the message already ends with one, so the fixed advice
            // follows a full sentence. An empty message becomes just "." followed by the advice.
            if (body.empty() || body.back() != '.') body += '.';
            body += " Try again from Corvane Emulator's settings.";
            break;
        case CallbackPage::Kind::NotFound:
            title = "Not found";
            heading = "Not found";
            break;
    }
    // The CSS braces are doubled because fmt reads single braces as fields. Only the body is
    // escaped, since title and heading are fixed strings here. The script drops the query, which
    // held the code, from the address bar.
    std::string document = fmt::format(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title><meta name=\"viewport\" "
        "content=\"width=device-width,initial-scale=1\"><style>:root{{color-scheme:light dark}}"
        "body{{margin:0;min-height:100vh;display:grid;place-items:center;font:15px/1.5 -apple-system,"
        "BlinkMacSystemFont,sans-serif;background:#fff;color:#232327}}@media (prefers-color-scheme:dark)"
        "{{body{{background:#0b0b0d;color:#ededf0}}}}main{{max-width:400px;padding:32px;text-align:center}}"
        "h1{{font-size:19px;font-weight:600;margin:0 0 8px}}p{{margin:0;opacity:.72}}</style></head><body><main><h1>"
        "{}</h1><p>{}</p></main><script>history.replaceState(null,\"\",location.pathname)</script></body></html>",
        title, heading, escape_html(body));
    // content-length counts the document's bytes, and connection: close matches the shutdown that
    // respond performs after sending.
    return fmt::format(
        "HTTP/1.1 {}\r\ncontent-type: text/html; charset=utf-8\r\ncache-control: no-store\r\ncontent-length: "
        "{}\r\nconnection: close\r\n\r\n{}",
        status, document.size(), document);
}

// Closes this side's socket before taking the other's. The other is left at -1, so its destructor
// closes nothing.
Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

// Takes the connection by value, so it closes when this returns. MSG_NOSIGNAL keeps a closed tab
// from raising SIGPIPE. Interrupted sends retry, and a zero or any other failure gives up.
void respond(Connection stream, std::string_view status, const CallbackPage& page) {
    std::string answer = http_answer(status, page);
    size_t done = 0;
    while (done < answer.size()) {
        ssize_t n = ::send(stream.fd(), answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // Half-closes the write side only after the whole answer went out, marking the end of the
    // response.
    if (done == answer.size()) ::shutdown(stream.fd(), SHUT_WR);
}

// ---- Listening -----------------------------------------------------------------------------

emu_core::Result<Callback, emu_os::IoError> Callback::bind_at(uint16_t port) {
    // Each socket is added to cb as soon as it opens, so cb's destructor closes it on any error
    // return below.
    Callback cb;
    int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v4 < 0) return emu_core::err(emu_os::IoError::last());
    cb.fds_.push_back(v4);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4.sin_port = htons(port);
    if (::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 || ::listen(v4, 16) != 0)
        return emu_core::err(emu_os::IoError::last());
    socklen_t len = sizeof a4;
    if (::getsockname(v4, reinterpret_cast<sockaddr*>(&a4), &len) != 0) return emu_core::err(emu_os::IoError::last());
    cb.port_ = ntohs(a4.sin_port);

    // ::1 on the same port when the system offers it; IPv4 alone is enough.
    int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6 >= 0) {
        int one = 1;
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        a6.sin6_port = htons(cb.port_);
        if (::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && ::listen(v6, 16) == 0)
            cb.fds_.push_back(v6);
        else
            ::close(v6);
    }
    // Listeners are made nonblocking so that accept4 in wait returns at once when no one is
    // connecting.
    for (int fd : cb.fds_) {
        int on = 1;
        if (::ioctl(fd, FIONBIO, &on) != 0) return emu_core::err(emu_os::IoError::last());
    }
    return cb;
}

Callback::~Callback() {
    for (int fd : fds_) ::close(fd);
}

namespace {

// Folds ASCII letters only, which covers the header names and token values compared below.
bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (l(a[i]) != l(b[i])) return false;
    }
    return true;
}

}  // namespace

// Returns nothing for a request that is not a navigating GET to /callback. It returns an empty
// inner value when no non-empty code parameter is present, which sign_in treats as declined.
// Otherwise it returns the decoded code; for example, "GET /callback?state=x&code=ab%2B HTTP/1.1"
// gives "ab+".
std::optional<std::optional<std::string>> read_callback(std::string_view request) {
    std::string text = emu_core::utf8::lossy(request);
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (true) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; };
    std::vector<std::string_view> words;
    // lines always holds at least one entry, so front() is valid even for an empty request.
    std::string_view first = lines.front();
    size_t i = 0;
    // Only the method and target are taken; the version and anything after it are ignored.
    while (i < first.size() && words.size() < 2) {
        while (i < first.size() && is_ws(first[i])) ++i;
        size_t start = i;
        while (i < first.size() && !is_ws(first[i])) ++i;
        if (i > start) words.push_back(first.substr(start, i - start));
    }
    if (words.size() < 2 || words[0] != "GET") return std::nullopt;
    // Headers run until the first empty line. Fetch metadata, when sent, must describe a top-level
    // document navigation; other fetch modes and destinations are refused.
    for (size_t k = 1; k < lines.size() && !lines[k].empty(); ++k) {
        size_t colon = lines[k].find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = text::trim(lines[k].substr(0, colon));
        std::string_view value = text::trim(lines[k].substr(colon + 1));
        if (equals_nocase(name, "sec-fetch-mode") && !equals_nocase(value, "navigate")) return std::nullopt;
        if (equals_nocase(name, "sec-fetch-dest") && !equals_nocase(value, "document")) return std::nullopt;
    }
    std::string_view target = words[1];
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (path != "/callback") return std::nullopt;
    while (true) {
        size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        // The first parameter whose decoded name is code decides the result; any later code
        // parameter is ignored.
        if (url::decode_with(name, true) == "code") {
            std::string code = url::decode_with(value, true);
            if (code.empty()) return std::optional<std::string>();
            return std::optional<std::string>(std::move(code));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::optional<std::string>();
}

namespace {

// A browser connection whose request is still arriving.
struct Reading {
    Connection conn;
    std::string request;
    std::chrono::steady_clock::time_point deadline;
};

// Each connection has this long to send its whole request; they are read side by side, so a
// slow or silent client never holds up the real callback.
constexpr auto REQUEST_TIME = std::chrono::seconds(3);
// read_more treats a request past this size as whole, which bounds the memory held for each
// connection.
constexpr size_t MAX_REQUEST = 16384;
constexpr size_t MAX_READING = 64;  // the oldest is dropped for a newer one past this

// Reads what has arrived; true once the request is whole (its blank line, its size cap or the
// end of the stream), false while more may come. A receive error drops the connection.
bool read_more(Reading& r, bool& failed) {
    // Drains the socket in 1 KiB reads until it would block, ends, fails or completes.
    char buf[1024];
    for (;;) {
        // The cap is checked before each read, so a request can pass MAX_REQUEST by less than one
        // buffer.
        if (r.request.size() > MAX_REQUEST) return true;
        ssize_t n = ::recv(r.conn.fd(), buf, sizeof buf, 0);
        if (n > 0) {
            // Only the new bytes, and the three before them, can complete the blank line.
            size_t from = r.request.size() >= 3 ? r.request.size() - 3 : 0;
            r.request.append(buf, static_cast<size_t>(n));
            if (r.request.find("\r\n\r\n", from) != std::string::npos) return true;
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        // EAGAIN and EWOULDBLOCK only mean nothing more has arrived yet.
        if (errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
        return false;
    }
}

// Back to blocking mode with the 3-second send limit, for the answer page.
bool ready_to_answer(const Connection& conn) {
    // The answer goes out with blocking sends, and SO_SNDTIMEO limits each send to three seconds
    // so a stalled browser can't hold the sign-in.
    int off = 0;
    timeval three{3, 0};
    return ::ioctl(conn.fd(), FIONBIO, &off) == 0 &&
           ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &three, sizeof three) == 0;
}

}  // namespace

emu_core::Result<std::pair<Connection, std::optional<std::string>>, LoginError> Callback::wait(
    std::chrono::milliseconds limit, const std::atomic<bool>& cancel) && {
    // Moving into a local means the listeners are closed by its destructor on every return from
    // this function.
    Callback self(std::move(*this));  // the listeners close when the wait ends
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<Reading> reading;
    for (;;) {
        if (cancel.load()) return emu_core::err(LoginError::cancelled());
        auto now = std::chrono::steady_clock::now();
        // The overall deadline is checked once per round, before any more connections are
        // accepted.
        if (now >= deadline) return emu_core::err(LoginError::timed_out());

        for (int listener : self.fds_) {
            int fd;
            while ((fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
                // Past MAX_READING the oldest pending connection is dropped, so many idle
                // connections can't block new ones.
                if (reading.size() >= MAX_READING) reading.erase(reading.begin());
                reading.push_back(Reading{Connection(fd), {}, now + REQUEST_TIME});
            }
        }

        for (size_t i = 0; i < reading.size();) {
            Reading& r = reading[i];
            bool failed = false;
            bool whole = read_more(r, failed);
            if (!whole) {
                // An incomplete request stays until it fails or its own deadline passes, checked
                // against this round's now.
                if (failed || now >= r.deadline) reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
                else ++i;
                continue;
            }
            // The entry is moved out before erasing, since erasing invalidates r.
            Reading done = std::move(r);
            reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
            // A connection that can't be switched back to blocking is dropped without an answer.
            if (!ready_to_answer(done.conn)) continue;
            auto code = read_callback(done.request);
            if (!code) {
                // Any other request, such as a favicon fetch, gets a 404 and the wait goes on.
                respond(std::move(done.conn), "404 Not Found", CallbackPage::not_found());
                continue;
            }
            // The connection is returned still open so sign_in can answer it once the key exchange
            // has finished.
            return std::make_pair(std::move(done.conn), std::move(*code));
        }

        // Sleeps until a connection or a request arrives, 50 ms at most, so the cancel flag and
        // the deadlines are seen.
        std::vector<pollfd> fds;
        for (int listener : self.fds_) fds.push_back({listener, POLLIN, 0});
        for (const auto& r : reading) fds.push_back({r.conn.fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 50);
    }
}

// ---- PKCE ----------------------------------------------------------------------------------

namespace {
// EVP_EncodeBlock writes padded standard base64, four characters per three bytes. Removing the
// padding and mapping + and / to - and _ makes it URL-safe; 32 bytes give 44 characters, 43 after
// the single '='.
std::string base64url(const unsigned char* bytes, size_t n) {
    std::string out(4 * ((n + 2) / 3), '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}
}  // namespace

// The challenge is the base64url form of the SHA-256 digest of the verifier's bytes: 32 bytes
// become 43 characters.
std::string challenge_of(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

emu_core::Result<Pkce, emu_os::IoError> make_pkce() {
    unsigned char random[32];
    // 32 random bytes become a 43-character verifier.
    if (::getentropy(random, sizeof random) != 0) return emu_core::err(emu_os::IoError::last());
    Pkce p;
    p.verifier = base64url(random, sizeof random);
    p.challenge = challenge_of(p.verifier);
    return p;
}

// ---- The procedure -------------------------------------------------------------------------

void sign_in(const key::KeyStore& store, const api::Endpoints& endpoints, std::shared_ptr<std::atomic<bool>> cancel,
             const std::function<void(Event)>& send) {
    // The device-based label is passed to authorize_url below.
    std::string label = key_label(device_name());
    // Every exit reports through done, so the receiver gets one final event carrying the error, or
    // none on success.
    auto done = [&](std::optional<LoginError> e) { send(Event::done(std::move(e))); };

    auto callback = Callback::bind();
    if (!callback) return done(LoginError::start(callback.error()));
    auto pkce = make_pkce();
    if (!pkce) return done(LoginError::start(pkce.error()));
    // This progress event carries the authorize URL for the browser to open.
    send(Event::progress(endpoints.authorize_url(callback->port(), pkce->challenge, label)));

    // Waits up to 600 seconds; the shared cancel flag lets another thread end the wait early.
    auto waited = std::move(*callback).wait(std::chrono::seconds(600), *cancel);
    if (!waited) return done(std::move(waited).error());
    auto [conn, code] = std::move(waited).value();
    // No code means access was declined, so the tab gets the declined page with a 200 status.
    if (!code) {
        respond(std::move(conn), "200 OK", CallbackPage::declined());
        return done(LoginError::declined());
    }
    // A progress event without a URL marks the move from waiting on the browser to exchanging the
    // code.
    send(Event::progress(std::nullopt));
    std::optional<LoginError> failure;
    auto key = endpoints.exchange(*code, pkce->verifier);
    if (!key) {
        failure = LoginError::no_key(std::move(key).error());
    } else if (auto saved = store.save(*key); !saved) {
        failure = LoginError::save(saved.error());
    }
    // The tab is answered only after the exchange and the save, so its page shows the real
    // outcome; the connection was kept open for this.
    if (failure)
        respond(std::move(conn), "200 OK", CallbackPage::failed(failure->message()));
    else
        respond(std::move(conn), "200 OK", CallbackPage::connected());
    done(std::move(failure));
}

}  // namespace emu_guide::login
