/*
 * Formats the load and state errors two ways: message() as a sentence for people, debug() as the
 * variant's name with its fields.
 */
#include <fmt/format.h>

#include "emu_core/core.hpp"
#include "emu_core/media.hpp"

namespace emu_core {

std::string media::LoadError::message() const {
    if (kind == Kind::InvalidRom) return fmt::format("not a valid {} rom: {}", system::to_string(system), text);
    return fmt::format("unsupported: {}", text);
}

std::string media::LoadError::debug() const {
    if (kind == Kind::InvalidRom)
        return fmt::format("InvalidRom {{ system: {}, reason: \"{}\" }}", system::debug_name(system), text);
    return fmt::format("Unsupported(\"{}\")", text);
}

bool media::LoadError::operator==(const LoadError& o) const {
    if (kind != o.kind) return false;
    // The system counts only for InvalidRom, as unsupported() leaves it at Gb; texts are compared
    // by content, so equal reasons from different pointers still match.
    if (kind == Kind::InvalidRom && system != o.system) return false;
    return std::string_view(text) == std::string_view(o.text);
}

std::string core::StateError::message() const {
    switch (kind) {
        case Kind::Truncated: return "state data ended early";
        // Shows the found and expected versions.
        case Kind::Version: return fmt::format("state version {} is not supported (expected {})", found, expected);
        // Malformed leaves the switch for the shared return below, which also serves a kind value
        // outside the enumeration.
        case Kind::Malformed: break;
    }
    return fmt::format("malformed state: {}", text);
}

std::string core::StateError::debug() const {
    switch (kind) {
        case Kind::Truncated: return "Truncated";
        case Kind::Version: return fmt::format("Version {{ found: {}, expected: {} }}", found, expected);
        case Kind::Malformed: break;
    }
    return fmt::format("Malformed(\"{}\")", text);
}

}  // namespace emu_core
