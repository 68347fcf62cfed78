// Display timing: the line-start and HBlank events, VCOUNT, display interrupts and display DMA.
#include "emu_nds/hardware.hpp"

#include <algorithm>
#include <cstring>

namespace emu_nds::hardware {

// Advances vcount modulo LINES and returns the new line; the work below depends on which line has
// just begun.
uint16_t Hardware::line_start(uint64_t time) {
    hblank_flag = false;
    vcount = static_cast<uint16_t>((vcount + 1) % LINES);
    if (vcount == 214) {
        gpu3d.render_frame(vram);
    } else if (vcount == 192) {
        if (scaled.scale > 1) finish_scaled_screens();
        for (int s = 0; s < 2; ++s)
            if (side(s).dispstat & 0x08) raise(s, irq::VBLANK);
        arm9.dma.trigger(dma::timing::VBLANK);
        arm7.dma.trigger(dma::timing::VBLANK);
        gpu3d.vblank();
    } else if (vcount == 0) {
        capture_active = io_pages[0][0x067] & 0x80;
    }
    if (vcount >= 2 && vcount <= 193) arm9.dma.trigger(dma::timing::DISPLAY_START);
    if (vcount == 194)
        for (unsigned n = 0; n < 4; ++n)
            if (arm9.dma.timing(n) == dma::timing::DISPLAY_START) arm9.dma.channels[n].control &= ~0x80000000u;
    for (int s = 0; s < 2; ++s) {
        uint16_t d = side(s).dispstat;
        // The compare line is dispstat bits 8-15 with bit 7 as its bit 8: dispstat 0x2080 compares
        // against 0x120.
        uint16_t compare = static_cast<uint16_t>((d >> 8) | ((d & 0x80) << 1));
        if ((d & 0x20) && compare == vcount) raise(s, irq::VCOUNT);
    }
    // HBlank comes HBLANK_OFFSET cycles after the line start and hblank schedules the next line
    // start for the rest of LINE_CYCLES, so the two events alternate every LINE_CYCLES.
    scheduler.schedule({Event::HBlank}, time + HBLANK_OFFSET);
    return vcount;
}

// Keeps the top five bits of each six-bit channel and sets bit 15: all channels at 63 give 0xFFFF.
static uint16_t to_15bit(uint32_t c) {
    return static_cast<uint16_t>(((c & 63) >> 1) | (((c >> 6) & 63) >> 1) << 5 | (((c >> 12) & 63) >> 1) << 10 | 0x8000);
}

// Both engines draw line L into their screens; engine A's line may be captured into VRAM.
void Hardware::draw_line(unsigned l) {
    // One line buffer serves both engines; each engine's graphics_line fills it before that
    // engine's output reads it.
    gpu2d::Line line{};
    for (int e = 0; e < 2; ++e) {
        gpu2d::Engine2d& engine = e == 0 ? engine_a : engine_b;
        if (!engine.layers) engine.layers.emplace();
        if (l == 0) engine.reload_reference_points();
        // Only engine A takes the 3D line, and only while powcnt1 bit 2 is set.
        const uint32_t* line3d = e == 0 && (powcnt1 & 4) ? gpu3d.native_line(l) : nullptr;
        bool shows = engine.graphics_line(l, vram, line3d, *engine.layers, line);
        // Only a capture reads the composed line back.
        if (e == 0 && capture_active)
            for (unsigned x = 0; x < 256; ++x) engine.capture_line[x] = to_15bit(line[x]);
        uint32_t* row = screens[e].data() + size_t{l} * SCREEN_W;
        const uint32_t dispcnt = engine.registers.dispcnt;
        const uint16_t bright = engine.registers.master_bright;
        // Display mode, dispcnt bits 16-17: 0 fills white, 1 shows the graphics line, 2 shows a
        // line straight from VRAM, 3 shows black through master brightness.
        switch ((dispcnt >> 16) & 3) {
        case 0: std::fill_n(row, SCREEN_W, 0xFFFFFFFFu); break;
        case 1: gpu2d::Engine2d::output(bright, line, row); break;
        case 2: {
            auto bytes = vram.read_bytes(((dispcnt >> 18) & 3) * 0x20000u + l * 512);
            gpu2d::Line direct{};
            for (unsigned x = 0; x < 256; ++x)
                direct[x] = gpu2d::compose::rgb666(static_cast<uint16_t>(bytes[x * 2] | bytes[x * 2 + 1] << 8) & 0x7FFF);
            gpu2d::Engine2d::output(bright, direct, row);
            break;
        }
        default: {
            gpu2d::Line black{};
            gpu2d::Engine2d::output(bright, black, row);
            break;
        }
        }
        // shows_3d is true only in mode 1 with a line that shows 3D; hand_off keeps layers only
        // for such lines.
        engine.shows_3d = ((dispcnt >> 16) & 3) == 1 && shows;
        engine.advance_reference_points();
        if (e == 0 && capture_active) capture(l);
    }
    if (scaled.scale > 1)
        scaled.hand_off(l, screens[0].data() + size_t{l} * SCREEN_W, engine_a);
}

void Hardware::capture(unsigned l) {
    uint8_t* reg = io_pages[0].data() + 0x064;
    const uint32_t cnt = uint32_t{reg[0]} | uint32_t{reg[1]} << 8 | uint32_t{reg[2]} << 16 | uint32_t{reg[3]} << 24;
    static constexpr unsigned WIDTH[4] = {128, 256, 256, 256}, HEIGHT[4] = {128, 64, 128, 192};
    const unsigned size = (cnt >> 20) & 3;
    // Bits 20-21 choose the size: 0 gives 128x128, 1 256x64, 2 256x128, 3 256x192; lines at or
    // past the height write nothing.
    const unsigned width = WIDTH[size], height = HEIGHT[size];
    if (l >= height) return;
    std::array<uint16_t, 256> a{}, b{};
    // Source A, by bit 24: the composed line, or the 3D line with bit 15 set wherever its bits
    // 18-22 are nonzero.
    if (!(cnt & (1u << 24))) {
        a = engine_a.capture_line;
    } else {
        const uint32_t* line3d = gpu3d.native_line(l);
        for (unsigned x = 0; x < 256; ++x) {
            uint32_t p = line3d[x];
            a[x] = static_cast<uint16_t>(((p & 63) >> 1) | (((p >> 6) & 63) >> 1) << 5 | (((p >> 12) & 63) >> 1) << 10 |
                                         (((p >> 18) & 31) ? 0x8000 : 0));
        }
    }
    const unsigned select = (cnt >> 29) & 3;
    if (select != 0) {
        // Source B comes from the VRAM bank of dispcnt bits 18-19 at offset bits 26-27 times
        // 0x8000, wrapping within 0x20000 bytes.
        uint32_t address = ((engine_a.registers.dispcnt >> 18) & 3) * 0x20000u | ((((cnt >> 26) & 3) * 0x8000u + l * 512) & 0x1FE00);
        auto bytes = vram.read_bytes(address);
        for (unsigned x = 0; x < 256; ++x) b[x] = static_cast<uint16_t>(bytes[x * 2] | bytes[x * 2 + 1] << 8);
    }
    std::array<uint8_t, 512> result{};
    // Blend factors are clamped to 16. Each five-bit channel is (a*eva + b*evb) >> 4, at most 31,
    // with pixels lacking bit 15 counting as 0: channels 20 and 10 at factors 8 and 8 give 15.
    const uint32_t eva = std::min(16u, cnt & 31), evb = std::min(16u, (cnt >> 8) & 31);
    for (unsigned x = 0; x < width; ++x) {
        uint16_t p;
        if (select == 0) {
            p = a[x];
        } else if (select == 1) {
            p = b[x];
        } else {
            uint32_t ca = (a[x] & 0x8000) ? a[x] : 0, cb = (b[x] & 0x8000) ? b[x] : 0;
            p = 0;
            for (unsigned s = 0; s < 15; s += 5)
                p |= static_cast<uint16_t>(std::min(31u, (((ca >> s) & 31) * eva + ((cb >> s) & 31) * evb) >> 4) << s);
            if (((a[x] & 0x8000) && eva) || ((b[x] & 0x8000) && evb)) p |= 0x8000;
        }
        result[x * 2] = static_cast<uint8_t>(p);
        result[x * 2 + 1] = static_cast<uint8_t>(p >> 8);
    }
    const unsigned bank = (cnt >> 16) & 3;
    // The result is stored only when the bank from bits 16-17 is mapped to the LCDC view, at
    // offset bits 18-19 times 0x8000 plus the line, wrapped within the bank.
    if (vram.mapping[bank] && vram.mapping[bank]->view == vram::Lcdc) {
        uint32_t address = bank * 0x20000u | ((((cnt >> 18) & 3) * 0x8000u + l * width * 2) & 0x1FFFE);
        vram.write_page(vram::Lcdc, address, std::span<const uint8_t>(result.data(), width * 2));
    }
    // After the last line the capture stops and bit 31 of the register is cleared.
    if (l + 1 == height) {
        capture_active = false;
        reg[3] &= 0x7F;
    }
}

// The HBlank interrupt is raised on every line, but only visible lines are drawn here, followed by
// the ARM9's HBlank DMA.
void Hardware::hblank(uint64_t time) {
    hblank_flag = true;
    for (int s = 0; s < 2; ++s)
        if (side(s).dispstat & 0x10) raise(s, irq::HBLANK);
    if (vcount < 192) {
        draw_line(vcount);
        arm9.dma.trigger(dma::timing::HBLANK);
    }
    scheduler.schedule({Event::LineStart}, time + (LINE_CYCLES - HBLANK_OFFSET));
}

}  // namespace emu_nds::hardware
