#pragma once
// Gamepad hotkey chords: a modifier input held back until it is clear whether it starts a
// hotkey or reaches the game.

#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bindings/bindings.hpp"

namespace kivrel::chords {

struct Effect {
    // The pad input as an ordinary input.
    struct Input {
        std::string input;
        bool pressed = false;
        bool operator==(const Input&) const = default;
    };
    // Hold a control under the input's name.
    struct Control {
        bindings::Held control;
        std::string input;
        bool operator==(const Control&) const = default;
    };
    struct Action {
        bindings::HotkeyAction action;
        bool operator==(const Action&) const = default;
    };
    std::variant<Input, Control, Action> kind;
    bool operator==(const Effect&) const = default;
};

class Chords {
public:
    enum class State : uint8_t { Waiting = 0, Chorded = 1, PassedOn = 2 };

    std::vector<Effect> event(const std::string& pad, const std::string& input, bool pressed,
                              const bindings::HotkeyMap& hotkeys);
    void clear() { pads_.clear(); }
    bool empty() const { return pads_.empty(); }

private:
    struct Record {
        std::string modifier;
        State state = State::Waiting;
    };
    std::unordered_map<std::string, Record> pads_;
};

}  // namespace kivrel::chords
