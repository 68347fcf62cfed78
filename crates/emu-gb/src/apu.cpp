/*
 * Runs the sound unit's deferred M-cycles, turns the channel mix into 48 kHz stereo samples and
 * serves the sound registers. Every register read or write first calls sync, so the channels are
 * caught up before anything is changed or observed. sync steps the channels in batches over which
 * the mix stays the same, and emit averages, filters and stores one output sample.
 */
#include "apu.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace emu_gb::apu {

namespace {

// ORed onto a stored register value so that unreadable bits read back as 1; indexed by the
// register's offset from 0xFF10.
constexpr uint8_t kReadMask[0x20] = {
    0x80, 0x3F, 0x00, 0xFF, 0xBF,  // NR10-NR14
    0xFF, 0x3F, 0x00, 0xFF, 0xBF,  // -, NR21-NR24
    0x7F, 0xFF, 0x9F, 0xFF, 0xBF,  // NR30-NR34
    0xFF, 0xFF, 0x00, 0x00, 0xBF,  // -, NR41-NR44
    0x00, 0x00, 0x70,              // NR50, NR51, NR52
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

int16_t to_sample(float out) {
    float v = std::trunc(out * 0.7f * 32767.0f);
    // The negated test also catches NaN, which gives 0; anything at or below the int16 floor
    // clamps to -32768.
    if (!(v > -32768.0f)) return v != v ? 0 : -32768;
    if (v > 32767.0f) return 32767;
    return static_cast<int16_t>(v);
}

}  // namespace

void Apu::sync() {
    const uint32_t s = step_dots;
    const uint32_t phase_step = 48000u * s;
    while (pending) {
        uint32_t quiet = psg.powered ? psg.quiet_cycles() : UINT32_MAX;
        // Whole cycles that fit strictly inside the channels' quiet span; a powered-off unit never
        // limits the batch.
        uint32_t batch = quiet > s ? (quiet - 1) / s : 0;
        // Cycles until the phase reaches 0x400000, rounded up: with s = 4 each cycle adds 192000,
        // so from phase 0 it takes 22.
        uint32_t to_emit = (0x400000 - phase + phase_step - 1) / phase_step;
        batch = std::min({batch, pending, to_emit});
        if (batch == 0) {
            single(s);
            --pending;
            continue;
        }
        // The mix holds still for the whole run: the channels advance in one go.
        psg.tick(batch * s);
        if (!cached) cached = psg.powered ? psg.mixed() : std::pair<int32_t, int32_t>{0, 0};
        sum.first += cached->first * static_cast<int32_t>(batch);
        sum.second += cached->second * static_cast<int32_t>(batch);
        count += batch;
        phase += phase_step * batch;
        if (phase >= 0x400000) emit();
        pending -= batch;
    }
}

uint8_t Apu::read(uint16_t address) {
    sync();
    if (address >= 0xFF30) {
        if (psg.wave.enabled) {
            if (psg.model == emu_psg::Model::Dmg && !psg.wave.just_read) return 0xFF;
            return psg.wave_ram[psg.wave.position / 2 % 16];
        }
        return psg.wave_ram[address & 0x0F];
    }
    uint8_t reg = static_cast<uint8_t>(address & 0xFF);
    if (reg == 0x26) return static_cast<uint8_t>((psg.powered ? 0x80 : 0) | 0x70 | psg.playing());
    return psg.registers[reg - 0x10] | kReadMask[reg - 0x10];
}

void Apu::write(uint16_t address, uint8_t v) {
    sync();
    cached.reset();
    if (address >= 0xFF30) {
        if (psg.wave.enabled) {
            if (psg.model == emu_psg::Model::Dmg && !psg.wave.just_read) return;
            psg.wave_ram[psg.wave.position / 2 % 16] = v;
            return;
        }
        psg.wave_ram[address & 0x0F] = v;
        return;
    }
    psg.write(static_cast<uint8_t>(address & 0xFF), v);
}

void Apu::emit() {
    phase -= 0x400000;
    // Averages the summed mix over the cycles since the last sample, scaled down by a further 480.
    float recip = 1.0f / (static_cast<float>(count) * 480.0f);
    float avg_l = static_cast<float>(sum.first) * recip;
    float avg_r = static_cast<float>(sum.second) * recip;
    sum = {0, 0};
    count = 0;
    const float k = std::bit_cast<float>(0xBF7F0FF1u);
    float out_l = avg_l - highpass.first;
    highpass.first = avg_l + out_l * k;
    float out_r = avg_r - highpass.second;
    highpass.second = avg_r + out_r * k;
    // Samples that are never drained are dropped once 48000 pile up, so the buffer cannot grow
    // without bound.
    if (samples.size() >= 48000) samples.clear();
    samples.push_back({to_sample(out_l), to_sample(out_r)});
}

}  // namespace emu_gb::apu
