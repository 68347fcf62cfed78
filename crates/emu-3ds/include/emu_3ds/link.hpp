#pragma once
// The link between the app and the 3DS helper: length-prefixed messages over the helper's
// standard input and output, and the app's client that owns the helper process.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu_3ds/io.hpp"
#include "emu_core/channel.hpp"

namespace emu_3ds::link {

// The largest payload either end sends or takes.
inline constexpr uint64_t MAX_PAYLOAD = 0x20000000;

// Kinds from the app to the helper.
namespace ask {
inline constexpr uint8_t FRAME = 1, SAVE = 2, LOAD = 3, RESET = 4, SCALE = 5, QUIT = 6, FILTER = 7;
}
// Kinds from the helper to the app.
namespace says {
inline constexpr uint8_t HELLO = 1, FRAME = 2, STATE = 3, OK = 4, REFUSAL = 5, ENDED = 6;
}
inline constexpr uint16_t PROTOCOL = 3;
inline constexpr size_t INPUT_SIZE = 11;
inline constexpr size_t HEAD_SIZE = 13;

// Writes one whole message (kind, the parts' summed length, the parts) to the descriptor.
// A sum over `most` is refused with "message too large" before anything is written.
IoResult<void> write_message(int fd, uint8_t kind, std::initializer_list<std::span<const uint8_t>> parts,
                             uint64_t most = MAX_PAYLOAD);

// A buffered reader of messages over a descriptor.
class Reader {
public:
    Reader(int fd, size_t buffer, uint64_t most = MAX_PAYLOAD) : fd_(fd), most_(most), buf_(buffer) {}
    enum class Got : uint8_t { Message, End };
    // Reads one message into `payload` (resized). End: the input ended where a kind byte was due.
    // An end inside a message, an oversized length ("a message of {} bytes") or a read failure is
    // an error.
    IoResult<Got> next(uint8_t& kind, std::vector<uint8_t>& payload);

private:
    // Fills `out` whole; false at a clean end before its first byte when `at_start`.
    IoResult<bool> read_exact(uint8_t* out, size_t n, bool at_start);
    int fd_;
    uint64_t most_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, len_ = 0;
};

// One message from the helper, or the link's end with a reason.
struct Answer {
    uint8_t kind = 0;
    std::vector<uint8_t> payload;
    std::optional<std::string> end;
};

// How a wait or a request failed: a reason (put into the end message) or the helper's own sentence.
struct Failure {
    std::string text;
    bool whole = false;
};

// Time limits and sizes of the client's link; tests make them small.
struct Limits {
    uint64_t most = MAX_PAYLOAD;
    uint32_t answer_seconds = 30;
    uint32_t hello_seconds = 120;
    uint32_t exit_millis = 2000;
};

// The app's side of the link: owns the helper process, its pipes and the reading thread.
class Client {
public:
    // Takes over the child and its pipe ends (`in`: the helper's input, `out`: its output) and
    // starts the "3DS helper link" thread.
    Client(pid_t child, int in, int out, std::filesystem::path log, Limits limits);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Sends quit, closes the helper's input and waits for the helper to end, killing it once the
    // exit limit has passed: nothing of a closed game runs on or writes into its folders.
    ~Client();

    IoResult<void> start_error() const { return start_; }
    // Writes one message; the stored end message on failure.
    emu_core::Result<void, std::string> send(uint8_t kind, std::span<const uint8_t> payload);
    // The next answer within `seconds`.
    emu_core::Result<Answer, Failure> answer(uint32_t seconds);
    // send, answer within the answer limit, the kind check; the payload, or the end message.
    emu_core::Result<std::vector<uint8_t>, std::string> ask(uint8_t kind, std::span<const uint8_t> payload,
                                                           uint8_t expected);
    // Stores the end message made from the failure unless one is stored; returns the stored one.
    std::string ended(const Failure& failure);
    const std::optional<std::string>& end_message() const { return end_; }
    // Hands a consumed payload buffer back to the reading thread.
    void give_back(std::vector<uint8_t> buffer) { spare_.send(std::move(buffer)); }
    const Limits& limits() const { return limits_; }
    pid_t pid() const { return child_; }
    const std::filesystem::path& log() const { return log_; }

private:
    pid_t child_;
    int in_;
    std::filesystem::path log_;
    Limits limits_;
    std::optional<std::string> end_;
    emu_core::Sender<std::vector<uint8_t>> spare_;
    std::optional<emu_core::Receiver<Answer>> answers_;
    IoResult<void> start_;
};

}  // namespace emu_3ds::link
