#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"

namespace emu_os::fetch {

inline constexpr const char* CURL = "/usr/bin/curl";
inline constexpr const char* VERSION = "0.1.0";
// The maker's website, named in the user agent.
inline constexpr const char* WEBSITE = "https://corvane.dev";

// Which addresses a download accepts.
enum class Allow : uint8_t {
    HttpsOnly = 0,  // "https://" only
    Loopback = 1,   // also "http://127.0.0.1:<port>"
};

// Whether the address is one the allowance accepts (no white space or control characters,
// "https://" and at least one more character, or with Loopback a plain-http loopback address).
bool takes(Allow allow, std::string_view url);

// A program with its argument vector (the program itself not included in args).
struct Command {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Command&) const = default;
};

// "CorvaneEmulator/0.1.0 (+<website>)", or with an extra text "CorvaneEmulator/0.1.0 (<extra>; +<website>)".
std::string user_agent(std::optional<std::string_view> extra);

// The common curl command with its safety options, or none when the address is refused.
// Callers append their own arguments.
std::optional<Command> curl(std::string_view url, std::optional<std::string_view> extra, Allow allow);

struct Error {
    enum class Kind : uint8_t { NotHttps, Spawn, Failed, Status, TooBig };
    Kind kind = Kind::Failed;
    IoError os;        // Spawn
    std::string text;  // Failed: the text; Status: the status as curl wrote it
    bool unreachable = false;  // Failed: the host could not be resolved or reached (no network)

    static Error not_https() { return {Kind::NotHttps, {}, {}}; }
    static Error spawn(IoError e) { return {Kind::Spawn, std::move(e), {}}; }
    static Error failed(std::string t) { return {Kind::Failed, {}, std::move(t)}; }
    static Error status(std::string t) { return {Kind::Status, {}, std::move(t)}; }
    static Error too_big() { return {Kind::TooBig, {}, {}}; }

    // "its address is not an https:// one", "curl isn't installed", "curl didn't start: {}",
    // the failure text, "the server answered with HTTP status {}", "it is too big".
    std::string message() const;
    bool operator==(const Error&) const = default;
};

struct Download {
    std::string url;
    uint64_t max_filesize = 0;  // largest body in bytes
    uint32_t max_time = 0;      // seconds for the whole transfer
    Allow allow = Allow::HttpsOnly;
    bool large = false;         // stall detection and retries instead of compression

    // The curl command of this download (without its output arguments).
    emu_core::Result<Command, Error> command() const;
    // Downloads the body into memory; a body over max_filesize is TooBig.
    emu_core::Result<std::vector<uint8_t>, Error> bytes() const;
    // Downloads into the file at path (replaced); on failure the file is removed.
    emu_core::Result<void, Error> to_file(const std::filesystem::path& path) const;

    // The same with a prepared command (the output arguments are appended to it).
    emu_core::Result<std::vector<uint8_t>, Error> bytes_with(Command command) const;
    emu_core::Result<void, Error> to_file_with(Command command, const std::filesystem::path& path) const;
};

// The reason in one of curl's error lines: trimmed, without its leading "curl: " and its error
// number ("curl: (7) Failed to connect…" gives "Failed to connect…").
std::string curl_reason(std::string_view line);
// Reads curl's end: exit 0 is success, exit 63 TooBig, else Failed with the reason in the last
// non-blank line of its standard error, or the exit status in words. `wait_status` is waitpid's status word.
emu_core::Result<void, Error> ended_well(int wait_status, std::span<const uint8_t> standard_error);
// A wait status in words: "exit status: 3", "signal: 9 (SIGKILL)".
std::string status_words(int wait_status);
// The HTTP status text written by curl must be "200" (after trimming); else Status with it.
emu_core::Result<void, Error> answered_200(std::span<const uint8_t> text);

// A running child with pipes to its standard streams (-1 where none).
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
    bool reaped = false;
    int status = 0;
    // A check of its state failed (waitpid's error): the pid may name another process by now, so
    // it is neither signalled nor waited for again.
    bool lost = false;
};
// What a started child gets besides pipes for its output and errors.
struct Pipes {
    bool input = false;         // a pipe to its standard input (Child::in); else the null device
    std::vector<int> inherit;   // descriptors it keeps under the same numbers (e.g. for --data-binary @/dev/fd/N)
};
// Starts the command (never through a shell). The parent's ends of the pipes do not block.
emu_core::Result<Child, IoError> spawn(const Command& command, const Pipes& pipes = {});
// Kills the child unless reaped or lost, closes its pipes and reaps it.
void stop(Child& child);

// Reads a started child's output and error: `on_out` gets each piece of standard output (returning
// false stops the reading), standard error keeps its newest 64 KiB in `err`. `check`, asked while the
// child runs, stops the reading with its error. The child is marked reaped, with its status, as
// soon as it is reaped, and lost when a check of its state fails, so `stop` never signals its pid
// afterwards; pipes a program it left behind
// holds are not waited for. The result says whether the reading ran to the child's end.
emu_core::Result<bool, Error> read_output(Child& child, std::vector<uint8_t>& err,
                                          const std::function<bool(std::span<const uint8_t>)>& on_out,
                                          const std::function<std::optional<Error>()>& check = {});

}  // namespace emu_os::fetch
