// The sound mixer: one stereo sample every 1,024 bus cycles.
#include <algorithm>

#include "emu_nds/hardware.hpp"

namespace emu_nds::hardware {

namespace {

// Right shifts indexed by control bits 8–9. Setting 3 shifts by 4, which divides by 16.
constexpr unsigned DIVIDER_SHIFTS[4] = {0, 1, 2, 4};

void channel_step(sound::Channel& ch, unsigned i, Hardware& hw) {
    // Format bits 29–30 select the sample type: 0 is 8-bit, 1 is 16-bit, 2 is ADPCM and 3 is
    // generated.
    uint32_t format = (ch.control >> 29) & 3;
    if (format == 3) {
        if (i >= 8 && i <= 13) {
            int d = static_cast<int>((ch.control >> 24) & 7);
            // Channels 8–13 make a square wave. It is high when position & 7 exceeds max(6 − d,
            // 0), where d is control bits 24–26. With d = 3, positions 4–7 are high; d = 7 is
            // always high.
            bool high = d == 7 || static_cast<int>(ch.position & 7) > std::max(6 - d, 0);
            ch.sample = high ? 0x7FFF : -0x7FFF;
        } else if (i >= 14) {
            // Channels 14–15 shift the LFSR. A 1 shifted out XORs in 0x6000 and gives the low
            // level.
            bool b = ch.lfsr & 1;
            ch.lfsr >>= 1;
            if (b) {
                ch.lfsr ^= 0x6000;
                ch.sample = -0x7FFF;
            } else {
                ch.sample = 0x7FFF;
            }
        } else {
            // Channels 0–7 stay silent in format 3, but their position still advances.
            ch.sample = 0;
        }
        ++ch.position;
        return;
    }
    // g is the number of samples per 32-bit word: 4, 2 or 8. Format 2 reserves h = 8 positions for
    // its 4-byte header.
    uint32_t g = format == 0 ? 4 : format == 1 ? 2 : 8;
    uint32_t h = format == 2 ? 8 : 0;
    uint32_t address = ch.source & 0x7FFFFFC;
    if (ch.position < h) {
        // Before the first ADPCM sample, the header's predictor and index are loaded, with the
        // index clamped to 88, and position jumps to h.
        ch.predictor = static_cast<int16_t>(hw.sound_read_8(address) | hw.sound_read_8(address + 1) << 8);
        ch.index = std::min<uint8_t>(hw.sound_read_8(address + 2), 88);
        ch.position = h;
    }
    // Positions are in samples. With 8-bit data, loop_start 2 and length 3 give end 20 and loop_at
    // 8. For ADPCM, end is at least 9.
    uint32_t end = std::max((uint32_t{ch.loop_start} + ch.length) * g, h + 1);
    uint32_t loop_at = std::max(uint32_t{ch.loop_start} * g, h);
    if (ch.position >= end) {
        // Repeat mode 1 loops back. Any other mode clears bit 31 to stop the channel and zeroes
        // the sample unless bit 15 holds it.
        if (((ch.control >> 27) & 3) == 1) {
            ch.position = loop_at;
            // On each loop, ADPCM restores the predictor and index saved on the first pass over
            // the loop start.
            if (ch.loop_state) {
                ch.predictor = ch.loop_state->saved_predictor;
                ch.index = std::min<uint8_t>(ch.loop_state->saved_index, 88);
            }
        } else {
            ch.control &= ~0x80000000u;
            if (!(ch.control & 0x8000)) ch.sample = 0;
            return;
        }
    }
    if (format == 0) {
        ch.sample = static_cast<int16_t>(hw.sound_read_8(address + ch.position) << 8);
    } else if (format == 1) {
        ch.sample = static_cast<int16_t>(hw.sound_read_8(address + 2 * ch.position) |
                                         hw.sound_read_8(address + 2 * ch.position + 1) << 8);
    } else {
        // The state is saved once, the first time position reaches the loop start (never before
        // position 8).
        if (ch.position == std::max(uint32_t{ch.loop_start} * g, 8u) && !ch.loop_state)
            ch.loop_state = sound::LoopState{ch.predictor, ch.index};
        uint8_t byte = hw.sound_read_8(address + ch.position / 2);
        // The low nibble plays first, at even positions.
        uint32_t n = (ch.position & 1) ? byte >> 4 : byte & 0xF;
        // A loaded state may carry any index; the table has 89 entries.
        uint8_t index = std::min<uint8_t>(ch.index, 88);
        int32_t step = sound::ADPCM_STEPS[index];
        // diff is step/8 plus step/4, step/2 and step for nibble bits 0–2, and bit 3 subtracts.
        // With step 16 and n = 5, diff is 2 + 4 + 16 = 22, added to the predictor.
        int32_t diff = step >> 3;
        if (n & 1) diff += step >> 2;
        if (n & 2) diff += step >> 1;
        if (n & 4) diff += step;
        int32_t p = ch.predictor;
        p = (n & 8) ? std::max(p - diff, -0x7FFF) : std::min(p + diff, 0x7FFF);
        ch.predictor = static_cast<int16_t>(p);
        // The next index moves by the table entry for bits 0–2 and is clamped to 0–88.
        ch.index = static_cast<uint8_t>(std::clamp(int{index} + sound::ADPCM_INDEX[n & 7], 0, 88));
        ch.sample = ch.predictor;
    }
    ++ch.position;
}

}  // namespace

void Hardware::capture_write(uint32_t address, uint8_t value) {
    // Bits 24–26 of the address route one capture byte. Places other than RAM, WRAM, low I/O and
    // VRAM drop it.
    switch ((address >> 24) & 7) {
    case 2: main_ram[address & 0x3FFFFF] = value; return;
    case 3: {
        // Offsets from 0x800000 up reach ARM7 WRAM directly. Lower ones are decoded through place,
        // so wramcnt applies.
        if ((address & 0xFFFFFF) >= 0x800000) {
            arm7_wram[address & 0xFFFF] = value;
            return;
        }
        Place p = place(exmemcnt, wramcnt, false, 0x03000000 | (address & 0x7FFFFF));
        write_place_8(false, p, address, value);
        return;
    }
    case 4:
        if ((address & 0xFFFFFF) < 0x2000) {
            unsigned shift = (address & 1) * 8;
            // I/O gets a masked halfword write on the ARM7 side, the same as a byte store.
            write_half(1, address & 0x1FFE, static_cast<uint16_t>(value << shift), static_cast<uint16_t>(0xFF << shift));
        }
        return;
    case 6: vram.write_page(vram::Arm7, address & 0x3FFFF, {&value, 1}); return;
    default: return;
    }
}

// Runs once per sample period, always schedules the next event and appends one packed stereo
// sample.
void Hardware::sound_sample(uint64_t time) {
    // No channel playing and no capture running: silence, and nothing in the unit moves.
    bool idle = !(sound.captures[0].control & 0x80) && !(sound.captures[1].control & 0x80);
    for (unsigned i = 0; i < 16 && idle; ++i) idle = !(sound.channels[i].control & 0x80000000u);
    if (idle) {
        // A full buffer is emptied before the push. When idle, the sample is 0 and no timer,
        // channel or capture state changes.
        if (sound.samples.size() >= sound::MAX_SAMPLES) sound.samples.clear();
        sound.samples.push_back(0);
        scheduler.schedule({Event::SoundSample}, time + sound::SAMPLE_PERIOD);
        return;
    }
    // The sound state is out of reach of the memory it reads and writes meanwhile.
    sound::Sound state = std::move(sound);
    sound = sound::Sound{};

    std::array<int32_t, 16> out{};
    std::array<bool, 16> has{};
    for (unsigned i = 0; i < 16; ++i) {
        sound::Channel& ch = state.channels[i];
        if (!(ch.control & 0x80000000u)) continue;
        // Each sample adds 512 to timer_count, and every full period of 0x10000 − timer runs one
        // step. Timer 0xFE00 steps once per sample; 0xFF00 steps twice.
        ch.timer_count += 512;
        uint32_t period = 0x10000u - ch.timer;
        while (ch.timer_count >= period && (ch.control & 0x80000000u)) {
            ch.timer_count -= period;
            channel_step(ch, i, *this);
        }
        has[i] = true;
        // The output is the sample times the volume in bits 0–6, shifted by the divider. For
        // example, 0x7FFF × 127 with divider 0 gives 4161409.
        out[i] = (int32_t{ch.sample} * static_cast<int32_t>(ch.control & 0x7F)) >> DIVIDER_SHIFTS[(ch.control >> 8) & 3];
    }

    // A capture unit adds when control bits 7 and 0 are both set.
    auto adds = [&](unsigned u) { return (state.captures[u].control & 0x81) == 0x81; };
    int64_t left = 0, right = 0;
    int64_t own_l[2] = {0, 0}, own_r[2] = {0, 0};
    for (unsigned c = 0; c < 16; ++c) {
        if (!has[c]) continue;
        int64_t v = out[c];
        // Pan bits 16–22 weight left by 128 − p and right by p.
        int64_t p = (state.channels[c].control >> 16) & 0x7F;
        // When capture unit u adds, channel 1 or 3 is left out entirely. Otherwise its panned
        // output is kept in own, and soundcnt bit 12 + u keeps it out of the main mix.
        if (c == 1 || c == 3) {
            unsigned u = c >> 1;
            if (adds(u)) continue;
            own_l[u] = (128 - p) * v;
            own_r[u] = p * v;
            if (state.soundcnt & (0x1000u << u)) continue;
        } else if (c == 0 || c == 2) {
            unsigned u = c >> 1;
            // When that unit adds and bit 12 + u is clear, channel 0 or 2 sums in its partner's
            // output.
            if (adds(u) && !(state.soundcnt & (0x1000u << u)) && has[c + 1]) v += out[c + 1];
        }
        left += (128 - p) * v;
        right += p * v;
    }

    for (unsigned u = 0; u < 2; ++u) {
        sound::Capture& cap = state.captures[u];
        if (!(cap.control & 0x80)) continue;
        int32_t s;
        // With control bit 1 clear, the unit captures the mixer's left (unit 0) or right (unit 1)
        // total, shifted by 6 and clamped to 24 bits. With it set, the unit captures doubled
        // channel outputs.
        if (!(cap.control & 2)) {
            int64_t m = (u == 0 ? left : right) >> 6;
            s = static_cast<int32_t>(std::clamp<int64_t>(m, -0x800000, 0x7FFFFF));
        } else {
            int32_t a = has[2 * u] ? out[2 * u] * 2 : 0;
            int32_t b = has[2 * u + 1] ? out[2 * u + 1] * 2 : 0;
            // With bit 0 set, the doubled pair is summed with sign wrap at 24 bits.
            if (cap.control & 1) s = static_cast<int32_t>(static_cast<uint32_t>(a + b) << 8) >> 8;
            else s = (a < 0 && b < 0) ? -0x800000 : a;
        }
        cap.timer_count += 512;
        // The capture is clocked by channel 1's or channel 3's timer.
        uint32_t period = 0x10000u - state.channels[u == 0 ? 1 : 3].timer;
        while (cap.timer_count >= period) {
            cap.timer_count -= period;
            if (cap.control & 8) {
                // 8-bit capture writes bits 16–23 of s, raised by one for negative values with bit
                // 15 set.
                int32_t byte = (s >> 16) + ((s < 0 && (s & 0x8000)) ? 1 : 0);
                capture_write(cap.destination + cap.position, static_cast<uint8_t>(byte));
                cap.position += 1;
            } else {
                // 16-bit capture writes bits 8–23 of s little-endian, with the same rounding on
                // bit 7.
                int32_t half = (s >> 8) + ((s < 0 && (s & 0x80)) ? 1 : 0);
                capture_write(cap.destination + cap.position, static_cast<uint8_t>(half));
                capture_write(cap.destination + cap.position + 1, static_cast<uint8_t>(half >> 8));
                cap.position += 2;
            }
            // The position wraps at length words (at least one) times 4 bytes. Control bit 2 then
            // stops the unit by clearing bit 7.
            if (cap.position >= std::max<uint32_t>(cap.length, 1) * 4) {
                cap.position = 0;
                if (cap.control & 4) {
                    cap.control &= 0x7F;
                    break;
                }
            }
        }
    }

    int32_t l = 0, r = 0;
    // Soundcnt bit 15 enables output; without it the sample is silence. Master volume is bits 0–6,
    // bits 8–9 select the left source and bits 10–11 the right.
    if (state.soundcnt & 0x8000) {
        int64_t master = state.soundcnt & 0x7F;
        auto pick = [&](unsigned sel, int64_t mixed, const int64_t own[2]) {
            switch (sel & 3) {
            case 0: return mixed;
            case 1: return own[0];
            case 2: return own[1];
            default: return own[0] + own[1];
            }
        };
        int64_t sl = pick(state.soundcnt >> 8, left, own_l);
        int64_t sr = pick(state.soundcnt >> 10, right, own_r);
        // The product is shifted by 23 and clamped to signed 16 bits.
        l = static_cast<int32_t>(std::clamp<int64_t>((sl * master) >> 23, -0x8000, 0x7FFF));
        r = static_cast<int32_t>(std::clamp<int64_t>((sr * master) >> 23, -0x8000, 0x7FFF));
    }
    if (state.samples.size() >= sound::MAX_SAMPLES) state.samples.clear();
    // The left sample goes in the low 16 bits and the right in the high 16 bits.
    state.samples.push_back(static_cast<uint16_t>(l) | static_cast<uint32_t>(static_cast<uint16_t>(r)) << 16);

    // Moving the state back replaces whatever went into sound during the steps above.
    sound = std::move(state);
    scheduler.schedule({Event::SoundSample}, time + sound::SAMPLE_PERIOD);
}

}  // namespace emu_nds::hardware
