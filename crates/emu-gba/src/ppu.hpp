#pragma once
// The picture unit: palette, video RAM, OAM, the display registers and the scanline renderer.

#include <array>
#include <cstdint>
#include <vector>

#include "emu_core/payload.hpp"

namespace emu_gba::ppu {

inline constexpr int WIDTH = 240;
inline constexpr int HEIGHT = 160;

// BGR555 to 0xFFRRGGBB.
uint32_t to_pixel(uint16_t bgr);

class Ppu {
public:
    Ppu();

    std::array<std::array<int32_t, 2>, 2> affine_ref{};
    std::vector<uint8_t> palette;
    std::vector<uint8_t> vram;
    std::vector<uint8_t> oam;
    std::vector<uint8_t> display_regs;  // the I/O bytes below io::DISPLAY_END (88)
    std::vector<uint32_t> picture;
    uint16_t line = 0;
    bool in_hblank = false;
    bool frame_ready = false;
    // Rows of `picture` written since the machine last copied them out (all of them at first); a
    // row drawn again exactly as it stands is not marked. Not saved.
    std::array<bool, HEIGHT> rows_changed = [] {
        std::array<bool, HEIGHT> all{};
        all.fill(true);
        return all;
    }();
    // Whether the current line lies inside WIN0's and WIN1's vertical span. The span opens on the
    // line equal to Y1 and closes on the line equal to Y2 (at most 160), so a register change in
    // the middle of the picture moves only the edges still to come. Recomputed from the registers
    // at line 0 and after loading a state; not saved.
    std::array<bool, 2> window_vertical{};

    uint16_t reg(uint32_t offset) const {
        return static_cast<uint16_t>(display_regs[offset] | (display_regs[offset + 1] << 8));
    }
    uint32_t reg32(uint32_t offset) const { return reg(offset) | (uint32_t{reg(offset + 2)} << 16); }
    // A halfword write to 0x000..0x056.
    void write_reg(uint32_t offset, uint16_t value);
    void reload_affine_reference(int index);
    // Brings the windows' vertical spans to the current line (at each line's HBlank).
    void update_window_vertical();
    // The windows' vertical spans worked out from the registers alone.
    void reset_window_vertical();
    // Draws line `line` into `picture` and advances the affine reference points.
    void draw_line();

    void save(emu_core::payload::Append& out) const;
    static Ppu load(emu_core::payload::Reader& in);

private:
    // The background palette as finished pixels, made again whenever palette RAM no longer matches
    // the copy they were made from (a cache, not saved).
    const uint32_t* background_pixels();
    std::array<uint8_t, 512> background_palette_{};
    std::array<uint32_t, 256> background_pixels_{};
    bool background_pixels_made = false;
    uint32_t background_pixels_generation_ = 0;  // counts the times they were made
    // What each row of `picture` was last drawn from by `paletted_bitmap_line`: the bitmap row's
    // bytes, where they lay and the palette pixels' generation; a row drawn the same way from the
    // same bytes is left as it is (a cache, not saved).
    struct PalettedRow {
        bool valid = false;
        int32_t source = 0, from = 0, to = 0;
        uint32_t generation = 0;
        std::array<uint8_t, 240> bytes{};
    };
    std::vector<PalettedRow> paletted_rows_ = std::vector<PalettedRow>(160);
    // Draws the line straight from a paletted bitmap where nothing else shows; false otherwise.
    bool paletted_bitmap_line(uint32_t* dst);
    void text_layer(int n, uint16_t* out) const;
    void affine_layer(int n, bool bitmap, uint16_t* out) const;
    void sprites(uint16_t* color, uint8_t* prio, uint8_t* semi, uint8_t* window) const;
    void mosaic_sprites(uint16_t* color, uint8_t* prio, uint8_t* semi, const uint8_t* mos_px,
                        const uint8_t* mos_prio) const;
};

}  // namespace emu_gba::ppu
