#pragma once
// The Wi-Fi unit behind the ARM7's window at 0x04800000: register file, RAM and power. Timers,
// transmission and reception live on top of this record.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace emu_nds::wifi {

class Wifi {
public:
    std::array<uint16_t, 0x800> registers{};
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x2000, 0);
    bool powered = false;
    bool irq_pending = false;
    uint64_t advanced_to = 0;
    std::optional<uint64_t> scheduled_at;

    // Built from the firmware image (an empty one gives the unit's plain power-on state).
    static Wifi create(std::span<const uint8_t> firmware);

    // Brings the unit's clocks, transfers and power transitions up to `time`.
    void advance(uint64_t time);
    // When the unit must run next, none when nothing is timed.
    std::optional<uint64_t> next_timer() const;
    // A register as read without side effects (offset AND 0xFFE).
    uint16_t register_value(uint32_t offset, uint64_t time) const;
    // A register write that the window does not handle itself.
    void write_register(uint32_t offset, uint16_t value, uint64_t time);
    bool operator==(const Wifi&) const = default;
};

}  // namespace emu_nds::wifi
