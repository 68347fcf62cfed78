#pragma once
// The GBA slot (slot 2). Empty, it reads all ones and ignores writes.

#include <cstdint>
#include <vector>

namespace emu_nds::gba_slot {

class GbaSlot {
public:
    std::vector<uint8_t> rom;
    std::vector<uint8_t> backup;
    bool inserted = false;

    bool present() const { return inserted; }
    // A ROM halfword (address bit 0 clear); past the ROM's end the open-bus value (address >> 1).
    uint16_t read_16(uint32_t address) const;
    void write_16(uint32_t address, uint16_t value, uint64_t time) {}
    uint8_t read_backup(uint32_t offset) const;
    void write_backup(uint32_t offset, uint8_t value);
    bool operator==(const GbaSlot&) const = default;
};

}  // namespace emu_nds::gba_slot
