/*
 * Decodes a polygon's texture parameter word into sampler fields and fetches texels. The
 * constructor unpacks format, size, address, palette base, repeat and flip bits, building one Axis
 * per direction. texel dispatches on the 3-bit format to a texel_as instance. compressed decodes
 * 4x4 blocks: a 2-bit code per texel and a 16-bit index word pick palette entries and a mode.
 */
#include "emu_nds/gpu3d/render/texture.hpp"

namespace emu_nds::gpu3d::render::texture {

Sampler::Sampler(const uint8_t* image_, const uint8_t* palette_, uint32_t p, uint32_t palette_base_field)
    : image(image_), palette(palette_) {
    format = (p >> 26) & 7;
    // 8 << field gives sizes from 8 to 1024.
    width = 8u << ((p >> 20) & 7);
    height = 8u << ((p >> 23) & 7);
    address = (p & 0xFFFF) * 8;
    palette_base = palette_base_field * (format == 2 ? 8 : 16);
    repeat_s = p & (1u << 16);
    repeat_t = p & (1u << 17);
    flip_s = p & (1u << 18);
    flip_t = p & (1u << 19);
    transparent_zero = p & (1u << 29);
    // The highest entry of each format (none for 0, 5 and 7, which read no entries through `entry`).
    static constexpr uint32_t LAST_ENTRY[8] = {0, 31, 3, 15, 255, 0, 7, 0};
    // True when the format's highest entry, two bytes each, ends below PALETTE_SIZE.
    palette_inside = palette_base + 2 * LAST_ENTRY[format] + 1 < PALETTE_SIZE;
    axis_s = Axis(width, repeat_s, flip_s);
    axis_t = Axis(height, repeat_t, flip_t);
    plain_repeat = repeat_s && repeat_t && !flip_s && !flip_t;
}

uint32_t Sampler::texel(uint32_t u, uint32_t v) const {
    switch (format) {
    case 1: return texel_as<1>(u, v);
    case 2: return texel_as<2>(u, v);
    case 3: return texel_as<3>(u, v);
    case 4: return texel_as<4>(u, v);
    case 5: return texel_as<5>(u, v);
    case 6: return texel_as<6>(u, v);
    case 7: return texel_as<7>(u, v);
    // Format is 3 bits, so only format 0 lands here.
    default: return 0;
    }
}

uint32_t Sampler::compressed(uint32_t u, uint32_t v) const {
    // Four bytes per block, width / 4 blocks per row: width 16, u 5, v 9 gives (1 + 2 * 4) * 4 =
    // 36 bytes past address.
    const uint32_t w = (address + ((u >> 2) + (v >> 2) * (width / 4)) * 4) & 0x7FFFC;
    const uint32_t block = image[w] | uint32_t{image[w + 1]} << 8 | uint32_t{image[w + 2]} << 16 |
                           uint32_t{image[w + 3]} << 24;
    // Each block row is one byte, two bits per texel.
    const uint32_t x = (block >> ((v & 3) * 8 + (u & 3) * 2)) & 3;
    const uint32_t p = 0x20000 | ((w >> 2) & 0x10000) | ((w >> 1) & 0xFFFE);
    const uint32_t index = image[p] | uint32_t{image[p + 1]} << 8;
    const uint32_t o = palette_base + (index & 0x3FFF) * 4;
    const uint32_t mode = index >> 14;
    constexpr uint32_t OPAQUE = 31u << 24;
    // Codes 0 and 1 always read their own entry, code 2 does in modes 0 and 2, and code 3 only in
    // mode 2.
    if (x < 2 || (x == 2 && (mode & 1) == 0) || (x == 3 && mode == 2))
        return widen(palette_word(o + 2 * x) & 0x7FFF) | OPAQUE;
    // Code 3 in modes 0 and 1 is fully transparent.
    if (x == 3 && mode < 2) return 0;
    // Mixed colours, per 5-bit channel.
    const uint32_t c0 = palette_word(o), c1 = palette_word(o + 2);
    uint32_t mixed = 0;
    for (uint32_t shift = 0; shift < 15; shift += 5) {
        uint32_t a = (c0 >> shift) & 31, b = (c1 >> shift) & 31, m;
        // Mode 1 averages the first two entries; mode 3 weights them 5:3 for code 2 and 3:5 for
        // code 3, so 31 and 0 with code 2 give 19.
        if (mode == 1)
            m = (a + b) / 2;
        else if (x == 2)
            m = (5 * a + 3 * b) / 8;
        else
            m = (3 * a + 5 * b) / 8;
        mixed |= m << shift;
    }
    return widen(mixed) | OPAQUE;
}

}  // namespace emu_nds::gpu3d::render::texture
