/*
 * Holds four DMA channels' address and control registers and decides when each channel may run.
 * The arm7 flag picks the layout of the timing field and the limits on the transfer count. write
 * latches the masked addresses and the unit count only when the enable bit goes from clear to set.
 * trigger marks enabled channels that wait on a given event as pending.
 */
#include "emu_nds/dma.hpp"

namespace emu_nds::dma {

uint8_t Dma::timing(unsigned n) const {
    uint32_t c = channels[n & 3].control;
    if (!arm7) return (c >> 27) & 7;
    switch ((c >> 28) & 3) {
    case 0: return timing::IMMEDIATE;
    case 1: return timing::VBLANK;
    case 2: return timing::SLOT1;
    // On the ARM7, timing value 3 means the GBA slot only for channels 1 and 3; on channels 0 and
    // 2 it never fires.
    default: return (n & 1) ? timing::GBA_SLOT : timing::NEVER;
    }
}

uint32_t Dma::max_units(unsigned n) const {
    if (!arm7) return 0x200000;
    return (n & 3) == 3 ? 0x10000 : 0x4000;
}

void Dma::write(unsigned n, unsigned reg, uint32_t value) {
    Channel& c = channels[n & 3];
    if (reg == 0) {
        c.source = value;
        return;
    }
    if (reg == 4) {
        c.destination = value;
        return;
    }
    uint32_t old = c.control;
    c.control = value;
    if (!(value & 0x80000000u)) {
        c.pending = false;
        return;
    }
    if (old & 0x80000000u) return;  // a running channel is not restarted
    c.current_source = c.source & source_mask(n);
    c.current_destination = c.destination & destination_mask(n);
    uint32_t max = max_units(n);
    c.remaining = value & (max - 1);
    // A count field of zero stands for the maximum, e.g. 0x4000 units for ARM7 channel 0.
    if (c.remaining == 0) c.remaining = max;
    c.pending = timing(n) == timing::IMMEDIATE;
}

uint32_t Dma::read(unsigned n, unsigned reg) const {
    const Channel& c = channels[n & 3];
    return reg == 0 ? c.source : reg == 4 ? c.destination : c.control;
}

void Dma::trigger(uint8_t t) {
    if (t == timing::IMMEDIATE) return;
    for (unsigned n = 0; n < 4; ++n)
        if ((channels[n].control & 0x80000000u) && timing(n) == t) channels[n].pending = true;
}

}  // namespace emu_nds::dma
