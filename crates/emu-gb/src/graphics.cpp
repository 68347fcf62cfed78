// The debugger's video viewer: tiles, maps, objects and palettes.

#include <array>
#include <optional>

#include <fmt/format.h>

#include "emu_gb/gb.hpp"
#include "machine.hpp"

namespace emu_gb {

namespace graphics {

using emu_core::video::Frame;
using Colors = std::array<std::optional<uint32_t>, 4>;

// Each tile is 16 bytes, two per row, with the low plane first and bit 7 leftmost; lo = 0x80 and
// hi = 0x80 give colour 3 in column 0. A colour left empty is transparent, and pixels outside the
// picture are skipped. The & 0x3FFF keeps every read inside the 16 KiB VRAM.
void draw_tile(Frame& picture, const std::array<uint8_t, 0x4000>& vram, uint32_t offset, int x, int y, bool xflip,
               bool yflip, const Colors& colors) {
    for (int row = 0; row < 8; ++row) {
        int src = yflip ? 7 - row : row;
        uint8_t lo = vram[(offset + src * 2) & 0x3FFF], hi = vram[(offset + src * 2 + 1) & 0x3FFF];
        for (int col = 0; col < 8; ++col) {
            int bit = xflip ? col : 7 - col;
            int n = ((lo >> bit) & 1) | (((hi >> bit) & 1) << 1);
            if (!colors[n]) continue;
            int px = x + col, py = y + row;
            if (px < 0 || py < 0 || px >= picture.width || py >= picture.height) continue;
            picture.at(px, py) = *colors[n];
        }
    }
}

// Each palette is 8 bytes of little-endian colour words, so palette 2, colour 1 starts at byte (8
// + 1) × 2 = 18; palettes 0–7 fit in the 64 bytes.
Colors cgb_colors(const std::array<uint8_t, 64>& ram, unsigned palette) {
    Colors c;
    for (unsigned i = 0; i < 4; ++i) {
        unsigned at = (palette * 4 + i) * 2;
        c[i] = ppu::bgr555(static_cast<uint16_t>(ram[at] | ram[at + 1] << 8));
    }
    return c;
}

}  // namespace graphics

// Page 0 shows tiles, 1 a tile map, 2 the objects, and any other value the palettes; every page
// also returns notes text.
std::optional<emu_core::debug::Graphics> Gb::graphics(size_t, const emu_core::debug::GraphicsRequest& request) const {
    using graphics::Colors;
    const ppu::Ppu& p = machine_->bus.ppu;
    bool cgb = machine_->bus.model == Model::Cgb;
    emu_core::debug::Graphics g;
    // Opaque dark grey, which remains wherever nothing is drawn, including transparent pixels.
    auto blank = [](uint16_t w, uint16_t h) {
        emu_core::video::Frame f(w, h);
        std::fill(f.pixels.begin(), f.pixels.end(), 0xFF202020u);
        return f;
    };
    // Colour k uses bits 2k and 2k+1 of the register, so 0xE4 maps colours 0–3 to shades 0, 1, 2
    // and 3.
    auto dmg_colors = [&](unsigned selector, uint8_t reg) {
        Colors c;
        for (unsigned k = 0; k < 4; ++k) c[k] = p.dmg_color(selector, (reg >> (2 * k)) & 3);
        return c;
    };
    static constexpr const char* kRegNames[3] = {"BGP", "OBP0", "OBP1"};
    const uint8_t regs[3] = {p.bgp, p.obp0, p.obp1};
    switch (request.page) {
    case 0: {  // tiles
        // 384 tiles per bank at 16 per row make 24 rows of 8 pixels, which is 192; on CGB the
        // second bank sits at x 128.
        g.picture = blank(cgb ? 256 : 128, 192);
        Colors colors;
        std::string name;
        if (cgb) {
            // The palette request is clamped: on CGB, 0–7 are BG and 8–15 are OBJ; otherwise 0–2
            // select BGP, OBP0 and OBP1.
            unsigned pal = request.palette > 15 ? 15 : request.palette;
            colors = pal < 8 ? graphics::cgb_colors(p.bg_palettes, pal) : graphics::cgb_colors(p.obj_palettes, pal - 8);
            name = pal < 8 ? fmt::format("BG palette {}", pal) : fmt::format("OBJ palette {}", pal - 8);
        } else {
            unsigned sel = request.palette > 2 ? 2 : request.palette;
            colors = dmg_colors(sel, regs[sel]);
            name = fmt::format("{} (0x{:02X})", kRegNames[sel], regs[sel]);
        }
        for (int bank = 0; bank < (cgb ? 2 : 1); ++bank)
            for (int i = 0; i < 384; ++i)
                graphics::draw_tile(g.picture, p.vram, bank * 0x2000 + i * 16, (i % 16) * 8 + bank * 128, (i / 16) * 8,
                                    false, false, colors);
        g.notes.push_back(fmt::format("Tiles 0x8000–0x97FF, {}, 16 per row, coloured with {}",
                                      cgb ? "bank 0 left, bank 1 right" : "bank 0", name));
        g.notes.push_back(
            "Rows 0–7: 0x8000 (objects, and BG with LCDC bit 4 set); rows 8–15: 0x8800 (both); rows 16–23: 0x9000 (BG "
            "with LCDC bit 4 clear)");
        break;
    }
    case 1: {  // map
        g.picture = blank(256, 256);
        // Layer 0 shows the map at 0x9800, and any other layer the one at 0x9C00.
        uint16_t map = request.layer == 0 ? 0x9800 : 0x9C00;
        for (int ty = 0; ty < 32; ++ty)
            for (int tx = 0; tx < 32; ++tx) {
                // The VRAM index of the entry, so the 0x9800 map at tx 1, ty 1 gives 0x1821; CGB
                // attributes sit at the same index in bank 1.
                uint32_t entry = map - 0x8000 + ty * 32 + tx;
                uint8_t tile = p.vram[entry];
                uint8_t attr = cgb ? p.vram[0x2000 + entry] : 0;
                // With LCDC bit 4 set, tile numbers count from 0x8000; with it clear they are
                // signed from 0x9000, so tile 0xFF gives 0x1000 − 16 = 0x0FF0.
                uint32_t data = (p.lcdc & 0x10) ? tile * 16u : static_cast<uint32_t>(0x1000 + static_cast<int8_t>(tile) * 16);
                // Attribute bit 3 selects bank 1, bits 0–2 the palette, and bits 5 and 6 the
                // flips.
                if (attr & 0x08) data += 0x2000;
                Colors colors = cgb ? graphics::cgb_colors(p.bg_palettes, attr & 7) : dmg_colors(0, p.bgp);
                graphics::draw_tile(g.picture, p.vram, data, tx * 8, ty * 8, attr & 0x20, attr & 0x40, colors);
            }
        // Draws the outline of the 160×144 view at the scroll position, wrapping around the
        // 256×256 map.
        emu_core::debug::draw::outline_wrapping(g.picture, p.scx, p.scy, 160, 144);
        // The map serves the background when LCDC bit 3 selects it, and the window when bit 6
        // does.
        bool bg = ((p.lcdc & 0x08) != 0) == (map == 0x9C00);
        bool win = ((p.lcdc & 0x40) != 0) == (map == 0x9C00);
        const char* use = bg && win ? "background and window" : bg ? "background" : win ? "window" : "unused";
        g.notes.push_back(fmt::format("Map 0x{:04X} ({}), LCDC 0x{:02X}: {}, SCX {}, SCY {}; the outline is the 160×144 screen",
                                      map, use, p.lcdc,
                                      (p.lcdc & 0x10) ? "tiles 0x8000 unsigned" : "tiles 0x8800 signed (0 at 0x9000)",
                                      p.scx, p.scy));
        g.notes.push_back(fmt::format("Window {}: WX {} (screen x {}), WY {}, map 0x{:04X}", (p.lcdc & 0x20) ? "on" : "off",
                                      p.wx, static_cast<int>(p.wx) - 7, p.wy, (p.lcdc & 0x40) ? 0x9C00 : 0x9800));
        break;
    }
    case 2: {  // objects
        // A grid of 8 columns of 9 pixels and 5 rows of 17 pixels, plus a one-pixel border: 8 × 9
        // + 1 = 73 and 5 × 17 + 1 = 86.
        g.picture = blank(73, 86);
        int height = (p.lcdc & 4) ? 16 : 8;
        g.notes.push_back(fmt::format("40 sprites, 8×{} (LCDC bit 2), objects {} (LCDC bit 1), left to right then top to bottom",
                                      height, (p.lcdc & 2) ? "on" : "off"));
        for (int i = 0; i < 40; ++i) {
            uint8_t y = p.oam[i * 4], x = p.oam[i * 4 + 1], tile = p.oam[i * 4 + 2], attr = p.oam[i * 4 + 3];
            Colors colors;
            if (cgb) colors = graphics::cgb_colors(p.obj_palettes, attr & 7);
            else colors = dmg_colors((attr & 0x10) ? 2 : 1, (attr & 0x10) ? p.obp1 : p.obp0);
            // Colour 0 of an object is transparent, so it shows the grey background.
            colors[0].reset();
            uint32_t bank = (cgb && (attr & 0x08)) ? 0x2000 : 0;
            int cx = (i % 8) * 9 + 1, cy = (i / 8) * 17 + 1;
            bool xflip = attr & 0x20, yflip = attr & 0x40;
            // In 8×16 mode bit 0 of the tile number is ignored, and a y-flip swaps the two halves
            // so the whole sprite is turned over.
            if (height == 16) {
                uint8_t t0 = tile & 0xFE;
                graphics::draw_tile(g.picture, p.vram, bank + (yflip ? t0 + 1 : t0) * 16u, cx, cy, xflip, yflip, colors);
                graphics::draw_tile(g.picture, p.vram, bank + (yflip ? t0 : t0 + 1) * 16u, cx, cy + 8, xflip, yflip, colors);
            } else {
                graphics::draw_tile(g.picture, p.vram, bank + tile * 16u, cx, cy, xflip, yflip, colors);
            }
            // OAM stores X and Y offset by 8 and 16, which is why the screen position is X − 8 and
            // Y − 16.
            std::string line = fmt::format("{:02}: X {} (screen {}), Y {} (screen {}), tile 0x{:02X}", i, x,
                                           static_cast<int>(x) - 8, y, static_cast<int>(y) - 16, tile);
            if (cgb) line += fmt::format(", palette {}, bank {}", attr & 7, (attr >> 3) & 1);
            else line += (attr & 0x10) ? ", OBP1" : ", OBP0";
            if (attr & 0x20) line += ", x-flip";
            if (attr & 0x40) line += ", y-flip";
            if (attr & 0x80) line += ", behind BG";
            g.notes.push_back(line);
        }
        break;
    }
    default: {  // palettes
        int rows = cgb ? 16 : 3;
        // Each swatch cell is 17 pixels, so four colours give 4 × 17 + 1 = 69 pixels across, with
        // one row per palette.
        g.picture = blank(69, static_cast<uint16_t>(17 * rows + 1));
        auto swatch = [&](int row, int k, uint32_t color) {
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) g.picture.at(1 + 17 * k + x, 1 + 17 * row + y) = color;
        };
        if (cgb) {
            g.notes.push_back(
                "CGB palette RAM: rows 0–7 BG palettes (BCPD), rows 8–15 OBJ palettes (OCPD); colours 0–3 left to right, "
                "BGR555");
            for (int row = 0; row < 16; ++row) {
                const auto& ram = row < 8 ? p.bg_palettes : p.obj_palettes;
                unsigned pal = row % 8;
                std::string line = fmt::format("{}{}:", row < 8 ? "BG" : "OBJ", pal);
                for (unsigned k = 0; k < 4; ++k) {
                    unsigned at = (pal * 4 + k) * 2;
                    uint16_t w = static_cast<uint16_t>(ram[at] | ram[at + 1] << 8);
                    swatch(row, k, ppu::bgr555(w));
                    line += fmt::format(" 0x{:04X}", w);
                }
                g.notes.push_back(line);
            }
        } else {
            g.notes.push_back("DMG palettes: rows BGP, OBP0, OBP1; colours 0–3 left to right (shade 0 is the lightest)");
            for (int row = 0; row < 3; ++row) {
                std::string shades;
                for (int k = 0; k < 4; ++k) {
                    // Colour k of register row reads two bits, as in dmg_colors, so the swatches
                    // show the register's current mapping.
                    unsigned shade = (regs[row] >> (2 * k)) & 3;
                    swatch(row, k, p.dmg_color(row, shade));
                    shades += fmt::format("{}{}", k ? ", " : "", shade);
                }
                g.notes.push_back(fmt::format("{} 0x{:02X}: shades {}", kRegNames[row], regs[row], shades));
            }
        }
        break;
    }
    }
    return g;
}

}  // namespace emu_gb
