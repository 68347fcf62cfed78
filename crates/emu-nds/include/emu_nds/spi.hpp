#pragma once
// The ARM7's SPI bus (power management, firmware flash, touch screen) as the I/O registers reach
// it, and the firmware's user-settings record read by the direct boot.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace emu_nds::spi {

namespace firmware {
// The valid and newer of the two 112-byte user-settings copies; zeros when neither is valid.
std::array<uint8_t, 0x70> user_settings(std::span<const uint8_t> firmware);
// The reflected CRC-16 (polynomial 0xA001) of the firmware blocks.
uint16_t crc16(uint16_t initial, std::span<const uint8_t> data);
}  // namespace firmware

class Spi {
public:
    uint16_t control = 0;  // SPICNT
    uint8_t data = 0;      // last byte received
    bool busy = false;
    std::vector<uint8_t> firmware;

    // SPICNT / SPIDATA writes; a data write returns the transfer time in bus cycles (0: none).
    void write_control(uint16_t value, uint16_t mask);
    uint64_t write_data(uint8_t value);
    uint16_t read_control() const { return static_cast<uint16_t>((control & ~0x80u) | (busy ? 0x80 : 0)); }
    uint16_t read_data() const { return data; }
    bool operator==(const Spi&) const = default;
};

}  // namespace emu_nds::spi
