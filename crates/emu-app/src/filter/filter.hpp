#pragma once
// Processor-side picture filters: whole-number enlargement, turning, the LCD-grid and
// scanline masks with shading, and the Scale2x / Scale3x pixel-art enlargers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emu_core/video.hpp"
#include "settings/vocab.hpp"

namespace kivrel::filter {

using emu_core::video::Frame;

// A square of side n of weights, row by row: 256 keeps a pixel, less darkens, more brightens.
struct Mask {
    uint32_t side = 1;
    std::vector<uint16_t> weights{256};

    uint16_t at(uint32_t row, uint32_t column) const { return weights[row * side + column]; }
    // The mask turned clockwise like the screen.
    Mask turned(layout::Rotation rotation) const;
    bool operator==(const Mask&) const = default;
};

// Darkened last column and row, like the gaps between a handheld LCD's cells.
Mask lcd_grid(uint32_t side);
// Bright rows followed by ⌈side ÷ 3⌉ dark rows.
Mask scanlines(uint32_t side);

// The frame enlarged by factor with the mask applied (mask row = y mod side, column = x mod side).
Frame shade(const Frame& frame, uint32_t factor, const Mask& mask);

// Each pixel repeated factor × factor times.
Frame enlarge(const Frame& frame, uint32_t factor);

// The frame turned clockwise; width and height swap for a quarter turn.
Frame turn(const Frame& frame, layout::Rotation rotation);

// The EPX enlargers; neighbours outside the frame repeat the nearest edge pixel.
Frame scale2x(const Frame& frame);
Frame scale3x(const Frame& frame);

}  // namespace kivrel::filter
