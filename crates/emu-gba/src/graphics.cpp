// The graphics viewer: tile sheets, whole backgrounds, sprites and palettes.

#include "emu_gba/gba.hpp"
#include "fmt/format.h"
#include "io_registers.hpp"
#include "machine.hpp"

namespace emu_gba {

namespace dbg = emu_core::debug;
using emu_core::video::Frame;

namespace {

// Fill colour for the parts of a sheet that no tile or swatch covers.
constexpr uint32_t GREY = 0xFF202020;

// Read-only view of the PPU that applies address mirroring and palette lookup for the viewer
// pages.
struct View {
    const ppu::Ppu& ppu;
    // VRAM repeats every 128 KiB, and offsets 0x18000–0x1FFFF read 0x10000–0x17FFF again. Example:
    // 0x1A000 reads 0x12000.
    uint8_t vram(uint32_t off) const {
        off &= 0x1FFFF;
        if (off >= 0x18000) off -= 0x8000;
        return ppu.vram[off];
    }
    // Background tile data is read only from the first 64 KiB; past that it reads as index 0,
    // which shows the backdrop.
    uint8_t bg_byte(uint32_t off) const { return off < 0x10000 ? ppu.vram[off] : 0; }
    uint32_t colour(uint32_t index) const {
        // There are 512 palette entries of two little-endian bytes each: 0–255 for BG and 256–511
        // for OBJ.
        uint32_t at = (index & 0x1FF) * 2;
        return ppu::to_pixel(static_cast<uint16_t>(ppu.palette[at] | (ppu.palette[at + 1] << 8)));
    }
};

Frame blank(uint16_t w, uint16_t h) {
    Frame f(w, h);
    std::fill(f.pixels.begin(), f.pixels.end(), GREY);
    return f;
}

// Draws 32 tiles per row starting at a 32-byte-aligned base. 4bpp shows 1024 tiles (32 KiB) in
// 256×256; 8bpp shows 512 tiles in 256×128.
dbg::Graphics tiles(const View& v, const dbg::GraphicsRequest& req) {
    uint32_t start = req.base & 0x1FFFF;
    if (start >= 0x18000) start -= 0x8000;
    start &= ~31u;
    bool eight = req.eight_bpp;
    uint32_t count = eight ? 512 : 1024, size = eight ? 64 : 32;
    Frame f = blank(256, eight ? 128 : 256);
    // Palettes 0–15 are BG and 16–31 are OBJ, because pal * 16 indexes straight into the 512
    // entries.
    uint32_t pal = req.palette & 31;
    // An 8bpp sheet that starts in the top part of VRAM is coloured with the OBJ 256-colour
    // palette.
    bool obj256 = start >= 0x10000;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t base = start + k * size;
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) {
                uint32_t idx;
                if (eight) idx = v.vram(base + y * 8 + x) + (obj256 ? 256 : 0);
                else {
                    uint8_t b = v.vram(base + y * 4 + x / 2);
                    // In 4bpp, the low nibble is the left pixel of each pair.
                    idx = pal * 16 + ((x & 1) ? (b >> 4) : (b & 15));
                }
                // Tile k goes to column k % 32 and row k / 32 of the sheet.
                f.at((k % 32) * 8 + x, (k / 32) * 8 + y) = v.colour(idx);
            }
    }
    std::string palname = eight ? (obj256 ? "the OBJ 256-colour palette" : "the BG 256-colour palette")
                                : (pal < 16 ? fmt::format("BG palette {}", pal) : fmt::format("OBJ palette {}", pal - 16));
    return {std::move(f),
            {fmt::format("Tiles at 0x{:08X}: {} {} tiles, 32 per row, coloured with {}", 0x06000000 + start, count,
                         eight ? "8bpp" : "4bpp", palname),
             "Addresses mirror as on hardware: VRAM repeats every 128 KiB, and its last 32 KiB (0x06010000) shows "
             "again at 0x06018000"}};
}

// Draws one background whole, as the current display mode uses it. The layer is clamped to 3.
dbg::Graphics map(const View& v, const dbg::GraphicsRequest& req) {
    const auto& ppu = v.ppu;
    uint32_t b = std::min<uint32_t>(req.layer, 3);
    uint16_t dispcnt = ppu.reg(io::DISPCNT);
    uint32_t mode = dispcnt & 7;
    uint16_t cnt = ppu.reg(io::BG0CNT + 2 * b);
    std::string prio = fmt::format("priority {}, {}", cnt & 3, (dispcnt & (0x100 << b)) ? "on" : "off");
    // Tile data starts on 16 KiB steps and map data on 2 KiB steps.
    uint32_t tile_base = ((cnt >> 2) & 3) * 0x4000, map_base = ((cnt >> 8) & 31) * 0x800;
    bool c256 = cnt & 0x80;
    // The mode decides how the layer is drawn: in mode 0 every layer is text; in mode 1 BG0 and
    // BG1 are text and BG2 is affine; in mode 2 BG2 and BG3 are affine; in modes 3–5 BG2 is a
    // bitmap. Every other case is unused.
    enum { NONE, TEXT, AFFINE, BITMAP } kind = NONE;
    if (mode == 0) kind = TEXT;
    else if (mode == 1) kind = b < 2 ? TEXT : b == 2 ? AFFINE : NONE;
    else if (mode == 2) kind = b >= 2 ? AFFINE : NONE;
    else if (mode <= 5) kind = b == 2 ? BITMAP : NONE;
    uint32_t backdrop = v.colour(0);
    if (kind == TEXT) {
        uint32_t size = cnt >> 14;
        // Size bit 0 doubles the width and bit 1 doubles the height.
        uint32_t w = (size & 1) ? 512 : 256, h = (size & 2) ? 512 : 256;
        Frame f(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
        for (uint32_t ty = 0; ty < h / 8; ++ty)
            for (uint32_t tx = 0; tx < w / 8; ++tx) {
                // Maps wider or taller than 256 pixels are made of 32×32-entry blocks of 0x800
                // bytes, placed left to right and then downward. Example: 512 wide, tx 40, ty 3 is
                // block 1, so the entry is at map_base + 0x800 + 3*64 + 8*2.
                uint32_t at = map_base + ((ty / 32) * (w / 256) + tx / 32) * 0x800 + (ty % 32) * 64 + (tx % 32) * 2;
                // A map entry whose two bytes would cross 0x18000 reads as 0.
                uint16_t e = at + 1 < 0x18000 ? static_cast<uint16_t>(ppu.vram[at] | (ppu.vram[at + 1] << 8)) : 0;
                uint32_t tile = e & 0x3FF;
                for (uint32_t y = 0; y < 8; ++y)
                    for (uint32_t x = 0; x < 8; ++x) {
                        // Entry bits 10 and 11 flip the tile horizontally and vertically.
                        uint32_t sx = (e & 0x400) ? 7 - x : x, sy = (e & 0x800) ? 7 - y : y;
                        uint32_t idx;
                        if (c256) idx = v.bg_byte(tile_base + tile * 64 + sy * 8 + sx);
                        else {
                            uint8_t byte = v.bg_byte(tile_base + tile * 32 + sy * 4 + sx / 2);
                            uint32_t nib = (sx & 1) ? byte >> 4 : byte & 15;
                            // A 4bpp nibble of 0 stays index 0; any other nibble takes its palette
                            // bank from the entry's top four bits.
                            idx = nib ? (e >> 12) * 16 + nib : 0;
                        }
                        f.at(tx * 8 + x, ty * 8 + y) = idx ? v.colour(idx) : backdrop;
                    }
            }
        // The scroll is 9 bits. The outline wraps around the map's edges wherever the 240×160
        // screen crosses them.
        uint32_t hofs = ppu.reg(io::BG0HOFS + 4 * b) & 0x1FF, vofs = ppu.reg(io::BG0VOFS + 4 * b) & 0x1FF;
        dbg::draw::outline_wrapping(f, hofs, vofs, 240, 160);
        return {std::move(f),
                {fmt::format("BG{}: text, {}×{}, {}, map 0x{:08X}, tiles 0x{:08X}, {}; scroll ({}, {}), the outline is "
                             "the 240×160 screen",
                             b, w, h, c256 ? "8bpp" : "4bpp", 0x06000000 + map_base, 0x06000000 + tile_base, prio, hofs,
                             vofs)}};
    }
    if (kind == AFFINE) {
        // The size field gives 128, 256, 512 or 1024 pixels square.
        uint32_t size = 128u << (cnt >> 14);
        Frame f(static_cast<uint16_t>(size), static_cast<uint16_t>(size));
        for (uint32_t y = 0; y < size; ++y)
            for (uint32_t x = 0; x < size; ++x) {
                // Affine maps use one byte per tile, with no flip or palette bits, so every pixel
                // is 8bpp.
                uint32_t tile = v.bg_byte(map_base + (y / 8) * (size / 8) + x / 8);
                uint32_t idx = v.bg_byte(tile_base + tile * 64 + (y % 8) * 8 + x % 8);
                f.at(x, y) = idx ? v.colour(idx) : backdrop;
            }
        return {std::move(f),
                {fmt::format("BG{}: affine, {}×{}, 8bpp, map 0x{:08X}, tiles 0x{:08X}, {}, {}; drawn unrotated, "
                             "without the screen outline",
                             b, size, size, 0x06000000 + map_base, 0x06000000 + tile_base,
                             (cnt & 0x2000) ? "wraps" : "no wrap", prio)}};
    }
    if (kind == BITMAP) {
        // Modes 4 and 5 have two frames, 0xA000 bytes apart, chosen by DISPCNT bit 4; mode 3
        // always starts at 0.
        uint32_t frame_no = (dispcnt & 0x10) ? 1 : 0;
        uint32_t base = mode == 3 ? 0 : frame_no * 0xA000;
        uint32_t w = mode == 5 ? 160 : 240, h = mode == 5 ? 128 : 160;
        Frame f(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
        // Reads past the end of VRAM read as 0.
        auto byte = [&](uint32_t off) { return off < ppu.vram.size() ? ppu.vram[off] : uint8_t{0}; };
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                // Mode 4 uses one palette index per byte; modes 3 and 5 store a 15-bit colour in
                // two bytes.
                if (mode == 4) f.at(x, y) = v.colour(byte(base + y * w + x));
                else {
                    uint32_t at = base + (y * w + x) * 2;
                    f.at(x, y) = ppu::to_pixel(static_cast<uint16_t>(byte(at) | (byte(at + 1) << 8)));
                }
            }
        std::string frame_text = mode == 3 ? "" : fmt::format(", frame {} (DISPCNT bit 4)", frame_no);
        return {std::move(f),
                {fmt::format("BG2: bitmap mode {}, {}×{}, {}, at 0x{:08X}{}, {}; drawn unscaled", mode, w, h,
                             mode == 4 ? "8bpp through the BG palette" : "15-bit colour", 0x06000000 + base,
                             frame_text, prio)}};
    }
    return {blank(8, 8), {fmt::format("BG{} is not used in mode {}", b, mode)}};
}

// Draws all 128 OAM entries, each into a 64×64 cell, 16 cells per row. Every entry except the ones
// skipped below also gets a text note.
dbg::Graphics sprites(const View& v) {
    // Indexed by shape and then by size, giving width and height.
    static constexpr int SIZE[3][4][2] = {{{8, 8}, {16, 16}, {32, 32}, {64, 64}},
                                          {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
                                          {{8, 16}, {8, 32}, {16, 32}, {32, 64}}};
    const auto& ppu = v.ppu;
    uint16_t dispcnt = ppu.reg(io::DISPCNT);
    uint32_t mode = dispcnt & 7;
    bool one_d = dispcnt & 0x40;
    Frame f = dbg::gba_video::sprite_sheet();
    std::vector<std::string> notes{fmt::format(
        "128 sprites, {} tile mapping (DISPCNT bit 6), objects {} (DISPCNT bit 12); affine sprites are drawn unrotated",
        one_d ? "1D" : "2D", (dispcnt & 0x1000) ? "on" : "off")};
    for (uint32_t i = 0; i < 128; ++i) {
        const uint8_t* e = &ppu.oam[i * 8];
        uint16_t a0 = static_cast<uint16_t>(e[0] | (e[1] << 8)), a1 = static_cast<uint16_t>(e[2] | (e[3] << 8)),
                 a2 = static_cast<uint16_t>(e[4] | (e[5] << 8));
        // Entries with attribute-0 bits 8–9 equal to 2 are skipped entirely: nothing is drawn and
        // no note is added.
        if (((a0 >> 8) & 3) == 2) continue;
        uint32_t tile_no = a2 & 0x3FF, shape = a0 >> 14, objmode = (a0 >> 10) & 3;
        // In the bitmap modes, sprite tiles below 512 are counted as hidden.
        bool hidden = mode >= 3 && mode <= 5 && tile_no < 512;
        bool c256 = a0 & 0x2000;
        if (shape != 3 && !hidden && objmode != 3) {
            int w = SIZE[shape][a1 >> 14][0], h = SIZE[shape][a1 >> 14][1];
            uint32_t cx = (i % 16) * 64, cy = (i / 16) * 64;
            // In 1D mapping, the next tile row starts w/8 tiles later (twice that in 8bpp); in 2D
            // it is always 32. Example: 32×16 4bpp 1D at ty 8, tx 16 uses tile_no + 4 + 2.
            int pitch = one_d ? (w / 8) * (c256 ? 2 : 1) : 32;
            bool affine = a0 & 0x100;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // Transparent pixels show a checkerboard of 4-pixel squares.
                    bool same = ((x / 4) & 1) == ((y / 4) & 1);
                    uint32_t px = same ? 0xFF404040 : 0xFF585858;
                    int tx = x, ty = y;
                    if (!affine) {
                        // Flips apply only to non-affine sprites, since an affine sprite has no
                        // flip bits.
                        if (a1 & 0x1000) tx = w - 1 - x;
                        if (a1 & 0x2000) ty = h - 1 - y;
                    }
                    uint32_t tile = (tile_no + (ty / 8) * pitch + (tx / 8) * (c256 ? 2 : 1)) & 0x3FF;
                    // Sprite tiles are read from offset 0x10000 in 32-byte tile-number steps, so
                    // an 8bpp tile spans two numbers.
                    uint32_t at = 0x10000 + tile * 32;
                    if (c256) {
                        uint32_t idx = v.vram(at + (ty % 8) * 8 + tx % 8);
                        if (idx) px = v.colour(256 + idx);
                    } else {
                        uint8_t b = v.vram(at + (ty % 8) * 4 + (tx % 8) / 2);
                        uint32_t nib = (tx & 1) ? b >> 4 : b & 15;
                        if (nib) px = v.colour(256 + (a2 >> 12) * 16 + nib);
                    }
                    f.at(cx + x, cy + y) = px;
                }
        }
        dbg::gba_video::Sprite s;
        s.attributes = a0 | (uint64_t{a1} << 16) | (uint64_t{a2} << 32);
        s.index = i;
        int y = a0 & 0xFF;
        // Y values of 160 and above wrap to negative. Example: 200 becomes -56.
        s.y = y >= 160 ? y - 256 : y;
        s.palette = c256 ? "8bpp" : fmt::format("palette {}", a2 >> 12);
        s.mode3_name = "prohibited mode 3";
        if (hidden) s.extras.push_back({true, "hidden (tile below 512 in a bitmap mode)"});
        notes.push_back(s.note());
    }
    return {std::move(f), std::move(notes)};
}

// BG colours fill the left 128×128 block and OBJ colours the block at x 136, as 16×16 swatches of
// 8 pixels each.
dbg::Graphics palettes(const View& v) {
    Frame f = blank(264, 128);
    for (uint32_t n = 0; n < 512; ++n) {
        uint32_t c = n % 256;
        uint32_t x0 = (n < 256 ? 0 : 136) + (c % 16) * 8, y0 = (c / 16) * 8;
        uint32_t px = v.colour(n);
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) f.at(x0 + x, y0 + y) = px;
    }
    return {std::move(f),
            {"BG 0x05000000, OBJ 0x05000200",
             "Each row is one 16-colour palette, 0–15 from the top; BG colour 0 is the backdrop"}};
}

}  // namespace

namespace graphics {

// Page 0 is tiles, 1 is a background and 2 is sprites; any other page shows the palettes.
dbg::Graphics draw(const ppu::Ppu& ppu, const dbg::GraphicsRequest& request) {
    View v{ppu};
    switch (request.page) {
        case 0: return tiles(v, request);
        case 1: return map(v, request);
        case 2: return sprites(v);
        default: return palettes(v);
    }
}

}  // namespace graphics

std::optional<dbg::Graphics> Gba::graphics(size_t, const dbg::GraphicsRequest& request) const {
    return graphics::draw(machine_->bus.ppu, request);
}

}  // namespace emu_gba
