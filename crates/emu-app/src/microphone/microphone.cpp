/*
 * Turns microphone input into one loudness byte. open starts an input stream whose callback takes
 * the peak level of each buffer and raises a shared atomic cell to it. The Opened result holds
 * both the stream, which keeps the device running, and a Loudness that reads the same cell.
 */
#include "microphone/microphone.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kivrel::microphone {

uint8_t level(std::span<const float> samples) {
    float peak = 0.0f;
    for (float s : samples) {
        float a = std::fabs(s);
        if (a > peak) peak = a;  // false for not-a-number
    }
    // For example, a peak of 0.5 gives 127.5, which rounds to 128. Any peak above 1.0 counts as
    // 1.0 and gives 255.
    double l = std::round(std::min(peak, 1.0f) * 255.0);
    return static_cast<uint8_t>(std::min(l, 255.0));
}

void Loudness::raise(uint8_t level) const {
    // Retries only while the stored level is lower. On failure compare_exchange_weak reloads seen,
    // so the loop ends as soon as any thread has stored a level at least this high.
    uint8_t seen = cell_->load(std::memory_order_relaxed);
    while (seen < level && !cell_->compare_exchange_weak(seen, level, std::memory_order_relaxed)) {
    }
}

emu_core::Result<Opened, audio::device::Failure> open() { return open(audio::device::system()); }

emu_core::Result<Opened, audio::device::Failure> open(audio::device::Backend& backend) {
    // The four messages name, in order, the stages at which opening can fail.
    static constexpr audio::device::Contexts texts{"no microphone", "cannot query the microphone",
                                                   "cannot open the microphone", "cannot start the microphone"};
    Loudness loudness;
    auto opened = audio::device::open(
        backend, audio::device::Direction::Input, texts,
        [&](audio::device::Config) -> audio::device::Callback {
            // The callback holds a copy of loudness, which shares the same cell, so raises made on
            // the audio thread are seen through Opened's loudness.
            return [loudness](float* samples, size_t count) {
                loudness.raise(level(std::span<const float>(samples, count)));
            };
        },
        [](const std::string& e) { std::fprintf(stderr, "kivrel: microphone stream error: %s\n", e.c_str()); });
    if (!opened) return emu_core::err(std::move(opened.error()));
    // The stream is moved into Microphone, which owns it for as long as recording should go on.
    return Opened{Microphone(std::move(opened.value().stream)), loudness};
}

// The arguments come as cause then context, but Failure stores context first.
audio::device::Failure explain(std::string cause, std::string context) {
    return audio::device::Failure{std::move(context), std::move(cause)};
}

}  // namespace kivrel::microphone
