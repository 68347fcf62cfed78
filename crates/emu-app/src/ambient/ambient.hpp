#pragma once
// The ambient backdrop: a soft, dim picture of the game's own colours laid out as the
// screens are placed, faded from one picture to the next and stretched over the window.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "color/color.hpp"
#include "emu_core/video.hpp"
#include "layout/layout.hpp"

namespace kivrel::ambient {

using Rgb = std::array<float, 3>;  // red, green, blue on 0 to 255

struct Picture {
    std::vector<Rgb> cells;  // row by row
    uint16_t width = 0;
    uint16_t height = 0;

    // (width + 4) × (height + 4) opaque pixels, the edge cells repeated twice beyond each side.
    emu_core::video::Frame frame() const;
};

inline constexpr int GRID_CELLS = 48;
inline constexpr uint32_t SAMPLE_BUDGET = 49152;

// None when there are no placements or they cover no area. `frames[i]` is the frame of
// screen i (absent when that screen has none).
std::optional<Picture> picture(std::span<const emu_core::video::Frame* const> frames,
                               std::span<const layout::Placement> placements, const color::Table* table);

// One pass of a 7-tap box average along (step x, step y), edge cells repeated.
std::vector<Rgb> blur(std::span<const Rgb> cells, uint16_t width, uint16_t height, int step_x, int step_y);

struct Fade {
    using Clock = std::chrono::steady_clock;
    Picture current;
    Picture target;
    Clock::time_point last{};

    // A new target; the first picture, or one of another grid size, is shown at once.
    void set_target(Picture p, Clock::time_point now);
    // Moves the current picture towards the target; whether it still differs.
    bool step(Clock::time_point now);
};

}  // namespace kivrel::ambient
