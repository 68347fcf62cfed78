#pragma once
// The computer's microphone as one loudness byte for DS games.
//
//   auto opened = microphone::open();          // on "Use Microphone"
//   if (!opened) show(opened.error().message());
//   ...each new frame: uint8_t level = opened->loudness.take();
//
// The input callback raises the shared cell to the peak level of every buffer it gets;
// the reader takes the highest level since its last read and leaves 0.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "audio/device.hpp"
#include "emu_core/result.hpp"

namespace kivrel::microphone {

// The peak of a buffer as 0…255: the largest absolute sample (not-a-number skipped),
// at most 1.0, times 255, rounded half away from zero.
uint8_t level(std::span<const float> samples);

// The shared loudness cell.
class Loudness {
public:
    Loudness() : cell_(std::make_shared<std::atomic<uint8_t>>(0)) {}
    // Raises the cell to `level` (an atomic maximum).
    void raise(uint8_t level) const;
    // The highest level since the last take; leaves 0.
    uint8_t take() const { return cell_->exchange(0); }

private:
    std::shared_ptr<std::atomic<uint8_t>> cell_;
};

// The running input stream; dropping it stops the device.
class Microphone {
public:
    explicit Microphone(std::unique_ptr<audio::device::Stream> stream) : stream_(std::move(stream)) {}

private:
    std::unique_ptr<audio::device::Stream> stream_;
};

struct Opened {
    Microphone microphone;
    Loudness loudness;
};

// Opens the default input device. Failures read "no microphone", or "cannot query the
// microphone", "cannot open the microphone" or "cannot start the microphone" with their cause.
emu_core::Result<Opened, audio::device::Failure> open();
emu_core::Result<Opened, audio::device::Failure> open(audio::device::Backend& backend);

// A cause wrapped in its context.
audio::device::Failure explain(std::string cause, std::string context);

}  // namespace kivrel::microphone
