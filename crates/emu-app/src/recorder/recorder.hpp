#pragma once
// Video recordings: the session hands over each emulated frame's screens and sound; a
// "recording" thread composes, scales, JPEG-encodes and appends them to a QuickTime
// movie beside the game, and writes the movie's index when the recording ends.
//
//   auto movie = recorder::start(game, screens, format);   // then push() each frame, finish()
//
// The movie runs in emulated time: one movie frame per emulated frame.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/result.hpp"
#include "emu_core/video.hpp"
#include "mov/mov.hpp"
#include "worker/queue.hpp"

namespace kivrel::recorder {

// One emulated frame: copies of all screens, and the sound it made (possibly none).
struct Moment {
    std::vector<emu_core::video::Frame> screens;
    std::vector<emu_core::core::Sample> sound;
};

// A finished recording.
struct Recording {
    uint64_t frames = 0;
    uint64_t duration_ns = 0;
    uint64_t seconds() const { return duration_ns / 1'000'000'000ull; }
    bool operator==(const Recording&) const = default;
};

// How many moments may wait for the recording thread before the session waits.
inline constexpr size_t QUEUE = 16;

using Encoder = std::function<emu_core::Result<void, std::string>(const emu_core::video::Frame&, std::vector<uint8_t>&)>;

// The length of `frames` frames at numerator/denominator frames per second, rounded down.
uint64_t duration_ns(uint64_t frames, uint32_t numerator, uint32_t denominator);

// The picture scaled to width × height by nearest neighbour (returned as is when it fits).
emu_core::video::Frame fit(emu_core::video::Frame picture, uint16_t width, uint16_t height);

// The recording thread's work: appends every moment until the queue closes, then
// writes the index. A frame the movie refuses (too long, too large, not encodable)
// ends the recording with the movie finished up to the frame before it, then the
// failure is returned; an output error leaves the movie without its index.
emu_core::Result<Recording, std::string> write(worker::JobReceiver<Moment> moments, mov::MovWriter movie,
                                               uint32_t consoles, uint16_t width, uint16_t height,
                                               const Encoder& encode);

// The movie's pace, size and sound.
struct Format {
    uint32_t rate_numerator = 60;
    uint32_t rate_denominator = 1;
    uint32_t scale = 1;  // the composed picture is scaled by this
    uint32_t sample_rate = 0;
    uint32_t players = 1;
};

class RecordingThread;

// A running recording: its file, fed frame by frame until it is finished.
class Movie {
public:
    Movie(std::unique_ptr<RecordingThread> thread, std::filesystem::path path);
    ~Movie();
    Movie(const Movie&) = delete;
    Movie& operator=(const Movie&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Queues one frame's screens and sound, waiting while the recording thread is behind;
    // false when the recording has stopped.
    bool push(const std::vector<emu_core::video::Frame>& screens, std::span<const emu_core::core::Sample> sound);
    // Finishes the movie: its length in whole seconds, or what ended it.
    emu_core::Result<uint64_t, std::string> finish();

private:
    std::unique_ptr<RecordingThread> thread_;
    std::filesystem::path path_;
};

// Starts a recording of the given screens' game beside `game`; the error is the system's text.
emu_core::Result<std::unique_ptr<Movie>, std::string> start(const std::filesystem::path& game,
                                                            const std::vector<emu_core::video::Frame>& screens,
                                                            const Format& format, Encoder encode = {});

}  // namespace kivrel::recorder
