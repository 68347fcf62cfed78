/*
 * Models the divider and timer registers one M-cycle at a time. step adds 4 to a 16-bit counter
 * and bumps TIMA when the counter bit chosen by TAC falls while TAC bit 2 is set. A wrap only sets
 * overflow; the reload from TMA and the timer request come on the following step, which marks that
 * cycle as reloaded. In a reloaded cycle TIMA writes are dropped and TMA writes reach TIMA too.
 * DIV or TAC writes that drop the selected input count as a falling edge.
 */
#pragma once
// DIV, TIMA, TMA and TAC with their falling-edge rules.

#include <cstdint>

#include "model.hpp"

namespace emu_gb::timer {

class Timer {
public:
    uint16_t counter = 0;
    uint8_t tima = 0;
    uint8_t tma = 0;
    uint8_t tac = 0;
    bool overflow = false;
    bool reloaded = false;
    bool reloaded_now = false;

    // The counter gains 4 per M-cycle, so with TAC 1 bit 3 falls every 16 counter units, once per
    // 4 M-cycles; with TAC 0 bit 9 falls once per 256 M-cycles.
    static constexpr uint16_t kInputBit[4] = {1u << 9, 1u << 3, 1u << 5, 1u << 7};
    bool input() const { return (tac & 4) && (counter & kInputBit[tac & 3]); }

    // One M-cycle. Answers the divider counter before the step.
    uint16_t step(uint8_t& interrupt_flag) {
        // reloaded stays set for exactly one step after a reload, whether the reload came from a
        // pending overflow or from a wrap during a write.
        reloaded = reloaded_now;
        reloaded_now = false;
        if (overflow) {
            overflow = false;
            reloaded = true;
            tima = tma;
            interrupt_flag |= kIntTimer;
        }
        uint16_t old = counter;
        counter = static_cast<uint16_t>(counter + 4);
        if (tac & 4) {
            uint16_t bit = kInputBit[tac & 3];
            if ((old & bit) && !(counter & bit)) {
                if (++tima == 0) overflow = true;
            }
        }
        return old;
    }

    // An increment caused by a write: a wrap reloads at once.
    void write_increment(uint8_t& interrupt_flag) {
        if (++tima == 0) {
            tima = tma;
            reloaded_now = true;
            interrupt_flag |= kIntTimer;
        }
    }

    // DIV write (also the speed switch's reset).
    void reset_divider(uint8_t& interrupt_flag) {
        if (input()) write_increment(interrupt_flag);
        counter = 0;
    }

    uint8_t read(uint16_t address) const {
        switch (address) {
        case 0xFF04: return static_cast<uint8_t>(counter >> 8);
        case 0xFF05: return tima;
        case 0xFF06: return tma;
        default: return tac | 0xF8;
        }
    }

    void write(uint16_t address, uint8_t v, uint8_t& interrupt_flag) {
        switch (address) {
        case 0xFF04: reset_divider(interrupt_flag); break;
        case 0xFF05:
            // A write in the reload cycle is ignored; a write in the overflow cycle before it
            // clears overflow and so cancels the coming reload.
            if (!reloaded) {
                tima = v;
                overflow = false;
            }
            break;
        case 0xFF06:
            tma = v;
            if (reloaded) tima = v;
            break;
        default: {
            bool was = input();
            tac = v & 7;
            // Turning the timer off, or switching to a bit that is low, while the old input was
            // high counts as a falling edge.
            if (was && !input()) write_increment(interrupt_flag);
            break;
        }
        }
    }
};

}  // namespace emu_gb::timer
