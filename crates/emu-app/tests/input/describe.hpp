/*
 * Formats each emulator Command kind as a single line: for inputs the console, the button mask in
 * hex and any touch point, tilt or loudness, and a short form for each other kind.
 */
#pragma once
// Commands written as short lines, so a test compares what the session would hear.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "emulator/command.hpp"

namespace input_test {

inline std::string line(const kivrel::emulator::Command& c) {
    using C = kivrel::emulator::Command;
    if (auto* i = std::get_if<C::Input>(&c.kind)) {
        // The {:#x} format prints the mask with a 0x prefix, so no buttons at all reads 0x0.
        std::string s = fmt::format("Input {} {:#x}", i->console, i->input.buttons.bits);
        if (i->input.touch) s += fmt::format(" touch {},{}", i->input.touch->x, i->input.touch->y);
        if (i->input.tilt) s += " tilt";
        // Loudness is printed only when nonzero, so a silent microphone adds nothing to the line.
        if (i->input.loudness) s += fmt::format(" loud {}", i->input.loudness);
        return s;
    }
    if (auto* t = std::get_if<C::Turbo>(&c.kind)) return fmt::format("Turbo {} {:#x} {}", t->console, t->buttons, t->period);
    if (auto* r = std::get_if<C::Release>(&c.kind)) return fmt::format("Release {}", r->console);
    if (auto* s = std::get_if<C::Speed>(&c.kind))
        return s->factor ? fmt::format("Speed {}", *s->factor) : std::string("Speed unlimited");
    if (auto* r = std::get_if<C::Rewind>(&c.kind)) return fmt::format("Rewind {}", r->held);
    if (std::holds_alternative<C::Debug>(c.kind)) return "Debug";
    if (auto* k = std::get_if<C::SaveCheckpoint>(&c.kind)) return fmt::format("SaveCheckpoint {}", k->slot);
    // Any other kind falls back to its tag, so it still prints but is not told apart by its
    // fields.
    return fmt::format("command {}", c.tag());
}

inline std::vector<std::string> lines(const std::vector<kivrel::emulator::Command>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(line(c));
    return out;
}

using Lines = std::vector<std::string>;

}  // namespace input_test
