/*
 * Describes each cheat device through the `kInfo` table: its tag, display name, target system
 * (none for "raw") and digit count (0 for "raw" and "gg"). Every accessor indexes `kInfo` directly
 * by the `Value`, so the table's row order must match the `Value` numbering. `system_name` gives
 * display names for `emu_core::System`.
 */
#include "emu_cheats/device.hpp"

namespace emu_cheats::device {

namespace {
struct Info {
    std::string_view tag;
    std::string_view name;
    std::optional<emu_core::System> system;
    unsigned digits;
};
constexpr Info kInfo[] = {
    {"raw", "raw patch", std::nullopt, 0},
    {"gs", "GameShark", emu_core::System::Gb, 8},
    {"gg", "Game Genie", emu_core::System::Gb, 0},
    {"cb", "CodeBreaker", emu_core::System::Gba, 12},
    {"gsa", "GameShark Advance", emu_core::System::Gba, 16},
    {"gsa-raw", "GameShark Advance (unencrypted)", emu_core::System::Gba, 16},
    {"par3", "Pro Action Replay v3", emu_core::System::Gba, 16},
    {"par3-raw", "Pro Action Replay v3 (unencrypted)", emu_core::System::Gba, 16},
    {"ards", "Action Replay DS", emu_core::System::Nds, 16},
};

// Compares byte by byte, folding only ASCII letters, so "GSA-Raw" matches "gsa-raw".
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
}  // namespace

// Tries the devices in `all` order and returns the first whose tag matches, or nullopt for any
// unknown word.
std::optional<Device> Device::from_tag(std::string_view word) {
    for (Value v : all)
        if (equal_ignoring_case(word, kInfo[v].tag)) return Device(v);
    return std::nullopt;
}

std::string_view Device::tag() const { return kInfo[v_].tag; }
std::string_view Device::name() const { return kInfo[v_].name; }
std::optional<emu_core::System> Device::system() const { return kInfo[v_].system; }
unsigned Device::digits() const { return kInfo[v_].digits; }

std::string_view system_name(emu_core::System system) {
    switch (system) {
        case emu_core::System::Gb: return "Game Boy / Game Boy Color";
        case emu_core::System::Gba: return "Game Boy Advance";
        case emu_core::System::Nds: return "Nintendo DS";
        case emu_core::System::RpgMaker: return "RPG Maker";
        case emu_core::System::N3ds: return "3DS";
    }
    // Reached only for a value outside the listed enumerators, which yields an empty name.
    return "";
}

}  // namespace emu_cheats::device
