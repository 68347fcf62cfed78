#pragma once
// The slot-1 card's save chips: serial EEPROM, serial FLASH, and a provisional chip that watches
// the game's first commands and becomes the right one.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "emu_core/payload.hpp"
#include "emu_nds/spi.hpp"

namespace emu_nds::cart::backup {

class Eeprom {
public:
    std::vector<uint8_t> data;
    uint32_t address_bytes = 2;
    bool write_enable = false;
    uint8_t status = 0;
    std::optional<uint8_t> command;
    uint32_t position = 0;
    uint32_t address = 0;
    bool changed = false;

    uint8_t transfer(uint8_t byte);
    void release();
    bool operator==(const Eeprom&) const = default;

private:
    uint8_t base_command() const;
    bool protected_offset(uint32_t offset) const;
};

class AutoDetect {
public:
    bool write_enable = false;
    std::optional<uint32_t> width;
    std::optional<uint8_t> command;
    uint32_t position = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const AutoDetect&) const = default;
};

enum class Kind : uint8_t { Eeprom, Flash };

class Chip {
public:
    std::variant<Eeprom, spi::flash::Flash, AutoDetect> chip;

    // A blank chip of that kind and size holding the save bytes.
    static Chip create(Kind kind, uint64_t size, std::span<const uint8_t> save);
    uint8_t transfer(uint8_t byte);
    // End of a save-port transfer; may decide a provisional chip.
    void release();
    // Reads and clears the chip's mark of changed contents.
    bool take_changed();
    // The battery save: the whole memory of a decided chip, nothing for a provisional one.
    std::span<const uint8_t> bytes() const;
    bool decided() const { return !std::holds_alternative<AutoDetect>(chip); }
    bool in_range() const;

    void save(emu_core::payload::Append& out) const;
    static Chip load(emu_core::payload::Reader& in);
    bool operator==(const Chip&) const = default;
};

void save_flash(emu_core::payload::Append& out, const spi::flash::Flash& f);
spi::flash::Flash load_flash(emu_core::payload::Reader& in);

}  // namespace emu_nds::cart::backup
