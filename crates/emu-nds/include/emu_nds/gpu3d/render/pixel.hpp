#pragma once
// One band's drawing surface: two layers of colour, depth and attributes, and a shadow stencil.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu_nds::gpu3d::render::pixel {

// Byte 0 fog flag, 1 opaque polygon ID, 2 last translucent ID (0xFF none), 3 edge coverage (0xFF none).
using Attributes = std::array<uint8_t, 4>;
inline constexpr Attributes FRESH_ATTRIBUTES = {0, 0, 0xFF, 0xFF};

struct Buffers {
    std::vector<uint32_t> colour;  // RGB666 with alpha in bits 18-22; top layer, then the one beneath
    std::vector<uint32_t> depth;   // 24 bits, same layering
    std::vector<Attributes> attributes;
    std::vector<uint8_t> stencil;  // one layer
    int scale = 1;
    int first_row = 0;
    int rows = 0;
    size_t pixels = 0;

    static Buffers make(int scale, int first_row, int rows);
};

}  // namespace emu_nds::gpu3d::render::pixel
