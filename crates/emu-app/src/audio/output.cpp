/*
 * Carries the core's 16-bit stereo samples to the sound device through a ring of float frames. On
 * the emulation side, RingSink resamples each block from the input rate to the device rate by
 * linear interpolation. It adjusts the step by up to half a percent to keep the ring near half
 * full, and drops what does not fit. render runs on the device thread, pops a frame for each
 * device frame and plays silence when it cannot take the consumer lock. play joins the two ends
 * once the device format is known, and AudioOutput stops the stream before the shared state its
 * callback points into is freed.
 */
#include "audio/output.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "trace/trace.hpp"

namespace kivrel::audio {

uint64_t ring_capacity(uint32_t device_rate) {
    // A tenth of a second of frames, at least one: 48000 Hz gives 4800, while 5 Hz floors to 0 and
    // becomes 1.
    return std::max<uint64_t>(static_cast<uint64_t>(std::floor(device_rate * 0.1)), 1);
}

double resample_step(double fill, double speed_ratio, uint32_t input_rate, uint32_t device_rate) {
    // e maps fill 0..1 onto -1..1. A fuller ring lengthens the step, which writes fewer frames.
    // Example: 44100 Hz into 48000 Hz at speed 1 with fill 0.75 gives 0.91875 × 1.0025 ≈ 0.9210.
    double e = std::clamp((fill - 0.5) * 2.0, -1.0, 1.0);
    return speed_ratio * (static_cast<double>(input_rate) / static_cast<double>(device_rate)) * (1.0 + e * 0.005);
}

struct RingSink::State {
    std::vector<Frame> scratch;
    RingProducer ring;
    std::shared_ptr<std::atomic<uint32_t>> device_rate;
    // The fractional offset of the next output frame past previous, carried between blocks so they
    // join without a seam.
    double position = 0.0;
    Frame previous;
    uint64_t capacity = 0;
    double speed_ratio = 1.0;
    uint32_t input_rate = 0;

    void push(std::span<const emu_core::core::Sample> samples) {
        size_t free = ring.free_space();
        double fill = 1.0 - static_cast<double>(free) / static_cast<double>(capacity);
        // Fill is measured before this block is written and traced in thousandths, so 0.4375
        // becomes 437. This happens even for an empty block.
        trace::event("fill", {static_cast<uint64_t>(std::floor(std::max(fill, 0.0) * 1000.0))});
        scratch.clear();
        if (samples.empty()) return;
        double step = resample_step(fill, speed_ratio, input_rate, device_rate->load(std::memory_order_relaxed));
        // A core without a usable rate (0 Hz, or a ratio that is not a number) stays silent
        // rather than loop without end.
        if (!std::isfinite(step) || step <= 0.0) return;
        for (const auto& s : samples) {
            // Dividing by 32768 maps -32768..32767 onto -1.0 up to just under 1.0.
            Frame current{s[0] / 32768.0f, s[1] / 32768.0f};
            // Output runs one input sample behind, between previous and current. With step 0.5 and
            // position 0, this emits t=0 and t=0.5; position then reaches 1.0 and falls back to 0.
            while (position < 1.0) {
                float t = static_cast<float>(position);
                scratch.push_back({previous.left + (current.left - previous.left) * t,
                                   previous.right + (current.right - previous.right) * t});
                position += step;
            }
            position -= 1.0;
            previous = current;
        }
        ring.write(scratch);  // what does not fit is dropped
    }

    // Silence until the ring holds half its capacity, or is full.
    void prefill() {
        // With capacity 4800 and an empty ring, 2400 frames are wanted: 37 chunks of 64 and one of
        // 32. A write of 0 means the ring is full and ends the loop.
        size_t held = static_cast<size_t>(capacity) - ring.free_space();
        size_t want = static_cast<size_t>(capacity / 2);
        const Frame silence[64] = {};
        while (held < want) {
            size_t n = std::min<size_t>(want - held, 64);
            size_t put = ring.write(std::span<const Frame>(silence, n));
            if (put == 0) break;
            held += put;
        }
    }
};

RingSink::RingSink(RingProducer ring, std::shared_ptr<std::atomic<uint32_t>> device_rate, uint32_t input_rate)
    : s_(std::make_shared<State>()) {
    // The capacity is read before the ring is moved into the state.
    s_->capacity = ring.capacity();
    s_->ring = std::move(ring);
    s_->device_rate = std::move(device_rate);
    s_->input_rate = input_rate;
}

// Scales every later step; 2.0 consumes input twice as fast and writes half as many frames.
void RingSink::set_rate_ratio(double ratio) { s_->speed_ratio = ratio; }

void RingSink::push(std::span<const emu_core::core::Sample> samples) { s_->push(samples); }

LiveConsumer RingSink::play_live(std::shared_ptr<std::atomic<bool>> enabled) {
    // The consumer owns the sink's state, so it may outlive this object.
    return [s = s_, enabled = std::move(enabled), was_live = false](
               std::span<const emu_core::core::Sample> block) mutable {
        bool live = enabled->load(std::memory_order_relaxed);
        if (live) {
            // Prefill happens only when playback switches from off to on. While it is off, blocks
            // are discarded and the device drains the ring.
            if (!was_live) s->prefill();
            s->push(block);
        }
        was_live = live;
    };
}

void render(Shared& shared, float* samples, size_t count, uint32_t channels) {
    // Zeroing the buffer first means every early return, and every channel past the second, plays
    // silence.
    std::fill(samples, samples + count, 0.0f);
    // try_to_lock means the device thread never waits for this lock; while another thread holds
    // it, this callback outputs silence.
    std::unique_lock lock(shared.consumer_lock, std::try_to_lock);
    if (!lock.owns_lock() || channels == 0) return;
    for (size_t at = 0; at < count; at += channels) {
        Frame f;
        (void)shared.consumer.pop(f);
        // A tail shorter than a frame is still written; a one-sample chunk gets the mono mix.
        size_t chunk = std::min<size_t>(channels, count - at);
        if (chunk == 1) {
            samples[at] = (f.left + f.right) * 0.5f;
        } else {
            samples[at] = f.left;
            samples[at + 1] = f.right;
        }
    }
}

AudioOutput& AudioOutput::operator=(AudioOutput&& o) noexcept {
    if (this != &o) {
        close();
        shared_ = std::move(o.shared_);
    }
    return *this;
}

void AudioOutput::close() {
    if (!shared_) return;
    std::unique_ptr<device::Stream> stream;
    {
        std::lock_guard l(shared_->streams_lock);
        // Destroying the stream waits for the device's last callback, so the stream is taken under
        // the lock and destroyed after it is released.
        shared_->streams.open = false;
        stream = std::move(shared_->streams.stream);
    }
    stream.reset();  // stops the device and its callbacks
    // Shared is released only after the stream stops, because the callback holds a raw pointer
    // into it.
    shared_.reset();
}

emu_core::Result<Playing, device::Failure> play(uint32_t input_rate) { return play(input_rate, device::system()); }

std::string no_sound(const device::Failure& failure) { return "No sound: " + failure.message(); }

emu_core::Result<Playing, device::Failure> play(uint32_t input_rate, device::Backend& backend) {
    static constexpr device::Contexts texts{"no audio output device", "cannot query the audio device",
                                            "cannot open an audio stream", "cannot start the audio stream"};
    auto shared = std::make_shared<Shared>();
    shared->device_rate = std::make_shared<std::atomic<uint32_t>>(0);
    std::optional<RingProducer> producer;
    auto opened = device::open(
        backend, device::Direction::Output, texts,
        [&](device::Config c) -> device::Callback {
            // This runs inside open once the format is known, so the ring is sized from the
            // device's own rate.
            auto [tx, rx] = ring(ring_capacity(c.rate));
            producer.emplace(std::move(tx));
            shared->consumer = std::move(rx);
            shared->streams.open = true;
            Shared* s = shared.get();  // the stream lives inside *s and stops before it goes
            uint32_t channels = c.channels;
            return [s, channels](float* samples, size_t count) { render(*s, samples, count, channels); };
        },
        [](const std::string& e) { std::fprintf(stderr, "kivrel: audio stream error: %s\n", e.c_str()); });
    if (!opened) return emu_core::err(std::move(opened.error()));
    // device_rate stays 0 until here; the sink made below is the one that reads it.
    shared->device_rate->store(opened.value().config.rate);
    {
        // old is declared before the guard, so any stream it takes is destroyed after the lock is
        // released.
        std::unique_ptr<device::Stream> old;
        std::lock_guard l(shared->streams_lock);
        old = std::exchange(shared->streams.stream, std::move(opened.value().stream));
    }
    // A successful open means callback_for ran, so producer holds a value.
    auto sink = std::make_unique<RingSink>(std::move(*producer), shared->device_rate, input_rate);
    return Playing{std::move(sink), AudioOutput(std::move(shared))};
}

}  // namespace kivrel::audio
