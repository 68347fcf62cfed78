#pragma once
// The real-time clock's serial register (ARM7 0x04000138).

#include <cstdint>

namespace emu_nds::rtc {

class Rtc {
public:
    uint16_t io = 0;
    uint8_t status1 = 0x02;
    uint8_t status2 = 0;
    int64_t clock = 0;

    void write(uint16_t value, uint16_t mask, uint64_t now);
    uint16_t read() const { return io; }
    bool operator==(const Rtc&) const = default;
};

}  // namespace emu_nds::rtc
