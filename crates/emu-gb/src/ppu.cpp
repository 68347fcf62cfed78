#include "ppu.hpp"

#include <algorithm>
#include <cstring>

namespace emu_gb::ppu {

// Palette RAM starts filled with 0xFF. Objects are ordered by X on every model except Cgb.
Ppu Ppu::after_boot(Model model) {
    Ppu p;
    p.model = model;
    p.bg_palettes.fill(0xFF);
    p.obj_palettes.fill(0xFF);
    p.obj_priority_by_x = model != Model::Cgb;
    return p;
}

uint8_t Ppu::read_register(uint16_t address) const {
    bool cgb = model == Model::Cgb;
    switch (address) {
    case 0xFF40: return lcdc;
    case 0xFF41: {
        bool hide = dot == 0 && ly >= 1 && ly <= 153;
        return static_cast<uint8_t>(0x80 | (stat & 0x78) | visible_mode | (coincidence && !hide ? 0x04 : 0));
    }
    case 0xFF42: return scy;
    case 0xFF43: return scx;
    case 0xFF44: return visible_ly();
    case 0xFF45: return lyc;
    case 0xFF47: return bgp;
    case 0xFF48: return obp0;
    case 0xFF49: return obp1;
    case 0xFF4A: return wy;
    case 0xFF4B: return wx;
    // On models other than Cgb, the colour registers read as 0xFF and their writes below are
    // ignored.
    case 0xFF4F: return cgb ? (vbk | 0xFE) : 0xFF;
    case 0xFF68: return cgb ? ((bcps & 0xBF) | 0x40) : 0xFF;
    case 0xFF69: return cgb ? bg_palettes[bcps & 0x3F] : 0xFF;
    case 0xFF6A: return cgb ? ((ocps & 0xBF) | 0x40) : 0xFF;
    case 0xFF6B: return cgb ? obj_palettes[ocps & 0x3F] : 0xFF;
    case 0xFF6C: return cgb ? (obj_priority_by_x ? 0xFF : 0xFE) : 0xFF;
    default: return 0xFF;
    }
}

void Ppu::write_register(uint16_t address, uint8_t v, uint8_t& interrupt_flag) {
    bool cgb = model == Model::Cgb;
    switch (address) {
    case 0xFF40:
        // Turning the LCD off resets the position, fills the screen with white and sets
        // frame_ready so the blank frame is shown. Coincidence is cleared only when this happens
        // at dot 0 of a line other than 0.
        if ((lcdc & 0x80) && !(v & 0x80)) {
            if (dot == 0 && ly != 0) coincidence = false;
            ly = 0;
            dot = 0;
            mode = visible_mode = 0;
            first_line = false;
            std::fill(screen.begin(), screen.end(), 0xFFFFFFFFu);
            frame_ready = true;
        } else if (!(lcdc & 0x80) && (v & 0x80)) {
            ly = 0;
            dot = 4;
            mode = visible_mode = 0;
            window_line = 0;
            first_line = true;
            window_triggered = wy == 0;
        }
        lcdc = v;
        break;
    case 0xFF41:
        // On Dmg, any write to STAT while the LCD is on and the line is low raises a STAT
        // interrupt when in mode 0 or 1, or when coincidence is set and not hidden.
        if (model == Model::Dmg && lcd_on() && !stat_line &&
            (visible_mode == 0 || visible_mode == 1 || (coincidence && (ly == 0 || dot != 0))))
            interrupt_flag |= kIntStat;
        stat = v & 0x78;
        break;
    case 0xFF42: scy = v; break;
    case 0xFF43: scx = v; break;
    case 0xFF45: lyc = v; break;
    case 0xFF47: bgp = v; tables_dirty_ = true; break;
    case 0xFF48: obp0 = v; tables_dirty_ = true; break;
    case 0xFF49: obp1 = v; tables_dirty_ = true; break;
    case 0xFF4A: wy = v; break;
    case 0xFF4B: wx = v; break;
    case 0xFF4F: if (cgb) vbk = v & 1; break;
    case 0xFF68: if (cgb) bcps = v & 0xBF; break;
    case 0xFF6A: if (cgb) ocps = v & 0xBF; break;
    case 0xFF69:
    case 0xFF6B:
        if (cgb) {
            uint8_t& index = address == 0xFF69 ? bcps : ocps;
            auto& ram = address == 0xFF69 ? bg_palettes : obj_palettes;
            ram[index & 0x3F] = v;
            tables_dirty_ = true;
            // With auto-increment (bit 7) set, the index wraps within 0–63 and keeps bit 7. For
            // example, 0xBF becomes 0x80.
            if (index & 0x80) index = static_cast<uint8_t>(((index + 1) & 0x3F) | 0x80);
        }
        break;
    case 0xFF6C: if (cgb) obj_priority_by_x = (v & 1) != 0; break;
    default: break;
    }
    // After any write while the LCD is on, the line is checked again, so a newly enabled source or
    // a new LYC can raise an interrupt.
    if (lcd_on()) update_stat_line(interrupt_flag);
}

void Ppu::update_stat_line(uint8_t& interrupt_flag) {
    // At dot 0 of a line other than 0, coincidence keeps its previous value.
    if (ly == 0 || dot != 0) coincidence = compared_ly() == lyc;
    bool source = false;
    switch (mode) {
    case 2: source = stat & 0x20; break;
    case 3: break;
    // Mode 3 is never a source, and mode 0 on the first line after LCD-on is muted up to dot 82.
    case 0: source = (stat & 0x08) && !(first_line && dot <= 82); break;
    default:
        source = stat & 0x10;
        if (model == Model::Dmg && dot == 0 && ly == 144) source = stat & 0x30;
        break;
    }
    bool line = source || ((stat & 0x40) && coincidence);
    // Only a low-to-high change requests the interrupt; a line that stays high requests nothing
    // more.
    if (line && !stat_line) interrupt_flag |= kIntStat;
    stat_line = line;
}

void Ppu::advance_slow(uint32_t s, uint8_t& interrupt_flag) {
    for (uint32_t i = 0; i < s; ++i) dot_step(interrupt_flag);
    // The STAT line is checked once, after all s dots, not after each dot.
    update_stat_line(interrupt_flag);
}

void Ppu::dot_step(uint8_t& interrupt_flag) {
    // visible_mode trails mode by one dot, and it is what STAT reads show.
    visible_mode = mode;
    ++dot;
    if (ly < 144) {
        // Mode 3 starts at dot 80, or 83 on the first line after LCD-on, and lasts mode3_length
        // dots. For example, with SCX=3 and no window or objects, the length is 175 and mode 0
        // begins at dot 255.
        uint16_t start3 = first_line ? 83 : 80;
        if (mode == 3) {
            if (dot == draw_dot()) {
                draw_line();
            } else if (dot == start3 + mode3_length) {
                mode = 0;
                hblank_started = true;
            }
        } else if (dot == start3) {
            mode = 3;
            mode3_length = compute_mode3_length(lcdc & 2);
            // Off Dmg, the end of OAM use is counted with object fetches unless DMA ran during the
            // scan.
            if (model != Model::Dmg)
                oam_busy_end = static_cast<uint16_t>(start3 + compute_mode3_length(!dma_during_scan));
        }
    }
    if (dot >= 456) {
        dot = 0;
        first_line = false;
        dma_during_scan = false;
        ++ly;
        if (ly > 153) {
            ly = 0;
            window_line = 0;
            mode = 2;
            window_triggered = false;
        } else if (ly == 144) {
            mode = 1;
            interrupt_flag |= kIntVblank;
            frame_ready = true;
        } else if (ly < 144) {
            mode = 2;
        }
        // The window is triggered once WY equals the new line, and it stays on until the frame
        // wraps.
        if (wy == ly) window_triggered = true;
    }
}

namespace {

// Each byte with its bits in reverse order (horizontal mirroring of a tile row).
constexpr std::array<uint8_t, 256> kReversed = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b)) r |= static_cast<uint8_t>(0x80 >> b);
        t[i] = r;
    }
    return t;
}();

// Stable insertion sort by X of at most ten objects (no allocation).
void sort_by_x(LineSprite* s, int n) {
    // Objects with the same X keep their OAM order, because only a strictly greater X is moved.
    for (int i = 1; i < n; ++i) {
        LineSprite v = s[i];
        int j = i;
        while (j > 0 && s[j - 1].x > v.x) {
            s[j] = s[j - 1];
            --j;
        }
        s[j] = v;
    }
}

}  // namespace

int Ppu::line_sprites(LineSprite out[10]) const {
    int height = (lcdc & 4) ? 16 : 8;
    int n = 0;
    for (int i = 0; i < 40 && n < 10; ++i) {
        int y = oam[i * 4];
        if (y - 16 <= ly && ly < y - 16 + height)
            out[n++] = {static_cast<uint8_t>(i), oam[i * 4], oam[i * 4 + 1], oam[i * 4 + 2], oam[i * 4 + 3]};
    }
    return n;
}

uint16_t Ppu::compute_mode3_length(bool objects) const {
    // Each object adds 6 dots. The first object in each 8-pixel slot adds a further 5 minus its
    // offset in that slot; keys 0–31 are background slots and keys 32 and up are window slots. For
    // example, SCX=0 and one object at X=8 gives p=8, key 1, and 172 + 5 + 6 = 183.
    int length = 172 + (scx & 7);
    bool win = window_counts();
    if (win) length += 6;
    if (objects) {
        LineSprite sprites[10];
        int n = line_sprites(sprites);
        sort_by_x(sprites, n);
        bool seen[64] = {};
        for (int i = 0; i < n; ++i) {
            int x = sprites[i].x;
            // Objects at X 168 or more are off the right edge and cost nothing.
            if (x >= 168) continue;
            int p, key;
            if (win && x - 8 >= wx - 7) {
                p = (x - 8) - (wx - 7);
                key = 32 + p / 8;
            } else {
                p = static_cast<uint8_t>(x + (scx & 7));
                key = (p / 8) & 31;
            }
            if (!seen[key]) {
                seen[key] = true;
                length += std::max(0, 5 - (p & 7));
            }
            length += 6;
        }
    }
    return static_cast<uint16_t>(length);
}

void Ppu::refresh_tables() {
    // Cgb fills 8 palettes of 4 colours from palette RAM. The other models fill 4 background
    // shades from BGP, and object entries 0–3 from OBP0 and 4–7 from OBP1.
    if (model == Model::Cgb) {
        for (int i = 0; i < 32; ++i) {
            bg_table_[i] = color(bg_palettes, i / 4, i & 3);
            obj_table_[i] = color(obj_palettes, i / 4, i & 3);
        }
    } else {
        for (int i = 0; i < 4; ++i) {
            bg_table_[i] = dmg_color(0, (bgp >> (2 * i)) & 3);
            obj_table_[i] = dmg_color(1, (obp0 >> (2 * i)) & 3);
            obj_table_[4 + i] = dmg_color(2, (obp1 >> (2 * i)) & 3);
        }
    }
    tables_dirty_ = false;
}

void Ppu::draw_line() {
    if (tables_dirty_) refresh_tables();
    uint8_t number[kWidth];
    uint8_t priority[kWidth];
    bool cgb = model == Model::Cgb;
    uint32_t* out = &screen[static_cast<size_t>(ly) * kWidth];
    // Draws from screen_x to the right edge one tile at a time, at most 8 pixels per pass. It
    // records each pixel's colour number and background priority for the object stage.
    auto draw_map = [&](int screen_x, int x, int y, uint16_t map) {
        int row_in_map = (y >> 3) & 31;
        int sx = screen_x;
        while (sx < kWidth) {
            int mx = x & 0xFF;
            uint16_t entry = static_cast<uint16_t>(map - 0x8000 + row_in_map * 32 + (mx >> 3));
            uint8_t tile = vram[entry];
            uint8_t attr = cgb ? vram[0x2000 + entry] : 0;
            // With LCDC bit 4 clear, the tile number is signed from 0x1000. For example, tile 0x80
            // gives 0x1000 − 128 × 16 = 0x0800.
            uint32_t data = (lcdc & 0x10) ? tile * 16u : static_cast<uint32_t>(0x1000 + static_cast<int8_t>(tile) * 16);
            // Cgb attributes: bit 3 selects VRAM bank 1, bit 6 flips vertically, bit 5 flips
            // horizontally, bit 7 gives priority, and bits 0–2 pick the palette.
            if (attr & 0x08) data += 0x2000;
            int row = y & 7;
            if (attr & 0x40) row = 7 - row;
            unsigned lo = vram[data + row * 2], hi = vram[data + row * 2 + 1];
            if (attr & 0x20) {
                lo = kReversed[lo];
                hi = kReversed[hi];
            }
            uint8_t prio = static_cast<uint8_t>(attr >> 7);
            const uint32_t* colours = &bg_table_[(attr & 7) * 4];
            int first = mx & 7;
            int count = std::min(8 - first, kWidth - sx);
            for (int i = 0; i < count; ++i) {
                int bit = 7 - (first + i);
                uint8_t n = static_cast<uint8_t>(((lo >> bit) & 1) | (((hi >> bit) << 1) & 2));
                number[sx + i] = n;
                out[sx + i] = colours[n];
            }
            std::memset(priority + sx, prio, count);
            sx += count;
            x += count;
        }
    };
    if ((lcdc & 1) || cgb) {
        draw_map(0, scx, (scy + ly) & 0xFF, (lcdc & 0x08) ? 0x9C00 : 0x9800);
        if ((lcdc & 0x20) && wx < 167 && window_triggered) {
            // The window begins at WX−7. When WX is below 7, its map starts 7−WX pixels in, so its
            // left part is cut off. window_line counts only the lines where the window is actually
            // drawn.
            draw_map(std::max(wx - 7, 0), std::max(7 - wx, 0), window_line, (lcdc & 0x40) ? 0x9C00 : 0x9800);
            ++window_line;
        }
    } else {
        // With the background off outside Cgb, every pixel is colour number 0, so any opaque
        // object shows over it.
        std::fill(number, number + kWidth, 0);
        std::fill(priority, priority + kWidth, 0);
        std::fill(out, out + kWidth, bg_table_[0]);
    }
    if (!(lcdc & 2)) return;
    LineSprite sprites[10];
    int n = line_sprites(sprites);
    if (n == 0) return;
    if (obj_priority_by_x) sort_by_x(sprites, n);
    int height = (lcdc & 4) ? 16 : 8;
    // The first opaque object pixel at each X claims that X, whether or not the background then
    // hides it. Later objects cannot show there, and transparent pixels claim nothing.
    bool owned[kWidth] = {};
    // On Cgb with LCDC bit 0 clear, background priority is ignored and objects always show.
    bool bg_counts = !cgb || (lcdc & 1);
    for (int k = 0; k < n; ++k) {
        const LineSprite& s = sprites[k];
        int row = ly + 16 - s.y;
        if (s.attributes & 0x40) row = height - 1 - row;
        // In 16-tall mode, bit 0 of the tile number is ignored, and rows 8–15 run on into the next
        // tile through row*2.
        uint8_t tile = height == 16 ? (s.tile & 0xFE) : s.tile;
        uint32_t data = tile * 16u + row * 2;
        if ((s.attributes & 0x08) && cgb) data += 0x2000;
        uint8_t lo = vram[data], hi = vram[data + 1];
        const uint32_t* colours =
            cgb ? &obj_table_[(s.attributes & 7) * 4] : &obj_table_[(s.attributes & 0x10) ? 4 : 0];
        for (int i = 0; i < 8; ++i) {
            int sx = s.x - 8 + i;
            if (sx < 0 || sx >= kWidth || owned[sx]) continue;
            int bit = (s.attributes & 0x20) ? i : 7 - i;
            int c = ((lo >> bit) & 1) | (((hi >> bit) & 1) << 1);
            if (c == 0) continue;
            owned[sx] = true;
            // A pixel over a nonzero background colour is hidden when the object's bit 7 or the
            // tile's priority bit is set.
            if (bg_counts && number[sx] != 0 && ((s.attributes & 0x80) || priority[sx])) continue;
            out[sx] = colours[c];
        }
    }
}

void Ppu::save(emu_core::payload::Append& o) const {
    o.variant(static_cast<uint32_t>(model));
    o.bytes(vram);
    o.u8(vbk);
    o.bytes(oam);
    for (uint8_t r : {lcdc, stat, scy, scx, ly, lyc, bgp, obp0, obp1, wy, wx}) o.u8(r);
    o.bytes(bg_palettes);
    o.bytes(obj_palettes);
    o.u8(bcps);
    o.u8(ocps);
    o.boolean(obj_priority_by_x);
    o.variant(mode);
    o.variant(visible_mode);
    o.boolean(coincidence);
    o.boolean(first_line);
    o.u16(dot);
    o.u16(mode3_length);
    o.boolean(window_triggered);
    o.u8(window_line);
    o.boolean(stat_line);
    // The screen is written as a pixel count followed by each pixel.
    o.count(screen.size());
    for (uint32_t p : screen) o.u32(p);
    o.boolean(frame_ready);
    o.boolean(hblank_started);
}

Ppu Ppu::load(emu_core::payload::Reader& r) {
    Ppu p;
    p.model = static_cast<Model>(r.variant(3));
    r.bytes_exact(p.vram);
    p.vbk = r.u8();
    r.check(p.vbk <= 1);
    r.bytes_exact(p.oam);
    uint8_t* regs[] = {&p.lcdc, &p.stat, &p.scy, &p.scx, &p.ly, &p.lyc, &p.bgp, &p.obp0, &p.obp1, &p.wy, &p.wx};
    for (uint8_t* reg : regs) *reg = r.u8();
    r.check(p.ly <= 153);
    r.bytes_exact(p.bg_palettes);
    r.bytes_exact(p.obj_palettes);
    p.bcps = r.u8();
    p.ocps = r.u8();
    p.obj_priority_by_x = r.boolean();
    p.mode = static_cast<uint8_t>(r.variant(4));
    p.visible_mode = static_cast<uint8_t>(r.variant(4));
    p.coincidence = r.boolean();
    p.first_line = r.boolean();
    p.dot = r.u16();
    r.check(p.dot <= 455);
    p.mode3_length = r.u16();
    r.check(p.mode3_length <= 455);
    p.window_triggered = r.boolean();
    p.window_line = r.u8();
    r.check(p.window_line <= 144);
    p.stat_line = r.boolean();
    uint64_t n = r.count();
    // Pixels are read only when the count matches this screen's size; otherwise the failed check
    // is left in the reader.
    if (r.check(n == p.screen.size())) {
        for (auto& px : p.screen) px = r.u32();
    }
    p.frame_ready = r.boolean();
    p.hblank_started = r.boolean();
    // The object fetches of a line under way, from OAM as it stands.
    uint16_t start3 = p.first_line ? 83 : 80;
    if (p.ly < 144 && p.dot >= start3) p.oam_busy_end = static_cast<uint16_t>(start3 + p.compute_mode3_length(true));
    return p;
}

}  // namespace emu_gb::ppu
