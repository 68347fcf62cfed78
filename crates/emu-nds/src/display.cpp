// Display timing: the line-start and HBlank events, VCOUNT, display interrupts and display DMA.
#include "emu_nds/hardware.hpp"

namespace emu_nds::hardware {

uint16_t Hardware::line_start(uint64_t time) {
    hblank_flag = false;
    vcount = static_cast<uint16_t>((vcount + 1) % LINES);
    if (vcount == 192) {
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
        uint16_t compare = static_cast<uint16_t>((d >> 8) | ((d & 0x80) << 1));
        if ((d & 0x20) && compare == vcount) raise(s, irq::VCOUNT);
    }
    scheduler.schedule({Event::HBlank}, time + HBLANK_OFFSET);
    return vcount;
}

void Hardware::hblank(uint64_t time) {
    hblank_flag = true;
    for (int s = 0; s < 2; ++s)
        if (side(s).dispstat & 0x10) raise(s, irq::HBLANK);
    if (vcount < 192) arm9.dma.trigger(dma::timing::HBLANK);
    scheduler.schedule({Event::LineStart}, time + (LINE_CYCLES - HBLANK_OFFSET));
}

}  // namespace emu_nds::hardware
