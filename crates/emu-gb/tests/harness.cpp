/*
 * Converts screenshots between PNG files and the frame's packed 0xAARRGGBB pixels, and counts the
 * pixels whose colour differs between two frames. Decoding sets alpha to opaque, the count ignores
 * alpha, and writing drops alpha.
 */
#include "harness.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

namespace gbtest {

std::optional<emu_core::video::Frame> load_png(const fs::path& path) {
    int w = 0, h = 0, n = 0;
    // Asking for 4 channels makes every pixel 4 bytes, whatever the file holds.
    unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 4);
    if (!data) return std::nullopt;
    emu_core::video::Frame f(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    for (int i = 0; i < w * h; ++i) {
        const unsigned char* p = data + 4 * i;
        // Packs red, green and blue below an opaque alpha, e.g. (0x12, 0x34, 0x56) becomes
        // 0xFF123456.
        f.pixels[i] = 0xFF000000u | p[0] << 16 | p[1] << 8 | p[2];
    }
    stbi_image_free(data);
    return f;
}

size_t differing_pixels(const emu_core::video::Frame& a, const emu_core::video::Frame& b) {
    // One more than a's pixel count, so a size mismatch always exceeds any count from equal sizes.
    if (a.width != b.width || a.height != b.height) return static_cast<size_t>(a.width) * a.height + 1;
    size_t n = 0;
    // Only the low 24 bits are compared, so alpha never counts.
    for (size_t i = 0; i < a.pixels.size(); ++i)
        if ((a.pixels[i] & 0xFFFFFF) != (b.pixels[i] & 0xFFFFFF)) ++n;
    return n;
}

void write_png(const fs::path& path, const emu_core::video::Frame& frame) {
    std::vector<unsigned char> rgb;
    for (uint32_t p : frame.pixels) {
        rgb.push_back(p >> 16 & 0xFF);
        rgb.push_back(p >> 8 & 0xFF);
        rgb.push_back(p & 0xFF);
    }
    // The row stride is width × 3 because the RGB rows are tightly packed.
    stbi_write_png(path.c_str(), frame.width, frame.height, 3, rgb.data(), frame.width * 3);
}

}  // namespace gbtest
