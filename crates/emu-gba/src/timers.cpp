// The four timers: counting from the prescaler or by cascade, overflows, and the sound FIFOs they clock.

#include "bus.hpp"
#include "io_registers.hpp"

namespace emu_gba::bus {

// A running timer's count is not stored live. It is the count at start plus the cycles since
// start, shifted right by shift() and wrapped to 16 bits; for example, shift 6 and 200 cycles
// since start add 3.
uint16_t Bus::timer_counter(int i) const {
    const Timer& tm = timers[i];
    if (!tm.running) return tm.counter;
    uint64_t add = cycles > tm.start ? (cycles - tm.start) >> tm.shift() : 0;
    return static_cast<uint16_t>(tm.counter + add);
}

void Bus::schedule_timer(int i) {
    events.remove_if([&](const Event& e) { return e.kind == EventKind::TimerOverflow && e.arg == i; });
    refresh_next_event();
    const Timer& tm = timers[i];
    // The overflow lands (0x10000 - counter) << shift() cycles after start; for example, counter
    // 0xFFF0 with shift 0 overflows 16 cycles after start.
    if (tm.running)
        schedule({EventKind::TimerOverflow, static_cast<uint8_t>(i)},
                 tm.start + ((uint64_t{0x10000} - tm.counter) << tm.shift()));
}

void Bus::timers_overflowed(uint32_t mask, uint64_t t) {
    for (int i = 0; i < 4; ++i) {
        if (!(mask & (1u << i))) continue;
        if (timers[i].control & 0x40) request_interrupt(8u << i, t + 1);
        if (i > 1) continue;
        uint16_t h = apu.soundcnt_h;
        for (int f = 0; f < 2; ++f) {
            // SOUNDCNT_H bit 10 picks the timer for FIFO A and bit 14 the timer for FIFO B. A
            // successful pop wakes DMA 1 or 2 when that channel is enabled with timing 3 (0xB000)
            // and aimed at that FIFO.
            int clocked_by = (h >> (f == 0 ? 10 : 14)) & 1;
            if (clocked_by != i) continue;
            if (!apu.fifos[f].pop()) continue;
            uint32_t fifo_address = io::BASE + (f == 0 ? io::FIFO_A : io::FIFO_B);
            for (int n = 1; n <= 2; ++n)
                if ((dma[n].control & 0xB000) == 0xB000 && dma[n].dest == fifo_address)
                    schedule({EventKind::DmaStart, static_cast<uint8_t>(n)}, t + 2);
        }
    }
}

uint32_t Bus::cascade(int n) {
    uint32_t mask = 0;
    for (int m = n + 1; m < 4; ++m) {
        Timer& tm = timers[m];
        // Walks up while each next timer is enabled in count-up mode. A timer below 0xFFFF takes
        // the increment and ends the chain; a timer at 0xFFFF reloads and overflows too.
        if ((tm.control & 0x84) != 0x84) break;
        if (tm.counter != 0xFFFF) {
            ++tm.counter;
            break;
        }
        tm.counter = tm.reload;
        mask |= 1u << m;
    }
    return mask;
}

void Bus::timer_overflow(int n, uint64_t t) {
    timers[n].counter = timers[n].reload;
    uint32_t mask = (1u << n) | cascade(n);
    timers[n].start = t;
    timers_overflowed(mask, t);
    schedule_timer(n);
}

void Bus::timer_control(int n, uint64_t t) {
    Timer& tm = timers[n];
    uint32_t overflow = 0;
    bool was_enabled = tm.control & 0x80;
    if (tm.running) {
        tm.running = false;
        uint64_t value = tm.counter + (t > tm.start ? (t - tm.start) >> tm.shift() : 0);
        if (value < 0x10000) {
            tm.counter = static_cast<uint16_t>(value);
        } else {
            tm.counter = tm.reload;
            overflow = (1u << n) | cascade(n);
        }
    }
    tm.control = tm.written_control;
    if (tm.control & 0x80) {
        uint32_t shift = tm.shift();
        // The start is aligned to the prescaler period. For example, shift 6 at t = 0x1234 gives
        // phase 0x34 and base 0x1200, and a newly enabled timer starts counting from 0x1201 after
        // reload.
        uint64_t phase = t & ((uint64_t{1} << shift) - 1);
        uint64_t base = t - phase;
        bool cascade = n > 0 && (tm.control & 4);
        if (was_enabled) {
            if (!cascade) {
                tm.running = true;
                tm.start = base;
            }
        } else if (cascade) {
            tm.counter = tm.reload;
        } else if (tm.counter == 0xFFFF && phase == 0) {
            tm.running = true;
            tm.start = t;
        } else {
            tm.counter = tm.reload;
            tm.running = true;
            tm.start = base + 1;
        }
    }
    if (overflow) timers_overflowed(overflow, t);
    schedule_timer(n);
}

}  // namespace emu_gba::bus
