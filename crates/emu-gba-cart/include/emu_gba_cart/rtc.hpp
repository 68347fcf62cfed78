#pragma once
// The real-time clock chip behind the Game Pak's general-purpose port.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "emu_core/payload.hpp"

namespace emu_gba_cart::rtc {

class Rtc {
public:
    explicit Rtc(int64_t seconds = 0) : seconds(seconds) {}

    uint8_t data_latch = 0;
    uint8_t direction = 0;
    bool readable = false;
    bool sio_out = false;
    bool selected = false;
    bool last_sck = false;
    uint8_t bit_buf = 0;
    uint8_t bit_count = 0;
    std::optional<uint8_t> command;
    uint8_t bytes_left = 0;
    std::vector<uint8_t> output;  // sent from the end
    uint8_t control = 0x40;
    int64_t seconds = 0;
    uint64_t cycle_fraction = 0;
    uint64_t synced_at = 0;

    // Port reads at offsets 0xC4, 0xC6, 0xC8 (only while readable).
    uint16_t read_port(uint32_t offset) const;
    // Port writes at offsets 0xC4 (data), 0xC6 (direction), 0xC8 (control).
    void write_port(uint32_t offset, uint16_t value, uint64_t cycles);
    // Adds the cycles since the clock last took note.
    void sync(uint64_t cycles);

    // Year, month, day, weekday, hour, minute, second in BCD.
    static std::array<uint8_t, 7> datetime(int64_t seconds, uint8_t control);

    void save(emu_core::payload::Append& out) const;
    static Rtc load(emu_core::payload::Reader& in);
    bool in_range() const { return bit_count < 8 && cycle_fraction < 0x1000000 && output.size() <= 7; }

    bool operator==(const Rtc&) const = default;

private:
    void byte_done();
};

}  // namespace emu_gba_cart::rtc
