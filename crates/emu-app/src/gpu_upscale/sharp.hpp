#pragma once
// Sharp Pixels at any size: nearest neighbour at whole-number scales; elsewhere only the
// output pixel straddling an edge between two input pixels mixes them (in linear light) by
// how much of it each covers; below 1 it is bilinear. This is the processor form of the
// upscaler's "sharp" kernel and the reference its GPU pass is checked against.

#include <cstddef>
#include <cstdint>

#include "emu_core/video.hpp"

namespace kivrel::gpu_upscale {

// The per-axis source position: mixes pixel `base` and `base + 1` (clamped) by `a`.
struct SharpTap {
    int32_t base = 0;
    float a = 0.0f;
};
SharpTap sharp_tap(uint32_t out_index, uint32_t in_size, uint32_t out_size);

emu_core::video::Frame sharp(const emu_core::video::Frame& input, uint32_t out_width, uint32_t out_height);

}  // namespace kivrel::gpu_upscale
