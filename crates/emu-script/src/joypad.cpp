/*
 * Composes button overrides, each a pair of forced-down and forced-up masks in which the later
 * override wins per button, and applies one to a button state, keeping only the low 14 bits.
 */
#include "emu_script/joypad.hpp"

namespace emu_script::joypad {

namespace {
constexpr uint16_t USED = 0x3FFF;
}

Joypad Joypad::then(const Joypad& later) const {
    Joypad j;
    j.down = static_cast<uint16_t>((later.down | (down & ~later.up)) & USED);
    j.up = static_cast<uint16_t>((later.up | (up & ~later.down)) & USED);
    return j;
}

emu_core::Buttons Joypad::apply(emu_core::Buttons buttons) const {
    uint16_t bits = static_cast<uint16_t>(((buttons.bits & ~up) | down) & USED);
    return emu_core::Buttons(bits);
}

}  // namespace emu_script::joypad
