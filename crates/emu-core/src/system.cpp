/*
 * Maps System values 1 to 5 onto display and debug names by table slot value − 1, and checks raw
 * numbers into that range. The name lookups do no range check, so they need a value from_number
 * accepts.
 */
#include "emu_core/system.hpp"

namespace emu_core::system {

namespace {
constexpr std::string_view kDisplay[5] = {"gb", "gba", "nds", "rpgmaker", "3ds"};
constexpr std::string_view kDebug[5] = {"Gb", "Gba", "Nds", "RpgMaker", "N3ds"};
}  // namespace

std::string_view to_string(System s) { return kDisplay[static_cast<uint8_t>(s) - 1]; }
std::string_view debug_name(System s) { return kDebug[static_cast<uint8_t>(s) - 1]; }

std::optional<System> from_number(uint8_t n) {
    if (n < 1 || n > 5) return std::nullopt;
    return static_cast<System>(n);
}

}  // namespace emu_core::system
