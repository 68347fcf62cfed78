#pragma once
// A Game Pak: the ROM image, its save chip and, for a few games, a real-time clock.
// Used by the GBA bus and by the DS's second slot.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "emu_core/payload.hpp"
#include "emu_gba_cart/backup.hpp"
#include "emu_gba_cart/rtc.hpp"

namespace emu_gba_cart::cartridge {

class Cartridge {
public:
    Cartridge() = default;
    // Chooses the chip from the ROM, loads the battery save and starts the clock (if any) at `clock`.
    Cartridge(std::vector<uint8_t> rom, std::optional<std::span<const uint8_t>> save, int64_t clock);
    static Cartridge create(std::vector<uint8_t> rom, std::optional<std::span<const uint8_t>> save, int64_t clock) {
        return Cartridge(std::move(rom), save, clock);
    }

    std::vector<uint8_t> rom;
    backup::Backup backup;
    std::optional<rtc::Rtc> rtc;
    uint64_t generation = 0;

    // The EEPROM answers at this address (a chip, region 0x0D, and a small ROM or the top 256 bytes).
    bool eeprom_window(uint32_t address) const {
        return backup.kind == backup::Kind::Eeprom && (address >> 24) == 0x0D &&
               (rom.size() <= 0x1000000 || address >= 0x0DFFFF00);
    }
    // True when a halfword read at this address could be something other than plain ROM.
    bool special(uint32_t address) const {
        uint32_t off = address & 0x1FFFFFE;
        return eeprom_window(address) || (rtc && rtc->readable && off >= 0xC4 && off <= 0xC8);
    }
    // The ROM's halfword at an offset, or the open-bus value past its end.
    uint16_t rom_16(uint32_t address) const {
        uint32_t off = address & 0x1FFFFFE;
        if (off + 2 <= rom.size()) return static_cast<uint16_t>(rom[off] | (rom[off + 1] << 8));
        return static_cast<uint16_t>(address >> 1);
    }

    uint16_t read_16(uint32_t address);
    void write_16(uint32_t address, uint16_t value, uint64_t cycles);
    uint8_t read_backup(uint32_t address) const;
    void write_backup(uint32_t address, uint8_t value);
    // Sizes an unsized EEPROM from a DMA run length (9/73: 512 bytes, 17/81: 8 KiB).
    void size_eeprom(uint32_t run_length);
    bool has_backup() const { return backup.kind != backup::Kind::None; }

    // The state: backup, clock, generation (the ROM is not stored).
    void save(emu_core::payload::Append& out) const;
    static Cartridge load(emu_core::payload::Reader& in);
    bool in_range() const;

private:
    void eeprom_bit(bool bit);
    void flash_write(uint32_t offset, uint8_t value);
};

}  // namespace emu_gba_cart::cartridge
