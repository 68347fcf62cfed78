#pragma once
// The render registers as written (0x4000330-0x40003BF) and their decoding for one frame.

#include <array>
#include <cstddef>
#include <cstdint>

namespace emu_nds::gpu3d::registers {

struct RenderConfig {
    std::array<uint16_t, 32> toon_table{};
    std::array<uint8_t, 32> fog_table{};
    std::array<uint16_t, 8> edge_colours{};
    uint8_t clear_image_x = 0, clear_image_y = 0;
    uint8_t fog_shift = 0;
    uint32_t clear_colour = 0;
    uint32_t clear_depth = 0;  // 24 bits
    uint32_t fog_colour = 0;
    uint16_t fog_offset = 0;
    uint8_t alpha_test_ref = 0;
    uint8_t texture_mapping = 0, highlight_shading = 0, alpha_test = 0, alpha_blending = 0, anti_aliasing = 0,
            edge_marking = 0, fog_alpha_only = 0;
    bool fog = false;
    bool rear_bitmap = false;
    bool operator==(const RenderConfig&) const = default;
};

struct RenderRegisters {
    uint16_t control = 0;  // DISP3DCNT bits 0x4FFF
    std::array<uint8_t, 144> bytes{};  // offsets 0x330-0x3BF as written
    bool operator==(const RenderRegisters&) const = default;

    // Decodes a register block of at least 144 bytes with DISP3DCNT.
    static RenderConfig config(const uint8_t* block, uint16_t control);
    RenderConfig config() const { return config(bytes.data(), control); }
};

}  // namespace emu_nds::gpu3d::registers
