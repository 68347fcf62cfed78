#pragma once
// Auto-repeat of chosen buttons: pressed for `period` frames, released for as many.

#include <array>
#include <cstdint>

#include "emu_core/input.hpp"

namespace kivrel::turbo {

class Turbo {
public:
    struct State {
        bool active = false;
        uint16_t phase = 0;
        bool operator==(const State&) const = default;
    };

    // The turbo controls of `buttons` are held; a period below 2 becomes 1.
    void start(uint16_t buttons, uint8_t period);
    // The buttons that read pressed in the coming frame.
    uint16_t pressed() const;
    // After a finished frame.
    void advance();
    // Ends the turbo of released controls once their pressed half is over.
    void stop_released();
    // After a reset, a state load or a rewind step: held controls restart, others stop.
    void clear();
    // Lets go of every control (phases are kept).
    void release();

    uint8_t period() const { return period_; }
    uint16_t held() const { return held_; }
    const std::array<State, emu_core::input::BUTTON_COUNT>& states() const { return states_; }

private:
    std::array<State, emu_core::input::BUTTON_COUNT> states_{};
    uint16_t held_ = 0;
    uint8_t period_ = 3;
};

}  // namespace kivrel::turbo
