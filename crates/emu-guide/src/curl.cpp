/*
 * Runs curl as a child process to make one HTTPS request and turns its output into a status code
 * and a body. request builds the command through the fetch helpers and appends size and time
 * limits plus a write-out format that prints a newline and the HTTP code after the body. It writes
 * the caller's input to curl's standard input, then reads standard output and standard error
 * together until curl exits. The output is split at its last newline: what follows is the status
 * text that parse_status reads, and what comes before is the body. config_header and error_text
 * shape the text that goes into curl and the text that comes back from it.
 */
#include "emu_guide/curl.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "emu_core/utf8.hpp"
#include "emu_os/process.hpp"
#include "pipes.hpp"

namespace emu_guide::curl {

namespace fetch = emu_os::fetch;

namespace {

// Clamps at the largest value instead of wrapping. When a is near the top, a + b would wrap past
// zero, so the test a > max − b picks max. This keeps max_bytes + 16 from turning tiny when
// max_bytes is huge.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// Yields one line of curl config syntax setting a header, or nothing when the text holds a control
// character, since a newline there would end the line and begin another directive.
std::optional<std::string> config_header(std::string_view header) {
    if (emu_core::utf8::has_control(header)) return std::nullopt;
    std::string escaped;
    // Backslashes and double quotes are escaped so the value stays inside its quotes; for example,
    // a"b becomes a\"b.
    for (char c : header) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else escaped.push_back(c);
    }
    return fmt::format("header = \"{}\"\n", escaped);
}

std::string start_error(const emu_os::IoError& error) {
    // A missing program gets its own plain message; other start failures carry the system's text
    // for the error code.
    if (error.not_found()) return "curl isn't installed";
    return fmt::format("curl didn't start: {}", std::strerror(error.code));
}

// Accepts one to five digits after trimming, with one optional leading plus. For example, " 200\n"
// gives 200 and "+404" gives 404, while "-1", "200a" and an empty string give nothing.
std::optional<uint16_t> parse_status(std::string_view text) {
    std::string_view t = pipes::trim(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.size() > 5) return std::nullopt;
    uint32_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    // Five digits always fit in uint32_t, so v cannot overflow; values above 65535, such as 99999,
    // are refused rather than truncated.
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// Standard error is read as text through the lossy decoder before fetch::curl_reason turns it into
// a message.
std::string error_text(std::span<const uint8_t> standard_error) {
    return fetch::curl_reason(
        emu_core::utf8::lossy({reinterpret_cast<const char*>(standard_error.data()), standard_error.size()}));
}

emu_core::Result<Response, std::string> request(std::string_view url, const std::vector<std::string>& args,
                                                std::span<const uint8_t> input, uint32_t max_time,
                                                uint64_t max_bytes, std::string_view program) {
    // Fails when the URL is not HTTPS. On success, the command's program is replaced by the one
    // the caller names.
    auto command = fetch::curl(url, "Guide", fetch::Allow::HttpsOnly);
    if (!command) return emu_core::err(fetch::Error::not_https().message());
    command->program = std::string(program);
    auto& a = command->args;
    // The write-out puts a newline and the HTTP code after the body, and the split below relies on
    // it. --max-filesize has curl itself refuse large answers, which it reports with exit code 63.
    a.insert(a.end(), {"--max-time", std::to_string(max_time), "--max-filesize", std::to_string(max_bytes), "--output",
                       "-", "--write-out", "\n%{http_code}"});
    // The caller's arguments come after the fixed ones.
    a.insert(a.end(), args.begin(), args.end());

    auto spawned = fetch::spawn(*command, fetch::Pipes{.input = true, .inherit = {}});
    if (!spawned) return emu_core::err(start_error(spawned.error()));
    fetch::Child child = std::move(spawned).value();

    // The input is written whole before anything is read; it is small (a header or a JSON request).
    pipes::set_blocking(child.in);
    // write_all returns a nonzero errno on failure and zero when every byte went out.
    if (int e = pipes::write_all(child.in, input)) {
        // curl is not left running, nor unreaped, after it refused the request.
        fetch::stop(child);
        return emu_core::err(fmt::format("curl didn't take the request: {}", std::strerror(e)));
    }
    // Closing the input lets curl see the end of the request before the output is read.
    pipes::close_fd(child.in);

    // Standard error keeps its newest 64 KiB at least; standard output more than max_bytes + 16
    // ends the transfer.
    std::vector<uint8_t> out, err;
    bool too_big = false;
    namespace process = emu_os::process;
    auto read = process::read_and_reap(
        child.pid, std::exchange(child.out, -1), std::exchange(child.err, -1),
        [&](process::Stream stream, std::span<const uint8_t> chunk) {
            if (stream == process::Stream::Err) {
                process::keep_newest(err, chunk, 1 << 16);
                return true;
            }
            out.insert(out.end(), chunk.begin(), chunk.end());
            // The 16 spare bytes leave room for the newline and status code after a body of
            // exactly max_bytes. For example, max_bytes 100 allows up to 116 bytes; one more
            // returns false and stops the reading.
            too_big = out.size() > saturating_add(max_bytes, 16);
            return !too_big;
        });
    // read_and_reap has already collected the child, so the child is marked reaped and given its
    // status before fetch::stop runs.
    child.reaped = true;
    if (read) child.status = *read->status;
    fetch::stop(child);
    if (!read) return emu_core::err(fmt::format("curl's answer couldn't be read: {}", read.error().message()));
    if (too_big) return emu_core::err(std::string("the answer is too big"));
    const int status = *read->status;

    // Exit 63 is curl's code for an answer over --max-filesize, so it gets the same message as the
    // size cap above.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 63) return emu_core::err(std::string("the answer is too big"));
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        std::string text = error_text(err);
        if (text.empty()) text = "the connection failed";
        return emu_core::err(std::move(text));
    }

    // Searches backward for the last newline, which is the write-out's own, so newlines inside the
    // body don't matter. When there is no newline at all, the whole output is taken as status text
    // and the body stays empty.
    size_t split = out.size();
    for (size_t i = out.size(); i > 0; --i)
        if (out[i - 1] == '\n') {
            split = i - 1;
            break;
        }
    Response response;
    std::string status_text;
    if (split == out.size()) {
        status_text = emu_core::utf8::lossy({reinterpret_cast<const char*>(out.data()), out.size()});
    } else {
        status_text = emu_core::utf8::lossy(
            {reinterpret_cast<const char*>(out.data()) + split + 1, out.size() - split - 1});
        response.body.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(split));
    }
    auto code = parse_status(status_text);
    if (!code) return emu_core::err(std::string("curl gave no status"));
    // The body alone must fit max_bytes; the reading cap above allowed 16 spare bytes on top of
    // it.
    if (response.body.size() > max_bytes) return emu_core::err(std::string("the answer is too big"));
    response.status = *code;
    return response;
}

}  // namespace emu_guide::curl
