/*
 * Turns emulator frames into UI-framework images. render_image first enlarges the frame through
 * the filter when the factor is above 1. It then lays the 32-bit pixels out as bytes in blue,
 * green, red, alpha order and wraps them in an image. bgra_image instead hands the caller's bytes
 * straight to the framework's checked constructor.
 */
#include "video/video.hpp"

#include <bit>
#include <cstring>

#include "filter/filter.hpp"

namespace kivrel::video {

uifw::Result<uifw::Image> bgra_image(uint32_t width, uint32_t height, std::vector<uint8_t> bytes) {
    return uifw::Image::from_bgra(width, height, std::move(bytes));
}

uifw::Image render_image(const emu_core::video::Frame& frame, uint32_t factor) {
    // A factor of 0 or 1 uses the frame's own pixels unchanged.
    const emu_core::video::Frame big = factor > 1 ? filter::enlarge(frame, factor) : frame;
    std::vector<uint8_t> bytes(big.pixels.size() * 4);
    // Frame pixels are 0xAARRGGBB: stored little-endian they already run B, G, R, A.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes.data(), big.pixels.data(), bytes.size());
    } else {
        // On big-endian hosts each pixel is split by shifting, lowest byte first, which gives the
        // same blue, green, red, alpha order as the copy does on little-endian hosts.
        for (size_t i = 0; i < big.pixels.size(); ++i) {
            const uint32_t p = big.pixels[i];
            bytes[i * 4 + 0] = p & 0xFF;
            bytes[i * 4 + 1] = (p >> 8) & 0xFF;
            bytes[i * 4 + 2] = (p >> 16) & 0xFF;
            bytes[i * 4 + 3] = (p >> 24) & 0xFF;
        }
    }
    auto img = uifw::Image::from_bgra(big.width, big.height, std::move(bytes));
    // The size is exact by construction.
    return std::move(img).value();
}

}  // namespace kivrel::video
