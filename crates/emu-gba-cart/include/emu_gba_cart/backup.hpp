#pragma once
// The battery-backed save chip of a Game Pak: none, SRAM, Flash or EEPROM, with its protocol state.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "emu_core/payload.hpp"

namespace emu_gba_cart::backup {

enum class Kind : uint8_t { None = 0, Sram = 1, Flash = 2, Eeprom = 3 };
enum class FlashState : uint8_t { Idle = 0, Unlocking = 1, Command = 2, Program = 3, SelectBank = 4 };

struct Backup {
    Kind kind = Kind::None;
    std::vector<uint8_t> data;
    // Flash
    FlashState state = FlashState::Idle;
    bool id_mode = false;
    bool erase_armed = false;
    uint64_t bank = 0;
    // EEPROM
    std::optional<uint32_t> address_bits;
    std::vector<bool> bits;
    std::deque<bool> readout;

    static Backup none() { return {}; }
    static Backup sram() { return make(Kind::Sram, 32768); }
    static Backup flash(size_t size) { return make(Kind::Flash, size); }
    static Backup eeprom(size_t size) { return make(Kind::Eeprom, size); }

    // EEPROM address width: the known one, else by size.
    uint32_t eeprom_width() const { return address_bits ? *address_bits : (data.size() > 512 ? 14 : 6); }

    void save(emu_core::payload::Append& out) const;
    static Backup load(emu_core::payload::Reader& in);
    bool in_range() const;

    bool operator==(const Backup&) const = default;

private:
    static Backup make(Kind k, size_t size) {
        Backup b;
        b.kind = k;
        b.data.assign(size, 0xFF);
        return b;
    }
};

}  // namespace emu_gba_cart::backup
