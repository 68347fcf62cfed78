#pragma once
// The LCD controller: registers, video memories, dot timing and line drawing.

#include <array>
#include <cstdint>
#include <vector>

#include "emu_core/payload.hpp"
#include "model.hpp"

namespace emu_gb::ppu {

inline constexpr int kWidth = 160;
inline constexpr int kHeight = 144;

inline uint32_t bgr555(uint16_t c) {
    uint32_t r = c & 0x1F, g = (c >> 5) & 0x1F, b = (c >> 10) & 0x1F;
    r = (r << 3) | (r >> 2);
    g = (g << 3) | (g >> 2);
    b = (b << 3) | (b >> 2);
    return 0xFF000000u | r << 16 | g << 8 | b;
}

inline constexpr uint32_t kGrey[4] = {0xFFFFFFFF, 0xFFAAAAAA, 0xFF555555, 0xFF000000};

struct LineSprite {
    uint8_t index, y, x, tile, attributes;
};

class Ppu {
public:
    Ppu() : screen(kWidth * kHeight, 0xFFFFFFFFu) {}
    static Ppu after_boot(Model model);

    uint8_t read_register(uint16_t address) const;
    void write_register(uint16_t address, uint8_t value, uint8_t& interrupt_flag);

    // s dots of an M-cycle, with the LCD on.
    void advance(uint32_t s, uint8_t& interrupt_flag) {
        if (dot != 0 && dot + s < next_boundary()) {
            visible_mode = mode;
            uint16_t from = dot;
            dot = static_cast<uint16_t>(dot + s);
            if (mode == 3 && from < draw_dot() && dot >= draw_dot()) draw_line();
            return;
        }
        advance_slow(s, interrupt_flag);
    }
    void update_stat_line(uint8_t& interrupt_flag);

    bool lcd_on() const { return (lcdc & 0x80) != 0; }
    // Whether the processor's OAM reads give 0xFF now. The monochrome console follows the modes;
    // the colour console keeps OAM busy through the object fetches and takes it for mode 2 in the
    // last M-cycle of the line before. With objects on, the M-cycle in which mode 3 ends on its
    // last dot still reads 0xFF there too; with objects off, the fetches' end alone counts.
    bool oam_read_locked() const {
        if (model == Model::Dmg) return mode == 2 || visible_mode == 2 || visible_mode == 3;
        if (mode == 2) return true;
        if (ly < 144 && mode != 1) {
            uint16_t start3 = first_line ? 83 : 80;
            bool drawing = mode == 3 || ((lcdc & 2) && visible_mode == 3);
            if (dot >= start3 && (drawing || dot < oam_busy_end)) return true;
            if (dot >= 452 && ly != 143) return true;
        }
        return ly == 153 && dot >= 452;
    }
    uint32_t color(const std::array<uint8_t, 64>& palettes, unsigned palette, unsigned number) const {
        unsigned i = (palette * 4 + number) * 2;
        return bgr555(static_cast<uint16_t>(palettes[i] | palettes[i + 1] << 8));
    }
    // The colour of a monochrome shade: selector 0 background, 1 OBP0, 2 OBP1.
    uint32_t dmg_color(unsigned selector, unsigned shade) const {
        if (model != Model::DmgOnCgb) return kGrey[shade & 3];
        return selector == 0 ? color(bg_palettes, 0, shade & 3) : color(obj_palettes, selector - 1, shade & 3);
    }
    int line_sprites(LineSprite out[10]) const;

    void save(emu_core::payload::Append& out) const;
    static Ppu load(emu_core::payload::Reader& in);

    std::array<uint8_t, 0x4000> vram{};
    std::array<uint8_t, 160> oam{};
    std::array<uint8_t, 64> bg_palettes{};
    std::array<uint8_t, 64> obj_palettes{};
    std::vector<uint32_t> screen;
    uint16_t dot = 0;
    uint16_t mode3_length = 172;
    // On the colour console, the dot up to which the line's object fetches keep OAM busy after
    // mode 3 begins; they run even with objects off. Set as mode 3 begins (not saved: a loaded
    // state locks OAM by the modes alone for the rest of its line).
    uint16_t oam_busy_end = 0;
    // OAM DMA ran during this line's OAM scan, which then found no objects (not saved).
    bool dma_during_scan = false;
    uint8_t vbk = 0;
    uint8_t lcdc = 0x91;
    uint8_t stat = 0;
    uint8_t scy = 0, scx = 0, ly = 0, lyc = 0;
    uint8_t bgp = 0xFC, obp0 = 0xFF, obp1 = 0xFF;
    uint8_t wy = 0, wx = 0;
    uint8_t bcps = 0, ocps = 0;
    uint8_t window_line = 0;
    uint8_t mode = 2;
    uint8_t visible_mode = 2;
    Model model = Model::Dmg;
    bool obj_priority_by_x = true;
    bool coincidence = true;
    bool first_line = false;
    bool window_triggered = false;
    bool stat_line = false;
    bool frame_ready = false;
    bool hblank_started = false;

private:
    std::array<uint32_t, 32> bg_table_{};
    std::array<uint32_t, 32> obj_table_{};
    bool tables_dirty_ = true;

public:

    // Dots from the start of mode 3 to the moment the line is drawn: the first pixels leave the
    // pipeline some dots after mode 3 begins, so a register write landing as it begins still
    // counts for the whole line.
    static constexpr uint16_t kDrawDelay = 4;

    // Dots at the start of the last line during which LY still reads 153; for the rest of that
    // line LY reads 0. The LY=LYC comparison lags the read by an M-cycle's worth of dots, so an
    // LYC of 153 still matches briefly and an LYC of 0 matches from then on. The spans are
    // counted in dots: at double speed they last twice as many M-cycles.
    static constexpr uint16_t kLastLineDots = 4;
    static constexpr uint16_t kLastLineCompareDots = 8;

    // LY as the processor reads it.
    uint8_t visible_ly() const { return ly == 153 && dot >= kLastLineDots ? 0 : ly; }
    // LY as the LY=LYC comparison sees it.
    uint8_t compared_ly() const { return ly == 153 && dot >= kLastLineCompareDots ? 0 : ly; }

    uint16_t draw_dot() const { return static_cast<uint16_t>((first_line ? 83 : 80) + kDrawDelay); }
    // The next dot at which the mode or line changes.
    uint32_t next_boundary() const {
        if (ly == 153 && dot < kLastLineCompareDots) return dot < kLastLineDots ? kLastLineDots : kLastLineCompareDots;
        if (ly < 144) {
            uint32_t start3 = first_line ? 83 : 80;
            if (dot < start3) return start3;
            if (mode == 3) return start3 + mode3_length;
        }
        return 456;
    }
    // The next dot at which anything happens: a boundary, or the drawing of the line.
    uint32_t next_event() const {
        if (mode == 3 && dot < draw_dot()) return draw_dot();
        return next_boundary();
    }
    // Palette RAM or a monochrome palette changed outside the register writes (power-on colours).
    void palettes_changed() { tables_dirty_ = true; }

private:
    void refresh_tables();
    void advance_slow(uint32_t s, uint8_t& interrupt_flag);
    void dot_step(uint8_t& interrupt_flag);
    bool window_counts() const {
        return (lcdc & 0x20) && ((lcdc & 1) || model == Model::Cgb) && window_triggered && wx < 167;
    }
    uint16_t compute_mode3_length(bool objects) const;
    void draw_line();
};

}  // namespace emu_gb::ppu
