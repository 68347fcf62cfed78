#pragma once
// The sound unit's state: 16 channels, two capture units and the mixer's registers. The mixer
// itself is `Hardware::sound_sample`.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace emu_nds::sound {

struct LoopState {
    int16_t saved_predictor = 0;
    uint8_t saved_index = 0;
    bool operator==(const LoopState&) const = default;
};

struct Channel {
    uint32_t control = 0;
    uint32_t source = 0;
    uint16_t timer = 0;
    uint16_t loop_start = 0;
    uint32_t length = 0;
    uint32_t timer_count = 0;
    uint32_t position = 0;
    int16_t sample = 0;
    int16_t predictor = 0;
    uint8_t index = 0;
    std::optional<LoopState> loop_state;
    uint16_t lfsr = 0x7FFF;
    bool operator==(const Channel&) const = default;
};

struct Capture {
    uint8_t control = 0;
    uint32_t destination = 0;
    uint16_t length = 0;
    uint32_t timer_count = 0;
    uint32_t position = 0;
    bool operator==(const Capture&) const = default;
};

// At most one second of output waits to be taken.
inline constexpr size_t MAX_SAMPLES = 32728;
inline constexpr uint64_t SAMPLE_PERIOD = 1024;

struct Sound {
    std::array<Channel, 16> channels{};
    uint16_t soundcnt = 0;
    uint16_t soundbias = 0x200;
    std::array<Capture, 2> captures{};
    // Not saved: left in bits 0-15, right in bits 16-31.
    std::vector<uint32_t> samples;

    // Register writes at offsets 0x400-0x51F of the ARM7 (merged halfword with byte mask).
    void write(uint32_t offset, uint16_t value, uint16_t mask);
    uint16_t read(uint32_t offset) const;
    bool operator==(const Sound& o) const {
        return channels == o.channels && soundcnt == o.soundcnt && soundbias == o.soundbias && captures == o.captures;
    }
};

extern const std::array<int16_t, 89> ADPCM_STEPS;
extern const std::array<int8_t, 8> ADPCM_INDEX;

}  // namespace emu_nds::sound
