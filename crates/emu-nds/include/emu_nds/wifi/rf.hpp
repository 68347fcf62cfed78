#pragma once
// The RF chip behind the Wi-Fi unit's serial port at 0x17C-0x184.

#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace emu_nds::wifi::rf {

struct Rf {
    uint8_t kind = 0;  // 3: 8-bit registers addressed by data 1; otherwise 18-bit registers
    std::array<uint32_t, 64> registers{};

    // The chip type and register entries from the firmware; `control` receives the transfer
    // control value (register 0x184) when the firmware names one.
    static Rf from_firmware(std::span<const uint8_t> image, uint16_t& control);
    // One serial transfer: returns the new data 1 and data 2.
    std::pair<uint32_t, uint32_t> transfer(uint32_t data1, uint32_t data2);
    bool operator==(const Rf&) const = default;
};

}  // namespace emu_nds::wifi::rf
