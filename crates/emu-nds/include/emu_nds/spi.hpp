#pragma once
// The ARM7's SPI bus with its three devices (power manager, firmware flash, touch screen with the
// microphone), the flash model shared with the cartridge's FLASH save chips, and the firmware's
// user-settings record.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "emu_core/payload.hpp"

namespace emu_nds::spi {

namespace flash {

// An SPI flash memory; `data` always has a power-of-two length.
class Flash {
public:
    std::vector<uint8_t> data;
    std::array<uint8_t, 3> id{};
    bool write_enable = false;
    bool powered_down = false;
    std::optional<uint8_t> command;
    uint32_t position = 0;
    uint32_t address = 0;
    bool changed = false;

    // One byte of a transfer; returns the flash's reply.
    uint8_t transfer(uint8_t byte);
    // Erases the block of `size` bytes around `address` (write enable needed).
    void erase(uint32_t size);
    // End of a transfer (chip select released).
    void deselect();
    bool operator==(const Flash&) const = default;
};

}  // namespace flash

namespace firmware {
inline constexpr size_t GENERATED_SIZE = 0x40000;
// The 112-byte user settings the generated firmware holds.
std::array<uint8_t, 0x70> default_user_settings();
// The valid and newer of the two user-settings copies; the default record when neither is valid.
std::array<uint8_t, 0x70> user_settings(std::span<const uint8_t> firmware);
// The reflected CRC-16 (polynomial 0xA001) of the firmware blocks.
uint16_t crc16(uint16_t initial, std::span<const uint8_t> data);
// The 256 KiB firmware image of a console with no dump.
std::vector<uint8_t> generate();
}  // namespace firmware

enum class SpiDevice : uint8_t { PowerManager = 0, Firmware = 1, Touch = 2, Reserved = 3 };

class Spi {
public:
    uint16_t control = 0;  // SPICNT, masked with 0xCF03
    bool busy = false;
    uint8_t reply = 0;
    std::optional<SpiDevice> device;
    std::array<uint8_t, 5> power_registers{0x0D, 0x00, 0x00, 0x00, 0x43};
    std::optional<uint8_t> power_command;
    flash::Flash firmware;
    std::optional<std::pair<uint16_t, uint16_t>> touch_position;
    uint16_t touch_shift = 0;
    uint8_t mic_loudness = 0;  // not saved
    uint64_t arm7_time = 0;    // the ARM7's time of the current byte, for the microphone noise

    // Without a firmware image the generated one is used.
    explicit Spi(std::optional<std::span<const uint8_t>> image = std::nullopt);

    // SPICNT / SPIDATA writes; a data write returns the transfer time in bus cycles (0: ignored).
    void write_control(uint16_t value, uint16_t mask);
    uint64_t write_data(uint16_t value, uint16_t mask, uint64_t arm7_time);
    uint16_t read_control() const { return static_cast<uint16_t>(control | (busy ? 0x80 : 0)); }
    uint16_t read_data() const { return reply; }
    // Saved record (the microphone loudness is not kept).
    void save(emu_core::payload::Append& out) const;
    // Reads the record into this bus; decoding failures are sticky on `in`.
    void load(emu_core::payload::Reader& in);
    // The firmware is a size the flash model can address: at least 512 bytes, a power of two.
    bool in_range() const;
    // The game switched the console off.
    bool powered_off() const { return power_registers[0] & 0x40; }
    bool operator==(const Spi& o) const {
        return control == o.control && busy == o.busy && reply == o.reply && device == o.device &&
               power_registers == o.power_registers && power_command == o.power_command && firmware == o.firmware &&
               touch_position == o.touch_position && touch_shift == o.touch_shift;
    }

private:
    void deselect();
    uint8_t power_byte(uint8_t b);
    uint8_t touch_byte(uint8_t b);
};

}  // namespace emu_nds::spi
