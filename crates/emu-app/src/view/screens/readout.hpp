#pragma once
// The speed readout's sampling: frames run between two ticks against the core's native rate.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kivrel::view::screens {

struct ReadoutSample {
    uint64_t generation = 0;  // the session it belongs to
    uint64_t count = 0;       // frames run at the instant
    std::optional<std::chrono::steady_clock::time_point> at;
};

// "60 fps · 100%".
std::string readout_text(double fps, double native_fps);

// One tick of the readout loop: the new text (none on a session's first sample) and the
// sample replaces `sample`.
std::optional<std::string> readout_tick(ReadoutSample& sample, uint64_t generation, uint64_t count,
                                        std::chrono::steady_clock::time_point now, double native_fps);

}  // namespace kivrel::view::screens
