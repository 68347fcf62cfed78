#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "emu_core/result.hpp"

namespace emu_core::input {

// The fourteen buttons; the value is the bit number in Buttons.
enum class Button : uint8_t {
    A = 0, B = 1, Select = 2, Start = 3, Right = 4, Left = 5, Up = 6, Down = 7,
    R = 8, L = 9, X = 10, Y = 11, Zl = 12, Zr = 13,
};
inline constexpr int BUTTON_COUNT = 14;

// "a", "b", "select", "start", "right", "left", "up", "down", "r", "l", "x", "y", "zl", "zr".
std::string_view name(Button b);
// Parses a button name without regard to ASCII case; a failure carries the text unchanged.
Result<Button, std::string> button_from_str(std::string_view text);

}  // namespace emu_core::input

namespace emu_core {

// The set of held buttons: bit n is held when button n is held.
struct Buttons {
    uint16_t bits = 0;

    constexpr Buttons() = default;
    constexpr explicit Buttons(uint16_t b) : bits(b) {}
    constexpr bool held(input::Button b) const { return (bits >> static_cast<int>(b)) & 1; }
    constexpr void set(input::Button b, bool on) {
        uint16_t m = static_cast<uint16_t>(1u << static_cast<int>(b));
        bits = on ? (bits | m) : (bits & ~m);
    }
    constexpr Buttons operator|(Buttons o) const { return Buttons(bits | o.bits); }
    constexpr Buttons operator&(Buttons o) const { return Buttons(bits & o.bits); }
    constexpr Buttons operator~() const { return Buttons(static_cast<uint16_t>(~bits)); }
    constexpr bool empty() const { return bits == 0; }
    constexpr bool operator==(const Buttons&) const = default;
    static constexpr Buttons of(input::Button b) { return Buttons(static_cast<uint16_t>(1u << static_cast<int>(b))); }
};

}  // namespace emu_core

namespace emu_core::input {

struct Touch {
    uint16_t x = 0;
    uint16_t y = 0;
    bool operator==(const Touch&) const = default;
};

// One player's input for one frame. The default value means no touch, nothing held, silence.
struct PlayerInput {
    std::optional<Touch> touch;
    Buttons buttons;
    uint8_t tilt = 0;
    uint8_t loudness = 0;
    bool operator==(const PlayerInput&) const = default;
};

}  // namespace emu_core::input

namespace emu_core {
using input::PlayerInput;
}
