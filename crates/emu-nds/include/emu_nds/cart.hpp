#pragma once
// The slot-1 cartridge as the machine holds it: the ROM, the chip ID and the slot-1 registers.
// An empty slot answers transfers with all ones.

#include <array>
#include <cstdint>
#include <vector>

namespace emu_nds::cart {

// What a slot-1 register access asks of the machine.
enum class RomEventKind : uint8_t { None, Schedule, WordReady, Finished };
struct RomEvent {
    RomEventKind kind = RomEventKind::None;
    uint64_t delay = 0;  // Schedule
    bool irq = false;    // Finished
};

class Cart {
public:
    std::vector<uint8_t> rom;  // not part of the saved state
    uint32_t chip_id = 0;
    uint16_t auxspicnt = 0;
    uint8_t auxspidata = 0;
    bool spi_busy = false;
    uint32_t romctrl = 0;
    std::array<uint8_t, 8> command{};
    uint32_t romdata = 0;
    // Slot-1 transfer: 0 waiting for the next word, 1 word ready, 2 idle.
    uint8_t transfer_state = 2;
    uint32_t transfer_length = 0;
    uint32_t delivered = 0;

    bool present() const { return !rom.empty(); }
    // Offsets 0x1A0-0x1BB of the owner's I/O page.
    void write_half(uint32_t offset, uint16_t value, uint16_t mask);
    uint16_t read_half(uint32_t offset) const;
    RomEvent write_romctrl(uint32_t value, uint32_t mask);
    // The ROMDATA port (0x04100010).
    uint32_t read_data(RomEvent& event);
    // CartStep: the next word of the transfer.
    RomEvent step();
    bool operator==(const Cart&) const = default;
};

}  // namespace emu_nds::cart
