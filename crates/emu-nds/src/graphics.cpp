// The debugger's graphics viewer of the DS.
#include "emu_nds/graphics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "emu_nds/hardware.hpp"

namespace emu_nds::graphics {

namespace dbg = emu_core::debug;
using emu_core::video::Frame;

namespace {

// An opaque ARGB grey for areas where nothing is drawn: the placeholder picture of backgrounds
// that are not drawn, and the gap around the palette swatches.
constexpr uint32_t FILL = 0xFF202020;

// Engine 0 selects engine A; any other value selects engine B.
const gpu2d::Engine2d& engine_of(const hardware::Hardware& hw, uint8_t engine) {
    return engine == 0 ? hw.engine_a : hw.engine_b;
}
const char* engine_name(uint8_t engine) { return engine == 0 ? "Engine A" : "Engine B"; }

// Where an ARM9 VRAM address lies for the tile sheet: view and offset, or none past the areas.
struct Region {
    std::optional<uint8_t> view;
    uint32_t offset = 0;
};

// Addresses outside 0x06000000–0x06FFFFFF have no view. Bits 21–23 pick the area. Values 0–3 are
// the four 2 MB engine windows, with the offset wrapped by the view. Values 4–7 are all LCDC,
// using the low 20 bits, and offsets from 0xA4000 up get no view. For example, 0x06400000 gives
// ObjA at offset 0, and 0x068A4000 gives no view.
Region region_of(uint32_t address) {
    if (address > 0x06FFFFFF || address < 0x06000000) return {};
    static constexpr uint8_t VIEWS[4] = {vram::BgA, vram::BgB, vram::ObjA, vram::ObjB};
    uint32_t r = (address >> 21) & 7;
    if (r < 4) return {VIEWS[r], vram::Vram::wrap(VIEWS[r], address & 0x1FFFFF)};
    uint32_t off = address & 0xFFFFF;
    if (off >= 0xA4000) return {std::nullopt, off};
    return {vram::Lcdc, off};
}

// Bytes with no view read as 0, which matches the note that tiles() writes.
uint8_t sheet_byte(const vram::Vram& v, uint32_t address) {
    Region r = region_of(address);
    return r.view ? v.read_8(*r.view, r.offset) : 0;
}

// Uses the same area split as region_of, but as text, and without checking the range.
std::string region_text(uint32_t address) {
    uint32_t r = (address >> 21) & 7;
    static constexpr const char* NAMES[4] = {"engine A BG", "engine B BG", "engine A OBJ", "engine B OBJ"};
    if (r < 4) return fmt::format("{} +0x{:05X}", NAMES[r], address & 0x1FFFFF);
    uint32_t off = address & 0xFFFFF;
    if (off > 0xA3FFF) return "past the LCDC area";
    return fmt::format("LCDC +0x{:05X}", off);
}

// Bit b of the set is bank letter 'A'+b. For example, 0b101 gives "banks A, C", one bit gives
// "bank X" and no bits give "no banks".
std::string banks_text(uint16_t set) {
    std::string letters;
    int n = 0;
    for (unsigned b = 0; b < vram::BANKS; ++b) {
        if (!(set & (1u << b))) continue;
        if (n++) letters += ", ";
        letters += static_cast<char>('A' + b);
    }
    if (n == 0) return "no banks";
    return fmt::format("{} {}", n == 1 ? "bank" : "banks", letters);
}

// Clips the rectangle to the frame's right and bottom edges.
void fill_rect(Frame& f, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t c) {
    for (uint32_t y = y0; y < y0 + h && y < f.height; ++y)
        for (uint32_t x = x0; x < x0 + w && x < f.width; ++x) f.at(x, y) = c;
}

// Both depths cover 32 KB. That is 1024 tiles of 32 bytes at 4bpp (32 rows, 256×256), or 512 tiles
// of 64 bytes at 8bpp (16 rows, 256×128). The base is aligned down to 32 bytes within VRAM. Colour
// index 0 is not made transparent.
dbg::Graphics tiles(const hardware::Hardware& hw, const dbg::GraphicsRequest& rq) {
    const gpu2d::Engine2d& e = engine_of(hw, rq.engine);
    uint32_t base = 0x06000000 + (rq.base & 0xFFFFE0);
    bool eight = rq.eight_bpp;
    // Palette numbers 0–15 are the BG palettes and 16–31 the OBJ palettes. For 8bpp, bit 4 alone
    // chooses OBJ's 256 colours.
    uint32_t p = rq.palette & 31;
    uint32_t count = eight ? 512 : 1024, tile_bytes = eight ? 64 : 32;
    Frame f(256, eight ? 128 : 256);
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t tx = (k % 32) * 8, ty = (k / 32) * 8;
        for (uint32_t i = 0; i < 64; ++i) {
            // At 4bpp, pixel i comes from byte i/2: the low nibble for even pixels and the high
            // nibble for odd ones.
            uint32_t at = base + k * tile_bytes + (eight ? i : i / 2);
            uint8_t byte = sheet_byte(hw.vram, at);
            // For example, palette 17 with nibble 3 gives entry 17*16+3 = 275, which is colour 3
            // of OBJ palette 1.
            uint32_t entry = eight ? ((p & 16) ? 256u : 0u) + byte : p * 16 + ((i & 1) ? byte >> 4 : byte & 15);
            f.at(tx + i % 8, ty + i / 8) = colour(e.palette[entry & 511]);
        }
    }
    std::string palette = eight ? ((p & 16) ? "OBJ 256-colour palette" : "BG 256-colour palette")
                                : (p < 16 ? fmt::format("BG palette {}", p) : fmt::format("OBJ palette {}", p - 16));
    dbg::Graphics g;
    g.notes.push_back(fmt::format("Tiles at 0x{:08X} ({}): {} {} tiles, 32 per row, coloured with engine {}'s {}", base,
                                  region_text(base), count, eight ? "8bpp" : "4bpp", rq.engine == 0 ? 'A' : 'B',
                                  palette));
    uint16_t set = 0;
    // Samples the sheet's first byte, every 8 KB after it and its last byte. It ORs together the
    // bank sets behind those bytes.
    for (uint32_t d : {0u, 0x2000u, 0x4000u, 0x6000u, 0x7FFFu}) {
        Region r = region_of(base + d);
        if (r.view) set |= hw.vram.page_set(*r.view, r.offset);
    }
    g.notes.push_back(fmt::format("VRAM there: {}; unmapped bytes read 0", banks_text(set)));
    g.picture = std::move(f);
    return g;
}

// Classifies a layer from the DISPCNT mode. Layer 0 with the 3D bit set is the 3D layer. Layers
// 0–1 are text in modes 0–5, and layer 2 is text in modes 0, 1 and 3. The large bitmap exists only
// on engine A, in mode 6. For example, layer 2 in mode 6 on engine B, or layer 0 without 3D in
// mode 6, gives "not used".
std::string bg_kind(uint32_t layer, uint32_t mode, bool three_d, bool engine_a) {
    if (layer == 0 && three_d) return "the 3D layer";
    if (mode == 0 || (layer < 2 && mode < 6) || (layer == 2 && (mode == 1 || mode == 3))) return "text";
    if (layer == 2) {
        if (mode == 2 || mode == 4) return "an affine background";
        if (mode == 5) return "an extended background (tiles or bitmap)";
        if (mode == 6 && engine_a) return "the large bitmap";
        return "not used";
    }
    if (layer == 3) {
        if (mode == 1 || mode == 2) return "an affine background";
        if (mode >= 3 && mode <= 5) return "an extended background (tiles or bitmap)";
        return "not used";
    }
    return "not used";
}

dbg::Graphics map(const hardware::Hardware& hw, const dbg::GraphicsRequest& rq) {
    const gpu2d::Engine2d& e = engine_of(hw, rq.engine);
    uint32_t dispcnt = e.registers.dispcnt;
    // Layer numbers above 3 are clamped to BG3.
    uint32_t layer = std::min<uint32_t>(rq.layer, 3);
    uint32_t mode = dispcnt & 7;
    std::string kind = bg_kind(layer, mode, dispcnt & 8, rq.engine == 0);
    dbg::Graphics g;
    // The classification is compared as a string. Every kind except "text" gets an 8×8 placeholder
    // and a note.
    if (kind != "text") {
        g.picture = Frame(8, 8);
        std::fill(g.picture.pixels.begin(), g.picture.pixels.end(), FILL);
        g.notes.push_back(fmt::format("{} BG{} is {} in mode {}; only text backgrounds are drawn yet",
                                      engine_name(rq.engine), layer, kind, mode));
        return g;
    }
    uint16_t cnt = e.registers.bgcnt[layer];
    static constexpr uint32_t SIZES[4][2] = {{256, 256}, {512, 256}, {256, 512}, {512, 512}};
    // BGCNT bits 14–15 index the size table. For example, a value of 1 gives 512×256.
    uint32_t w = SIZES[cnt >> 14][0], h = SIZES[cnt >> 14][1];
    // The map base is BGCNT bits 8–12 in 2 KB steps, plus DISPCNT bits 27–29 in 64 KB steps. The
    // tile base is BGCNT bits 2–5 in 16 KB steps, plus DISPCNT bits 24–26 in 64 KB steps. For
    // example, map fields 2 and 1 give 0x1000 + 0x10000 = 0x11000.
    uint32_t map_base = ((cnt >> 8) & 31) * 0x800 + ((dispcnt >> 27) & 7) * 0x10000;
    uint32_t tile_base = ((cnt >> 2) & 15) * 0x4000 + ((dispcnt >> 24) & 7) * 0x10000;
    uint8_t view = rq.engine == 0 ? vram::BgA : vram::BgB;
    bool eight = cnt & 0x80;
    // Extended palettes apply only to 8bpp layers, and only when DISPCNT bit 30 is set.
    bool extended = eight && (dispcnt & (1u << 30));
    // With BGCNT bit 13 set, BG0 and BG1 use extended palette slots 2 and 3; otherwise the slot
    // equals the layer.
    uint32_t slot = (layer < 2 && (cnt & 0x2000)) ? (layer | 2) : layer;
    uint8_t ext_view = rq.engine == 0 ? vram::BgExtPaletteA : vram::BgExtPaletteB;
    Frame f(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    for (uint32_t r = 0; r < h / 8; ++r) {
        for (uint32_t c = 0; c < w / 8; ++c) {
            // The map is made of 2 KB blocks of 32×32 entries, placed left to right and then down,
            // with w/256 blocks per row. For example, at 512 wide, row 40 and column 33 fall in
            // block 3, giving 3*0x800 + 8*64 + 1*2 = 0x1A02.
            uint32_t at = map_base + ((r / 32) * (w / 256) + c / 32) * 0x800 + (r % 32) * 64 + (c % 32) * 2;
            uint16_t entry = hw.vram.read_16(view, at);
            // Map entry bits: 0–9 are the tile, 10 is horizontal flip, 11 is vertical flip and
            // 12–15 are the palette.
            uint32_t tile = entry & 0x3FF, pal = entry >> 12;
            bool hflip = entry & 0x400, vflip = entry & 0x800;
            for (uint32_t y = 0; y < 8; ++y) {
                for (uint32_t x = 0; x < 8; ++x) {
                    uint32_t sx = hflip ? 7 - x : x, sy = vflip ? 7 - y : y;
                    uint32_t index;
                    if (eight) {
                        index = hw.vram.read_8(view, tile_base + tile * 64 + sy * 8 + sx);
                    } else {
                        uint8_t b = hw.vram.read_8(view, tile_base + tile * 32 + sy * 4 + sx / 2);
                        index = (sx & 1) ? b >> 4 : b & 15;
                    }
                    uint16_t c555;
                    // Index 0 shows palette entry 0, the backdrop, rather than transparency.
                    // Extended colours lie at slot*8 KB + (pal*256+index)*2. For example, slot 3,
                    // palette 2, index 5 gives 0x640A.
                    if (index == 0) c555 = e.palette[0];
                    else if (!eight) c555 = e.palette[pal * 16 + index];
                    else if (extended) c555 = hw.vram.read_16(ext_view, slot * 0x2000 + (pal * 256 + index) * 2);
                    else c555 = e.palette[index];
                    f.at(c * 8 + x, r * 8 + y) = colour(c555);
                }
            }
        }
    }
    std::string colours = !eight ? "4bpp" : extended ? fmt::format("8bpp, extended palette slot {}", slot) : "8bpp";
    // The note's addresses add the map and tile bases to the engine's BG area start.
    uint32_t area = rq.engine == 0 ? 0x06000000 : 0x06200000;
    g.notes.push_back(fmt::format(
        "{} BG{}: text, {}\u00d7{}, {}, map 0x{:08X}, tiles 0x{:08X}, priority {}, {}; the screen is not outlined",
        engine_name(rq.engine), layer, w, h, colours, area + map_base, area + tile_base, cnt & 3,
        (dispcnt & (0x100u << layer)) ? "on" : "off"));
    g.picture = std::move(f);
    return g;
}

// Draws each sprite into its own 64×64 cell of the sheet, 16 cells per row. Each sprite that is
// not skipped also adds a note.
dbg::Graphics sprites(const hardware::Hardware& hw, const dbg::GraphicsRequest& rq) {
    const gpu2d::Engine2d& e = engine_of(hw, rq.engine);
    uint32_t dispcnt = e.registers.dispcnt;
    uint8_t view = rq.engine == 0 ? vram::ObjA : vram::ObjB;
    uint8_t ext_view = rq.engine == 0 ? vram::ObjExtPaletteA : vram::ObjExtPaletteB;
    // The table is indexed by shape, then size, and gives width and height. Shape 3 has zero size
    // and is not drawn.
    static constexpr uint8_t SIZES[4][4][2] = {
        {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
        {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
        {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
    };
    Frame f = dbg::gba_video::sprite_sheet();
    dbg::Graphics g;
    uint32_t bitmap_mapping = (dispcnt >> 5) & 3;
    // In 1D tile mapping, the step is 32 bytes shifted by DISPCNT bits 20–21. For example, a value
    // of 2 gives 128-byte steps.
    std::string tile_text =
        (dispcnt & 0x10) ? fmt::format("1D in {}-byte steps", 32u << ((dispcnt >> 20) & 3)) : std::string("2D");
    std::string bitmap_text = bitmap_mapping == 0   ? std::string("2D 128 wide")
                              : bitmap_mapping == 1 ? std::string("2D 256 wide")
                              : bitmap_mapping == 2 ? fmt::format("1D in {}-byte steps", (dispcnt & (1u << 22)) ? 256 : 128)
                                                    : std::string("reserved");
    g.notes.push_back(fmt::format(
        "{}: 128 sprites; tiles {} (DISPCNT bits 4, 20\u201321), bitmaps {} (bits 5\u20136, 22), extended palettes {} "
        "(bit 31), objects {} (bit 12); affine sprites are drawn unrotated",
        engine_name(rq.engine), tile_text, bitmap_text, (dispcnt >> 31) ? "on" : "off",
        (dispcnt & 0x1000) ? "on" : "off"));
    for (uint32_t k = 0; k < 128; ++k) {
        uint16_t a0 = e.oam[k * 4], a1 = e.oam[k * 4 + 1], a2 = e.oam[k * 4 + 2];
        // Sprites with attribute 0 bits 8–9 equal to 2 are skipped entirely and get no note.
        if (((a0 >> 8) & 3) == 2) continue;
        uint32_t shape = a0 >> 14, size = a1 >> 14, mode = (a0 >> 10) & 3;
        uint32_t w = SIZES[shape][size][0], h = SIZES[shape][size][1];
        uint32_t cx = (k % 16) * 64, cy = (k / 16) * 64;
        uint32_t t = a2 & 0x3FF, pal = a2 >> 12;
        bool eight = a0 & 0x2000;
        bool bitmap = mode == 3;
        // Bitmap sprites use the palette field as alpha, and alpha 0 hides the sprite. Sprites
        // using the reserved bitmap mapping 3 are not drawn either.
        bool hidden = bitmap && pal == 0;
        bool reserved = bitmap && bitmap_mapping == 3;
        bool affine = a0 & 0x100;
        // Flip bits are honoured only for non-affine sprites, because affine sprites are drawn
        // unrotated.
        bool hflip = !affine && (a1 & 0x1000), vflip = !affine && (a1 & 0x2000);
        if (shape != 3 && !hidden && !reserved) {
            // A checkerboard of 4-pixel squares fills the sprite's bounds, so transparent pixels
            // stay visible.
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    f.at(cx + x, cy + y) = ((x / 4 + y / 4) % 2 == 0) ? 0xFF404040u : 0xFF585858u;
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    uint32_t sx = hflip ? w - 1 - x : x, sy = vflip ? h - 1 - y : y;
                    std::optional<uint32_t> pixel;
                    if (bitmap) {
                        uint32_t start, pitch;
                        // In 2D mappings, the low 4 (or 5) bits of the tile number step 16 bytes
                        // across, and the rest step 128 bytes down. Rows are 256 (or 512) bytes
                        // apart. For example, tile 0x23 at 128 wide starts at 3*16 + 0x20*128 =
                        // 4144. In 1D, the tile number is scaled by 128 or 256 bytes, and rows are
                        // w*2 bytes apart.
                        if (bitmap_mapping == 0) start = (t & 15) * 16 + (t & ~15u) * 128, pitch = 256;
                        else if (bitmap_mapping == 1) start = (t & 31) * 16 + (t & ~31u) * 128, pitch = 512;
                        else start = t * ((dispcnt & (1u << 22)) ? 256 : 128), pitch = w * 2;
                        uint16_t v = hw.vram.read_16(view, start + sy * pitch + sx * 2);
                        // A bitmap pixel is drawn only when its bit 15 is set.
                        if (v & 0x8000) pixel = colour(v);
                    } else {
                        uint32_t tile_bytes = eight ? 64 : 32;
                        uint32_t tile_index = (sy / 8) * (w / 8) + sx / 8;
                        uint32_t within = eight ? (sy % 8) * 8 + sx % 8 : (sy % 8) * 4 + (sx % 8) / 2;
                        uint32_t address;
                        // In 1D mapping, a sprite's tiles follow each other row by row from the
                        // scaled base. In 2D mapping, tile rows are 1024 bytes apart and wrap at
                        // 32 KB. For example, a 4bpp sprite at tile 5, pixel (10, 9) reads 160 +
                        // 1024 + 32 + 5 = 1221.
                        if (dispcnt & 0x10) {
                            address = t * (32u << ((dispcnt >> 20) & 3)) + tile_index * tile_bytes + within;
                        } else {
                            address = (t * 32 + (sy / 8) * 1024 + (sx / 8) * tile_bytes + within) % 0x8000;
                        }
                        uint8_t b = hw.vram.read_8(view, address);
                        uint32_t index = eight ? b : ((sx & 1) ? b >> 4 : b & 15);
                        if (index != 0) {
                            uint16_t c555;
                            // OBJ colours start at palette entry 256. Extended OBJ colours are
                            // read from VRAM at (pal*256+index) masked to 4096 entries.
                            if (!eight) c555 = e.palette[256 + pal * 16 + index];
                            else if (dispcnt >> 31) c555 = hw.vram.read_16(ext_view, ((index + pal * 256) & 0xFFF) * 2);
                            else c555 = e.palette[256 + index];
                            pixel = colour(c555);
                        }
                    }
                    if (pixel) f.at(cx + x, cy + y) = *pixel;
                }
            }
        }
        dbg::gba_video::Sprite s;
        // Packs attributes 0–2 into the low 48 bits.
        s.attributes = uint64_t{a0} | uint64_t{a1} << 16 | uint64_t{a2} << 32;
        s.index = k;
        s.y = a0 & 0xFF;
        s.palette = bitmap ? fmt::format("alpha {}", pal)
                    : !eight ? fmt::format("palette {}", pal)
                    : (dispcnt >> 31) ? fmt::format("8bpp, extended palette {}", pal)
                                      : std::string("8bpp");
        s.mode3_name = "bitmap";
        s.extras = {{reserved, "reserved bitmap mapping, not drawn"}, {hidden, "hidden (alpha 0)"}};
        g.notes.push_back(s.note());
    }
    g.picture = std::move(f);
    return g;
}

dbg::Graphics palettes(const hardware::Hardware& hw, const dbg::GraphicsRequest& rq) {
    const gpu2d::Engine2d& e = engine_of(hw, rq.engine);
    // Draws two 128×128 grids of 8-pixel swatches, BG on the left and OBJ starting at x 136, with
    // an 8-pixel FILL gap between them.
    Frame f(264, 128);
    std::fill(f.pixels.begin(), f.pixels.end(), FILL);
    for (uint32_t n = 0; n < 512; ++n)
        fill_rect(f, (n / 256) * 136 + (n % 16) * 8, ((n / 16) % 16) * 8, 8, 8, colour(e.palette[n]));
    // Engine B's palettes are 0x400 above engine A's, and in each engine OBJ colours are 0x200
    // above BG colours.
    uint32_t bg = rq.engine == 0 ? 0x05000000 : 0x05000400;
    dbg::Graphics g;
    g.notes.push_back(fmt::format("{}: BG 0x{:08X}, OBJ 0x{:08X}", engine_name(rq.engine), bg, bg + 0x200));
    g.notes.push_back(
        "Each row is one 16-colour palette, 0\u201315 from the top; BG colour 0 is the backdrop. Extended palettes "
        "(in VRAM) are not shown");
    g.picture = std::move(f);
    return g;
}

}  // namespace

uint32_t colour(uint16_t c) {
    // Widens each 5-bit channel to 8 bits as 8v+4+(v>>3), with 0 kept black. For example, 31 gives
    // 255, 16 gives 134 and 1 gives 12.
    auto widen = [](uint32_t v) { return v == 0 ? 0u : 8 * v + 4 + (v >> 3); };
    uint32_t r = widen(c & 31), g = widen((c >> 5) & 31), b = widen((c >> 10) & 31);
    return 0xFF000000u | r << 16 | g << 8 | b;
}

// Pages 0–2 are tiles, map and sprites; any other page number shows the palettes.
dbg::Graphics draw(const hardware::Hardware& hw, const dbg::GraphicsRequest& request) {
    switch (request.page) {
    case 0: return tiles(hw, request);
    case 1: return map(hw, request);
    case 2: return sprites(hw, request);
    default: return palettes(hw, request);
    }
}

}  // namespace emu_nds::graphics
