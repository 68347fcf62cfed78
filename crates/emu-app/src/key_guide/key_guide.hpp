#pragma once
// The controls guide of the in-game menu: for the running system, the game controls and the
// label of the key the player presses for each. (Its drawing belongs to the menu's view.)

#include <optional>
#include <string>
#include <vector>

#include "bindings/bindings.hpp"
#include "emu_core/system.hpp"
#include "keys/keys.hpp"

namespace kivrel::key_guide {

// One row: a control's name and its key labels, shown left to right.
struct Control {
    std::vector<std::string> keys;
    std::string name;
    bool operator==(const Control&) const = default;
};

// The two lists the in-game menu shows.
struct Guide {
    std::vector<Control> first;   // Move, A, B, X, Y, Tilt gently
    std::vector<Control> second;  // L, R, ZL, ZR, Start, Select
};

// Among keys sorted as Bindings::keys_for gives them, the label of the one to show: the first
// one-character key, else the first key; none for no keys.
std::optional<std::string> preferred(const std::vector<std::string>& keys, keys::Platform platform);
inline std::optional<std::string> preferred(const std::vector<std::string>& keys) {
    return preferred(keys, keys::current_platform());
}

// The rows for a system from the bindings of the current player.
Guide rows(const bindings::Bindings& bindings, emu_core::System system, keys::Platform platform);
inline Guide rows(const bindings::Bindings& bindings, emu_core::System system) {
    return rows(bindings, system, keys::current_platform());
}

}  // namespace kivrel::key_guide
