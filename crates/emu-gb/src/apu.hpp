#pragma once
// The sound channels with the Game Boy's read-back rules and the 48 kHz output.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_psg/psg.hpp"
#include "model.hpp"

namespace emu_gb::apu {

class Apu {
public:
    explicit Apu(Model model = Model::Dmg)
        : psg(model == Model::Dmg ? emu_psg::Model::Dmg : emu_psg::Model::Cgb) {}

    uint8_t read(uint16_t address);
    void write(uint16_t address, uint8_t value);

    // One M-cycle of s dots (4, or 2 in double speed). The work is deferred until something
    // observes the sound unit (sync), then done in runs over which the mix cannot change.
    void step(uint32_t s) {
        step_dots = s;
        if (++pending >= 4096) sync();
    }
    // n M-cycles of s dots.
    void steps(uint32_t n, uint32_t s) {
        step_dots = s;
        pending += n;
        if (pending >= 4096) sync();
    }
    // Runs the deferred M-cycles.
    void sync();
    void clock_frame_sequencer() {
        sync();
        psg.clock_frame_sequencer();
        cached.reset();
    }
    void drain_samples(emu_core::core::Samples& out) {
        sync();
        out.insert(out.end(), samples.begin(), samples.end());
        samples.clear();
    }

    emu_psg::Psg psg;
    emu_core::core::Samples samples;
    std::pair<int32_t, int32_t> sum{0, 0};
    std::pair<float, float> highpass{0.0f, 0.0f};
    std::optional<std::pair<int32_t, int32_t>> cached;
    uint32_t count = 0;
    uint32_t phase = 0;

private:
    // One M-cycle as it is specified: channels, mixer cache, sum, resampler.
    void single(uint32_t s) {
        if (psg.tick(s)) cached.reset();
        if (!cached) cached = psg.powered ? psg.mixed() : std::pair<int32_t, int32_t>{0, 0};
        sum.first += cached->first;
        sum.second += cached->second;
        ++count;
        phase += 48000u * s;
        if (phase >= 0x400000) emit();
    }
    void emit();

    uint32_t pending = 0;
    uint32_t step_dots = 4;
};

}  // namespace emu_gb::apu
