// The Game Pak prefetch buffer: filling while the processor runs, hits, misses and stops.

#include "bus.hpp"

namespace emu_gba::bus {

// Moves the fill on by n cycles. The unit in flight finishes first, then each further unit takes
// unit_cycles, until the buffer holds 16 bytes (8 halfwords or 4 words) or WAITCNT bit 14 is off.
// For example, cycles_left 2, unit_cycles 3 and n 7 buffer two units and leave cycles_left at 1.
void Bus::advance_prefetch(uint32_t n) {
    Prefetch& p = prefetch;
    if (!p.active || !p.filling) return;
    if (n < p.cycles_left) {
        p.cycles_left -= n;
        return;
    }
    n -= p.cycles_left;
    ++p.buffered;
    for (;;) {
        if (!(waitcnt & 0x4000) || p.unit * p.buffered >= 16) {
            p.filling = false;
            p.cycles_left = p.unit_cycles;
            return;
        }
        if (n < p.unit_cycles) {
            p.cycles_left = p.unit_cycles - n;
            return;
        }
        n -= p.unit_cycles;
        ++p.buffered;
    }
}

void Bus::stop_prefetch() {
    Prefetch& p = prefetch;
    // One extra cycle is paid when the fill is stopped with one cycle left in its unit or, for
    // word units, with unit_cycles/2 + 1 left (4 of 6).
    if (p.filling && p.active && rom_fetch &&
        (p.cycles_left == 1 || (p.unit == 4 && p.cycles_left == p.unit_cycles / 2 + 1)))
        pass(1);
    p.active = false;
    p.filling = false;
}

void Bus::buffered_code_fetch(uint32_t a, bool word, bool seq) {
    Prefetch& p = prefetch;
    const auto& w = wait.t[(a >> 24) & 0xF];
    uint32_t col = word ? 2 : 0;
    // Only the unit being fetched right now counts as a hit here: its remaining cycles are waited,
    // the buffer empties and filling restarts after that unit.
    if (p.active && p.filling && a == p.next_address + p.buffered * p.unit) {
        uint32_t c = p.cycles_left;
        p.filling = false;
        pass(c);
        p.buffered = 0;
        p.next_address = a + p.unit;
        p.filling = (waitcnt & 0x4000) != 0;
        p.cycles_left = p.unit_cycles;
        return;
    }
    if (p.active || p.filling) stop_prefetch();
    pass(unbuffered_fetch_time(w, col, seq));
    if (waitcnt & 0x4000) {
        p.unit = word ? 4 : 2;
        p.next_address = a + p.unit;
        p.buffered = 0;
        p.unit_cycles = p.cycles_left = w[col + 1];
        p.active = p.filling = true;
    }
}

}  // namespace emu_gba::bus
