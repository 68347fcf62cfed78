#pragma once
// The real-time clock chip behind the ARM7's serial register (0x04000138). It counts whole seconds
// of its own calendar and advances with the ARM7's cycles.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "emu_core/payload.hpp"

namespace emu_nds::rtc {

inline constexpr uint64_t CYCLES_PER_SECOND = 33'513'982;
inline constexpr int64_t YEAR_2000 = 946'684'800;

class Rtc {
public:
    int64_t seconds = 0;
    uint64_t cycles = 0;
    uint64_t last = 0;
    uint16_t reg = 0;
    uint8_t output = 0;
    uint8_t shift = 0;
    uint8_t bits = 0;
    std::optional<uint8_t> command;
    uint64_t index = 0;
    std::vector<uint8_t> read_bytes;
    std::vector<uint8_t> written;
    uint8_t status1 = 0x02;
    uint8_t status2 = 0;
    std::array<uint8_t, 3> alarm1{};
    std::array<uint8_t, 3> alarm2{};
    uint8_t adjust = 0;
    uint8_t free = 0;

    Rtc() = default;
    explicit Rtc(int64_t start) : seconds(start) {}

    // Register write at ARM7 time `now` (bus cycles).
    void write(uint16_t value, uint16_t mask, uint64_t now);
    uint16_t read() const {
        return (reg & 0x10) ? reg : static_cast<uint16_t>((reg & ~0x11u) | output);
    }
    // Adds `elapsed` cycles to the clock (saturating) and moves whole seconds into `seconds`.
    void advance(uint64_t elapsed);
    // The BCD year, month, day, weekday, hour, minute and second of `seconds`.
    static std::array<uint8_t, 7> date_time(int64_t seconds, uint8_t status1);

    void save(emu_core::payload::Append& out) const;
    // Fails (sticky) on a record the chip could never be in: a bit number above 7 or a data bit above 1.
    static Rtc load(emu_core::payload::Reader& in);
    bool operator==(const Rtc&) const = default;

private:
    void reset_exchange();
    void byte(uint8_t d);
    void set_time_of_day(int64_t days, const uint8_t* hms);
};

}  // namespace emu_nds::rtc
