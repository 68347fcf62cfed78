#pragma once
// Wrapping screen pixels as UI-framework images (blue, green, red, alpha byte order).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emu_core/video.hpp"
#include "uifw/image.hpp"

namespace kivrel::video {

// Each pixel repeated factor × factor times (factor 0 counts as 1).
uifw::Image render_image(const emu_core::video::Frame& frame, uint32_t factor);

// Fails unless the byte count is exactly width × height × 4.
uifw::Result<uifw::Image> bgra_image(uint32_t width, uint32_t height, std::vector<uint8_t> bytes);

}  // namespace kivrel::video
