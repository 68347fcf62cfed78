#pragma once
// The upscaler's kernels as fragment passes on the UI framework's GPU interface.

#include <cstdint>
#include <string>
#include <vector>

#include "emu_core/video.hpp"
#include "uifw/gpu.hpp"

namespace kivrel::gpu_upscale {

// The "sharp" kernel; its processor form is `sharp` in sharp.hpp.
const std::string& sharp_pass_source();

// Runs the sharp pass on a frame and waits for its pixels (RGBA, rows top first).
uifw::Result<std::vector<uint8_t>> sharp_now(uifw::Gpu& gpu, const emu_core::video::Frame& frame,
                                             uint32_t out_width, uint32_t out_height);

}  // namespace kivrel::gpu_upscale
