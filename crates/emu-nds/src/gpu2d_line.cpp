// Line drawing of a 2D engine: backgrounds, sprites, windows, composition and master brightness.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "emu_nds/gpu2d.hpp"
#include "emu_nds/vram.hpp"

namespace emu_nds::gpu2d {

using compose::LineLayers;

namespace {

// Background kinds; Off leaves the background undrawn in that mode.
enum Kind : unsigned { Text, Affine, Extended, Large, Off };

// Indexed by display mode (dispcnt bits 0-2) and background number. Mode 6 draws only background
// 2, as a large bitmap, and mode 7 draws no background.
constexpr Kind KINDS[8][4] = {
    {Text, Text, Text, Text},     {Text, Text, Text, Affine},     {Text, Text, Affine, Affine},
    {Text, Text, Text, Extended}, {Text, Text, Affine, Extended}, {Text, Text, Extended, Extended},
    {Off, Off, Large, Off},       {Off, Off, Off, Off},
};

// Layer pixels keep the 15-bit colour with bit 31 set as the drawn mark, so any non-zero value is
// a drawn pixel and 0 is transparent.
constexpr uint32_t opaque(uint16_t c) { return (c & 0x7FFFu) | 0x80000000u; }

// Width and height in pixels by shape (OAM attribute 0 bits 14-15) and size (attribute 1 bits
// 14-15). Shape 3 has no row; draw_sprites skips it before the lookup.
constexpr uint8_t SPRITE_SIZES[3][4][2] = {
    {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
    {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
    {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
};

// The whole-line loops below are also built for AVX2 (twice the lanes), picked when the program
// starts on a processor that has it; both builds give the same pixels.
#if defined(__clang__)
// clang (the fuzzing build) leaves multiversioned member functions unresolved at link time: one build there.
#define LINE_LOOPS
#else
#define LINE_LOOPS [[gnu::target_clones("avx2", "default")]]
#endif

// Background 0 from the 3D line, scrolled by `h`: alpha 0 is no 3D pixel. The pixels take a
// mask, not a branch, so that a whole unscrolled line is converted in vector lanes (out of line,
// where the compiler can rely on the two lines being apart).
LINE_LOOPS void copy_3d_line(uint32_t* __restrict dst, const uint32_t* __restrict line3d, unsigned h) {
    auto pixel3d = [](uint32_t p) {
        // drawn is all ones when the alpha in bits 18-22 is non-zero and zero otherwise: alpha 0
        // gives (0 + 31) >> 5 = 0, and alpha 1 gives 32 >> 5 = 1.
        const uint32_t drawn = 0u - ((((p >> 18) & 31) + 31) >> 5);
        // The low 23 bits keep colour and alpha. Bits 31 and 30 mark a drawn 3D pixel, and blend
        // checks bit 30 to use the 3D alpha.
        return ((p & 0x7FFFFF) | 0xC0000000u) & drawn;
    };
    if (h == 0) {
        for (unsigned x = 0; x < 256; ++x) dst[x] = pixel3d(line3d[x]);
        return;
    }
    // Columns that no 3D pixel lands on stay transparent.
    std::fill_n(dst, 256, 0u);
    for (unsigned x3 = 0; x3 < 256; ++x3) {
        // Each 3D pixel moves left by h, wrapping over 512. With h = 10, x3 = 10 lands at 0, while
        // x3 = 5 gives 507, which is off the line.
        unsigned x = (x3 - h) & 511;
        if (x < 256) dst[x] = pixel3d(line3d[x3]);
    }
}

}  // namespace

void Engine2d::reload_reference_points() {
    // Restores the per-line points from the latched x and y, sign-extended from 28 bits as
    // reference_point does on register writes.
    for (auto& a : registers.affine)
        a.current = {static_cast<int32_t>(a.x << 4) >> 4, static_cast<int32_t>(a.y << 4) >> 4};
}

void Engine2d::advance_reference_points() {
    for (auto& a : registers.affine) {
        // On each line the point moves by pb and pd, the vertical step of the affine matrix.
        a.current.first += a.pb;
        a.current.second += a.pd;
    }
}

void Engine2d::draw_text(unsigned bg, unsigned line, const vram::Vram& vram, uint32_t* dst) const {
    const bool b = engine == EngineId::B;
    const unsigned view = b ? vram::BgB : vram::BgA;
    const uint32_t dispcnt = registers.dispcnt;
    const uint16_t cnt = registers.bgcnt[bg];
    const unsigned width = (cnt & 0x4000) ? 512 : 256;
    const unsigned height = (cnt & 0x8000) ? 512 : 256;
    const bool mosaic = cnt & 0x40;
    // Mosaic blocks are 1-16 pixels. Without mosaic they are 1, so the modulo steps below leave
    // positions unchanged.
    const unsigned mw = mosaic ? (registers.mosaic & 15) + 1 : 1;
    const unsigned mh = mosaic ? ((registers.mosaic >> 4) & 15) + 1 : 1;
    // The character base is bgcnt bits 2-5 in 16 KiB units plus dispcnt bits 24-26 in 64 KiB
    // units.
    const uint32_t char_base = ((cnt >> 2) & 15) * 0x4000u + ((dispcnt >> 24) & 7) * 0x10000u;
    const uint32_t screen_base = ((cnt >> 8) & 31) * 0x800u + ((dispcnt >> 27) & 7) * 0x10000u;
    // Engine B's view wraps at 128 KiB and A's at 512 KiB. The low six bits are cleared so that
    // the 32-entry row read stays 64-byte aligned.
    const uint32_t map_mask = b ? 0x1FFC0 : 0x7FFC0;
    const bool colour256 = cnt & 0x80;
    const bool ext = colour256 && (dispcnt & 0x40000000u);
    // Backgrounds 0 and 1 with bgcnt bit 13 set take extended palette slots 2 and 3.
    const unsigned slot = (bg < 2 && (cnt & 0x2000)) ? bg + 2 : bg;
    const vram::ViewReader bg_vram(vram, view);
    const vram::ViewReader ext_vram(vram, ext ? (b ? vram::BgExtPaletteB : vram::BgExtPaletteA) : vram::None);
    const uint32_t y = (line - line % mh + registers.vofs[bg]) & (height - 1);

    // The map row: W/8 entries.
    std::array<uint16_t, 64> row{};
    for (unsigned j = 0; j < width / 256; ++j) {
        // The row is ((y >> 3) & 31) within a 2 KiB block of 32x32 entries, in block (y >> 8) *
        // (width / 256) + j. For example, a 512x512 map with y = 300 and j = 1 gives 5*64 + 3*2048
        // = 6464 bytes past screen_base.
        uint32_t base = (screen_base + ((y >> 3) & 31) * 64 + ((y >> 8) * (width / 256) + j) * 2048) & map_mask;
        for (unsigned e = 0; e < 32; e += 2) {  // the block is 64-byte aligned: two entries a word
            const uint32_t pair = bg_vram.read_32(base + e * 2);
            row[j * 32 + e] = static_cast<uint16_t>(pair);
            row[j * 32 + e + 1] = static_cast<uint16_t>(pair >> 16);
        }
    }

    std::array<uint32_t, 8> decoded{};
    // Holds the tile index whose pixels are in decoded for the mosaic path; ~0u matches no tile.
    unsigned cached = ~0u;
    // The eight pixels of a tile's row into `out`.
    auto decode = [&](unsigned tile_index, uint32_t* out) {
        uint16_t entry = row[tile_index];
        unsigned tile = entry & 0x3FF;
        // Map entry bit 11 flips vertically by reading the mirrored row of the tile.
        unsigned r = (entry & 0x800) ? 7 - (y & 7) : (y & 7);
        unsigned pal = entry >> 12;
        if (!colour256) {
            // 16-colour tiles are 32 bytes with 4 bytes per row. The mask keeps the word read
            // aligned and inside the view.
            uint32_t a = (char_base + tile * 32 + r * 4) & (b ? 0x1FFFC : 0x7FFFC);
            const uint32_t bytes = bg_vram.read_32(a);
            if (bytes == 0) {  // a row of transparent pixels, flipped or not
                std::fill_n(out, 8, 0u);
                return;
            }
            for (unsigned k = 0; k < 4; ++k) {
                uint8_t byte = static_cast<uint8_t>(bytes >> (8 * k));
                unsigned lo = byte & 15, hi = byte >> 4;
                // Index 0 is transparent, and other indices pick from 16-colour bank pal.
                out[k * 2] = lo ? opaque(palette[pal * 16 + lo]) : 0;
                out[k * 2 + 1] = hi ? opaque(palette[pal * 16 + hi]) : 0;
            }
        } else {
            uint32_t a = (char_base + tile * 64 + r * 8) & (b ? 0x1FFF8 : 0x7FFF8);
            // 256-colour tiles are 64 bytes with 8 bytes per row, read as two words.
            const uint64_t bytes = bg_vram.read_32(a) | uint64_t{bg_vram.read_32(a + 4)} << 32;
            if (bytes == 0) {
                std::fill_n(out, 8, 0u);
                return;
            }
            for (unsigned k = 0; k < 8; ++k) {
                uint8_t index = static_cast<uint8_t>(bytes >> (8 * k));
                // Extended palettes give each slot 8 KiB: 16 palettes of 256 colours, each palette
                // 0x200 bytes long.
                if (!index)
                    out[k] = 0;
                else if (ext)
                    out[k] = opaque(ext_vram.read_16(slot * 0x2000 + pal * 0x200 + index * 2));
                else
                    out[k] = opaque(palette[index]);
            }
        }
        // Bit 10 flips horizontally; reversing after decoding covers both colour depths.
        if (entry & 0x400) std::reverse(out, out + 8);
    };
    const unsigned hofs = registers.hofs[bg];
    if (!mosaic) {
        // Tile by tile: the first and last may show only part of their eight pixels.
        unsigned c = hofs & (width - 1);
        const uint32_t* last = nullptr;  // the last whole tile drawn, and its map entry
        uint16_t last_entry = 0;
        // c is the map column of the current pixel, wrapped to the map width.
        for (unsigned x = 0; x < 256;) {
            // k is the first pixel used in this tile and n is how many are taken. With hofs = 3
            // the first tile gives 5 pixels, the following tiles 8 each, and the last tile 3.
            const unsigned k = c & 7, n = std::min(8 - k, 256 - x);
            if (n == 8) {
                // A whole tile straight into the line; the same map entry again gives the same pixels.
                if (last && row[c >> 3] == last_entry) {
                    std::memcpy(dst + x, last, 8 * sizeof(uint32_t));
                } else {
                    decode(c >> 3, dst + x);
                    last = dst + x;
                    last_entry = row[c >> 3];
                }
            } else {
                decode(c >> 3, decoded.data());
                std::memcpy(dst + x, decoded.data() + k, n * sizeof(uint32_t));
            }
            x += n;
            c = (c + n) & (width - 1);
        }
        return;
    }
    for (unsigned x = 0; x < 256; ++x) {
        // Columns snap to the left edge of their mosaic block: with mw = 3, x = 4 reads column
        // hofs + 3.
        unsigned c = (hofs + x - x % mw) & (width - 1);
        // A tile is decoded once for all the pixels that read it, not once per pixel.
        if ((c >> 3) != cached) {
            cached = c >> 3;
            decode(cached, decoded.data());
        }
        dst[x] = decoded[c & 7];
    }
}

void Engine2d::draw_affine(unsigned bg, unsigned kind, unsigned line, const vram::Vram& vram, uint32_t* dst) const {
    const bool b = engine == EngineId::B;
    const unsigned view = b ? vram::BgB : vram::BgA;
    const uint32_t dispcnt = registers.dispcnt;
    const uint16_t cnt = registers.bgcnt[bg];
    // Only backgrounds 2 and 3 have affine registers, stored at index 0 and 1.
    const registers::AffineBg& a = registers.affine[bg - 2];
    const bool mosaic = cnt & 0x40;
    const unsigned mw = mosaic ? (registers.mosaic & 15) + 1 : 1;
    const unsigned mh = mosaic ? ((registers.mosaic >> 4) & 15) + 1 : 1;
    const uint32_t char_base = ((cnt >> 2) & 15) * 0x4000u + ((dispcnt >> 24) & 7) * 0x10000u;
    const uint32_t screen_base = ((cnt >> 8) & 31) * 0x800u + ((dispcnt >> 27) & 7) * 0x10000u;
    const bool wrap = cnt & 0x2000;
    const unsigned size = cnt >> 14;
    const bool ext = dispcnt & 0x40000000u;
    const vram::ViewReader bg_vram(vram, view);
    const vram::ViewReader ext_vram(vram, ext ? (b ? vram::BgExtPaletteB : vram::BgExtPaletteA) : vram::None);

    // 0 affine tiles, 1 extended tiles, 2 bitmap of indices, 3 direct-colour bitmap, 4 large bitmap.
    unsigned sub = 0;
    // Affine tile maps are 128, 256, 512 or 1024 pixels square, chosen by bgcnt bits 14-15.
    int32_t sw = 128 << size, sh = 128 << size;
    uint32_t base = 0;
    if (kind == Extended) {
        // An extended background with bgcnt bit 7 clear uses 16-bit map entries; with the bit set
        // it is a bitmap.
        if (!(cnt & 0x80)) {
            sub = 1;
        } else {
            static constexpr int32_t BW[4] = {128, 256, 512, 512}, BH[4] = {128, 256, 256, 512};
            sw = BW[size];
            sh = BH[size];
            // Bitmaps start at bgcnt bits 8-12 in 16 KiB units, and bit 2 selects direct colour.
            base = ((cnt >> 8) & 31) * 0x4000u;
            sub = (cnt & 4) ? 3 : 2;
        }
    } else if (kind == Large) {
        sub = 4;
        // Bit 14 selects 1024x512; otherwise the large bitmap is 512x1024.
        sw = (cnt & 0x4000) ? 1024 : 512;
        sh = (cnt & 0x4000) ? 512 : 1024;
    }

    unsigned within = (line & 0xFF) % mh;
    int32_t px = a.current.first - static_cast<int32_t>(within) * a.pb;
    int32_t py = a.current.second - static_cast<int32_t>(within) * a.pd;
    // The pixel at (sx, sy) of the layer, which must lie inside it; 0 where transparent.
    auto pixel_at = [&](auto sub, int32_t sx, int32_t sy) -> uint32_t {
        if constexpr (sub() == 0) {
            // Uses 8-bit map entries in a map sw/8 tiles wide, with 64-byte 256-colour tiles.
            uint8_t tile = bg_vram.read_8(screen_base + (sx >> 3) + (sy >> 3) * (sw >> 3));
            uint8_t index = bg_vram.read_8(char_base + tile * 64 + (sy & 7) * 8 + (sx & 7));
            return index ? opaque(palette[index]) : 0;
        } else if constexpr (sub() == 1) {
            uint16_t entry = bg_vram.read_16(screen_base + ((sy >> 3) * (sw >> 3) + (sx >> 3)) * 2);
            uint32_t ry = (sy & 7) * 8, rx = sx & 7;
            // ry is row*8, so xor with 56 gives (7 - row) * 8.
            if (entry & 0x800) ry ^= 56;
            if (entry & 0x400) rx = 7 - rx;
            uint8_t index = bg_vram.read_8(char_base + (entry & 0x3FF) * 64 + ry + rx);
            if (!index) return 0;
            // The extended palette slot is the background number, 2 or 3.
            return ext ? opaque(ext_vram.read_16(bg * 0x2000 + (entry >> 12) * 0x200 + index * 2))
                       : opaque(palette[index]);
        } else if constexpr (sub() == 2) {
            uint8_t index = bg_vram.read_8(base + sx + sw * sy);
            return index ? opaque(palette[index]) : 0;
        } else if constexpr (sub() == 3) {
            uint16_t c = bg_vram.read_16(base + (sx + sw * sy) * 2);
            return (c & 0x8000) ? opaque(c) : 0;
        } else {
            // Large bitmaps start at view offset 0 with rows of sw bytes.
            uint8_t index = bg_vram.read_8(sx + (sw == 512 ? (sy << 9) : (sy << 10)));
            return index ? opaque(palette[index]) : 0;
        }
    };
    // One loop per kind of layer, wrapping and mosaic, so that none is chosen per pixel.
    auto draw = [&](auto sub, auto wrapping, auto with_mosaic) {
        uint32_t held = 0;
        // Positions are fixed point with 8 fractional bits, and each pixel steps by pa and pc.
        for (unsigned x = 0; x < 256; ++x, px += a.pa, py += a.pc) {
            if constexpr (with_mosaic()) {
                // Inside a mosaic block, the value of the block's first pixel repeats while the
                // position keeps advancing.
                if (x % mw != 0) {
                    dst[x] = held;
                    continue;
                }
            }
            int32_t sx = px >> 8, sy = py >> 8;
            uint32_t pixel = 0;
            if constexpr (wrapping()) {
                // Every layer size is a power of two, so the mask wraps the position.
                sx &= sw - 1;
                sy &= sh - 1;
                pixel = pixel_at(sub, sx, sy);
            } else if (sx >= 0 && sx < sw && sy >= 0 && sy < sh) {
                pixel = pixel_at(sub, sx, sy);
            }
            held = pixel;
            dst[x] = pixel;
        }
    };
    auto with_sub = [&](auto wrapping, auto with_mosaic) {
        switch (sub) {
        case 0: draw(std::integral_constant<unsigned, 0>{}, wrapping, with_mosaic); break;
        case 1: draw(std::integral_constant<unsigned, 1>{}, wrapping, with_mosaic); break;
        case 2: draw(std::integral_constant<unsigned, 2>{}, wrapping, with_mosaic); break;
        case 3: draw(std::integral_constant<unsigned, 3>{}, wrapping, with_mosaic); break;
        default: draw(std::integral_constant<unsigned, 4>{}, wrapping, with_mosaic); break;
        }
    };
    auto with_wrap = [&](auto with_mosaic) {
        if (wrap) with_sub(std::true_type{}, with_mosaic);
        else with_sub(std::false_type{}, with_mosaic);
    };
    if (mosaic) with_wrap(std::true_type{});
    else with_wrap(std::false_type{});
}

void Engine2d::draw_sprites(unsigned line, const vram::Vram& vram, LineLayers& layers,
                            std::array<uint8_t, 256>& sprite_window) const {
    const bool b = engine == EngineId::B;
    const unsigned view = b ? vram::ObjB : vram::ObjA;
    const uint32_t dispcnt = registers.dispcnt;
    const vram::ViewReader obj_vram(vram, view);
    const vram::ViewReader ext_vram(vram, (dispcnt & 0x80000000u) ? (b ? vram::ObjExtPaletteB : vram::ObjExtPaletteA)
                                                                   : vram::None);
    // Sprite mosaic sizes come from mosaic bits 8-11 and 12-15, each 1-16.
    const unsigned smw = ((registers.mosaic >> 8) & 15) + 1;
    const unsigned smh = ((registers.mosaic >> 12) & 15) + 1;
    // A later entry replaces an earlier one only at strictly lower priority, so on a tie the lower
    // index stays in front.
    for (unsigned i = 0; i < 128; ++i) {
        const uint16_t a0 = oam[i * 4], a1 = oam[i * 4 + 1], a2 = oam[i * 4 + 2];
        const unsigned om = (a0 >> 8) & 3;
        const unsigned shape = a0 >> 14;
        // om 2 (bit 9 set without bit 8) and shape 3 are not drawn.
        if (om == 2 || shape == 3) continue;
        const int32_t w = SPRITE_SIZES[shape][a1 >> 14][0], h = SPRITE_SIZES[shape][a1 >> 14][1];
        // om 3 doubles the bounding box around the sprite.
        const int32_t bw = om == 3 ? w * 2 : w, bh = om == 3 ? h * 2 : h;
        const unsigned top = a0 & 0xFF;
        int32_t sx0 = a1 & 0x1FF;
        // X is a signed 9-bit value, so 500 becomes -12.
        if (sx0 >= 256) sx0 -= 512;
        const bool mosaic = a0 & 0x1000;
        int32_t dy0 = static_cast<int32_t>((line - top) & 0xFF);
        if (dy0 >= bh) continue;
        if (mosaic) {
            // Under mosaic the row snaps back by line % smh, to the top of the line's block.
            dy0 = static_cast<int32_t>(((line - top) - line % smh) & 0xFF);
            if (dy0 >= bh) continue;
        }
        const unsigned mode = (a0 >> 10) & 3;
        const uint8_t alpha = a2 >> 12;
        // Bitmap sprites with alpha 0 are not drawn.
        if (mode == 3 && alpha == 0) continue;
        const unsigned t = a2 & 0x3FF;
        const unsigned pal = a2 >> 12;
        const uint8_t priority = (a2 >> 10) & 3;

        uint32_t base = 0, stride = 0;
        bool mask2d = false;
        const bool colour256 = a0 & 0x2000;
        if (mode == 3) {
            // dispcnt bits 5-6 select the bitmap layout. Values 0 and 1 are 2D with rows of 128 or
            // 256 pixels. Value 2 is 1D, with 128- or 256-byte steps chosen by bit 22. Value 3
            // draws nothing.
            switch ((dispcnt >> 5) & 3) {
            case 0: base = (t & 15) * 16 + (t & ~15u) * 128; stride = 256; break;
            case 1: base = (t & 31) * 16 + (t & ~31u) * 128; stride = 512; break;
            case 2: base = (dispcnt & 0x400000) ? t << 8 : t << 7; stride = w * 2; break;
            default: continue;
            }
        } else if (dispcnt & 0x10) {
            // For 1D tiles, the tile number counts 32-byte units shifted left by dispcnt bits
            // 20-21, giving boundaries of 32, 64, 128 or 256 bytes.
            base = t << (5 + ((dispcnt >> 20) & 3));
            // One tile row of the sprite is w/8 tiles of 32 or 64 bytes each.
            stride = (w / 8) * (colour256 ? 64 : 32);
        } else {
            base = t * 32;
            // For 2D tiles, each row of the character grid holds 32 tiles of 32 bytes.
            stride = 1024;
            mask2d = true;
        }

        const bool affine = a0 & 0x100;
        int32_t pa = 256, pb = 0, pc = 0, pd = 256;
        if (affine) {
            unsigned g = (a1 >> 9) & 31;
            // Affine group g spreads its four parameters over the fourth halfword of OAM entries
            // 4g to 4g+3.
            pa = static_cast<int16_t>(oam[g * 16 + 3]);
            pb = static_cast<int16_t>(oam[g * 16 + 7]);
            pc = static_cast<int16_t>(oam[g * 16 + 11]);
            pd = static_cast<int16_t>(oam[g * 16 + 15]);
        }
        // The flip bits apply only when the sprite is not affine.
        const bool hflip = !affine && (a1 & 0x1000), vflip = !affine && (a1 & 0x2000);
        // dy is the row measured from the centre of the box.
        const int32_t dy = dy0 - bh / 2;
        // k is clipped so that screen columns stay within 0-255.
        const int32_t k_begin = std::max(0, -sx0), k_end = std::min(bw, 256 - sx0);
        // Semi-transparent sprites (mode 1) get slot mode 1 and bitmaps get slot mode 2; all
        // others get 0. Only bitmaps carry an alpha.
        const uint8_t slot_mode = mode == 1 ? 1 : mode == 3 ? 2 : 0, slot_alpha = mode == 3 ? alpha : 0;
        // The colour of texel (u, v) inside the sprite: 0 bitmap, 1 16 colours, 2 256 colours.
        auto texel = [&](auto format, int32_t u, int32_t v) -> uint32_t {
            if constexpr (format() == 0) {
                uint16_t c = obj_vram.read_16(base + u * 2 + stride * v);
                return (c & 0x8000) ? opaque(c) : 0;
            } else if constexpr (format() == 1) {
                // A 4-bit texel's address adds the tile row, the tile column, the 4-byte row
                // within the tile and the byte holding pixel u, which uses the low nibble for even
                // u.
                uint32_t addr = base + (v >> 3) * stride + (u >> 3) * 32 + (v & 7) * 4 + ((u >> 1) & 3);
                // With 2D mapping, addresses wrap within 32 KiB.
                if (mask2d) addr &= 0x7FFF;
                uint8_t byte = obj_vram.read_8(addr);
                unsigned n = (u & 1) ? byte >> 4 : byte & 15;
                // Sprite palettes follow the 256 background colours.
                return n ? opaque(palette[256 + pal * 16 + n]) : 0;
            } else {
                uint32_t addr = base + (v >> 3) * stride + (u >> 3) * 64 + (v & 7) * 8 + (u & 7);
                if (mask2d) addr &= 0x7FFF;
                uint8_t index = obj_vram.read_8(addr);
                if (!index) return 0;
                // Extended sprite palettes hold 16 palettes of 256 colours, 2 bytes each.
                return (dispcnt & 0x80000000u) ? opaque(ext_vram.read_16(((pal * 256 + index) & 0xFFF) * 2))
                                               : opaque(palette[256 + index]);
            }
        };
        auto put = [&](int32_t x, uint32_t colour) {
            if (!colour) return;
            if (mode == 2) {
                // Window sprites only mark the sprite window and never set a colour.
                sprite_window[x] = 1;
                return;
            }
            compose::SpritePixel& slot = layers.sprites[x];
            if (slot.colour == 0 || priority < slot.priority) slot = {colour, priority, slot_mode, slot_alpha};
        };
        auto draw = [&](auto format) {
            if (!affine && !mosaic) {
                // Texels straight across one row of the sprite.
                const int32_t v = vflip ? h - 1 - dy0 : dy0;
                for (int32_t k = k_begin; k < k_end; ++k) put(sx0 + k, texel(format, hflip ? w - 1 - k : k, v));
                return;
            }
            for (int32_t k = k_begin; k < k_end; ++k) {
                const int32_t x = sx0 + k;
                int32_t dx = k - bw / 2;
                if (mosaic) dx -= x % static_cast<int32_t>(smw);
                // Rotates about the centre. With the identity (pa = pd = 256), no double size and
                // no mosaic, u = k and v = dy0.
                int32_t u = w / 2 + ((pb * dy + pa * dx) >> 8);
                int32_t v = h / 2 + ((pd * dy + pc * dx) >> 8);
                // Points that fall outside the sprite but inside the double-size box stay clear.
                if (u < 0 || u >= w || v < 0 || v >= h) continue;
                if (hflip) u = w - 1 - u;
                if (vflip) v = h - 1 - v;
                put(x, texel(format, u, v));
            }
        };
        if (mode == 3) draw(std::integral_constant<unsigned, 0>{});
        else if (!colour256) draw(std::integral_constant<unsigned, 1>{});
        else draw(std::integral_constant<unsigned, 2>{});
    }
}

void Engine2d::build_window(unsigned line, LineLayers& layers, const std::array<uint8_t, 256>& sprite_window) const {
    const uint32_t dispcnt = registers.dispcnt;
    // With windows 0 and 1 and the sprite window all off, every layer and effect is shown.
    if (!(dispcnt & 0xE000)) {
        layers.window.fill(0x3F);
        return;
    }
    // Outside all windows the low bits of winout apply; the sprite window takes its high bits.
    layers.window.fill(registers.winout & 0x3F);
    if ((dispcnt & 0x8000) && (dispcnt & 0x1000))
        for (unsigned x = 0; x < 256; ++x)
            if (sprite_window[x]) layers.window[x] = (registers.winout >> 8) & 0x3F;
    auto apply = [&](unsigned n, uint8_t bits) {
        unsigned t = registers.window_v[n] >> 8, bottom = registers.window_v[n] & 0xFF;
        bool inside = t <= bottom ? (line >= t && line < bottom) : (line >= t || line < bottom);
        if (!inside) return;
        unsigned left = registers.window_h[n] >> 8, right = registers.window_h[n] & 0xFF;
        if (left == right) return;
        // Right 0 stands for the end of the line. A left edge greater than the right one wraps
        // across the edge of the line.
        if (right == 0) right = 256;
        if (left < right) {
            for (unsigned x = left; x < right; ++x) layers.window[x] = bits;
        } else {
            for (unsigned x = left; x < 256; ++x) layers.window[x] = bits;
            for (unsigned x = 0; x < right; ++x) layers.window[x] = bits;
        }
    };
    // Window 1 is applied first so window 0 wins where they overlap; both override the sprite
    // window.
    if (dispcnt & 0x4000) apply(1, (registers.winin >> 8) & 0x3F);
    if (dispcnt & 0x2000) apply(0, registers.winin & 0x3F);
}

compose::Effects Engine2d::composer(const LineLayers& layers) const {
    compose::Effects e;
    e.bldcnt = registers.bldcnt;
    // Coefficients above 16 clamp to 16, which is full weight.
    e.eva = std::min(16u, registers.bldalpha & 31u);
    e.evb = std::min(16u, (registers.bldalpha >> 8) & 31u);
    e.evy = std::min(16u, registers.bldy & 31u);
    e.backdrop = opaque(palette[0]);
    // Each background's priority goes in its own byte.
    for (unsigned w = 0; w < 4; ++w) e.priorities |= (registers.bgcnt[w] & 3u) << (w * 8);
    // order lists drawn backgrounds front to back: priority 0 first, and the lower background
    // number first within a priority.
    for (unsigned p = 0; p < 4; ++p)
        for (unsigned w = 0; w < 4; ++w)
            if (layers.drawn[w] && (registers.bgcnt[w] & 3u) == p) e.order[e.count++] = w;
    return e;
}

uint32_t compose::Effects::blend(bool enabled, unsigned top_layer, uint32_t top, unsigned second_layer,
                                 uint32_t second, uint8_t sprite_mode, uint8_t sprite_alpha) const {
    // t6 is the result when effects are disabled for the pixel or when no rule below applies.
    const uint32_t t6 = layer_rgb666(top);
    if (!enabled) return t6;
    auto per_channel = [](uint32_t a, uint32_t b, auto f) {
        uint32_t r = 0;
        for (unsigned s = 0; s < 18; s += 6) r |= f((a >> s) & 63, (b >> s) & 63) << s;
        return r;
    };
    auto alpha_blend = [&](uint32_t s6) {
        return per_channel(t6, s6, [&](uint32_t a, uint32_t b) { return std::min(63u, (a * eva + b * evb) >> 4); });
    };
    bool can_blend = false;
    // Blending needs the layer below to be a second target, set in bldcnt bits 8 and up.
    if (second_layer != LAYER_NONE && (bldcnt >> (8 + second_layer)) & 1) {
        const uint32_t s6 = layer_rgb666(second);
        // A 3D pixel on top blends with its own alpha: a = 31 keeps only the top, and a = 0 gives
        // it a weight of 1/32.
        if (top & 0x40000000u) {
            uint32_t a = (top >> 18) & 31;
            return per_channel(t6, s6, [&](uint32_t x, uint32_t y) { return (x * (a + 1) + y * (31 - a)) >> 5; });
        }
        // Bitmap sprites blend with their own alpha out of 16.
        if (top_layer == LAYER_SPRITES && sprite_mode == 2)
            return per_channel(t6, s6, [&](uint32_t x, uint32_t y) {
                return std::min(63u, (x * (sprite_alpha + 1u) + y * (15u - sprite_alpha)) >> 4);
            });
        // Semi-transparent sprites blend with eva and evb whether or not the sprite layer is a
        // first target.
        if (top_layer == LAYER_SPRITES && sprite_mode == 1) return alpha_blend(s6);
        can_blend = true;
    }
    // The remaining cases need the top layer to be a first target, set in the low bits of bldcnt.
    if (!((bldcnt >> top_layer) & 1)) return t6;
    // bldcnt bits 6-7 select 1 alpha blend, 2 brighten or 3 darken. For example, brightening with
    // evy = 8 turns level 32 into 32 + (8*31 >> 4) = 47.
    switch ((bldcnt >> 6) & 3) {
    case 1: return can_blend ? alpha_blend(layer_rgb666(second)) : t6;
    case 2: return per_channel(t6, 0, [&](uint32_t c, uint32_t) { return c + ((evy * (63 - c)) >> 4); });
    case 3: return per_channel(t6, 0, [&](uint32_t c, uint32_t) { return c - ((evy * c) >> 4); });
    default: return t6;
    }
}

LINE_LOOPS bool Engine2d::graphics_line(unsigned line, const vram::Vram& vram, const uint32_t* line3d, LineLayers& layers,
                             Line& out) const {
    const uint32_t dispcnt = registers.dispcnt;
    // Forced blank makes every pixel white, with all three 6-bit levels at 63, and returns false
    // because no 3D line is shown.
    if (dispcnt & 0x80) {
        out.fill(0x3FFFF);
        return false;
    }
    const bool b = engine == EngineId::B;
    const unsigned mode = dispcnt & 7;
    bool shows_3d = false;
    for (unsigned w = 0; w < 4; ++w) {
        layers.drawn[w] = 0;
        if (!(dispcnt & (0x100u << w))) continue;
        uint32_t* dst = layers.backgrounds[w].data();
        // With dispcnt bit 3 set, background 0 is the 3D line; without a 3D line the layer stays
        // undrawn.
        if (w == 0 && (dispcnt & 8)) {
            if (!line3d) continue;
            copy_3d_line(dst, line3d, registers.hofs[0] & 511);
            layers.drawn[0] = 1;
            shows_3d = true;
            continue;
        }
        Kind kind = KINDS[mode][w];
        // Large bitmaps are drawn by engine A only.
        if (kind == Off || (kind == Large && b)) continue;
        if (kind == Text)
            draw_text(w, line, vram, dst);
        else
            draw_affine(w, kind, line, vram, dst);
        layers.drawn[w] = 1;
    }

    static_assert(std::is_trivially_copyable_v<compose::SpritePixel>);
    std::memset(static_cast<void*>(layers.sprites.data()), 0, sizeof(layers.sprites));  // no sprite anywhere
    std::array<uint8_t, 256> sprite_window{};
    if (dispcnt & 0x1000) draw_sprites(line, vram, layers, sprite_window);
    build_window(line, layers, sprite_window);

    const compose::Effects e = composer(layers);
    bool any_sprite[4] = {false, false, false, false};
    // any_sprite lets the stacking skip priorities that have no sprite pixels.
    if (dispcnt & 0x1000)
        for (const auto& s : layers.sprites)
            if (s.colour) any_sprite[s.priority] = true;
    std::array<uint32_t, 256> top, second;
    std::array<uint32_t, 256> top_id, second_id;
    // The layers from the back to the front, each background at its priority and then the
    // sprites at it. Without colour effects every pixel shows its top layer as it is, and the
    // layer identities and the layers below need no tracking.
    auto stack = [&](auto tracked) {
        for (int p = 3; p >= 0; --p) {
            for (int i = static_cast<int>(e.count) - 1; i >= 0; --i) {
                unsigned w = static_cast<unsigned>(e.order[i]);
                if ((registers.bgcnt[w] & 3u) != static_cast<unsigned>(p)) continue;
                const auto& src = layers.backgrounds[w];
                // Masks instead of branches: the compiler keeps the pixels in vector lanes.
                for (unsigned x = 0; x < 256; ++x) {
                    // (v | -v) >> 31 is 1 for any non-zero v, since v or -v has bit 31 set.
                    const uint32_t opaque_pixel = (src[x] | (0u - src[x])) >> 31;
                    // shown is all ones when the pixel is drawn and window bit w allows this
                    // background.
                    const uint32_t shown = 0u - (opaque_pixel & (uint32_t{layers.window[x]} >> w) & 1u);
                    const uint32_t t = top[x];
                    if constexpr (tracked()) {
                        const uint32_t ti = top_id[x];
                        // The covered top becomes the second layer, which the blending reads.
                        second[x] = (t & shown) | (second[x] & ~shown);
                        second_id[x] = (ti & shown) | (second_id[x] & ~shown);
                        top_id[x] = (w & shown) | (ti & ~shown);
                    }
                    top[x] = (src[x] & shown) | (t & ~shown);
                }
            }
            // Sprites go over backgrounds of the same priority, and window bit 4 enables them.
            if (!any_sprite[p]) continue;
            for (unsigned x = 0; x < 256; ++x) {
                const auto& s = layers.sprites[x];
                if (s.colour && s.priority == p && (layers.window[x] & 0x10)) {
                    if constexpr (tracked()) {
                        second[x] = top[x];
                        second_id[x] = top_id[x];
                        top_id[x] = compose::LAYER_SPRITES;
                    }
                    top[x] = s.colour;
                }
            }
        }
    };
    // The backdrop lies under every pixel.
    top.fill(e.backdrop);
    if (e.never_blends()) {
        stack(std::false_type{});
        for (unsigned x = 0; x < 256; ++x) out[x] = compose::layer_rgb666_flat(top[x]);
        return shows_3d;
    }
    // Every pixel starts with the backdrop on top and no layer below it.
    top_id.fill(compose::LAYER_BACKDROP);
    second.fill(0);
    second_id.fill(compose::LAYER_NONE);
    stack(std::true_type{});
    for (unsigned x = 0; x < 256; ++x) {
        const auto& s = layers.sprites[x];
        bool sprite_top = top_id[x] == compose::LAYER_SPRITES;
        // Window bit 5 enables colour effects per pixel. Sprite mode and alpha only matter when a
        // sprite is on top.
        out[x] = e.apply((layers.window[x] & 0x20) != 0, top_id[x], top[x], second_id[x], second[x],
                         sprite_top ? s.mode : 0, sprite_top ? s.alpha : 0);
    }
    return shows_3d;
}

LINE_LOOPS void Engine2d::output(uint16_t master_bright, const Line& line, uint32_t* __restrict out) {
    // The factor clamps to 16. Mode 1 brightens, mode 2 darkens, and other modes leave colours
    // unchanged.
    const uint32_t f = std::min(16u, master_bright & 31u);
    const unsigned mode = master_bright >> 14;
    if ((mode != 1 && mode != 2) || f == 0) {
        // No brightness change: each level widened in place.
        auto widen = [](uint32_t v) { return (v << 2) | (v >> 4); };
        // widen repeats the top bits below the shifted value, so 63 becomes 255 and 32 becomes
        // 130.
        for (unsigned x = 0; x < 256; ++x) {
            const uint32_t c = line[x];
            // Levels in bits 0-5, 6-11 and 12-17 go to bits 16-23, 8-15 and 0-7, with alpha 0xFF.
            out[x] = 0xFF000000u | widen(c & 63) << 16 | widen((c >> 6) & 63) << 8 | widen((c >> 12) & 63);
        }
        return;
    }
    // Each 6-bit channel level after the brightness, widened to 8 bits and put in its place
    // (red with the opaque alpha).
    std::array<uint32_t, 64> red, green, blue;
    // Tables for the 64 levels replace per-pixel arithmetic; e.g. brightening by 16 turns level 0
    // into 63, which becomes 255.
    for (uint32_t v = 0; v < 64; ++v) {
        uint32_t w = v;
        if (mode == 1) w += (f * (63 - w)) >> 4;
        else if (mode == 2) w -= (w * f) >> 4;
        const uint32_t level = (w << 2) | (w >> 4);
        red[v] = 0xFF000000u | level << 16;
        green[v] = level << 8;
        blue[v] = level;
    }
    for (unsigned x = 0; x < 256; ++x) {
        uint32_t c = line[x];
        out[x] = red[c & 63] | green[(c >> 6) & 63] | blue[(c >> 12) & 63];
    }
}

}  // namespace emu_nds::gpu2d
