#pragma once
// The upscaler's kernels as fragment passes on the UI framework's GPU interface. Each pass
// draws one output pixel per fragment; pixels are read by index and clamped to the image.

#include <cstdint>
#include <string>
#include <vector>

#include "emu_core/video.hpp"
#include "uifw/gpu.hpp"

namespace kivrel::gpu_upscale {

// The "sharp" kernel; its processor form is `sharp` in sharp.hpp.
const std::string& sharp_pass_source();
// The smooth scaler: Catmull-Rom in linear light, clamped to the neighbours' range.
const std::string& smooth_pass_source();
// "omniscale": the edge-directed pixel-art scaler at any factor.
const std::string& omniscale_pass_source();
// "split_cells": one console pixel per cell of a frame drawn `cell` times larger; alpha 0
// where the cell holds detail.
const std::string& split_cells_pass_source();
// "near_3d": alpha 0 within two console pixels of detail.
const std::string& near_3d_pass_source();
// "beside_3d": the smooth picture near detail, the edge-directed scaler elsewhere.
const std::string& beside_3d_pass_source();

// Runs the sharp pass on a frame and waits for its pixels (RGBA, rows top first).
uifw::Result<std::vector<uint8_t>> sharp_now(uifw::Gpu& gpu, const emu_core::video::Frame& frame,
                                             uint32_t out_width, uint32_t out_height);

}  // namespace kivrel::gpu_upscale
