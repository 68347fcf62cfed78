/*
 * Unpacks a little-endian register byte block and a control word into a RenderConfig. Tables,
 * colours, depths and offsets come from fixed byte offsets, and the switches come from control
 * bits, so `b` must hold at least the 144 bytes that the toon table reaches.
 */
#include "emu_nds/gpu3d/registers.hpp"

namespace emu_nds::gpu3d::registers {

namespace {
uint16_t half(const uint8_t* b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t word(const uint8_t* b, size_t at) { return half(b, at) | static_cast<uint32_t>(half(b, at + 2)) << 16; }
}  // namespace

RenderConfig RenderRegisters::config(const uint8_t* b, uint16_t control) {
    RenderConfig c;
    for (size_t i = 0; i < 32; ++i) c.toon_table[i] = half(b, 80 + 2 * i);
    for (size_t i = 0; i < 32; ++i) c.fog_table[i] = b[48 + i] & 0x7F;
    for (size_t i = 0; i < 8; ++i) c.edge_colours[i] = half(b, 2 * i);
    c.clear_image_x = b[38];
    c.clear_image_y = b[39];
    c.fog_shift = static_cast<uint8_t>((control >> 8) & 15);
    c.clear_colour = word(b, 32);
    uint32_t d = half(b, 36) & 0x7FFF;
    // Widens the 15-bit clear depth to 24 bits: 0x4000 becomes 0x800000, and 0x7FFF becomes
    // 0xFFFFFF so that the farthest value stays farthest.
    c.clear_depth = (d << 9) | (d == 0x7FFF ? 0x1FF : 0);
    c.fog_colour = word(b, 40);
    c.fog_offset = half(b, 44) & 0x7FFF;
    c.alpha_test_ref = b[16] & 0x1F;
    uint8_t* switches[7] = {&c.texture_mapping, &c.highlight_shading, &c.alpha_test, &c.alpha_blending,
                            &c.anti_aliasing, &c.edge_marking, &c.fog_alpha_only};
    // Control bits 0 to 6 map, in order, to the seven switches listed above.
    for (int i = 0; i < 7; ++i) *switches[i] = (control >> i) & 1;
    c.fog = (control & 0x80) != 0;
    c.rear_bitmap = (control & 0x4000) != 0;
    return c;
}

}  // namespace emu_nds::gpu3d::registers
