/*
 * Renders the picture one line at a time from the palette, video memory, object attribute memory
 * and display register bytes held here, converting BGR555 colours to 0xFFRRGGBB pixels. draw_line
 * drives the work: it gathers the sprite line through sprites (which ends with mosaic_sprites),
 * builds each present background's line of 15-bit colours with CLEAR marking transparency through
 * text_layer or affine_layer, works out the window mask, then composes through one of several
 * paths, from a cached paletted-bitmap row to a per-pixel priority and blending pass. The current
 * `line`, the affine reference points latched by write_reg and the window_vertical flags kept by
 * reset_window_vertical and update_window_vertical are shared by all of these. save and load write
 * and read the same fields in the same order.
 */
#include "ppu.hpp"

#include <algorithm>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "io_registers.hpp"

namespace emu_gba::ppu {

namespace {

// Bit 15 is never set in a real colour, because every colour read from memory is masked with
// 0x7FFF.
constexpr uint16_t CLEAR = 0x8000;  // a transparent pixel in a layer's line buffer

// Built once, on the first call, as a function-local static. Each 5-bit channel becomes 8 bits by
// repeating its top bits in the low three: 31 gives 248 | 7 = 255, and 16 gives 128 | 4 = 132.
const std::array<uint32_t, 32768>& pixel_table() {
    static const std::array<uint32_t, 32768> table = [] {
        std::array<uint32_t, 32768> t{};
        for (uint32_t c = 0; c < 32768; ++c) {
            uint32_t r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
            auto w = [](uint32_t v) { return (v << 3) | (v >> 2); };
            t[c] = 0xFF000000u | (w(r) << 16) | (w(g) << 8) | w(b);
        }
        return t;
    }();
    return table;
}

// Indexed by shape (0 to 2), then by size (0 to 3), giving {width, height} in pixels. Shape 3 has
// no row and is skipped before any lookup.
constexpr int SPRITE_SIZE[3][4][2] = {
    {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
    {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
    {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
};

// BGR555 to 0xFFRRGGBB without a table, so that a row converts in vector registers.
inline uint32_t to_pixel_fast(uint32_t c) {
    uint32_t r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
    r = (r << 3) | (r >> 2);
    g = (g << 3) | (g >> 2);
    b = (b << 3) | (b >> 2);
    // Red goes in bits 16 to 23 and blue in the low byte, with alpha fixed at 0xFF.
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same sixteen pixels at a time, on processors that have AVX2.
[[gnu::target("avx2")]] int convert_over_wide(const uint16_t* src, uint16_t backdrop, uint32_t* dst, int x, int to) {
    // Converts whole blocks of sixteen pixels while x + 16 <= to and returns the first column left
    // unconverted, for the caller's narrower loops.
    const __m256i bd = _mm256_set1_epi16(static_cast<int16_t>(backdrop));
    const __m256i k31 = _mm256_set1_epi16(31);
    const __m256i alpha = _mm256_set1_epi16(static_cast<int16_t>(0xFF00));
    for (; x + 16 <= to; x += 16) {
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x));
        // The arithmetic shift by 15 turns a CLEAR lane into all ones and any other lane into
        // zero. Both bytes of a lane match, so blendv swaps in the backdrop for the whole lane.
        c = _mm256_blendv_epi8(c, bd, _mm256_srai_epi16(c, 15));
        __m256i r = _mm256_and_si256(c, k31);
        __m256i g = _mm256_and_si256(_mm256_srli_epi16(c, 5), k31);
        __m256i b = _mm256_and_si256(_mm256_srli_epi16(c, 10), k31);
        r = _mm256_or_si256(_mm256_slli_epi16(r, 3), _mm256_srli_epi16(r, 2));
        g = _mm256_or_si256(_mm256_slli_epi16(g, 3), _mm256_srli_epi16(g, 2));
        b = _mm256_or_si256(_mm256_slli_epi16(b, 3), _mm256_srli_epi16(b, 2));
        // Each 32-bit pixel is low word G8 << 8 | B8 and high word 0xFF << 8 | R8, so interleaving
        // the words gives 0xFFRRGGBB in memory order.
        __m256i low = _mm256_or_si256(_mm256_slli_epi16(g, 8), b);
        __m256i high = _mm256_or_si256(r, alpha);
        // The unpacks work within each 128-bit half: pixels 0-3 and 8-11, then 4-7 and 12-15.
        __m256i first = _mm256_unpacklo_epi16(low, high), second = _mm256_unpackhi_epi16(low, high);
        // 0x20 joins the two low halves (pixels 0 to 7) and 0x31 joins the two high halves (pixels
        // 8 to 15).
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x + 8), _mm256_permute2x128_si256(first, second, 0x31));
    }
    return x;
}
// Evaluated once during static initialisation. __builtin_cpu_init must run before
// __builtin_cpu_supports in that context.
const bool HAS_AVX2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

// Pixels x in [from, to) of a layer's line: BGR555 colours, CLEAR ones showing `backdrop`.
void convert_over(const uint16_t* src, uint16_t backdrop, uint32_t* dst, int from, int to) {
    // Runs three stages, each starting at the x where the last one stopped: sixteen pixels at a
    // time with AVX2, eight at a time with SSE2, then single pixels. For from 0 and to 235 with
    // AVX2, columns 0 to 223 go wide, 224 to 231 go through SSE2, and 232 to 234 go one at a time.
    int x = from;
#if defined(__x86_64__) && defined(__GNUC__)
    if (HAS_AVX2) x = convert_over_wide(src, backdrop, dst, x, to);
#endif
#ifdef __SSE2__
    const __m128i bd = _mm_set1_epi16(static_cast<int16_t>(backdrop));
    const __m128i k31 = _mm_set1_epi16(31);
    const __m128i alpha = _mm_set1_epi16(static_cast<int16_t>(0xFF00));
    for (; x + 8 <= to; x += 8) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
        __m128i clear = _mm_srai_epi16(c, 15);
        // A select made from and/andnot/or, since SSE2 alone has no blend instruction.
        c = _mm_or_si128(_mm_and_si128(clear, bd), _mm_andnot_si128(clear, c));
        __m128i r = _mm_and_si128(c, k31);
        __m128i g = _mm_and_si128(_mm_srli_epi16(c, 5), k31);
        __m128i b = _mm_and_si128(_mm_srli_epi16(c, 10), k31);
        r = _mm_or_si128(_mm_slli_epi16(r, 3), _mm_srli_epi16(r, 2));
        g = _mm_or_si128(_mm_slli_epi16(g, 3), _mm_srli_epi16(g, 2));
        b = _mm_or_si128(_mm_slli_epi16(b, 3), _mm_srli_epi16(b, 2));
        __m128i low = _mm_or_si128(_mm_slli_epi16(g, 8), b);  // G8 << 8 | B8
        __m128i high = _mm_or_si128(r, alpha);                // 0xFF << 8 | R8
        // unpacklo interleaves the first four lanes into pixels x to x+3, and unpackhi the last
        // four into x+4 to x+7.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_unpacklo_epi16(low, high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + 4), _mm_unpackhi_epi16(low, high));
    }
#endif
    for (; x < to; ++x) dst[x] = to_pixel_fast(src[x] & CLEAR ? backdrop : src[x]);
}

}  // namespace

// Masking bit 15 keeps every 16-bit input inside the 32768 entries, so CLEAR converts like black.
uint32_t to_pixel(uint16_t bgr) { return pixel_table()[bgr & 0x7FFF]; }

// The picture starts as opaque white, the same value draw_line writes for a blanked line.
Ppu::Ppu()
    : palette(1024, 0), vram(98304, 0), oam(1024, 0), display_regs(io::DISPLAY_END, 0), picture(WIDTH * HEIGHT, 0xFFFFFFFFu) {
    // Setting the high byte to 1 makes BG2 and BG3's PA and PD read 0x0100, a step of 1.0 in 8.8
    // fixed point. affine_layer's unscaled fast path tests for exactly that value.
    for (uint32_t off : {io::BG2PA, io::BG2PD, io::BG3PA, io::BG3PD}) display_regs[off + 1] = 0x01;
}

void Ppu::write_reg(uint32_t offset, uint16_t value) {
    // Offsets at or past DISPLAY_END are dropped, and VCOUNT writes are dropped below.
    if (offset >= io::DISPLAY_END) return;
    if (offset == io::DISPSTAT) {
        uint16_t old = reg(io::DISPSTAT);
        // The low three bits keep their stored value, bits 6 and 7 become zero, and all other bits
        // come from the written value.
        value = static_cast<uint16_t>((old & 0x0007) | (value & 0xFF38));
    } else if (offset == io::VCOUNT) {
        return;  // VCOUNT is read-only
    }
    display_regs[offset] = static_cast<uint8_t>(value);
    display_regs[offset + 1] = static_cast<uint8_t>(value >> 8);
    // BG2X and BG2Y are 32 bits each, so the range runs through BG2Y + 2 to catch a write to
    // either half. Any such write reloads the reference point that affine_layer starts from.
    if (offset >= io::BG2X && offset <= io::BG2Y + 2) reload_affine_reference(0);
    if (offset >= io::BG3X && offset <= io::BG3Y + 2) reload_affine_reference(1);
}

void Ppu::reload_affine_reference(int index) {
    uint32_t base = io::affine_base(index);
    for (int k = 0; k < 2; ++k) {
        uint32_t v = reg32(base + (k == 0 ? io::AFFINE_X : io::AFFINE_Y)) & 0x0FFFFFFF;
        // Sign-extends the 28-bit value from bit 27. For example, 0x0FFFFF00 << 4 is 0xFFFFF000,
        // and the arithmetic >> 4 gives 0xFFFFFF00, which is -256, or -1.0 in 8.8 fixed point.
        affine_ref[index][k] = static_cast<int32_t>(v << 4) >> 4;
    }
}

void Ppu::reset_window_vertical() {
    for (int wn = 0; wn < 2; ++wn) {
        uint16_t vreg = reg(io::WIN0V + 2 * wn);
        uint32_t y1 = vreg >> 8, y2 = std::min<uint32_t>(vreg & 0xFF, 160);
        window_vertical[wn] = y2 >= y1 ? (line >= y1 && line < y2) : (line >= y1 || line < y2);
    }
}

void Ppu::update_window_vertical() {
    if (line == 0) {
        reset_window_vertical();
        return;
    }
    for (int wn = 0; wn < 2; ++wn) {
        uint16_t vreg = reg(io::WIN0V + 2 * wn);
        uint32_t y1 = vreg >> 8, y2 = std::min<uint32_t>(vreg & 0xFF, 160);
        if (line == y1) window_vertical[wn] = true;
        if (line == y2) window_vertical[wn] = false;
    }
}

void Ppu::text_layer(int n, uint16_t* out) const {
    uint16_t cnt = reg(io::BG0CNT + 2 * n);
    uint16_t mosaic = reg(io::MOSAIC);
    // Tile data is based in 16 KiB steps and the map in 2 KiB steps.
    uint32_t tile_base = ((cnt >> 2) & 3) * 0x4000;
    uint32_t map_base = ((cnt >> 8) & 31) * 0x800;
    bool c256 = cnt & 0x80;
    uint32_t size = cnt >> 14;
    // Size bit 0 doubles the width to 512 and bit 1 doubles the height.
    uint32_t width = (size & 1) ? 512 : 256, height = (size & 2) ? 512 : 256;
    uint32_t y = line;
    if (cnt & 0x40) {
        uint32_t v = ((mosaic >> 4) & 15) + 1;
        y = (y / v) * v;
    }
    uint32_t row = (y + (reg(io::BG0VOFS + 4 * n) & 0x1FF)) & (height - 1);
    uint32_t hofs = reg(io::BG0HOFS + 4 * n) & 0x1FF;
    // The map is stored in 32x32-entry blocks of 0x800 bytes, with 64 bytes per map row. Rows past
    // 255 skip one block when the layer is 256 wide and two when it is 512 wide. For width 512 and
    // row 300: (37 % 32) * 64 = 320, plus 0x1000.
    uint32_t block_row = map_base + ((row / 8) % 32) * 64 + ((row >= 256) ? 0x800 * (width / 256) : 0);
    uint32_t ty_base = row & 7;
    int x = 0;
    while (x < WIDTH) {
        uint32_t col = (x + hofs) & (width - 1);
        // Columns past 255 move to the block on the right.
        uint32_t addr = block_row + ((col / 8) % 32) * 2 + (col >= 256 ? 0x800 : 0);
        // Map entries are read only inside the first 64 KiB. Anything beyond reads as entry 0.
        uint16_t entry = addr + 1 < 0x10000 ? static_cast<uint16_t>(vram[addr] | (vram[addr + 1] << 8)) : 0;
        uint32_t tile = entry & 0x3FF;
        // Entry bit 11 flips vertically, bit 10 flips horizontally, and bits 12 to 15 pick the
        // 16-colour palette bank.
        uint32_t ty = (entry & 0x800) ? 7 - ty_base : ty_base;
        bool hflip = entry & 0x400;
        // A 256-colour tile takes 64 bytes and a 16-colour tile takes 32.
        uint32_t start = tile_base + tile * (c256 ? 64 : 32);
        // The pixels of this tile row from column `col` to the tile's end.
        int run = static_cast<int>(8 - (col & 7));
        // With a horizontal scroll of 3, the first run covers tile columns 3 to 7 (five pixels)
        // and each later run covers eight, with the last one clipped at the right edge.
        if (x + run > WIDTH) run = WIDTH - x;
        // Tile data past the first 64 KiB is drawn as transparent.
        if (start >= 0x10000) {
            for (int i = 0; i < run; ++i) out[x + i] = CLEAR;
        } else if (c256) {
            const uint8_t* rowp = &vram[start + ty * 8];
            for (int i = 0; i < run; ++i) {
                uint32_t tx = (col + i) & 7;
                if (hflip) tx = 7 - tx;
                uint8_t idx = rowp[tx];
                // Index 0 is transparent. Masking to 15 bits keeps a colour from ever reading as
                // CLEAR.
                out[x + i] = idx ? static_cast<uint16_t>((palette[idx * 2] | (palette[idx * 2 + 1] << 8)) & 0x7FFF) : CLEAR;
            }
        } else {
            const uint8_t* rowp = &vram[start + ty * 4];
            const uint8_t* pal = &palette[(entry >> 12) * 32];
            for (int i = 0; i < run; ++i) {
                uint32_t tx = (col + i) & 7;
                if (hflip) tx = 7 - tx;
                uint8_t b = rowp[tx / 2];
                // The low nibble holds the even pixel of the byte.
                uint8_t nib = (tx & 1) ? (b >> 4) : (b & 15);
                out[x + i] = nib ? static_cast<uint16_t>((pal[nib * 2] | (pal[nib * 2 + 1] << 8)) & 0x7FFF) : CLEAR;
            }
        }
        x += run;
    }
    if (cnt & 0x40) {
        uint32_t h = (mosaic & 15) + 1;
        // Each pixel copies the first pixel of its block of h. Since x - x % h <= x, the forward
        // in-place pass reads only finished values. With h = 3, out[4] takes out[3].
        if (h > 1)
            for (int x = 0; x < WIDTH; ++x) out[x] = out[x - (x % h)];
    }
}

// n is 2 or 3, selecting affine set n - 2. The position starts at the latched reference point and
// steps by pa and pc each pixel, in 8.8 fixed point, so >> 8 gives the texel.
void Ppu::affine_layer(int n, bool bitmap, uint16_t* out) const {
    uint16_t cnt = reg(io::BG0CNT + 2 * n);
    uint16_t dispcnt = reg(io::DISPCNT);
    uint32_t mode = dispcnt & 7;
    int32_t pa = static_cast<int16_t>(reg(io::affine_base(n - 2) + io::AFFINE_PA));
    int32_t pc = static_cast<int16_t>(reg(io::affine_base(n - 2) + io::AFFINE_PC));
    int32_t x = affine_ref[n - 2][0], y = affine_ref[n - 2][1];
    if (!bitmap) {
        // The square size is 128 << bits 14 and 15, giving 128, 256, 512 or 1024. The map holds
        // one byte per tile, size / 8 tiles wide.
        uint32_t size = 128u << (cnt >> 14);
        uint32_t tile_base = ((cnt >> 2) & 3) * 0x4000;
        uint32_t map_base = ((cnt >> 8) & 31) * 0x800;
        // With wrap bit 13 the texel repeats. Without it, anything outside the square stays CLEAR.
        bool wrap = cnt & 0x2000;
        for (int i = 0; i < WIDTH; ++i, x += pa, y += pc) {
            int32_t px = x >> 8, py = y >> 8;
            uint16_t v = CLEAR;
            if (wrap) {
                px &= static_cast<int32_t>(size - 1);
                py &= static_cast<int32_t>(size - 1);
            }
            if (px >= 0 && py >= 0 && px < static_cast<int32_t>(size) && py < static_cast<int32_t>(size)) {
                uint32_t map = map_base + (py / 8) * (size / 8) + px / 8;
                uint32_t tile = map <= 0xFFFF ? vram[map] : 0;
                // These tiles are always 256-colour, at 64 bytes each, 8 bytes per row.
                uint32_t at = tile_base + tile * 64 + (py % 8) * 8 + (px % 8);
                uint8_t idx = at < vram.size() ? vram[at] : 0;
                if (idx) v = static_cast<uint16_t>((palette[idx * 2] | (palette[idx * 2 + 1] << 8)) & 0x7FFF);
            }
            out[i] = v;
        }
    } else if (pa == 0x100 && pc == 0 && !(x & 0xFF) && (y >> 8) >= 0 && (y >> 8) < (mode == 5 ? 128 : 160)) {
        // Unscaled and unrotated: one row of the bitmap from column x >> 8.
        uint32_t frame = (dispcnt & 0x10) ? 0xA000 : 0;
        // This path is taken only when the step is exactly 1.0, x has no fraction, and the row
        // lies inside the bitmap's height.
        int32_t px = x >> 8, py = y >> 8;
        int32_t width = mode == 5 ? 160 : 240;
        // from is the first column whose texel is not left of the bitmap, and to is the first one
        // past its width. With px = -10 and width 240, from is 10 and to is 240. With px = 20,
        // from is 0 and to is 220.
        int32_t from = std::clamp(-px, 0, WIDTH), to = std::clamp(width - px, 0, WIDTH);
        for (int i = 0; i < from; ++i) out[i] = CLEAR;
        for (int i = to; i < WIDTH; ++i) out[i] = CLEAR;
        if (mode == 4) {
            // The palette as pixels, colour 0 transparent: one lookup a pixel.
            uint16_t colours[256];
            // Copies the 512 bytes of the first 256 entries straight into uint16_t. This matches
            // the byte-by-byte reads elsewhere on a little-endian host.
            std::memcpy(colours, palette.data(), sizeof colours);
            for (uint16_t& c : colours) c &= 0x7FFF;
            colours[0] = CLEAR;
            const uint8_t* row = &vram[frame + py * 240 + px];
            for (int i = from; i < to; ++i) out[i] = colours[row[i]];
        } else {
            // Mode 3 always reads from offset 0, 240 wide. Mode 5 reads the selected frame, 160
            // wide. Each pixel takes two bytes.
            const uint8_t* row = &vram[(mode == 3 ? 0 : frame) + (py * width + px) * 2];
            if (to > from) std::memcpy(out + from, row + 2 * from, 2 * (to - from));
            // Clears bit 15 so that stored colours never read as CLEAR.
            for (int i = from; i < to; ++i) out[i] &= 0x7FFF;
        }
    } else {
        // The general path bounds-checks every texel against the mode's bitmap size: 240x160 for
        // modes 3 and 4, 160x128 otherwise.
        uint32_t frame = (dispcnt & 0x10) ? 0xA000 : 0;
        for (int i = 0; i < WIDTH; ++i, x += pa, y += pc) {
            int32_t px = x >> 8, py = y >> 8;
            uint16_t v = CLEAR;
            if (mode == 3) {
                if (px >= 0 && py >= 0 && px < 240 && py < 160) {
                    uint32_t at = (py * 240 + px) * 2;
                    v = static_cast<uint16_t>((vram[at] | (vram[at + 1] << 8)) & 0x7FFF);
                }
            } else if (mode == 4) {
                if (px >= 0 && py >= 0 && px < 240 && py < 160) {
                    uint8_t idx = vram[frame + py * 240 + px];
                    if (idx) v = static_cast<uint16_t>((palette[idx * 2] | (palette[idx * 2 + 1] << 8)) & 0x7FFF);
                }
            } else {
                if (px >= 0 && py >= 0 && px < 160 && py < 128) {
                    uint32_t at = frame + (py * 160 + px) * 2;
                    v = static_cast<uint16_t>((vram[at] | (vram[at + 1] << 8)) & 0x7FFF);
                }
            }
            out[i] = v;
        }
    }
    // Only horizontal mosaic is applied on affine layers, in the same way as on text layers.
    if (cnt & 0x40) {
        uint32_t h = (reg(io::MOSAIC) & 15) + 1;
        if (h > 1)
            for (int i = 0; i < WIDTH; ++i) out[i] = out[i - (i % h)];
    }
}

// Walks all 128 eight-byte entries in index order. The caller fills color with CLEAR and window
// with zero beforehand. prio and semi mean something only where color is not CLEAR.
void Ppu::sprites(uint16_t* color, uint8_t* prio, uint8_t* semi, uint8_t* window) const {
    uint16_t dispcnt = reg(io::DISPCNT);
    uint32_t mode = dispcnt & 7;
    bool one_d = dispcnt & 0x40;
    uint16_t mosaic = reg(io::MOSAIC);
    int y = line;
    // Columns covered by a sprite with mosaic (opaque, or still empty), with that sprite's priority.
    uint8_t mos_px[WIDTH] = {};
    // Both arrays start at zero for every line.
    uint8_t mos_prio[WIDTH] = {};
    for (int i = 0; i < 128; ++i) {
        const uint8_t* e = &oam[i * 8];
        uint16_t a0 = static_cast<uint16_t>(e[0] | (e[1] << 8));
        uint16_t a1 = static_cast<uint16_t>(e[2] | (e[3] << 8));
        uint16_t a2 = static_cast<uint16_t>(e[4] | (e[5] << 8));
        // Bits 8 to 9 equal to 2 means a non-affine sprite that is hidden.
        if (((a0 >> 8) & 3) == 2) continue;
        uint32_t objmode = (a0 >> 10) & 3, shape = a0 >> 14;
        if (objmode == 3 || shape == 3) continue;
        bool affine = a0 & 0x100;
        int w = SPRITE_SIZE[shape][a1 >> 14][0], h = SPRITE_SIZE[shape][a1 >> 14][1];
        int bw = w, bh = h;
        // Double size doubles only the bounding box. The image stays w by h, centred in it.
        if (affine && (a0 & 0x200)) {
            bw *= 2;
            bh *= 2;
        }
        int top = a0 & 0xFF;
        // Tops past 159 wrap to negative so that sprites can enter from the top: 200 becomes -56.
        if (top > 159) top -= 256;
        int left = static_cast<int>(a1 & 0x1FF);
        // X is a 9-bit value: 300 becomes -212.
        if (left >= 256) left -= 512;
        int sy = y;
        bool mos = a0 & 0x1000;
        if (mos) {
            int v = ((mosaic >> 12) & 15) + 1;
            sy = (y / v) * v;
        }
        int row = sy - top;
        if (row < 0 || row >= bh) continue;
        uint32_t tile_no = a2 & 0x3FF;
        // In bitmap modes, tile numbers below 512 are skipped.
        if (mode >= 3 && tile_no < 512) continue;
        bool c256 = a0 & 0x2000;
        // With one-dimensional mapping, the next tile row starts w / 8 tiles later, doubled for
        // 256-colour tiles because each spans two 32-byte numbers. Otherwise each row is 32 tile
        // numbers apart.
        int pitch = one_d ? (w / 8) * (c256 ? 2 : 1) : 32;
        int32_t pa = 256, pb = 0, pc = 0, pd = 256;
        if (affine) {
            // Bits 9 to 13 pick a 32-byte group. Its four parameters are the fourth halfword of
            // four consecutive entries, at offsets 6, 14, 22 and 30.
            uint32_t g = ((a1 >> 9) & 31) * 32;
            pa = static_cast<int16_t>(oam[g + 6] | (oam[g + 7] << 8));
            pb = static_cast<int16_t>(oam[g + 14] | (oam[g + 15] << 8));
            pc = static_cast<int16_t>(oam[g + 22] | (oam[g + 23] << 8));
            pd = static_cast<int16_t>(oam[g + 30] | (oam[g + 31] << 8));
        }
        int hm = (mosaic >> 8) & 15;
        uint8_t p = (a2 >> 10) & 3;
        // Each 16-colour bank is 16 entries of the sprite palette.
        uint32_t bank = (a2 >> 12) * 16;
        for (int col = 0; col < bw; ++col) {
            int sx = left + col;
            if (sx < 0 || sx >= WIDTH) continue;
            // Sprites that draw are given horizontal mosaic on the finished line below; the OBJ
            // window repeats the column at each multiple of the mosaic width inside the sprite.
            int src_col = mos && objmode == 2 ? std::max(col - sx % (hm + 1), 0) : col;
            // Marks an empty column inside a mosaic sprite even if its texel is transparent, so
            // mosaic_sprites can stretch the held pixel over it.
            if (mos && objmode != 2 && color[sx] == CLEAR) {
                mos_px[sx] = 1;
                mos_prio[sx] = p;
            }
            // Offsets are taken from the bounding box centre and mapped back around the image
            // centre. For a plain 16-wide sprite, column 0 gives dx = -8 and tx = 0.
            int dx = src_col - bw / 2;
            int dy = row - bh / 2;
            int tx, ty;
            if (affine) {
                tx = ((pa * dx + pb * dy) >> 8) + w / 2;
                ty = ((pc * dx + pd * dy) >> 8) + h / 2;
            } else {
                tx = dx + w / 2;
                ty = row;
                // Flip bits 12 and 13 apply only to non-affine sprites.
                if (a1 & 0x1000) tx = w - 1 - tx;
                if (a1 & 0x2000) ty = h - 1 - ty;
            }
            if (tx < 0 || ty < 0 || tx >= w || ty >= h) continue;
            // The tile number wraps within 1024. Sprite tile data starts at 0x10000, with 32 bytes
            // per number.
            uint32_t tile = (tile_no + (ty / 8) * pitch + (tx / 8) * (c256 ? 2 : 1)) & 0x3FF;
            uint32_t at = 0x10000 + tile * 32;
            uint32_t idx;
            if (c256) {
                at += (ty % 8) * 8 + (tx % 8);
                if (at >= vram.size()) continue;
                idx = vram[at];
                if (!idx) continue;
                // Sprite colours are palette entries 256 and up, which is byte 512 on.
                idx += 256;
            } else {
                at += (ty % 8) * 4 + (tx % 8) / 2;
                if (at >= vram.size()) continue;
                uint32_t nib = (tx & 1) ? (vram[at] >> 4) : (vram[at] & 15);
                if (!nib) continue;
                idx = 256 + bank + nib;
            }
            // OBJ-window sprites only mark the window and never draw a colour.
            if (objmode == 2) {
                window[sx] = 1;
                continue;
            }
            // A sprite replaces an earlier one only with a strictly smaller priority number, so on
            // a tie the lower OAM index stays.
            if (color[sx] == CLEAR || p < prio[sx]) {
                color[sx] = static_cast<uint16_t>((palette[idx * 2] | (palette[idx * 2 + 1] << 8)) & 0x7FFF);
                prio[sx] = p;
                semi[sx] = objmode == 1;
                mos_px[sx] = mos;
                mos_prio[sx] = p;
            }
        }
    }
    mosaic_sprites(color, prio, semi, mos_px, mos_prio);
}

// Horizontal sprite mosaic on the line of sprite pixels: a run of mosaic columns holds the pixel
// taken at the last multiple of the mosaic width, carrying it from one mosaic sprite into the
// next; a run starts afresh where the mosaic sprites begin and where a sprite of higher priority
// takes over from the held pixel.
void Ppu::mosaic_sprites(uint16_t* color, uint8_t* prio, uint8_t* semi, const uint8_t* mos_px,
                         const uint8_t* mos_prio) const {
    // A width of 1 (zero in bits 8 to 11) means no horizontal mosaic.
    int width = ((reg(io::MOSAIC) >> 8) & 15) + 1;
    if (width == 1) return;
    int held = 0;
    for (int x = 0; x < WIDTH; ++x) {
        // With width 4 and mosaic columns 10 to 17: 10 starts fresh because column 9 is not
        // mosaic, 11 copies 10, 12 starts fresh as a multiple of 4, 13 to 15 copy 12, 16 starts
        // fresh, and 17 copies 16.
        bool fresh = x % width == 0 || !mos_px[x] || x == 0 || !mos_px[x - 1] ||
                     (color[x] != CLEAR && prio[x] < mos_prio[held]);
        if (fresh) {
            held = x;
            continue;
        }
        color[x] = color[held];
        prio[x] = prio[held];
        semi[x] = semi[held];
    }
}

// Caches the 256 background colours as pixels and rebuilds them only when the 512 palette bytes
// differ from the saved copy. Each rebuild bumps the generation, which invalidates
// paletted_bitmap_line's row cache.
const uint32_t* Ppu::background_pixels() {
    if (!background_pixels_made || std::memcmp(background_palette_.data(), palette.data(), 512) != 0) {
        std::memcpy(background_palette_.data(), palette.data(), 512);
        for (uint32_t i = 0; i < 256; ++i)
            background_pixels_[i] = to_pixel_fast((palette[2 * i] | (palette[2 * i + 1] << 8)) & 0x7FFF);
        background_pixels_made = true;
        ++background_pixels_generation_;
    }
    return background_pixels_.data();
}

// BG2 alone in mode 4, neither scaled nor rotated nor mosaic: each pixel is its palette entry's
// colour, and colour 0 and the columns outside the bitmap show the backdrop, which is entry 0.
bool Ppu::paletted_bitmap_line(uint32_t* dst) {
    // Returns false, leaving dst untouched, when its conditions fail, so that draw_line takes the
    // general path. When it returns true, dst holds the line.
    int32_t pa = static_cast<int16_t>(reg(io::BG2PA)), pc = static_cast<int16_t>(reg(io::BG2PC));
    int32_t x = affine_ref[0][0], y = affine_ref[0][1];
    if ((reg(io::BG2CNT) & 0x40) || pa != 0x100 || pc != 0 || (x & 0xFF) || (y >> 8) < 0 || (y >> 8) >= 160)
        return false;
    const uint32_t* colours = background_pixels();
    int32_t px = x >> 8, py = y >> 8;
    int32_t from = std::clamp(-px, 0, WIDTH), to = std::clamp(240 - px, 0, WIDTH);
    uint32_t frame = (reg(io::DISPCNT) & 0x10) ? 0xA000 : 0;
    // The byte offset of the row in video memory, kept to recognise the same row later.
    int32_t source = static_cast<int32_t>(frame) + py * 240 + px;
    const uint8_t* row = vram.data() + source;
    // If the source, bounds, palette generation and bitmap bytes in [from, to) all match the last
    // time, the picture row already holds this line. It is left alone and not marked changed.
    PalettedRow& done = paletted_rows_[line];
    if (done.valid && done.source == source && done.from == from && done.to == to &&
        done.generation == background_pixels_generation_ &&
        std::memcmp(done.bytes.data() + from, row + from, to - from) == 0)
        return true;
    // Columns outside the bitmap show palette entry 0, which is also the backdrop.
    for (int i = 0; i < from; ++i) dst[i] = colours[0];
    for (int i = from; i < to; ++i) dst[i] = colours[row[i]];
    for (int i = to; i < WIDTH; ++i) dst[i] = colours[0];
    rows_changed[line] = true;
    done.valid = true;
    done.source = source;
    done.from = from;
    done.to = to;
    done.generation = background_pixels_generation_;
    std::memcpy(done.bytes.data() + from, row + from, to - from);
    return true;
}

void Ppu::draw_line() {
    uint32_t* dst = &picture[line * WIDTH];
    uint16_t dispcnt = reg(io::DISPCNT);
    // Bit 7 blanks the line to white. The row cache is dropped so that the next ordinary line
    // redraws it.
    if (dispcnt & 0x80) {
        paletted_rows_[line].valid = false;
        rows_changed[line] = true;
        std::fill_n(dst, WIDTH, 0xFFFFFFFFu);
        return;
    }
    uint32_t mode = dispcnt & 7;
    // For each mode, the backgrounds that exist: all four in mode 0, BG0 to BG2 in mode 1, BG2 and
    // BG3 in mode 2, only BG2 in modes 3 to 5, and none in modes 6 and 7. Enable bits 8 to 11 are
    // masked by it.
    static constexpr uint8_t PROVIDES[8] = {0xF, 0x7, 0xC, 0x4, 0x4, 0x4, 0, 0};
    uint8_t present = static_cast<uint8_t>((dispcnt >> 8) & PROVIDES[mode]);
    uint16_t obj_color[WIDTH];
    uint8_t obj_prio[WIDTH], obj_semi[WIDTH], obj_window[WIDTH];
    // With sprites off (bit 12), these arrays stay unfilled. The colour line is filled with CLEAR
    // further down, before any path reads it, and the others are then never read.
    if (dispcnt & 0x1000) {
        std::fill_n(obj_color, WIDTH, CLEAR);
        std::fill_n(obj_window, WIDTH, 0);
        sprites(obj_color, obj_prio, obj_semi, obj_window);
    }
    bool obj_pixels = false;
    if (dispcnt & 0x1000)
        for (int x = 0; x < WIDTH && !obj_pixels; ++x) obj_pixels = obj_color[x] != CLEAR;
    uint16_t bldcnt = reg(io::BLDCNT);
    // Effect 1 blends two layers, 2 brightens and 3 darkens, as applied at the end.
    uint32_t effect = (bldcnt >> 6) & 3;
    // The cached path covers only mode 4 with BG2 alone, no window, no sprite pixel and no effect.
    if (mode == 4 && present == 0x4 && !(dispcnt & 0xE000) && !obj_pixels && effect == 0 && paletted_bitmap_line(dst))
        return;
    // Every other path writes the row differently, so its cache entry no longer matches.
    paletted_rows_[line].valid = false;

    uint16_t layers[4][WIDTH];
    for (int n = 0; n < 4; ++n) {
        if (!(present & (1 << n))) continue;
        if (mode == 0 || (mode == 1 && n < 2)) text_layer(n, layers[n]);
        else affine_layer(n, mode >= 3, layers[n]);
    }

    // Window masks.
    uint8_t mask[WIDTH];
    bool any_window = dispcnt & 0xE000;
    if (!any_window) {
        std::memset(mask, 0x3F, WIDTH);
    } else {
        uint16_t winin = reg(io::WININ), winout = reg(io::WINOUT);
        // Mask bits 0 to 3 allow each background, bit 4 allows sprites and bit 5 allows effects.
        // Outside all windows, WINOUT's low byte applies. Inside the OBJ window, its high byte
        // applies. Window 1 then window 0 overwrite those values, so window 0 wins where the two
        // overlap.
        std::memset(mask, winout & 0x3F, WIDTH);
        if ((dispcnt & 0x8000) && (dispcnt & 0x1000))
            for (int x = 0; x < WIDTH; ++x)
                if (obj_window[x]) mask[x] = (winout >> 8) & 0x3F;
        for (int wn = 1; wn >= 0; --wn) {
            if (!(dispcnt & (0x2000 << wn))) continue;
            uint16_t hreg = reg(io::WIN0H + 2 * wn);
            if (!window_vertical[wn]) continue;
            // x2 is clamped to 240. A wrapped window skips its right part when x1 lies past the
            // edge.
            uint32_t x1 = hreg >> 8, x2 = std::min<uint32_t>(hreg & 0xFF, 240);
            uint8_t m = (winin >> (8 * wn)) & 0x3F;
            if (x2 >= x1) {
                std::memset(mask + x1, m, x2 - x1);
            } else {  // wrapped: from X1 to the right edge and from the left edge to X2
                if (x1 < WIDTH) std::memset(mask + x1, m, WIDTH - x1);
                std::memset(mask, m, x2);
            }
        }
    }

    // Backgrounds in front-to-back order of their keys.
    int order[4], count = 0;
    for (int n = 0; n < 4; ++n)
        if (present & (1 << n)) order[count++] = n;
    int bg_key[4];
    // The key is priority * 8 + n + 1, so priority decides first and then the lower index. A
    // sprite's key is its priority * 8, which puts it in front of backgrounds of equal priority.
    // For example, BG1 at priority 0 has key 2, a sprite at priority 1 has key 8 and BG0 at
    // priority 1 has key 9.
    for (int n = 0; n < 4; ++n) bg_key[n] = (reg(io::BG0CNT + 2 * n) & 3) * 8 + n + 1;
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && bg_key[order[j]] < bg_key[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);

    uint16_t bldalpha = reg(io::BLDALPHA), bldy = reg(io::BLDY);
    // Coefficients are fifteenths-plus-one of 16, and any value with bit 4 set counts as 16: 20
    // gives 16.
    auto ev = [](uint32_t v) { return (v & 0x10) ? 16u : (v & 0xF); };
    uint32_t eva = ev(bldalpha & 0x1F), evb = ev((bldalpha >> 8) & 0x1F), evy = ev(bldy & 0x1F);
    uint16_t backdrop = static_cast<uint16_t>((palette[0] | (palette[1] << 8)) & 0x7FFF);

    bool obj_window_on = (dispcnt & 0x8000) && (dispcnt & 0x1000);
    if (!obj_pixels && effect == 0 && !obj_window_on) {
        // No sprite pixel, no effect and no OBJ window: the mask is the same from one window edge
        // to the next, and each such span shows the front-most opaque background it allows, else
        // the backdrop.
        // Drawn aside first: a row that comes out as it stands is left unmarked.
        uint32_t drawn[WIDTH];
        // The edges are 0, WIDTH, and each active window's two x positions clamped to WIDTH. Once
        // sorted, the mask is constant between neighbouring edges, wrapped windows included.
        int edges[6] = {0, WIDTH}, count_edges = 2;
        if (any_window)
            for (int wn = 0; wn < 2; ++wn) {
                if (!(dispcnt & (0x2000 << wn)) || !window_vertical[wn]) continue;
                uint16_t hreg = reg(io::WIN0H + 2 * wn);
                edges[count_edges++] = std::min<int>(hreg >> 8, WIDTH);
                edges[count_edges++] = std::min<int>(hreg & 0xFF, WIDTH);
            }
        for (int i = 1; i < count_edges; ++i)
            for (int j = i; j > 0 && edges[j] < edges[j - 1]; --j) std::swap(edges[j], edges[j - 1]);
        for (int e = 0; e + 1 < count_edges; ++e) {
            int from = edges[e], to = edges[e + 1];
            if (from == to) continue;
            uint8_t m = any_window ? mask[from] : 0x3F;
            int shown[4], shown_count = 0;
            for (int i = 0; i < count; ++i)
                if (m & (1 << order[i])) shown[shown_count++] = order[i];
            if (shown_count == 0) {
                std::fill(drawn + from, drawn + to, to_pixel_fast(backdrop));
                continue;
            }
            if (shown_count == 1) {
                convert_over(layers[shown[0]], backdrop, drawn, from, to);
                continue;
            }
            // Back to front, each layer over what lies behind it.
            uint16_t out[WIDTH];
            // The span starts as the backmost allowed layer. Each layer in front overwrites
            // wherever it is opaque, and columns left CLEAR show the backdrop on conversion.
            const uint16_t* back = layers[shown[shown_count - 1]];
            std::copy(back + from, back + to, out + from);
            for (int i = shown_count - 2; i >= 0; --i) {
                const uint16_t* src = layers[shown[i]];
                for (int x = from; x < to; ++x) out[x] = (src[x] & CLEAR) ? out[x] : src[x];
            }
            convert_over(out, backdrop, drawn, from, to);
        }
        // The row is copied and marked only when it differs from what the picture already holds.
        if (std::memcmp(drawn, dst, sizeof drawn) != 0) {
            std::memcpy(dst, drawn, sizeof drawn);
            rows_changed[line] = true;
        }
        return;
    }
    // The remaining paths always mark the row.
    rows_changed[line] = true;
    if (!(dispcnt & 0x1000)) std::fill_n(obj_color, WIDTH, CLEAR);
    if (!obj_pixels && effect == 0) {
        // The OBJ window as well: back to front, each layer over what lies behind it.
        uint16_t out[WIDTH];
        std::fill_n(out, WIDTH, backdrop);
        // The window mask as wide as the pixels, so that each layer's pass runs in vector registers.
        uint16_t wide_mask[WIDTH];
        for (int x = 0; x < WIDTH; ++x) wide_mask[x] = mask[x];
        for (int i = count - 1; i >= 0; --i) {
            int n = order[i];
            const uint16_t* src = layers[n];
            uint16_t bit = static_cast<uint16_t>(1u << n);
            for (int x = 0; x < WIDTH; ++x) {
                uint16_t s = src[x];
                // A branch-free select for each column: the layer shows only where it is opaque
                // and the mask allows it.
                out[x] = (!(s & CLEAR) && (wide_mask[x] & bit)) ? s : out[x];
            }
        }
        convert_over(out, backdrop, dst, 0, WIDTH);
        return;
    }
    // For each pixel, finds the two front-most visible layers in key order, sprite included, as
    // the first and second blend targets.
    for (int x = 0; x < WIDTH; ++x) {
        uint8_t m = mask[x];
        uint16_t c[2] = {backdrop, backdrop};
        // 4 stands for the sprite and 5 for the backdrop. These are the bit positions tested in
        // BLDCNT, with bits 8 and up marking second targets.
        int layer[2] = {5, 5};
        int found = 0;
        bool obj = (m & 0x10) && obj_color[x] != CLEAR;
        int obj_key = obj ? obj_prio[x] * 8 : 1000;
        bool obj_done = !obj;
        for (int i = 0; i < count && found < 2; ++i) {
            int n = order[i];
            // The sprite slots in before the first background whose key is larger.
            if (!obj_done && obj_key < bg_key[n]) {
                c[found] = obj_color[x];
                layer[found++] = 4;
                obj_done = true;
                if (found == 2) break;
            }
            if (!(m & (1 << n)) || layers[n][x] == CLEAR) continue;
            c[found] = layers[n][x];
            layer[found++] = n;
        }
        // A sprite behind every background found, or with no background found, still takes the
        // next free slot.
        if (found < 2 && !obj_done) {
            c[found] = obj_color[x];
            layer[found++] = 4;
        }
        uint16_t out = c[0];
        auto blend = [&] {
            // Each channel is (a * eva + b * evb) >> 4, capped at 31. With a = 20, b = 10 and eva
            // = evb = 8, the result is 240 >> 4 = 15.
            uint32_t r = std::min<uint32_t>(31, ((c[0] & 31) * eva + (c[1] & 31) * evb) >> 4);
            uint32_t g = std::min<uint32_t>(31, (((c[0] >> 5) & 31) * eva + ((c[1] >> 5) & 31) * evb) >> 4);
            uint32_t b = std::min<uint32_t>(31, (((c[0] >> 10) & 31) * eva + ((c[1] >> 10) & 31) * evb) >> 4);
            return static_cast<uint16_t>(r | (g << 5) | (b << 10));
        };
        bool second_target = bldcnt & (0x100 << layer[1]);
        // A semi-transparent sprite on top blends with any second target, whatever the effect or
        // mask bit 5.
        if (layer[0] == 4 && obj_semi[x] && second_target) {
            out = blend();
        } else if ((m & 0x20) && (bldcnt & (1 << layer[0]))) {
            if (effect == 1) {
                if (second_target) out = blend();
            } else if (effect == 2 || effect == 3) {
                uint32_t ch[3] = {c[0] & 31u, (c[0] >> 5) & 31u, (c[0] >> 10) & 31u};
                // Brightening is v + (31 - v) * evy / 16 and darkening is v - v * evy / 16. With v
                // = 10 and evy = 8, these give 20 and 5.
                for (auto& v : ch) v = effect == 2 ? v + (((31 - v) * evy) >> 4) : v - ((v * evy) >> 4);
                out = static_cast<uint16_t>(ch[0] | (ch[1] << 5) | (ch[2] << 10));
            }
        }
        dst[x] = to_pixel_fast(out);
    }
}

// The field order here must match load exactly. window_vertical and the caches are not written.
void Ppu::save(emu_core::payload::Append& out) const {
    out.bytes(palette);
    out.bytes(vram);
    out.bytes(oam);
    out.bytes(display_regs);
    out.u16(line);
    out.boolean(in_hblank);
    for (const auto& p : affine_ref)
        for (int32_t v : p) out.i32(v);
    out.count(picture.size());
    for (uint32_t p : picture) out.u32(p);
    out.boolean(frame_ready);
}

Ppu Ppu::load(emu_core::payload::Reader& in) {
    Ppu p;
    in.bytes_exact(p.palette);
    in.bytes_exact(p.vram);
    in.bytes_exact(p.oam);
    in.bytes_exact(p.display_regs);
    p.line = in.u16();
    // A line outside 0 to 227 fails the check.
    in.check(p.line <= 227);
    p.in_hblank = in.boolean();
    for (auto& r : p.affine_ref)
        for (int32_t& v : r) v = in.i32();
    uint64_t n = in.count();
    in.check(n == p.picture.size());
    for (uint32_t& px : p.picture) {
        // Stops reading pixels as soon as the reader reports a failure.
        if (!in.ok()) break;
        px = in.u32();
    }
    p.frame_ready = in.boolean();
    // window_vertical is not stored, so it is worked out again from the loaded registers and line.
    p.reset_window_vertical();
    return p;
}

}  // namespace emu_gba::ppu
