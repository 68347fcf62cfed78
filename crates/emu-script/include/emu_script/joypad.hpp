#pragma once
// One player's button override from a script: buttons forced down and buttons forced up.

#include <cstdint>

#include "emu_core/input.hpp"

namespace emu_script::joypad {

struct Joypad {
    uint16_t down = 0;  // bits 0-13: forced down
    uint16_t up = 0;    // bits 0-13: forced up; never a bit of down

    // This override followed by a later one: the later wins where both name a button.
    Joypad then(const Joypad& later) const;
    // The buttons a player ends up with: down wins, then up, else as given; bits 14-15 cleared.
    emu_core::Buttons apply(emu_core::Buttons buttons) const;
    bool empty() const { return down == 0 && up == 0; }
    bool operator==(const Joypad&) const = default;
};

}  // namespace emu_script::joypad
