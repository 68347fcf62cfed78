#pragma once
// The slot-1 game card: its ROM with the chip ID and address mask, the slot-1 registers with the
// ROM transfer machine and the save port, and the card's save chip. An empty slot answers
// transfers with all ones.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "emu_core/payload.hpp"
#include "emu_nds/cart/backup.hpp"

namespace emu_nds::cart {

// What a slot-1 register access asks of the machine.
enum class RomEventKind : uint8_t { None, Schedule, WordReady, Finished };
struct RomEvent {
    RomEventKind kind = RomEventKind::None;
    uint64_t delay = 0;  // Schedule
    bool irq = false;    // Finished
};

// The save port's front end: infrared cards take a first byte of their own.
struct AuxFront {
    enum Kind : uint8_t { Idle, Held, Chip };
    Kind kind = Chip;
    uint8_t first = 0;
    uint32_t count = 0;
    bool operator==(const AuxFront&) const = default;
};

enum class Transfer : uint8_t { Idle, Busy, Ready };

class Cart {
public:
    std::vector<uint8_t> rom;  // not part of the saved state
    uint32_t chip_id = 0;
    uint32_t rom_mask = 0xFFFFF;
    backup::Chip backup = backup::Chip::create(backup::Kind::Eeprom, 512, {});
    uint64_t generation = 0;
    AuxFront aux_front;
    uint16_t aux_control = 0;
    bool aux_busy = false;
    uint8_t aux_reply = 0;
    uint32_t rom_control = 0;
    std::array<uint8_t, 8> command{};
    std::array<uint8_t, 8> latched{};
    Transfer transfer = Transfer::Idle;
    uint32_t length = 0;
    uint32_t position = 0;
    uint32_t last_word = 0;

    // The card in the slot, from the game ROM and its battery save.
    static Cart create(std::vector<uint8_t> rom, std::optional<std::span<const uint8_t>> save);

    bool present() const { return !rom.empty(); }
    // Offsets 0x1A0-0x1BB of the owner's I/O page; an AUXSPIDATA byte returns its transfer time
    // in bus cycles (0: no transfer).
    uint64_t write_half(uint32_t offset, uint16_t value, uint16_t mask);
    uint16_t read_half(uint32_t offset) const;
    RomEvent write_romctrl(uint32_t value, uint32_t mask);
    // The ROMDATA port (0x04100010).
    uint32_t read_data(RomEvent& event);
    // CartStep: the next word of the transfer.
    RomEvent step();
    bool in_range() const;

    void save(emu_core::payload::Append& out) const;
    // Reads the saved record into this card (its ROM stays).
    void load(emu_core::payload::Reader& in);
    bool operator==(const Cart&) const = default;

private:
    uint32_t readable_control() const;
    void release();
    void count_change();
};

}  // namespace emu_nds::cart
