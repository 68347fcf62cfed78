/*
 * Runs curl downloads as child processes, never through a shell. `takes` screens the address,
 * `curl` and `Download::command` build the arguments, `spawn` starts the child with non-blocking
 * pipes, and `read_output` drives `process::read_pipes`, recording on the Child whether it was
 * reaped or lost. `stop` must follow every reading: it kills and reaps a child the reading left
 * running, so `child.status` is final only after it. `bytes_with` and `to_file_with` then judge
 * the run in order: the reading's result, curl's exit through `ended_well`, the HTTP status
 * through `answered_200`, and last the size against `max_filesize`.
 */
#include "emu_os/fetch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "emu_os/process.hpp"

// Handed to posix_spawn so curl runs with this process's environment.
extern char** environ;

namespace emu_os::fetch {

namespace {

// Decodes UTF-8; invalid input gives none.
std::optional<std::vector<uint32_t>> code_points(std::string_view s) {
    // Each lead byte fixes the sequence length and its payload bits, and each continuation byte
    // adds six more bits: 0xC3 0xA9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    std::vector<uint32_t> out;
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<uint8_t>(s[i]);
        uint32_t cp;
        int len;
        if (b < 0x80) { cp = b; len = 1; }
        else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; len = 2; }
        else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; len = 3; }
        else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; len = 4; }
        else return std::nullopt;
        // A sequence cut off by the end of the string is invalid; nothing is read past the end.
        if (i + len > s.size()) return std::nullopt;
        for (int k = 1; k < len; ++k) {
            auto c = static_cast<uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms are refused by length: 0xC0 0x80 decodes to 0, below the two-byte minimum
        // of 0x80. Values above 0x10FFFF and surrogates are refused too.
        static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += len;
    }
    return out;
}

// ASCII controls and space, DEL and the C1 controls, plus the Unicode space, line and paragraph
// separators; any one of them makes `takes` refuse an address.
bool blank_or_control(uint32_t c) {
    return c <= 32 || (c >= 127 && c <= 159) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy(std::span<const uint8_t> bytes) {
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        size_t len = 1;
        uint8_t b = bytes[i];
        // Bytes of 0xF8 and above and stray continuation bytes keep length 1 and fall through to
        // the replacement branch.
        if (b >= 0xC0 && b < 0xF8) len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // Clipped at the buffer's end, so a truncated final sequence is shorter than `len` and
        // fails the check below.
        std::string_view seq(reinterpret_cast<const char*>(bytes.data() + i), std::min(len, bytes.size() - i));
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            i += 1;
        } else if (seq.size() == len && code_points(seq)) {
            out.append(seq);
            i += len;
        } else {
            // Only the bad byte is consumed, so a valid sequence right after it is still decoded,
            // and each bad byte becomes its own U+FFFD.
            out.append("\xEF\xBF\xBD");
            i += 1;
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string exit_words(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        // `sigabbrev_np` gives the name without "SIG", or null for an unknown number, which is
        // then printed alone.
        const char* abbrev = sigabbrev_np(sig);
        std::string s = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(status)) s += " (core dumped)";
        return s;
    }
    return fmt::format("unrecognised wait status: {}", status);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    // Keeps `bytes_with`'s limit from wrapping when `max_filesize` is near the largest uint64_t.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // Reset to -1, so a second call for the same descriptor does nothing.
    fd = -1;
}

}  // namespace

std::string status_words(int wait_status) { return exit_words(wait_status); }

emu_core::Result<bool, Error> read_output(Child& c, std::vector<uint8_t>& err,
                                          const std::function<bool(std::span<const uint8_t>)>& on_out,
                                          const std::function<std::optional<Error>()>& check) {
    constexpr size_t kKeep = 65536;
    std::optional<Error> checked;
    // Each time `read_pipes` asks whether the child ended, `check` runs first. Its error is kept
    // in `checked` and reported as an IoError only to end the reading. A waitpid error marks the
    // child lost and a seen status marks it reaped, so `stop` never signals that pid.
    process::Ended ended = [&, reaped = process::reaped(c.pid)]() -> emu_core::Result<std::optional<int>, IoError> {
        if (check) {
            checked = check();
            if (checked) return emu_core::err(IoError::with_text(EFBIG, "stopped"));
        }
        auto e = reaped();
        if (!e) {
            c.lost = true;
        } else if (*e) {
            c.reaped = true;
            c.status = **e;
        }
        return e;
    };
    // The pipes are handed over and the Child's fields set to -1; `read_pipes` closes them on
    // every return, so `stop` has nothing left to close for them.
    auto got = process::read_pipes(
        std::exchange(c.out, -1), std::exchange(c.err, -1), ended,
        [&](process::Stream s, std::span<const uint8_t> chunk) {
            if (s == process::Stream::Out) return on_out(chunk);
            process::keep_newest(err, chunk, kKeep);
            return true;
        });
    // A check's error wins over the IoError it provoked in `read_pipes`.
    if (checked) return emu_core::err(std::move(*checked));
    if (!got) return emu_core::err(Error::failed(got.error().message()));
    // False when `on_out` returned false; `bytes_with` takes that as TooBig.
    return !got->stopped;
}

bool takes(Allow allow, std::string_view url) {
    if (url.empty()) return false;
    auto cps = code_points(url);
    if (!cps) return false;
    for (uint32_t c : *cps)
        if (blank_or_control(c)) return false;
    constexpr std::string_view https = "https://";
    if (url.size() > https.size() && url.substr(0, https.size()) == https) return true;
    if (allow == Allow::HttpsOnly) return false;
    constexpr std::string_view loop = "http://127.0.0.1:";
    if (url.substr(0, loop.size()) != loop) return false;
    std::string_view rest = url.substr(loop.size());
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return false;
    return digits == rest.size() || rest[digits] == '/' || rest[digits] == '?' || rest[digits] == '#';
}

std::string user_agent(std::optional<std::string_view> extra) {
    if (extra) return fmt::format("CorvaneEmulator/{} ({}; +{})", VERSION, *extra, WEBSITE);
    return fmt::format("CorvaneEmulator/{} (+{})", VERSION, WEBSITE);
}

std::optional<Command> curl(std::string_view url, std::optional<std::string_view> extra, Allow allow) {
    if (!takes(allow, url)) return std::nullopt;
    // The same list binds redirects through --proto-redir, so only a Loopback download may follow
    // a redirect to plain http.
    std::string proto = allow == Allow::HttpsOnly ? "=https" : "=https,http";
    // --disable, the first argument, keeps curl from reading a config file; --globoff keeps
    // brackets literal; --url passes the address as an option's value, so one starting with '-' is
    // never read as an option.
    return Command{CURL,
                   {"--disable", "--silent", "--show-error", "--connect-timeout", "10", "--user-agent",
                    user_agent(extra), "--proto", proto, "--proto-redir", proto, "--globoff", "--url",
                    std::string(url)}};
}

std::string Error::message() const {
    switch (kind) {
        case Kind::NotHttps: return "its address is not an https:// one";
        case Kind::Spawn:
            if (os.not_found()) return "curl isn't installed";
            return fmt::format("curl didn't start: {}", std::strerror(os.code));
        case Kind::Failed: return text;
        case Kind::Status: return fmt::format("the server answered with HTTP status {}", text);
        case Kind::TooBig: return "it is too big";
    }
    // Reached only for a `kind` outside the enumeration.
    return text;
}

emu_core::Result<Command, Error> Download::command() const {
    auto c = curl(url, std::nullopt, allow);
    // A refused address is NotHttps even when the allowance is Loopback.
    if (!c) return emu_core::err(Error::not_https());
    auto& a = c->args;
    a.insert(a.end(), {"--location", "--max-time", std::to_string(max_time), "--max-filesize",
                       std::to_string(max_filesize)});
    // A large download gives up compression for stall detection: a speed under 1024 bytes a second
    // for 60 seconds aborts the transfer, which is retried up to twice.
    if (large)
        a.insert(a.end(), {"--speed-limit", "1024", "--speed-time", "60", "--retry", "2"});
    else
        a.push_back("--compressed");
    return std::move(*c);
}

std::string curl_reason(std::string_view line) {
    std::string_view t = trim(line);
    while (t.starts_with("curl: ")) t.remove_prefix(6);
    // "(N) ", curl's error number.
    if (t.starts_with('(')) {
        size_t close = 1;
        while (close < t.size() && t[close] >= '0' && t[close] <= '9') ++close;
        // "(N) " goes only when digits, ')' and a space all follow: "curl: (28) Operation timed
        // out" gives "Operation timed out", while "(x) y" stays whole.
        if (close > 1 && close + 1 < t.size() && t[close] == ')' && t[close + 1] == ' ') t.remove_prefix(close + 2);
    }
    return std::string(trim(t));
}

emu_core::Result<void, Error> ended_well(int wait_status, std::span<const uint8_t> standard_error) {
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return emu_core::ok;
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 63) return emu_core::err(Error::too_big());
    std::string text = lossy(standard_error);
    std::string_view rest(text);
    std::string_view last;
    // Keeps the last non-blank line; an empty or blank error stream leaves `last` empty, and the
    // exit status in words is used instead.
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!trim(line).empty()) last = trim(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::string reason = curl_reason(last);
    Error e = Error::failed(!reason.empty() ? std::move(reason) : exit_words(wait_status));
    // curl's "could not resolve host" and "could not connect".
    e.unreachable = WIFEXITED(wait_status) && (WEXITSTATUS(wait_status) == 6 || WEXITSTATUS(wait_status) == 7);
    return emu_core::err(std::move(e));
}

emu_core::Result<void, Error> answered_200(std::span<const uint8_t> text) {
    std::string s = lossy(text);
    std::string_view t = trim(s);
    // "200\n" passes; "404\n" becomes Status with "404".
    if (t == "200") return emu_core::ok;
    return emu_core::err(Error::status(std::string(t)));
}

emu_core::Result<Child, IoError> spawn(const Command& command, const Pipes& pipes) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in, out, err})
            for (int k = 0; k < 2; ++k)
                if (p[k] >= 0) ::close(p[k]);
    };
    // Close-on-exec keeps these pipes out of any other program started meanwhile; only the ends
    // dup2'd onto 0, 1 and 2 reach this child. errno is saved before closing can change it.
    if ((pipes.input && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        close_all();
        return emu_core::err(IoError::from_errno(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipes.input)
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // dup2 onto itself clears close-on-exec in the child only.
    for (int fd : pipes.inherit) posix_spawn_file_actions_adddup2(&fa, fd, fd);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The program path is used as given, without a PATH search. A failure comes back as `rc`, not
    // in errno; ENOENT becomes "curl isn't installed" in `Error::message`.
    int rc = posix_spawn(&pid, command.program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        close_all();
        return emu_core::err(IoError::from_errno(rc));
    }
    // The parent closes the child's ends (in[0], out[1], err[1]), so its readings see end of file
    // once the child's side is closed.
    for (int* p : {in, out, err}) {
        int child_end = p == in ? 0 : 1;
        if (p[child_end] >= 0) ::close(p[child_end]);
    }
    for (int fd : {in[1], out[0], err[0]})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Child c;
    c.pid = pid;
    c.in = in[1];
    c.out = out[0];
    c.err = err[0];
    return c;
}

void stop(Child& child) {
    // A reaped or lost pid may belong to another process by now, so it is neither killed nor
    // waited for.
    const bool ours = !child.reaped && !child.lost && child.pid > 0;
    if (ours) ::kill(child.pid, SIGKILL);
    // Standard input is closed before the wait; the output pipes only after reaping.
    close_fd(child.in);
    while (ours && !child.reaped) {
        int status;
        if (::waitpid(child.pid, &status, 0) >= 0) {
            child.reaped = true;
            child.status = status;
        } else if (errno != EINTR) {
            child.lost = true;
            break;
        }
    }
    close_fd(child.out);
    close_fd(child.err);
}

emu_core::Result<std::vector<uint8_t>, Error> Download::bytes() const {
    auto c = command();
    if (!c) return emu_core::err(std::move(c).error());
    return bytes_with(std::move(c).value());
}

emu_core::Result<std::vector<uint8_t>, Error> Download::bytes_with(Command command) const {
    // The body goes to standard output with "\n<status>" after it, so the last newline separates
    // body from status.
    command.args.insert(command.args.end(), {"--output", "-", "--write-out", "\n%{http_code}"});
    auto spawned = spawn(command);
    if (!spawned) return emu_core::err(Error::spawn(std::move(spawned).error()));
    Child child = std::move(spawned).value();
    // 16 bytes of room for the status suffix; once the output grows past the limit the reading
    // stops and the result is TooBig.
    const uint64_t limit = saturating_add(max_filesize, 16);
    std::vector<uint8_t> out, err;
    auto read = read_output(child, err, [&](std::span<const uint8_t> chunk) {
        out.insert(out.end(), chunk.begin(), chunk.end());
        return out.size() <= limit;
    });
    stop(child);
    if (!read) return emu_core::err(std::move(read).error());
    if (!*read) return emu_core::err(Error::too_big());
    if (auto r = ended_well(child.status, err); !r) return emu_core::err(std::move(r).error());
    size_t split = 0;
    // Body "ab" gives "ab\n200": the last '\n' is at 2, the status text is "200" and the body is
    // cut to 2 bytes. Without any newline, split stays 0 and the whole output is taken as the
    // status.
    for (size_t i = out.size(); i > 0; --i)
        if (out[i - 1] == '\n') { split = i - 1; break; }
    bool has_lf = split < out.size() && !out.empty() && out[split] == '\n';
    std::span<const uint8_t> status_text(out.data() + split + (has_lf ? 1 : 0), out.size() - split - (has_lf ? 1 : 0));
    if (auto r = answered_200(status_text); !r) return emu_core::err(std::move(r).error());
    out.resize(split);
    // The exact check, since the reading allowed 16 extra bytes.
    if (out.size() > max_filesize) return emu_core::err(Error::too_big());
    return out;
}

emu_core::Result<void, Error> Download::to_file(const std::filesystem::path& path) const {
    auto c = command();
    if (!c) return emu_core::err(std::move(c).error());
    return to_file_with(std::move(c).value(), path);
}

emu_core::Result<void, Error> Download::to_file_with(Command command, const std::filesystem::path& path) const {
    // An old file is removed first so it is never taken for this download; any failure but its
    // absence ends the call.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return emu_core::err(Error::failed(std::strerror(errno)));
    auto fail = [&](Error e) -> emu_core::Result<void, Error> {
        ::unlink(path.c_str());
        return emu_core::err(std::move(e));
    };
    // curl writes the body to the path itself; only the status code reaches standard output.
    command.args.insert(command.args.end(), {"--output", path.string(), "--write-out", "%{http_code}"});
    auto spawned = spawn(command);
    if (!spawned) return fail(Error::spawn(std::move(spawned).error()));
    Child child = std::move(spawned).value();
    std::vector<uint8_t> out, err;
    constexpr uint64_t kOutLimit = 1 << 20;
    auto size_of = [&]() -> std::optional<uint64_t> {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return static_cast<uint64_t>(st.st_size);
    };
    // The file is measured as curl writes it; what it writes out is only the status code.
    auto read = read_output(
        child, err,
        [&](std::span<const uint8_t> chunk) {
            // Standard output is kept to 1 MiB; the rest is dropped, but the reading goes on.
            size_t room = out.size() < kOutLimit ? static_cast<size_t>(kOutLimit - out.size()) : 0;
            out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(std::min(room, chunk.size())));
            return true;
        },
        [&]() -> std::optional<Error> {
            // Asked whenever the child's state is checked: a file grown past `max_filesize` stops
            // the reading with TooBig, `stop` kills curl and `fail` removes the partial file.
            auto size = size_of();
            if (size && *size > max_filesize) return Error::too_big();
            return std::nullopt;
        });
    stop(child);
    if (!read) return fail(std::move(read).error());
    if (auto r = ended_well(child.status, err); !r) return fail(std::move(r).error());
    if (auto r = answered_200(out); !r) return fail(std::move(r).error());
    // Checked again after curl has ended, as its last writes can come after the last check; a
    // failed stat skips the check.
    auto size = size_of();
    if (size && *size > max_filesize) return fail(Error::too_big());
    return emu_core::ok;
}

}  // namespace emu_os::fetch
