#include "emu_nds/gba_slot.hpp"

namespace emu_nds::gba_slot {

uint16_t GbaSlot::read_16(uint32_t address) const {
    uint32_t off = address & 0x1FFFFFE;
    if (off + 1 < rom.size()) return static_cast<uint16_t>(rom[off] | rom[off + 1] << 8);
    return static_cast<uint16_t>(off >> 1);
}

uint8_t GbaSlot::read_backup(uint32_t offset) const {
    if (backup.empty()) return 0xFF;
    return backup[offset % backup.size()];
}

void GbaSlot::write_backup(uint32_t offset, uint8_t value) {
    if (!backup.empty()) backup[offset % backup.size()] = value;
}

}  // namespace emu_nds::gba_slot
