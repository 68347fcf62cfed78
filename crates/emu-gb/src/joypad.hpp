#pragma once
// P1 and the joypad interrupt.

#include <cstdint>

#include "model.hpp"

namespace emu_gb::joypad {

class Joypad {
public:
    uint8_t select = 0;
    uint8_t buttons = 0;
    uint8_t directions = 0;

    // The four input lines, 1 = high.
    uint8_t lines() const {
        uint8_t low = 0;
        if (!(select & 0x20)) low |= buttons;
        if (!(select & 0x10)) low |= directions;
        return static_cast<uint8_t>(~low & 0x0F);
    }
    uint8_t read() const { return static_cast<uint8_t>(0xC0 | select | lines()); }
    // Answers whether a line fell (the bus raises the request a little later).
    bool write(uint8_t v) {
        uint8_t before = lines();
        select = v & 0x30;
        return (before & ~lines()) != 0;
    }
    // The frame's input: bits 0-3 action buttons, 4-7 directions.
    void latch(uint8_t held, uint8_t& interrupt_flag) {
        uint8_t before = lines();
        buttons = held & 0x0F;
        directions = held >> 4;
        if (before & ~lines()) interrupt_flag |= kIntJoypad;
    }
};

}  // namespace emu_gb::joypad
