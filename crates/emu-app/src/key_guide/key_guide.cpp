/*
 * Builds the in-game controls guide from the player's bindings. rows asks the bindings for the
 * keys of each button, preferred picks one key and turns it into a platform label, and the system
 * decides which buttons get a row. A button with no bound key gets no row.
 */
#include "key_guide/key_guide.hpp"

namespace kivrel::key_guide {

namespace {

// Keys shown as a glyph on macOS and a word on Linux; any other key is upper-cased if it is one
// character, or kept as written.
struct Named {
    std::string_view key, mac, linux_label;
};
constexpr Named kNamed[] = {
    {"up", "\u2191", "Up"},       {"down", "\u2193", "Down"},     {"left", "\u2190", "Left"},
    {"right", "\u2192", "Right"}, {"tab", "\u21E5", "Tab"},       {"enter", "\u23CE", "Enter"},
    {"space", "Space", "Space"},  {"shift", "\u21E7", "Shift"},   {"escape", "esc", "Esc"},
    {"backspace", "\u232B", "Backspace"},
};

using emu_core::System;
using emu_core::input::Button;
using bindings::Held;

}  // namespace

std::optional<std::string> preferred(const std::vector<std::string>& keys, keys::Platform platform) {
    if (keys.empty()) return std::nullopt;
    // Falls back to the first key; the loop replaces it with the first one-character key, so
    // {"space", "k"} shows "K".
    const std::string* chosen = &keys.front();
    for (const auto& k : keys)
        if (keys::char_count(k) == 1) {
            chosen = &k;
            break;
        }
    for (const auto& n : kNamed)
        if (n.key == *chosen) return std::string(platform == keys::Platform::Mac ? n.mac : n.linux_label);
    // For example, "é" shows as "É".
    if (keys::char_count(*chosen) == 1) return keys::to_upper(*chosen);
    return *chosen;
}

Guide rows(const bindings::Bindings& bindings, System system, keys::Platform platform) {
    auto label = [&](Held h) { return preferred(bindings.keys_for(h), platform); };
    auto button_row = [&](std::vector<Control>& list, const char* name, Button b) {
        if (auto l = label(Held::of(b))) list.push_back(Control{{*l}, name});
    };
    Guide g;
    // Move gathers up to four labels in Up, Left, Down, Right order. Unbound directions are
    // skipped, and the row is left out when all four are unbound.
    Control move{{}, "Move"};
    for (Button b : {Button::Up, Button::Left, Button::Down, Button::Right})
        if (auto l = label(Held::of(b))) move.keys.push_back(*l);
    if (!move.keys.empty()) g.first.push_back(move);
    button_row(g.first, "A", Button::A);
    button_row(g.first, "B", Button::B);
    if (system == System::Nds || system == System::RpgMaker || system == System::N3ds) {
        button_row(g.first, "X", Button::X);
        button_row(g.first, "Y", Button::Y);
    }
    if (system == System::N3ds)
        if (auto l = label(Held::make(bindings::HeldKind::TiltGently))) g.first.push_back(Control{{*l}, "Tilt gently"});

    // Gb gets no L and R rows; ZL and ZR rows exist only for N3ds.
    if (system != System::Gb) {
        button_row(g.second, "L", Button::L);
        button_row(g.second, "R", Button::R);
    }
    if (system == System::N3ds) {
        button_row(g.second, "ZL", Button::Zl);
        button_row(g.second, "ZR", Button::Zr);
    }
    button_row(g.second, "Start", Button::Start);
    button_row(g.second, "Select", Button::Select);
    return g;
}

}  // namespace kivrel::key_guide
