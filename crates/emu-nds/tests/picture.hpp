#pragma once
// Pictures of the 3D tests: a CRC to keep, and a PNG written for a look by eye when
// KIVREL_3D_PICTURES names a folder.

#include <stb_image_write.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace picture {

inline uint32_t crc32(const std::vector<uint32_t>& pixels) {
    uint32_t c = 0xFFFFFFFF;
    for (uint32_t p : pixels)
        for (int i = 0; i < 4; ++i) {
            c ^= static_cast<uint8_t>(p >> (8 * i));
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
    return ~c;
}

inline void keep_png(const std::string& name, const std::vector<uint32_t>& pixels, int width, int height) {
    const char* dir = std::getenv("KIVREL_3D_PICTURES");
    if (!dir) return;
    std::vector<uint8_t> rgb;
    for (uint32_t p : pixels) {
        rgb.push_back(static_cast<uint8_t>(p >> 16));
        rgb.push_back(static_cast<uint8_t>(p >> 8));
        rgb.push_back(static_cast<uint8_t>(p));
    }
    stbi_write_png((std::string(dir) + "/" + name + ".png").c_str(), width, height, 3, rgb.data(), width * 3);
}

}  // namespace picture
