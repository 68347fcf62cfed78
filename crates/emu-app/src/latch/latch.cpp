/*
 * Holds the input the UI last sent (live) and the input the machine reads (shown), plus per-button
 * frame counters that keep a short press visible after its release. press records input and sets
 * the counters, age counts them down after each frame, and every mutator ends in show so that
 * shown stays in step.
 */
#include "latch/latch.hpp"

namespace kivrel::latch {

using emu_core::input::Button;

namespace {
constexpr uint16_t bit(Button b) { return static_cast<uint16_t>(1u << static_cast<int>(b)); }
constexpr int index(Button b) { return static_cast<int>(b); }
}  // namespace

void Latch::press(const emu_core::PlayerInput& input) {
    uint16_t incoming = input.buttons.bits;
    // Buttons down now that were up in the previous live input.
    uint16_t newly = incoming & static_cast<uint16_t>(~live_.buttons.bits);
    // A reversed direction must never show both directions at once.
    constexpr std::array<std::pair<Button, Button>, 4> opposite{{
        {Button::Right, Button::Left}, {Button::Left, Button::Right},
        {Button::Up, Button::Down}, {Button::Down, Button::Up},
    }};
    for (auto [pressed, other] : opposite)
        if (newly & bit(pressed)) marks_[index(other)] = 0;

    // Compared with shown, not live, so a button still visible through its mark is not marked
    // again.
    uint16_t fresh = incoming & static_cast<uint16_t>(~shown_.buttons.bits);
    for (int i = 0; i < emu_core::input::BUTTON_COUNT; ++i) {
        if (!(fresh & (1u << i))) continue;
        // Indices 4 to 7 stay visible for one aged frame, every other button for two.
        marks_[i] = (i >= 4 && i <= 7) ? 1 : 2;
    }
    if (input.touch && !shown_.touch) touch_mark_ = 3;
    live_ = input;
    show();
}

void Latch::show() {
    // A touch stays shown while it is live or while its mark lasts; after that it is dropped.
    if (live_.touch)
        shown_.touch = live_.touch;
    else if (touch_mark_ == 0)
        shown_.touch.reset();
    uint16_t buttons = live_.buttons.bits;
    for (int i = 0; i < emu_core::input::BUTTON_COUNT; ++i)
        if (marks_[i] != 0) buttons |= static_cast<uint16_t>(1u << i);
    shown_.buttons = emu_core::Buttons(buttons);
    shown_.tilt = live_.tilt;
    shown_.loudness = live_.loudness;
}

void Latch::age() {
    for (auto& m : marks_)
        if (m > 0) --m;
    if (touch_mark_ > 0) --touch_mark_;
    show();
}

void Latch::clear_marks() {
    marks_.fill(0);
    touch_mark_ = 0;
}

void Latch::clear() {
    clear_marks();
    show();
}

void Latch::release() {
    live_ = emu_core::PlayerInput{};
    clear_marks();
    show();
}

}  // namespace kivrel::latch
