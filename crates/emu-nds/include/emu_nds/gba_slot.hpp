#pragma once
// The GBA slot (slot 2): empty, or one GBA cartridge with its backup chip and clock. Empty, it
// reads all ones and ignores writes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "emu_core/payload.hpp"
#include "emu_gba_cart/cartridge.hpp"

namespace emu_nds::gba_slot {

class GbaSlot {
public:
    std::optional<emu_gba_cart::cartridge::Cartridge> cartridge;

    bool present() const { return cartridge.has_value(); }
    std::span<const uint8_t> rom() const {
        return cartridge ? std::span<const uint8_t>(cartridge->rom) : std::span<const uint8_t>();
    }
    // A ROM halfword (address bit 0 clear); past the ROM's end the open-bus value (address >> 1).
    uint16_t read_16(uint32_t address) { return cartridge ? cartridge->read_16(address) : 0xFFFF; }
    // `time` in units of 2^-24 s.
    void write_16(uint32_t address, uint16_t value, uint64_t time) {
        if (cartridge) cartridge->write_16(address, value, time);
    }
    uint8_t read_backup(uint32_t offset) const { return cartridge ? cartridge->read_backup(offset) : 0xFF; }
    void write_backup(uint32_t offset, uint8_t value) {
        if (cartridge) cartridge->write_backup(offset, value);
    }
    // The generation and bytes of the cartridge's backup, when it has one.
    std::optional<uint64_t> backup_generation() const;
    void save_backup(std::vector<uint8_t>& out) const;
    // The 156 bytes the cartridge answers at 0x08000004-0x0800009F, as the BIOS keeps its copy.
    std::vector<uint8_t> logo() const;

    void save(emu_core::payload::Append& out) const;
    static GbaSlot load(emu_core::payload::Reader& in);
    bool operator==(const GbaSlot& o) const;
};

}  // namespace emu_nds::gba_slot
