/*
 * Turns two samples of the frame count, taken at different instants, into a frame rate, and shows
 * that rate as a share of the core's native rate. Each tick replaces the stored sample. Text
 * appears only when the previous sample has the same generation.
 */
#include "view/screens/readout.hpp"

#include <fmt/format.h>

#include <cmath>

namespace kivrel::view::screens {

std::string readout_text(double fps, double native_fps) {
    // Example: 30 fps against a native 60 gives 50%. A native rate of zero or below shows 0%.
    const double speed = native_fps > 0.0 ? fps / native_fps * 100.0 : 0.0;
    // Whole numbers, halves to even (the default rounding mode).
    return fmt::format("{:.0f} fps \u00b7 {:.0f}%", std::nearbyint(fps), std::nearbyint(speed));
}

std::optional<std::string> readout_tick(ReadoutSample& sample, uint64_t generation, uint64_t count,
                                        std::chrono::steady_clock::time_point now, double native_fps) {
    std::optional<std::string> text;
    if (sample.at && sample.generation == generation) {
        // A clock that has not moved forward, or a count that went back, gives 0 fps rather than a
        // negative rate.
        const double elapsed = now > *sample.at ? std::chrono::duration<double>(now - *sample.at).count() : 0.0;
        const double frames = count >= sample.count ? double(count - sample.count) : 0.0;
        const double fps = elapsed > 0.0 ? frames / elapsed : 0.0;
        text = readout_text(fps, native_fps);
    }
    sample = {generation, count, now};
    return text;
}

}  // namespace kivrel::view::screens
