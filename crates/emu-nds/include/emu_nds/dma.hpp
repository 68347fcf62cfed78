#pragma once
// The four-channel DMA unit of each processor: registers, start timings and pending flags.
// The transfer itself runs on the machine (`Hardware::run_dma_channel`).

#include <array>
#include <cstdint>

namespace emu_nds::dma {

// Start timings as the ARM9 numbers them.
namespace timing {
inline constexpr uint8_t IMMEDIATE = 0;
inline constexpr uint8_t VBLANK = 1;
inline constexpr uint8_t HBLANK = 2;
inline constexpr uint8_t DISPLAY_START = 3;
inline constexpr uint8_t SLOT1 = 5;
inline constexpr uint8_t GBA_SLOT = 6;
inline constexpr uint8_t GEOMETRY = 7;
inline constexpr uint8_t NEVER = 0xFF;
}  // namespace timing

struct Channel {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint32_t control = 0;
    uint32_t current_source = 0;
    uint32_t current_destination = 0;
    uint32_t remaining = 0;
    bool pending = false;
    bool operator==(const Channel&) const = default;
};

class Dma {
public:
    bool arm7 = false;
    std::array<Channel, 4> channels{};
    std::array<uint32_t, 4> fill{};

    // The channel's start timing in ARM9 numbering (NEVER for the ARM7's unused encodings).
    uint8_t timing(unsigned n) const;
    // Largest unit count of a channel (what a count of 0 means).
    uint32_t max_units(unsigned n) const;
    uint32_t source_mask(unsigned n) const { return arm7 && n == 0 ? 0x07FFFFFE : 0x0FFFFFFE; }
    uint32_t destination_mask(unsigned n) const { return arm7 && n < 3 ? 0x07FFFFFE : 0x0FFFFFFE; }

    // SAD/DAD/CNT write of channel n (register 0, 4 or 8); the merged value.
    void write(unsigned n, unsigned reg, uint32_t value);
    uint32_t read(unsigned n, unsigned reg) const;
    void trigger(uint8_t timing);
    bool waiting_for() const {
        if (arm7) return false;
        for (const Channel& c : channels)
            if ((c.control & 0xB8000000u) == 0xB8000000u) return true;
        return false;
    }
    bool any_pending() const { return channels[0].pending || channels[1].pending || channels[2].pending || channels[3].pending; }
    bool operator==(const Dma&) const = default;
};

}  // namespace emu_nds::dma
