#pragma once
// Where a session's sound goes: the audio output implements this interface.

#include <atomic>
#include <functional>
#include <memory>
#include <span>

#include "emu_core/core.hpp"

namespace kivrel::audio {

// Receives blocks of stereo 16-bit sound from a source that runs by itself.
using LiveConsumer = std::function<void(std::span<const emu_core::core::Sample>)>;

class AudioSink {
public:
    virtual ~AudioSink() = default;
    // The step scale of the next pushes: 1.0, or the frame period divided by the
    // display-locked period while the session runs locked to the display.
    virtual void set_rate_ratio(double ratio) = 0;
    // One emulated frame's samples at the core's sample rate; never blocks.
    virtual void push(std::span<const emu_core::core::Sample> samples) = 0;
    // A consumer that feeds every block to the output while `enabled` is set.
    virtual LiveConsumer play_live(std::shared_ptr<std::atomic<bool>> enabled) = 0;
};

}  // namespace kivrel::audio
