#pragma once
// The names the gamepad thread gives pad inputs, the vocabulary of the bindings files.

#include <array>
#include <string_view>

namespace kivrel::gamepad {

// Buttons by their place on the pad, the analogue triggers pressed from half way, the stick
// directions, and "Unknown" for a button the facility cannot name. "C" and "Z", the extra buttons of
// six-button pads, are names of the vocabulary that SDL never reports: files may hold them.
inline constexpr std::array<std::string_view, 28> INPUT_NAMES = {
    "C",             "Z",
    "South",         "East",          "West",          "North",         "LeftTrigger",    "RightTrigger",
    "LeftTrigger2",  "RightTrigger2", "Select",        "Start",         "Mode",           "LeftThumb",
    "RightThumb",    "DPadUp",        "DPadDown",      "DPadLeft",      "DPadRight",      "LeftStickUp",
    "LeftStickDown", "LeftStickLeft", "LeftStickRight", "RightStickUp", "RightStickDown", "RightStickLeft",
    "RightStickRight", "Unknown",
};

}  // namespace kivrel::gamepad
