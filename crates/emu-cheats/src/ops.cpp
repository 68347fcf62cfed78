/*
 * Builds a ROM patch op that stores a 16-bit value as two byte patches, the low byte at the
 * address and the high byte at the next.
 */
#include "emu_cheats/ops.hpp"

namespace emu_cheats::ops {

Op patch_rom_half(uint32_t address, uint16_t value) {
    RomPatches p;
    p.patches.push_back({address, uint8_t(value & 0xFF), std::nullopt});
    p.patches.push_back({address + 1, uint8_t(value >> 8), std::nullopt});
    return p;
}

}  // namespace emu_cheats::ops
