#pragma once
#include <cstdint>
#include <optional>

namespace emu_core {

// One byte of the game image replaced while the game runs; with a compare byte only while
// the unpatched image holds that byte at the address.
struct RomPatch {
    uint32_t address = 0;
    uint8_t value = 0;
    std::optional<uint8_t> compare;
    bool operator==(const RomPatch&) const = default;
};

}  // namespace emu_core
