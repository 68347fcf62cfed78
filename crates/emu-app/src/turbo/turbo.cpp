/*
 * Each active button's phase counts frames modulo 2 * period and reads pressed while below period:
 * with period 3, phases 0–2 press and 3–5 release. Callers read pressed() for a frame, then call
 * advance() after it.
 */
#include "turbo/turbo.hpp"

namespace kivrel::turbo {

void Turbo::start(uint16_t buttons, uint8_t period) {
    // Both 0 and 1 become 1: one frame pressed, one released.
    period_ = period < 2 ? 1 : period;
    for (int i = 0; i < emu_core::input::BUTTON_COUNT; ++i) {
        // A button whose turbo already runs keeps its phase, so pressing it again does not restart
        // its cycle.
        if ((buttons >> i & 1) && !states_[i].active) states_[i] = {true, 0};
    }
    held_ = buttons;
    stop_released();
}

uint16_t Turbo::pressed() const {
    uint16_t out = 0;
    for (int i = 0; i < emu_core::input::BUTTON_COUNT; ++i)
        if (states_[i].active && states_[i].phase < period_) out |= static_cast<uint16_t>(1u << i);
    return out;
}

void Turbo::advance() {
    uint32_t cycle = 2u * period_;
    for (auto& s : states_)
        if (s.active) s.phase = static_cast<uint16_t>((s.phase + 1u) % cycle);
    stop_released();
}

void Turbo::stop_released() {
    for (int i = 0; i < emu_core::input::BUTTON_COUNT; ++i) {
        auto& s = states_[i];
        // A released button stops only in its released half, so its last press lasts the full
        // period.
        if (s.active && !(held_ >> i & 1) && s.phase >= period_) s.active = false;
    }
}

void Turbo::clear() {
    for (int i = 0; i < emu_core::input::BUTTON_COUNT; ++i) states_[i] = {(held_ >> i & 1) != 0, 0};
}

void Turbo::release() {
    held_ = 0;
    for (auto& s : states_) s.active = false;
}

}  // namespace kivrel::turbo
