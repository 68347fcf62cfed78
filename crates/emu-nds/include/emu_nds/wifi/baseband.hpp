#pragma once
// The baseband chip behind the Wi-Fi unit's serial port at 0x158-0x15E.

#include <array>
#include <cstdint>
#include <span>

namespace emu_nds::wifi::baseband {

inline constexpr uint32_t REGISTERS = 105;

struct Baseband {
    std::array<uint8_t, REGISTERS> registers{};
    uint8_t read_latch = 0;

    // Initial contents from the firmware's calibration bytes.
    static Baseband from_firmware(std::span<const uint8_t> image);
    static bool read_only(uint32_t index);
    // One serial transfer: command bits 12-15 the operation (5 write, 6 read), bits 0-7 the index.
    void transfer(uint16_t command, uint16_t data);
    bool operator==(const Baseband&) const = default;
};

}  // namespace emu_nds::wifi::baseband
