/*
 * Streams one Guide question to OpenRouter's chat completions through a curl child process and
 * turns its server-sent events into Events. `ask` builds the auth config and the wire body once,
 * then runs at most two attempts. Each attempt spawns curl with the config on standard input and
 * the body on a pipe of its own. It reads standard output through LineBuffer into Reader and keeps
 * the newest 64 KiB of standard error. Reader emits the start, reasoning, citations, text and
 * usage as chunks arrive. It also records the finish reason, any in-stream error, and the other
 * lines; the last of these is the HTTP status from --write-out. Stop shares a pid slot with the
 * attempt so that a stop from another thread kills curl, and only that slot reaps it.
 */
#include "emu_guide/chat.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "emu_core/utf8.hpp"
#include "emu_guide/curl.hpp"
#include "emu_os/process.hpp"
#include "pipes.hpp"
#include "text.hpp"

namespace emu_guide::chat {

namespace fetch = emu_os::fetch;

// ---- Errors --------------------------------------------------------------------------------

std::string ChatError::message() const {
    // Fixed texts for the known kinds; only Unreachable and Other carry the stored text.
    switch (kind_) {
        case Kind::KeyRejected: return "OpenRouter no longer accepts this key — connect again";
        case Kind::OutOfCredits: return "Your OpenRouter account is out of credits";
        case Kind::SpendingLimit: return "This key has reached its spending limit";
        case Kind::Declined: return "The model's provider declined this question";
        case Kind::TooManyRequests: return "Too many requests — try again in a moment";
        case Kind::Unreachable: return fmt::format("Couldn't reach OpenRouter ({})", text_);
        case Kind::StoppedAnswering: return "OpenRouter stopped answering";
        case Kind::Other: return text_;
    }
    return text_;
}

namespace {

// ASCII-only lower-casing; bytes of multi-byte UTF-8 are left as they are.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A non-negative JSON integer below the limit.
std::optional<uint64_t> whole(const Json& v, uint64_t limit = UINT64_MAX) {
    // Accepts unsigned or non-negative signed integers up to `limit`. Negatives, floating values
    // and non-numbers give none; for example, -1 and 3.0 both give none.
    if (v.is_number_unsigned()) {
        uint64_t n = v.get<uint64_t>();
        if (n <= limit) return n;
    } else if (v.is_number_integer()) {
        int64_t n = v.get<int64_t>();
        if (n >= 0 && static_cast<uint64_t>(n) <= limit) return static_cast<uint64_t>(n);
    }
    return std::nullopt;
}

}  // namespace

ChatError error_from(uint16_t status, const Json& error, std::optional<std::string_view> body) {
    std::optional<std::string> message;
    std::optional<Json> metadata;
    if (error.is_object()) {
        // An error inside a stream arrives with status 200, so its integer "code" (up to 65535)
        // stands in for the status. A real HTTP error status is kept as it is.
        if (auto code = error.find("code"); code != error.end() && status == 200)
            if (auto n = whole(*code, 65535)) status = static_cast<uint16_t>(*n);
        if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
        if (auto md = error.find("metadata"); md != error.end()) metadata = *md;
    }
    // The message falls back first to the trimmed reply body, then to "OpenRouter answered with
    // HTTP n". It is only shown for 403 and the other statuses.
    if (!message) {
        if (body && !pipes::trim(*body).empty())
            message = std::string(pipes::trim(*body));
        else
            message = fmt::format("OpenRouter answered with HTTP {}", status);
    }
    switch (status) {
        case 401: return ChatError::of(ChatError::Kind::KeyRejected);
        case 402: return ChatError::of(ChatError::Kind::OutOfCredits);
        // A 403 is sorted by words in the lower-cased message or metadata JSON, in this order.
        // Example: "Key limit exceeded" gives SpendingLimit, and a text with both "limit" and
        // "credit" also gives SpendingLimit, because "limit" is checked first.
        case 403: {
            std::string m = lower(*message);
            std::string md = metadata ? lower(compact(*metadata)) : std::string();
            auto has = [&](const char* word) {
                return m.find(word) != std::string::npos || (metadata && md.find(word) != std::string::npos);
            };
            if (has("moderation") || has("flagged")) return ChatError::of(ChatError::Kind::Declined);
            if (has("limit")) return ChatError::of(ChatError::Kind::SpendingLimit);
            if (has("credit")) return ChatError::of(ChatError::Kind::OutOfCredits);
            return ChatError::other(std::move(*message), 403);
        }
        case 429: {
            // retry_after counts only as a whole number in an object metadata; otherwise the wait
            // is left unknown.
            std::optional<uint64_t> retry;
            if (metadata && metadata->is_object())
                if (auto r = metadata->find("retry_after"); r != metadata->end()) retry = whole(*r);
            return ChatError::too_many_requests(retry);
        }
        default: return ChatError::other(std::move(*message), status);
    }
}

// ---- Events --------------------------------------------------------------------------------

Event Event::started(std::string m, std::string p) {
    // Each factory sets the kind and only the field that kind uses; every other field keeps its
    // default.
    Event e;
    e.kind = Kind::Started;
    e.model = std::move(m);
    e.provider = std::move(p);
    return e;
}
Event Event::reasoning(std::string t) {
    Event e;
    e.kind = Kind::Reasoning;
    e.text = std::move(t);
    return e;
}
Event Event::reasoning_details(std::vector<Json> d) {
    Event e;
    e.kind = Kind::ReasoningDetails;
    e.details = std::move(d);
    return e;
}
Event Event::text_piece(std::string t) {
    Event e;
    e.kind = Kind::Text;
    e.text = std::move(t);
    return e;
}
Event Event::cited(chat::Citation c) {
    Event e;
    e.kind = Kind::Citation;
    e.citation = std::move(c);
    return e;
}
Event Event::used(chat::Usage u) {
    Event e;
    e.kind = Kind::Usage;
    e.usage = u;
    return e;
}
Event Event::finished(chat::Finish f) {
    Event e;
    e.kind = Kind::Finished;
    e.finish = std::move(f);
    return e;
}
Event Event::failed(ChatError err) {
    Event e;
    e.kind = Kind::Failed;
    e.error = std::move(err);
    return e;
}
Event Event::stopped() {
    Event e;
    e.kind = Kind::Stopped;
    return e;
}

// ---- Stop ----------------------------------------------------------------------------------

Stop::Stop() : s_(std::make_shared<State>()) {}

// The flag is set before the lock is taken. If `attach` runs first, the pid is already in the slot
// and is killed here. If this runs first, `attach` sees the flag under the same lock and kills the
// new child itself.
void Stop::stop() const {
    s_->stopped.store(true, std::memory_order_release);
    std::lock_guard lock(s_->slot);
    if (s_->pid > 0) ::kill(s_->pid, SIGKILL);
}

bool Stop::stopped() const { return s_->stopped.load(std::memory_order_acquire); }

void Stop::attach(pid_t pid) const {
    std::lock_guard lock(s_->slot);
    // The pid is still stored after the kill so that `reap` waits for the killed child.
    if (stopped()) ::kill(pid, SIGKILL);
    s_->pid = pid;
}

// Lets the pid go without killing or waiting, for when the child's state could not be checked.
void Stop::forget() const {
    std::lock_guard lock(s_->slot);
    s_->pid = -1;
}

// The slot is emptied under the lock that `stop` uses, so a later stop finds no pid to signal.
// waitpid is retried on EINTR. The result is the raw wait status, or none when there was no pid or
// waitpid failed.
std::optional<int> Stop::reap() const {
    std::lock_guard lock(s_->slot);
    pid_t pid = std::exchange(s_->pid, -1);
    if (pid <= 0) return std::nullopt;
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) >= 0) return status;
        if (errno != EINTR) return std::nullopt;
    }
}

// ---- Reading the stream ----------------------------------------------------------------------

namespace {

// Empty for a non-object, a missing name or a non-string value.
std::string string_at(const Json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* pointer(const Json& value, const char* path) {
    Json::json_pointer p(path);
    if (!value.contains(p)) return nullptr;
    return &value.at(p);
}

// Zero for a missing path, a negative number or a non-integer.
uint64_t count_at(const Json& value, const char* path) {
    const Json* v = pointer(value, path);
    if (!v) return 0;
    return whole(*v).value_or(0);
}

// Words joined by single spaces, cut to 280 characters.
std::string excerpt_of(std::string_view content) {
    // A run of white space becomes one space, and leading or trailing space is dropped, because a
    // pending space is written only before the next non-space character. Example: "  a \n b  "
    // gives "a b".
    std::string out;
    size_t i = 0, len;
    bool pending_space = false;
    while (i < content.size()) {
        uint32_t c = text::decode_at(content, i, len);
        if (text::is_space(c)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.append(content.substr(i, len));
        }
        i += len;
    }
    return std::string(text::first(out, 280));
}

}  // namespace

void Reader::line(std::string_view raw, const std::function<void(Event)>& emit) {
    // The raw bytes are made valid UTF-8 first, and every trailing CR is removed. A CRLF stream
    // therefore reads the same as an LF one.
    std::string decoded = emu_core::utf8::lossy(raw);
    std::string_view l(decoded);
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) return;
    // A line starting with ":" is an SSE comment and is reported as a keep-alive.
    if (l.front() == ':') {
        emit(Event::keep_alive());
        return;
    }
    if (l.substr(0, 5) == "data:") {
        std::string_view payload = text::trim(l.substr(5));
        // "[DONE]" only marks the end; the finish event is sent later by the attempt. A data
        // payload that isn't strict JSON is skipped.
        if (payload == "[DONE]") {
            done = true;
            return;
        }
        auto parsed = parse_strict(payload);
        if (!parsed) return;
        if (parsed->is_object() && parsed->contains("error")) {
            // An error object is stored, not emitted. The attempt then reports it as its failure.
            error = error_from(200, (*parsed)["error"], std::nullopt);
            return;
        }
        chunk(*parsed, emit);
        return;
    }
    // Other non-blank lines are kept. They are a non-streamed error body and, last, the status
    // line that --write-out adds.
    if (!text::trim(l).empty()) lines.emplace_back(l);
}

void Reader::chunk(const Json& c, const std::function<void(Event)>& emit) {
    // The first chunk of any kind emits Started once; the model or provider is empty when the
    // chunk lacks it.
    if (!started) {
        started = true;
        emit(Event::started(string_at(c, "model"), string_at(c, "provider")));
    }
    if (const Json* choice = pointer(c, "/choices/0")) {
        if (choice->is_object() && choice->contains("delta")) {
            const Json& delta = (*choice)["delta"];
            if (delta.is_object()) {
                // Within one delta, events go out in this order: reasoning, reasoning-detail texts
                // followed by the whole details array, citations, then answer text.
                if (auto r = delta.find("reasoning"); r != delta.end() && r->is_string() && !r->get_ref<const std::string&>().empty())
                    emit(Event::reasoning(r->get<std::string>()));
                if (auto d = delta.find("reasoning_details"); d != delta.end() && d->is_array() && !d->empty()) {
                    for (const auto& element : *d) {
                        if (!element.is_object()) continue;
                        // "text" is preferred, with "summary" as the fallback. Empty texts are not
                        // emitted, but the array is passed on whole, non-object elements included.
                        auto t = element.contains("text") ? element.find("text") : element.find("summary");
                        if (t != element.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
                            emit(Event::reasoning(t->get<std::string>()));
                    }
                    emit(Event::reasoning_details(std::vector<Json>(d->begin(), d->end())));
                }
                if (auto a = delta.find("annotations"); a != delta.end() && a->is_array()) {
                    for (const auto& element : *a) {
                        // An annotation either wraps its citation in "url_citation" or is the
                        // citation itself. Entries without a string "url" are skipped.
                        const Json& cite = element.is_object() && element.contains("url_citation")
                                               ? element["url_citation"]
                                               : element;
                        if (!cite.is_object()) continue;
                        auto url = cite.find("url");
                        if (url == cite.end() || !url->is_string()) continue;
                        emit(Event::cited(Citation{url->get<std::string>(), string_at(cite, "title"),
                                                   excerpt_of(string_at(cite, "content"))}));
                    }
                }
                if (auto t = delta.find("content"); t != delta.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
                    emit(Event::text_piece(t->get<std::string>()));
            }
        }
        // The first finish reason wins. "stop" and "tool_calls" are a normal finish; any unknown
        // reason keeps its text as Other.
        if (!finish && choice->is_object()) {
            if (auto f = choice->find("finish_reason"); f != choice->end() && f->is_string()) {
                const std::string& why = f->get_ref<const std::string&>();
                if (why == "stop" || why == "tool_calls") finish = Finish{};
                else if (why == "length") finish = Finish{Finish::Kind::Length, {}};
                else if (why == "content_filter") finish = Finish{Finish::Kind::ContentFilter, {}};
                else finish = Finish::other(why);
            }
        }
    }
    // Every chunk with "usage" emits a Usage event. A missing count is 0, and cost keeps its
    // default unless it is a number.
    if (c.is_object() && c.contains("usage")) {
        const Json& u = c["usage"];
        Usage usage;
        usage.prompt = count_at(u, "/prompt_tokens");
        usage.completion = count_at(u, "/completion_tokens");
        usage.reasoning = count_at(u, "/completion_tokens_details/reasoning_tokens");
        usage.searches = count_at(u, "/server_tool_use_details/web_search_requests");
        if (u.is_object())
            if (auto cost = u.find("cost"); cost != u.end() && cost->is_number()) usage.cost = cost->get<double>();
        emit(Event::used(usage));
    }
}

// ---- Lines ---------------------------------------------------------------------------------

void LineBuffer::keep(std::string_view bytes) {
    size_t size = pending_.size() + bytes.size();
    // Grown by hand so that the buffer never holds more than one line's cap.
    if (size > pending_.capacity()) pending_.reserve(std::min(max_line_, std::max(size, 2 * pending_.capacity())));
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

bool LineBuffer::add(std::string_view block, const std::function<void(std::string_view)>& line) {
    // The total cap is written as a subtraction, which cannot wrap because total_ never passes
    // max_total_. Once refused, every later call returns false.
    if (refused_ || block.size() > max_total_ - total_) return refuse();
    total_ += block.size();
    for (;;) {
        const void* found = block.empty() ? nullptr : std::memchr(block.data(), '\n', block.size());
        size_t end = found ? static_cast<size_t>(static_cast<const char*>(found) - block.data()) : block.size();
        std::string_view piece = block.substr(0, end);
        // The same check per line: a pending partial line plus the new piece must fit max_line_.
        // Lines are passed on without their '\n'; any CR stays for Reader to trim.
        if (piece.size() > max_line_ - pending_.size()) return refuse();
        if (!found) {
            keep(piece);
            return true;
        }
        // A line wholly inside this block is passed without copying. A line continued from earlier
        // blocks is completed in the buffer first and then cleared.
        if (pending_.empty()) {
            line(piece);
        } else {
            keep(piece);
            line(std::string_view(pending_.data(), pending_.size()));
            pending_.clear();
        }
        block.remove_prefix(end + 1);
    }
}

bool LineBuffer::refuse() {
    refused_ = true;
    // Swapping with an empty vector frees the buffer's memory as well as emptying it.
    std::vector<char>().swap(pending_);
    return false;
}

void LineBuffer::finish(const std::function<void(std::string_view)>& line) {
    // Delivers a last line that had no newline. Nothing is delivered after a refusal.
    if (!refused_ && !pending_.empty()) line(std::string_view(pending_.data(), pending_.size()));
    pending_.clear();
}

// ---- Transport -----------------------------------------------------------------------------

std::optional<std::string> config_text(std::string_view key) {
    return curl::config_header(fmt::format("Authorization: Bearer {}", key));
}

std::optional<std::string> wire_body(const Request& request) {
    std::string body = compact(request.body());
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        auto b = static_cast<uint8_t>(body[i]);
        if (b < 0x20) return std::nullopt;
        if (b == 0x7F) {
            out += "\\u007f";
        } else if (b == 0xC2 && i + 1 < body.size() && static_cast<uint8_t>(body[i + 1]) >= 0x80 &&
                   static_cast<uint8_t>(body[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<uint8_t>(body[i + 1]));
            ++i;
        } else {
            out.push_back(body[i]);
        }
    }
    return out;
}

namespace {

// A thread that writes one text into a pipe and closes it.
std::thread feed(int fd, std::string text) {
    // The pipe is made blocking so that write_all writes the whole text. Closing it gives curl its
    // end of input. The thread owns its copy of the text.
    return std::thread([fd, text = std::move(text)]() mutable {
        pipes::set_blocking(fd);
        (void)pipes::write_all(fd, text);
        pipes::close_fd(fd);
    });
}

struct Attempt {
    bool streamed = false;
};

// One curl run. It returns ok after sending Finished or Stopped; on failure it returns the error
// without sending Failed, which `ask` does. Answer events reach `sink` while curl is still
// running.
emu_core::Result<void, ChatError> attempt_once(std::string_view base, const std::string& config,
                                               const std::string& body, const Stop& stop,
                                               const std::function<void(Event)>& sink, std::string_view program) {
    auto command = fetch::curl(fmt::format("{}/api/v1/chat/completions", base), "Guide", fetch::Allow::HttpsOnly);
    if (!command) return emu_core::err(ChatError::unreachable(fetch::Error::not_https().message()));
    command->program = std::string(program);

    // The body goes on a pipe of its own: curl refuses configuration lines as long as a body with
    // a screenshot.
    int body_pipe[2];
    // The read end is handed to curl through `inherit`. O_CLOEXEC keeps both ends out of any other
    // child.
    if (::pipe2(body_pipe, O_CLOEXEC) != 0)
        return emu_core::err(ChatError::unreachable(curl::start_error(emu_os::IoError::last())));
    if (body_pipe[0] < 3) {
        // Never one of curl's standard streams, which are set up first.
        int moved = ::fcntl(body_pipe[0], F_DUPFD_CLOEXEC, 3);
        ::close(body_pipe[0]);
        if (moved < 0) {
            ::close(body_pipe[1]);
            return emu_core::err(ChatError::unreachable(curl::start_error(emu_os::IoError::last())));
        }
        body_pipe[0] = moved;
    }
    auto& a = command->args;
    // "--speed-limit 1 --speed-time 60" makes curl give up after a minute under one byte per
    // second, which the "too slow" check below catches. --write-out puts the status on a line of
    // its own after the body, and "--config -" reads the auth header from standard input.
    a.insert(a.end(), {"--no-buffer", "--speed-limit", "1", "--speed-time", "60", "--max-time",
                       std::to_string(MAX_SECONDS), "--header",
                       "Content-Type: application/json", "--header", fmt::format("HTTP-Referer: {}", fetch::WEBSITE),
                       "--header", "X-OpenRouter-Title: Corvane Emulator", "--write-out", "\n%{http_code}\n",
                       "--data-binary", fmt::format("@/dev/fd/{}", body_pipe[0]), "--config", "-"});
    auto spawned = fetch::spawn(*command, fetch::Pipes{.input = true, .inherit = {body_pipe[0]}});
    ::close(body_pipe[0]);
    if (!spawned) {
        ::close(body_pipe[1]);
        return emu_core::err(ChatError::unreachable(curl::start_error(spawned.error())));
    }
    fetch::Child child = std::move(spawned).value();
    // Attached right after spawning, so a stop from now on reaches curl.
    stop.attach(child.pid);

    std::vector<std::thread> writers;
    // Each descriptor is set to -1 once a thread owns it, so the catch below closes only those no
    // thread took.
    int config_fd = std::exchange(child.in, -1);
    int body_fd = body_pipe[1];
    try {
        writers.push_back(feed(config_fd, config));
        config_fd = -1;
        writers.push_back(feed(body_fd, body));
        body_fd = -1;
    } catch (const std::system_error&) {
        // Without a writer curl would wait for ever; it is ended and the attempt fails.
        pipes::close_fd(config_fd);
        pipes::close_fd(body_fd);
        ::kill(child.pid, SIGKILL);
    }

    Reader reader;
    auto emit = [&](Event e) { sink(std::move(e)); };
    auto handle = [&](std::string_view l) { reader.line(l, emit); };
    LineBuffer lines;
    bool too_big = false;
    std::vector<uint8_t> err;
    namespace process = emu_os::process;
    // curl is reaped by the slot, below, so that a stop never reaches another process.
    bool lost = false;
    // Asks whether curl has ended without reaping it. A failed check sets `lost`.
    auto ended = [&lost, ask = process::ended_unreaped(child.pid)] {
        auto e = ask();
        lost = lost || !e;
        return e;
    };
    // Reads standard output and standard error until both end. Returning false from the chunk
    // handler stops the reading.
    auto read = process::read_pipes(
        std::exchange(child.out, -1), std::exchange(child.err, -1), ended,
        [&](process::Stream stream, std::span<const uint8_t> chunk) {
            if (stream == process::Stream::Err) {
                process::keep_newest(err, chunk, 1 << 16);
                return true;
            }
            if (lines.add(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()), handle))
                return true;
            // Past the caps: what curl says is not waited for.
            too_big = true;
            return false;
        });
    // Stopped past the caps, or a read error, which ends the output the same way: curl is ended.
    // Unless the check of its state failed: then its pid is let go untouched.
    if (lost) stop.forget();
    else if (!read || read->stopped) ::kill(child.pid, SIGKILL);
    // After an overflow, the partial last line is not handed to the reader.
    if (!too_big) lines.finish(handle);
    // The writers are joined only after curl's output has ended, so they are finished or blocked
    // on nothing.
    for (auto& w : writers) w.join();
    std::optional<int> status = stop.reap();
    child.reaped = true;
    fetch::stop(child);
    // A non-zero raw status means curl exited with an error or was killed.
    bool curl_failed = status && *status != 0;

    // A stop wins over every other outcome: only Stopped is sent, and ok keeps `ask` from sending
    // more.
    if (stop.stopped()) {
        sink(Event::stopped());
        return emu_core::ok;
    }
    // Status 0 makes this error not retryable.
    if (too_big) return emu_core::err(ChatError::other(TOO_BIG, 0));
    if (reader.error) return emu_core::err(*reader.error);
    std::optional<uint16_t> http;
    // The status is the last kept line, from --write-out; parse_status may find none.
    if (!reader.lines.empty()) http = curl::parse_status(reader.lines.back());
    if (curl_failed) {
        // Standard error is only read when it is valid UTF-8. A stall, or curl's timeout error
        // (28) once the stream had started, reads as StoppedAnswering. Any failure before the
        // first chunk is Unreachable.
        std::string said = emu_core::utf8::valid({reinterpret_cast<const char*>(err.data()), err.size()})
                               ? std::string(pipes::trim({reinterpret_cast<const char*>(err.data()), err.size()}))
                               : std::string();
        if (said.find("too slow") != std::string::npos || (reader.started && said.find("(28)") != std::string::npos))
            return emu_core::err(ChatError::of(ChatError::Kind::StoppedAnswering));
        if (!reader.started) {
            std::string detail = curl::error_text({reinterpret_cast<const uint8_t*>(said.data()), said.size()});
            if (detail.empty()) detail = "the connection failed";
            return emu_core::err(ChatError::unreachable(std::move(detail)));
        }
    }
    if (http) {
        // A status other than 200, or a 200 without any data chunk, is an error. The lines before
        // the status line are joined back into the reply body for error_from. Example: a 401 with
        // an "error" object gives KeyRejected.
        if (!(*http == 200 && reader.started)) {
            std::string reply;
            for (size_t i = 0; i + 1 < reader.lines.size(); ++i) {
                if (i) reply += '\n';
                reply += reader.lines[i];
            }
            auto parsed = parse_strict(reply);
            Json error = nullptr;
            if (parsed && parsed->is_object() && parsed->contains("error")) error = (*parsed)["error"];
            return emu_core::err(error_from(*http, error, std::string_view(reply)));
        }
    } else if (!reader.started) {
        return emu_core::err(ChatError::unreachable("no answer"));
    }
    // The stream's own reason comes first. Without one, a seen "[DONE]" is a normal finish;
    // without either, the stream was cut short.
    Finish finish = reader.finish ? *reader.finish
                    : reader.done ? Finish{}
                                  : Finish::other("the stream was cut short");
    sink(Event::finished(std::move(finish)));
    return emu_core::ok;
}

// Only connection failures and 502 or 503 replies are tried again. Too many requests, key errors
// and declines are not.
bool retryable(const ChatError& e) {
    return e.kind() == ChatError::Kind::Unreachable ||
           (e.kind() == ChatError::Kind::Other && (e.status() == 502 || e.status() == 503));
}

}  // namespace

// Each call ends with exactly one of Finished, Stopped or Failed. A failed attempt sends no final
// event itself, and a retried one sends none at all.
void ask(std::string_view base, std::string_view key, const Request& request, const Stop& stop,
         const std::function<void(Event)>& on_event, std::string_view program) {
    auto config = config_text(key);
    auto body = wire_body(request);
    if (!config || !body) {
        on_event(Event::failed(ChatError::other("The question couldn't be sent", 0)));
        return;
    }
    // One retry at most, after 800 ms, and only when no reasoning, text or citation was sent yet,
    // so that answer pieces already shown are never sent again.
    bool retried = false;
    for (;;) {
        bool streamed = false;
        // Started and Usage events don't count as streamed, so an attempt that failed after them
        // can still be retried.
        auto sink = [&](Event e) {
            if (e.kind == Event::Kind::Reasoning || e.kind == Event::Kind::Text || e.kind == Event::Kind::Citation)
                streamed = true;
            on_event(std::move(e));
        };
        auto result = attempt_once(base, *config, *body, stop, sink, program);
        if (result) return;
        if (stop.stopped()) {
            on_event(Event::stopped());
            return;
        }
        ChatError error = std::move(result).error();
        if (retried || streamed || !retryable(error)) {
            on_event(Event::failed(std::move(error)));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        // Checked again after the pause, so a stop during the wait starts no new curl.
        if (stop.stopped()) {
            on_event(Event::stopped());
            return;
        }
        retried = true;
    }
}

}  // namespace emu_guide::chat
