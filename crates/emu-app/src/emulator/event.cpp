/*
 * Gives each event the line to print when no UI receives it: state slots are formatted with their
 * number, text-carrying kinds return their text, and Frame, Snapshot, Recording and Resumed print
 * nothing.
 */
#include "emulator/event.hpp"

#include <fmt/format.h>

namespace kivrel::emulator {

std::optional<std::string> Event::log_text() const {
    switch (kind) {
        case Kind::StateSaved: return fmt::format("Saved state {}", value);
        case Kind::StateLoaded: return fmt::format("Loaded state {}", value);
        case Kind::Failed:
        case Kind::Notice:
        case Kind::Output:
        case Kind::Warning:
        case Kind::Ended: return text;
        default: return std::nullopt;
    }
}

}  // namespace kivrel::emulator
