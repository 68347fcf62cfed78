/*
 * Maps each button to a lower-case name by its enumeration index, and text back to a button while
 * ignoring the case of ASCII letters.
 */
#include "emu_core/input.hpp"

namespace emu_core::input {

namespace {
// Order must follow Button's numbering, as both lookups convert between the index and the
// enumeration.
constexpr std::string_view kNames[BUTTON_COUNT] = {"a",  "b",    "select", "start", "right", "left", "up",
                                                   "down", "r", "l",      "x",     "y",     "zl",   "zr"};
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view name(Button b) { return kNames[static_cast<int>(b)]; }

Result<Button, std::string> button_from_str(std::string_view text) {
    for (int i = 0; i < BUTTON_COUNT; ++i) {
        std::string_view n = kNames[i];
        if (n.size() != text.size()) continue;
        bool same = true;
        // Both "START" and "Start" give start.
        for (size_t k = 0; k < n.size() && same; ++k) same = fold(text[k]) == fold(n[k]);
        if (same) return static_cast<Button>(i);
    }
    // Unknown text comes back unchanged as the error.
    return err(std::string(text));
}

}  // namespace emu_core::input
