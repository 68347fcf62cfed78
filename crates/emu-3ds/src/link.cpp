/*
 * Talks to a helper process over two pipes using framed messages: a 1-byte kind, a 4-byte
 * little-endian length, then the payload. Client writes requests to the helper's input, while a
 * detached thread running read_link parses the helper's output with Reader and forwards each
 * Answer over a channel. Payload buffers return to that thread through a second channel for reuse.
 * The first failure is latched in end_, after which every send returns the same text; the
 * destructor asks the helper to quit, then waits for it and kills it if needed.
 */
#include "emu_3ds/link.hpp"

#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "emu_core/utf8.hpp"
#include "emu_os/process.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace emu_3ds::link {

// Sends the header and all parts with writev, so the parts are never copied together. A total
// above most is refused before anything is written, and the length field holds the low 32 bits of
// the total.
IoResult<void> write_message(int fd, uint8_t kind, std::initializer_list<std::span<const uint8_t>> parts,
                             uint64_t most) {
    uint64_t total = 0;
    for (auto p : parts) total += p.size();
    if (total > most) return err(IoError::with_text(EINVAL, "message too large"));
    uint8_t head[5] = {kind, uint8_t(total), uint8_t(total >> 8), uint8_t(total >> 16), uint8_t(total >> 24)};
    std::vector<iovec> v;
    v.push_back({head, sizeof head});
    for (auto p : parts)
        if (!p.empty()) v.push_back({const_cast<uint8_t*>(p.data()), p.size()});
    size_t at = 0;
    while (at < v.size()) {
        // At most IOV_MAX entries go in one call, and the remaining entries follow in later calls.
        ssize_t n = ::writev(fd, v.data() + at, static_cast<int>(std::min<size_t>(v.size() - at, IOV_MAX)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(IoError::last());
        }
        // A partial write drops every entry it finished and trims the entry it stopped in. With a
        // 5-byte head and a 100-byte part, a write of 50 skips the head and leaves the part's last
        // 55 bytes to send.
        auto left = static_cast<size_t>(n);
        while (at < v.size() && left >= v[at].iov_len) left -= v[at++].iov_len;
        if (at < v.size()) {
            v[at].iov_base = static_cast<uint8_t*>(v[at].iov_base) + left;
            v[at].iov_len -= left;
        }
    }
    return emu_core::ok;
}

// Fills out with exactly n bytes, taken from the buffer and then the descriptor. It returns false
// only when at_start is set and the stream ends before the first byte, which marks a clean end
// between messages; an end anywhere else is an EPIPE error.
IoResult<bool> Reader::read_exact(uint8_t* out, size_t n, bool at_start) {
    size_t got = 0;
    while (got < n) {
        if (pos_ == len_) {
            // Large payloads skip the buffer.
            bool direct = n - got >= buf_.size();
            // A direct read happens only once the buffer is empty, so no buffered bytes are
            // skipped.
            ssize_t r = direct ? ::read(fd_, out + got, n - got) : ::read(fd_, buf_.data(), buf_.size());
            if (r < 0) {
                if (errno == EINTR) continue;
                return err(IoError::last());
            }
            if (r == 0) {
                if (at_start && got == 0) return false;
                return err(IoError::with_text(EPIPE, "the link ended in the middle of a message"));
            }
            if (direct) {
                got += static_cast<size_t>(r);
                continue;
            }
            pos_ = 0;
            len_ = static_cast<size_t>(r);
        }
        size_t take = std::min(n - got, len_ - pos_);
        std::memcpy(out + got, buf_.data() + pos_, take);
        pos_ += take;
        got += take;
    }
    return true;
}

// Reads one message into kind and payload, reusing payload's storage. A length above most_ is
// refused before any allocation, so a bad header cannot make it allocate more than most_ bytes.
IoResult<Reader::Got> Reader::next(uint8_t& kind, std::vector<uint8_t>& payload) {
    auto first = read_exact(&kind, 1, true);
    if (!first) return err(std::move(first).error());
    if (!*first) return Got::End;
    uint8_t len[4];
    auto l = read_exact(len, 4, false);
    if (!l) return err(std::move(l).error());
    uint64_t length = uint64_t(len[0]) | uint64_t(len[1]) << 8 | uint64_t(len[2]) << 16 | uint64_t(len[3]) << 24;
    if (length > most_) return err(IoError::with_text(EINVAL, fmt::format("a message of {} bytes", length)));
    payload.resize(length);
    if (length) {
        auto p = read_exact(payload.data(), length, false);
        if (!p) return err(std::move(p).error());
    }
    return Got::Message;
}

namespace {

// Reads the helper's output and hands whole messages over until it ends.
void read_link(int out, uint64_t most, emu_core::Sender<Answer> answers,
               emu_core::Receiver<std::vector<uint8_t>> spare) {
    // The reader's buffer is 1 MiB. When a buffer is waiting on spare, it becomes the next payload
    // so that its capacity is reused.
    emu_os::process::set_thread_name("3DS helper link");
    Reader reader(out, 1 << 20, most);
    for (;;) {
        Answer a;
        if (auto b = spare.try_recv()) a.payload = std::move(*b);
        auto got = reader.next(a.kind, a.payload);
        // An error and the end of the stream both become a final Answer with kind 0 and the reason
        // as its end text, after which the thread stops. The thread also stops once nobody
        // receives answers.
        if (!got) {
            answers.send(Answer{0, {}, got.error().message()});
            break;
        }
        if (*got == Reader::Got::End) {
            answers.send(Answer{0, {}, std::string("it closed the link")});
            break;
        }
        if (!answers.send(std::move(a))) break;
    }
    ::close(out);
}

// Waits up to `millis` for the helper to end, then kills it, and reaps it.
void see_out(pid_t child, uint32_t millis) {
    // Polls with WNOHANG, sleeping 1, 2, 4, 8 and 16 ms and then 20 ms between tries, so a quick
    // exit is seen promptly without spinning. A waitpid error other than EINTR returns at once;
    // once the deadline passes, the helper is killed with SIGKILL and waited for.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    auto pause = std::chrono::milliseconds(1);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child || (r < 0 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// The read end belongs to the reader thread, which closes it; if the thread cannot start, the read
// end is closed here and the error is kept in start_.
Client::Client(pid_t child, int in, int out, fs::path log, Limits limits)
    : child_(child), in_(in), log_(std::move(log)), limits_(limits), spare_(nullptr) {
    auto [answer_tx, answer_rx] = emu_core::channel<Answer>();
    auto [spare_tx, spare_rx] = emu_core::channel<std::vector<uint8_t>>();
    spare_ = std::move(spare_tx);
    answers_.emplace(std::move(answer_rx));
    try {
        std::thread(read_link, out, limits_.most, std::move(answer_tx), std::move(spare_rx)).detach();
    } catch (const std::system_error& e) {
        ::close(out);
        start_ = err(IoError::with_text(e.code().value(), e.what()));
    }
}

// Does nothing without a child. Otherwise it sends QUIT, closes the helper's input so the helper
// also sees the stream end, and waits up to limits_.exit_millis before killing it.
Client::~Client() {
    if (child_ <= 0) return;
    (void)write_message(in_, ask::QUIT, {});
    ::close(in_);
    see_out(child_, limits_.exit_millis);
}

// Keeps only the first failure, and later calls return it unchanged. A whole failure, which is the
// helper's own ENDED text, is used as it is; any other text is wrapped together with the log path.
std::string Client::ended(const Failure& failure) {
    if (!end_) {
        end_ = failure.whole ? failure.text
                             : fmt::format("The 3DS core stopped ({}). Its log is {}.", failure.text, log_.string());
    }
    return *end_;
}

// After the link has ended, nothing more is written; an oversize payload or a write error ends the
// link.
emu_core::Result<void, std::string> Client::send(uint8_t kind, std::span<const uint8_t> payload) {
    if (end_) return err(*end_);
    if (payload.size() > limits_.most) return err(ended({"message too large"}));
    auto w = write_message(in_, kind, {payload}, limits_.most);
    if (!w) return err(ended({w.error().message()}));
    return emu_core::ok;
}

// Waits for the next answer until seconds have passed in total, retrying when a wait returns
// early. The reader's end text and an ENDED message both become failures, and ENDED's payload is
// the helper's own text, decoded lossily as UTF-8.
emu_core::Result<Answer, Failure> Client::answer(uint32_t seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return err(Failure{fmt::format("it did not answer for {} seconds", seconds)});
        auto got = answers_->recv_timeout(left);
        if (got) {
            if (got->end) return err(Failure{*got->end});
            if (got->kind == says::ENDED) {
                std::string text = emu_core::utf8::lossy(
                    std::string_view(reinterpret_cast<const char*>(got->payload.data()), got->payload.size()));
                return err(Failure{std::move(text), true});
            }
            return std::move(*got);
        }
        // An empty wait on a closed channel means the reader thread is gone, so waiting longer
        // cannot help.
        if (answers_->closed()) return err(Failure{"its link closed"});
    }
}

// Sends one request and expects one answer of the kind expected. Any other kind ends the link, and
// that answer's payload is handed back for reuse.
emu_core::Result<std::vector<uint8_t>, std::string> Client::ask(uint8_t kind, std::span<const uint8_t> payload,
                                                                uint8_t expected) {
    auto sent = send(kind, payload);
    if (!sent) return err(std::move(sent).error());
    auto got = answer(limits_.answer_seconds);
    if (!got) return err(ended(got.error()));
    if (got->kind != expected) {
        give_back(std::move(got->payload));
        return err(ended({fmt::format("it said {} where {} was due", got->kind, expected)}));
    }
    return std::move(got->payload);
}

}  // namespace emu_3ds::link
