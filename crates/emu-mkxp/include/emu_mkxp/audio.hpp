#pragma once
// The game's sound: the player's OpenAL Soft writes a WAV stream into a FIFO; the "game-sound"
// thread reads it into a bounded queue that each frame drains, and to a live listener if one is set.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/result.hpp"
#include "emu_os/error.hpp"

namespace emu_mkxp::audio {

using emu_core::core::Sample;
using Listener = std::function<void(std::span<const Sample>)>;

inline constexpr size_t QUEUE_FRAMES = 12000;  // a quarter of a second at 48 kHz
inline constexpr uint32_t RATE = 48000;

// The slot of the live listener.
class Tap {
public:
    // Replaces the listener (the old one is dropped under the lock); none removes it.
    void listen(std::optional<Listener> listener);
    void deliver(std::span<const Sample> frames);

private:
    std::mutex mutex_;
    std::optional<Listener> listener_;
};

// The newest frames not yet drained.
struct Queue {
    std::mutex mutex;
    std::deque<Sample> frames;
    void push(std::span<const Sample> more);
};

// The sound settings file that sends the player's sound into the FIFO.
std::string settings_text(const std::filesystem::path& fifo);

// Reads one WAV stream: the RIFF header, chunks up to "data", then 16-bit stereo 48 kHz frames to the
// end. `read` answers the bytes read (0 at the end, negative on an error). The stream's end is success;
// a stream of another kind is an invalid-data error.
using Read = std::function<ssize_t(uint8_t* into, size_t most)>;
emu_core::Result<void, emu_os::IoError> stream(const Read& read, Queue& queue, Tap& tap);

class Capture {
public:
    // Makes the FIFO (mode 0600) and the settings file, and starts the "game-sound" thread.
    static emu_core::Result<std::unique_ptr<Capture>, emu_os::IoError> start(const std::filesystem::path& fifo,
                                                                             const std::filesystem::path& settings);
    // Moves every queued frame, oldest first, to the end of `sound`.
    void drain(std::vector<Sample>& sound);
    const std::shared_ptr<Tap>& tap() const { return tap_; }
    // Stops the thread (whether or not the player ever opened the pipe) and removes the FIFO.
    ~Capture();

    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

private:
    Capture() = default;
    std::filesystem::path fifo_;
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    std::shared_ptr<Tap> tap_ = std::make_shared<Tap>();
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace emu_mkxp::audio
