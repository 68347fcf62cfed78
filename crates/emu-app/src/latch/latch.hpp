#pragma once
// One console's input between the UI, which sends it as it happens, and the machine,
// which reads it once per frame: short presses stay visible for a frame or two.

#include <array>
#include <cstdint>

#include "emu_core/input.hpp"

namespace kivrel::latch {

class Latch {
public:
    // A new input from the UI.
    void press(const emu_core::PlayerInput& input);
    // Recomputes `shown` from `live` and the marks.
    void show();
    // After a finished frame: every mark counts down by one.
    void age();
    // After a reset, a state load or a rewind step: every mark dropped.
    void clear();
    // Lets go of everything.
    void release();

    const emu_core::PlayerInput& live() const { return live_; }
    const emu_core::PlayerInput& shown() const { return shown_; }

private:
    void clear_marks();

    emu_core::PlayerInput live_;
    emu_core::PlayerInput shown_;
    std::array<uint8_t, emu_core::input::BUTTON_COUNT> marks_{};
    uint8_t touch_mark_ = 0;
};

}  // namespace kivrel::latch
