#pragma once
// The game's sound on the default output device.
//
//   auto opened = audio::play(core_info.sample_rate);
//   if (!opened) notice_parts.push_back(audio::no_sound(opened.error()));
//   else { services.audio = std::move(opened.value().sink); keep(std::move(opened.value().output)); }
//
// The sink resamples the core's 16-bit stereo sound into a ring of float frames that
// holds 100 ms at the device's rate; the device's callback plays from the ring, or
// silence when it is empty. How full the ring is steers the resampling by at most
// ±0.5 % towards a half-full ring.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/device.hpp"
#include "audio/ring.hpp"
#include "audio/sink.hpp"
#include "emu_core/result.hpp"

namespace kivrel::audio {

// The ring's size for a device rate: a tenth of a second of frames.
uint64_t ring_capacity(uint32_t device_rate);

// The input advance per output frame for a ring at `fill` (0 empty … 1 full).
double resample_step(double fill, double speed_ratio, uint32_t input_rate, uint32_t device_rate);

// The producer end. Used by one thread at a time: the session's, or a live source's.
class RingSink final : public AudioSink {
public:
    RingSink(RingProducer ring, std::shared_ptr<std::atomic<uint32_t>> device_rate, uint32_t input_rate);

    void set_rate_ratio(double ratio) override;
    void push(std::span<const emu_core::core::Sample> samples) override;
    LiveConsumer play_live(std::shared_ptr<std::atomic<bool>> enabled) override;

    struct State;

private:
    std::shared_ptr<State> s_;
};

// What the output and its device callback share.
struct Shared {
    std::mutex consumer_lock;  // only ever tried by the callback
    RingConsumer consumer;
    std::shared_ptr<std::atomic<uint32_t>> device_rate;
    struct Streams {
        std::unique_ptr<device::Stream> stream;
        bool open = false;
    };
    std::mutex streams_lock;  // taken at opening and closing only
    Streams streams;
};

// Fills one device buffer of `count` interleaved samples of `channels` channels from the
// ring: never waits, never allocates.
void render(Shared& shared, float* samples, size_t count, uint32_t channels);

// Keeps the sound playing; dropping it stops the device.
class AudioOutput {
public:
    explicit AudioOutput(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    AudioOutput(AudioOutput&&) noexcept = default;
    AudioOutput& operator=(AudioOutput&& o) noexcept;
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;
    ~AudioOutput() { close(); }

private:
    void close();
    std::shared_ptr<Shared> shared_;
};

struct Playing {
    std::unique_ptr<AudioSink> sink;
    AudioOutput output;
};

// Opens and starts the default output device for a core of `input_rate` Hz. Failures
// read "no audio output device", or "cannot query the audio device", "cannot open an
// audio stream" or "cannot start the audio stream" with their cause.
emu_core::Result<Playing, device::Failure> play(uint32_t input_rate);
// The part a game's start notice carries when the output could not be opened:
// "No sound: {failure}".
std::string no_sound(const device::Failure& failure);
emu_core::Result<Playing, device::Failure> play(uint32_t input_rate, device::Backend& backend);

}  // namespace kivrel::audio
