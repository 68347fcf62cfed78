#pragma once
// The four 16-bit timers of one processor. Running timers are not stepped: each keeps the time
// at which it held a known count, and its next overflow is a scheduled event.

#include <array>
#include <cstdint>

namespace emu_nds::timer {

struct Timer {
    uint64_t start = 0;
    uint16_t reload = 0;
    uint16_t control = 0;  // bits 0-1 prescaler, 2 count-up, 6 IRQ, 7 enable
    uint16_t counter = 0;
    bool operator==(const Timer&) const = default;
};

inline constexpr uint64_t PRESCALERS[4] = {1, 64, 256, 1024};

class Timers {
public:
    std::array<Timer, 4> timers{};

    static uint64_t prescaler(uint16_t control) { return PRESCALERS[control & 3]; }
    // Enabled and counting on the clock (timer 0 ignores the count-up bit).
    bool self_clocked(unsigned n) const { return self_clocked(n, timers[n & 3].control); }
    static bool self_clocked(unsigned n, uint16_t control) {
        return (control & 0x80) && ((n & 3) == 0 || !(control & 4));
    }
    // Time of the next overflow of a self-clocked timer.
    uint64_t first_overflow(unsigned n) const;
    // TMxCNT_L as read at time `now`.
    uint16_t read_counter(unsigned n, uint64_t now) const;
    // TMxCNT_H write; the mask of timers that overflowed while catching up and asked for IRQs.
    uint8_t write_control(unsigned n, uint8_t value, uint64_t now);
    // Overflow of timer n at `time` with the count-up cascade; the mask of timers that wrapped.
    uint8_t overflow(unsigned n, uint64_t time);
    // Load check: every self-clocked timer is near `now`.
    bool in_range(uint64_t now) const;
    bool operator==(const Timers&) const = default;

private:
    uint8_t cascade(unsigned n);
};

}  // namespace emu_nds::timer
