#pragma once
// The sound unit: the four Game Boy channels plus the two Direct Sound FIFOs, mixed into
// 32,768 stereo samples per second.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_psg/psg.hpp"
#include "io_registers.hpp"

namespace emu_gba::apu {

struct Fifo {
    std::deque<int8_t> queue;
    int8_t current = 0;
    void clear() {
        queue.clear();
        current = 0;
    }
    void push(uint8_t b) {
        if (queue.size() < 32) queue.push_back(static_cast<int8_t>(b));
    }
    // Takes the next sample; true when the FIFO asks for a refill.
    bool pop() {
        size_t before = queue.size();
        if (before > 0) {
            current = queue.front();
            queue.pop_front();
        }
        return before < 18;
    }
    bool operator==(const Fifo&) const = default;
};

// The offset the sound unit takes for an I/O register of the sound block.
constexpr uint32_t sound_offset(uint32_t io_offset) { return io_offset - io::SOUND_START; }

class Apu {
public:
    Apu() : psg(emu_psg::Model::Gba) {}

    emu_psg::Psg psg;
    std::array<Fifo, 2> fifos;
    std::vector<emu_core::core::Sample> samples;
    uint64_t sequencer_cycles = 0;
    uint16_t soundcnt_h = 0;
    uint16_t soundbias = 0x200;

    // Offsets count from the start of the sound block (`sound_offset`).
    void write_8(uint32_t offset, uint8_t value);
    uint16_t read_16(uint32_t offset) const;
    void sample();
    void drain_samples(emu_core::core::Samples& out) {
        out.insert(out.end(), samples.begin(), samples.end());
        samples.clear();
    }

    void save(emu_core::payload::Append& out) const;
    static Apu load(emu_core::payload::Reader& in);

private:
    // The channels' last mix, good until a register write, a frame sequencer step or a tick that
    // may change a channel's output (a cache, not saved).
    std::pair<int32_t, int32_t> mix_{};
    bool mix_stale_ = true;
    uint8_t reg(uint8_t nr) const { return psg.registers[nr - emu_psg::NR10]; }
    uint32_t wave_index(uint32_t offset) const {
        return (offset - sound_offset(io::WAVE_RAM)) + ((reg(emu_psg::NR30) & 0x40) ? 0 : 16);
    }
};

}  // namespace emu_gba::apu
