#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace emu_core::system {

// Which machine a core emulates; the number is also the save-state container's system tag.
enum class System : uint8_t { Gb = 1, Gba = 2, Nds = 3, RpgMaker = 4, N3ds = 5 };

// "gb", "gba", "nds", "rpgmaker", "3ds".
std::string_view to_string(System s);
// "Gb", "Gba", "Nds", "RpgMaker", "N3ds".
std::string_view debug_name(System s);
// The system numbered 1 to 5, or none.
std::optional<System> from_number(uint8_t n);

}  // namespace emu_core::system

namespace emu_core {
using system::System;
}
