/*
 * Timers are counted lazily. A self-clocked timer keeps the counter it had at cycle `start` and
 * derives its later value and next overflow from the elapsed cycles and the prescaler. A count-up
 * timer, with both control bits 0x84 set, moves only when the timer below it overflows.
 * write_control replays the overflows already due under the old settings before it applies the new
 * control.
 */
#include "emu_nds/timer.hpp"

namespace emu_nds::timer {

// The counter passes 0xFFFF at this cycle. For example, counter 0xFFF0 with prescaler 64 gives
// start + 16 * 64 = start + 1024.
uint64_t Timers::first_overflow(unsigned n) const {
    const Timer& t = timers[n & 3];
    return t.start + (0x10000 - uint64_t{t.counter}) * prescaler(t.control);
}

// Whole prescaler ticks since start are added to the latched counter, wrapping to 16 bits. A `now`
// before start counts as no time.
uint16_t Timers::read_counter(unsigned n, uint64_t now) const {
    const Timer& t = timers[n & 3];
    if (!self_clocked(n)) return t.counter;
    uint64_t elapsed = now > t.start ? now - t.start : 0;
    return static_cast<uint16_t>(t.counter + elapsed / prescaler(t.control));
}

// The returned mask holds the higher timers that wrapped, never n itself. The walk stops at the
// first timer that is not counting up, or that takes the increment without wrapping.
uint8_t Timers::cascade(unsigned n) {
    uint8_t mask = 0;
    for (unsigned i = n + 1; i < 4; ++i) {
        Timer& t = timers[i];
        if ((t.control & 0x84) != 0x84) break;
        if (t.counter == 0xFFFF) {
            t.counter = t.reload;
            mask |= uint8_t(1u << i);
        } else {
            ++t.counter;
            break;
        }
    }
    return mask;
}

uint8_t Timers::overflow(unsigned n, uint64_t time) {
    n &= 3;
    Timer& t = timers[n];
    t.counter = t.reload;
    t.start = time;
    // The timer restarts at the overflow cycle rather than at the current time, so later overflows
    // keep the exact period.
    return static_cast<uint8_t>((1u << n) | cascade(n));
}

uint8_t Timers::write_control(unsigned n, uint8_t value, uint64_t now) {
    n &= 3;
    Timer& t = timers[n];
    uint16_t old = t.control;
    uint64_t p_old = prescaler(old);
    uint8_t mask = 0;
    bool was_self = self_clocked(n, old);
    if (was_self) {
        uint64_t o = first_overflow(n);
        if (o <= now) {
            // For example, reload 0xFF00 with prescaler 1 gives a 256-cycle period, so now = o +
            // 600 fires at o, o + 256 and o + 512, cascading three times.
            uint64_t period = (0x10000 - uint64_t{t.reload}) * p_old;
            uint64_t last = o;
            mask |= uint8_t(1u << n) | cascade(n);
            while (last + period <= now) {
                last += period;
                mask |= cascade(n);
            }
            t.counter = t.reload;
            t.start = last;
        }
    }
    uint8_t irq = 0;
    for (unsigned i = 0; i < 4; ++i)
        if ((mask >> i) & 1 && (timers[i].control & 0x40)) irq |= uint8_t(1u << i);

    uint16_t control = value & 0xC7;
    uint64_t p_new = prescaler(control);
    t.control = control;
    if (old & 0x80) {
        if (was_self) {
            uint64_t elapsed = now > t.start ? now - t.start : 0;
            t.counter = static_cast<uint16_t>(t.counter + elapsed / p_old);
            // The leftover part of a tick is rescaled to the new prescaler. For example, 30 of 64
            // cycles becomes 120 of 256, so start = now - 120.
            uint64_t back = (elapsed % p_old) * p_new / p_old;
            t.start = now > back ? now - back : 0;
        } else {
            t.start = now;
        }
    } else {
        t.start = now;
        if (control & 0x80) t.counter = t.reload;
    }
    return irq;
}

// A loaded state is refused when a self-clocked timer starts more than 0x1000000 cycles after now,
// or first overflows more than 0x1000000 cycles before now. The sums saturate rather than wrap.
bool Timers::in_range(uint64_t now) const {
    auto sat = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    for (unsigned n = 0; n < 4; ++n) {
        const Timer& t = timers[n];
        bool self = n == 0 ? (t.control & 0x80) : ((t.control & 0x84) == 0x80);
        if (!self) continue;
        if (t.start > sat(now, 0x1000000)) return false;
        uint64_t o = sat(t.start, (0x10000 - uint64_t{t.counter}) * prescaler(t.control));
        if (sat(o, 0x1000000) < now) return false;
    }
    return true;
}

}  // namespace emu_nds::timer
