/*
 * Emulates four sound channels as plain state driven through three entry points. write decodes a
 * register value into channel fields and may trigger a channel. clock_frame_sequencer clocks
 * lengths, sweep and envelopes on an eight-step cycle. tick advances every channel timer by a
 * cycle count in one jump. outputs and mixed turn the state into per-channel levels and a panned
 * stereo pair, reading NR30, NR32, NR50 and NR51 back from the raw registers copy that write
 * keeps; save and load walk the fields in one fixed order.
 */
#include "emu_psg/psg.hpp"

#include <vector>

namespace emu_psg {

namespace {

// Waveform per duty setting, indexed [duty][duty_step]; a 1 lets outputs use the envelope volume
// and a 0 gives the low level.
constexpr uint8_t kDuty[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 1, 1, 1},
    {0, 1, 1, 1, 1, 1, 1, 0},
};
// Noise base period per divisor code; the timer period is this value shifted left by clock_shift,
// e.g. code 3 with shift 2 gives 48 << 2 = 192 cycles.
constexpr uint32_t kDivisor[8] = {8, 16, 32, 48, 64, 80, 96, 112};

// One shift: the XOR of bits 0 and 1 enters at bit 14 and, in 7-bit mode, also replaces bit 6.
// From 0x7FFF the XOR is 0, giving 0x3FFF.
uint16_t lfsr_step(uint16_t lfsr, bool width7) {
    uint16_t x = (lfsr ^ (lfsr >> 1)) & 1;
    lfsr = static_cast<uint16_t>((lfsr >> 1) | (x << 14));
    if (width7) lfsr = static_cast<uint16_t>((lfsr & ~0x40) | (x << 6));
    return lfsr;
}

// The 15-bit shift register runs through every nonzero value in one cycle of 32,767 steps (zero
// stays zero), so n steps are a move along that cycle: its values in order, and each value's place.
struct LfsrCycle {
    static constexpr uint32_t LENGTH = 0x7FFF;
    // value[i] is the register after i steps from 0x7FFF; place is its inverse, sized so that any
    // 15-bit value can index it.
    std::vector<uint16_t> value = std::vector<uint16_t>(LENGTH);
    std::vector<uint16_t> place = std::vector<uint16_t>(0x8000);
    LfsrCycle() {
        uint16_t v = 0x7FFF;
        for (uint32_t i = 0; i < LENGTH; ++i) {
            value[i] = v;
            place[v] = static_cast<uint16_t>(i);
            v = lfsr_step(v, false);
        }
    }
};

// Short runs and 7-bit mode step one at a time. For long 15-bit runs, the code finds the current
// place on the cycle and jumps n places: from 0x7FFF, n = 32,772 wraps to value[5].
uint16_t lfsr_advance(uint16_t lfsr, bool width7, uint32_t n) {
    if (width7 || n < 16) {
        for (uint32_t i = 0; i < n; ++i) lfsr = lfsr_step(lfsr, width7);
        return lfsr;
    }
    if (lfsr > 0x7FFF) {  // only a loaded state has bit 15 set; one step clears it
        lfsr = lfsr_step(lfsr, false);
        --n;
    }
    // Zero never appears in value, so place[0] is never filled; zero maps to itself.
    if (lfsr == 0) return 0;
    // Built once, on the first long advance.
    static const LfsrCycle cycle;
    return cycle.value[(cycle.place[lfsr] + n) % LfsrCycle::LENGTH];
}

void envelope_write(Envelope& e, uint8_t v) {
    e.initial = v >> 4;
    e.increase = (v & 0x08) != 0;
    e.period = v & 0x07;
}

// A period of 0 freezes the volume. Otherwise, when countdown was 1 or 0 at this clock, it reloads
// to period and volume moves one step toward 15 or 0. With period 3 after a trigger, the volume
// changes every third clock.
void envelope_clock(Envelope& e) {
    if (e.period == 0) return;
    uint8_t before = e.countdown;
    if (e.countdown) --e.countdown;
    if (before <= 1) {
        e.countdown = e.period;
        if (e.increase && e.volume < 15) ++e.volume;
        else if (!e.increase && e.volume > 0) --e.volume;
    }
}

// A counter of 0 is left alone, so only the clock that takes it from 1 to 0 silences the channel.
void length_clock(Length& l, bool& enabled) {
    if (l.enabled && l.counter != 0) {
        if (--l.counter == 0) enabled = false;
    }
}

// Returns shadow plus or minus shadow >> shift: 1000 with shift 2 gives 1250, or 750 when
// negating. Callers treat 2048 or more as overflow. The subtraction cannot wrap because the delta
// never exceeds shadow.
uint32_t sweep_next(Sweep& s) {
    uint32_t delta = s.shadow >> s.shift;
    if (s.negate) {
        s.negate_used = true;
        return static_cast<uint32_t>(s.shadow) - delta;
    }
    return static_cast<uint32_t>(s.shadow) + delta;
}

// Each save/load helper pair must handle its fields in the same order.
void save_length(emu_core::payload::Append& o, const Length& l) {
    o.u16(l.counter);
    o.boolean(l.enabled);
}
Length load_length(emu_core::payload::Reader& r) {
    Length l;
    l.counter = r.u16();
    l.enabled = r.boolean();
    return l;
}
void save_envelope(emu_core::payload::Append& o, const Envelope& e) {
    o.u8(e.initial);
    o.boolean(e.increase);
    o.u8(e.period);
    o.u8(e.volume);
    o.u8(e.countdown);
}
Envelope load_envelope(emu_core::payload::Reader& r) {
    Envelope e;
    e.initial = r.u8();
    e.increase = r.boolean();
    e.period = r.u8();
    e.volume = r.u8();
    e.countdown = r.u8();
    return e;
}

}  // namespace

// Only pulse[0] gets a sweep unit; pulse[1].sweep stays empty.
Psg::Psg(Model m) : model(m), registers(32, 0), wave_ram(32, 0) { pulse[0].sweep = Sweep{}; }

uint32_t Psg::noise_period() const {
    uint32_t w = kDivisor[noise.divisor_code & 7] << noise.clock_shift;
    // The floor of 1 keeps tick's divisions by this period from dividing by zero.
    return w ? w : 1;
}

// Length enable and trigger of an NRx4 write; `trigger` comes in as bit 7 and leaves as
// whether the channel's trigger follows.
void Psg::length_write(Length& length, bool& enabled, uint8_t v, uint16_t maximum, bool& trigger) {
    bool new_enable = (v & 0x40) != 0;
    bool old_enable = length.enabled;
    length.enabled = new_enable;
    // step is the step the next clock runs; when it is odd, that clock skips lengths. Enabling
    // length then clocks the counter once right away. If that empties it, the channel stops unless
    // this write triggers, in which case the counter reloads to maximum - 1.
    bool quiet = (step & 1) != 0;
    if (quiet && new_enable && !old_enable && length.counter != 0) {
        if (--length.counter == 0) {
            if (!trigger) {
                enabled = false;
                return;
            }
            length.counter = maximum - 1;
        }
        return;
    }
    if (quiet) {
        // On an odd step, a trigger with an empty counter loads maximum - 1 if length is now
        // enabled, otherwise maximum; NR14 = 0xC0 with counter 0 gives 63.
        if (trigger && length.counter == 0) length.counter = new_enable ? maximum - 1 : maximum;
        return;
    }
    if (trigger && length.counter == 0) length.counter = maximum;
}

void Psg::trigger_pulse(int i) {
    Pulse& p = pulse[i];
    // The channel plays only if its DAC is on. The timer gets a full period, 8192 - 4 * frequency
    // (4 to 8192), and an envelope period of 0 counts as 8.
    p.enabled = p.envelope.dac();
    p.timer = 8192 - 4u * p.frequency;
    p.envelope.volume = p.envelope.initial;
    p.envelope.countdown = p.envelope.period ? p.envelope.period : 8;
    if (i == 0 && p.sweep) {
        Sweep& s = *p.sweep;
        s.shadow = p.frequency;
        s.countdown = s.period ? s.period : 8;
        s.enabled = s.period != 0 || s.shift != 0;
        s.negate_used = false;
        // With a nonzero shift, overflow is checked at trigger: frequency 1500 with shift 1 gives
        // 1500 + 750 = 2250, so the channel stops at once.
        if (s.shift != 0 && sweep_next(s) >= 2048) p.enabled = false;
    }
}

void Psg::trigger_wave() {
    wave.enabled = wave.dac;
    // The first timer is six cycles longer than the steady period 4096 - 2 * frequency that tick
    // uses, which delays the first read. sample keeps its last value until then.
    wave.timer = 4102 - 2u * wave.frequency;
    wave.position = 0;
}

void Psg::trigger_noise() {
    noise.enabled = noise.envelope.dac();
    noise.timer = kDivisor[noise.divisor_code & 7] << noise.clock_shift;
    noise.envelope.volume = noise.envelope.initial;
    noise.envelope.countdown = noise.envelope.period ? noise.envelope.period : 8;
    noise.lfsr = 0x7FFF;
}

void Psg::power_off() {
    // The length counters are saved first. Then registers NR10 to NR51 are written with zero while
    // still powered, so the writes take effect, and all channel state is reset. Only the DMG model
    // gets its counters back, and wave_ram is untouched.
    uint16_t lengths[4] = {pulse[0].length.counter, pulse[1].length.counter, wave.length.counter,
                           noise.length.counter};
    for (uint8_t r = 0x10; r <= 0x25; ++r) write(r, 0);
    pulse[0] = Pulse{};
    pulse[0].sweep = Sweep{};
    pulse[1] = Pulse{};
    wave = Wave{};
    noise = Noise{};
    if (model == Model::Dmg) {
        pulse[0].length.counter = lengths[0];
        pulse[1].length.counter = lengths[1];
        wave.length.counter = lengths[2];
        noise.length.counter = lengths[3];
    }
    // Set last, because write ignores most registers once powered is false.
    powered = false;
}

void Psg::write(uint8_t reg, uint8_t v) {
    if (reg < 0x10 || reg > 0x2F) return;
    if (reg == 0x26) {
        bool on = (v & 0x80) != 0;
        // Writing the current power state again does nothing.
        if (on == powered) return;
        if (!on) {
            power_off();
        } else {
            // Power-on restarts the sequencer at step 0 and the duty positions and wave sample at
            // zero; everything else stays as power_off left it.
            powered = true;
            step = 0;
            pulse[0].duty_step = 0;
            pulse[1].duty_step = 0;
            wave.sample = 0;
        }
        return;
    }
    // While off, only DMG length writes reach the channels, and registers is not updated.
    if (!powered) {
        if (model == Model::Dmg) {
            switch (reg) {
            case 0x11: pulse[0].length.counter = 64 - (v & 0x3F); break;
            case 0x16: pulse[1].length.counter = 64 - (v & 0x3F); break;
            case 0x1B: wave.length.counter = 256 - v; break;
            case 0x20: noise.length.counter = 64 - (v & 0x3F); break;
            default: break;
            }
        }
        return;
    }
    // Raw copy, indexed from NR10 at 0.
    registers[reg - 0x10] = v;
    switch (reg) {
    case 0x10: {
        if (!pulse[0].sweep) pulse[0].sweep = Sweep{};
        Sweep& s = *pulse[0].sweep;
        bool was_negate = s.negate;
        s.period = (v >> 4) & 7;
        s.negate = (v & 0x08) != 0;
        s.shift = v & 7;
        // Clearing negate after a negating calculation since the last trigger stops pulse 1.
        if (was_negate && !s.negate && s.negate_used) pulse[0].enabled = false;
        break;
    }
    case 0x11:
    case 0x16: {
        Pulse& p = pulse[reg == 0x11 ? 0 : 1];
        p.duty = v >> 6;
        // Length counts down from 64 minus the low six bits: 0x3F leaves 1, and 0 gives the full
        // 64.
        p.length.counter = 64 - (v & 0x3F);
        break;
    }
    case 0x12:
    case 0x17:
    case 0x21: {
        Envelope& e = reg == 0x12 ? pulse[0].envelope : reg == 0x17 ? pulse[1].envelope : noise.envelope;
        envelope_write(e, v);
        // A DAC turned off stops the channel at once; turning it back on needs a trigger before
        // the channel plays.
        if (!e.dac()) (reg == 0x12 ? pulse[0].enabled : reg == 0x17 ? pulse[1].enabled : noise.enabled) = false;
        break;
    }
    // Low-byte writes keep the three high frequency bits.
    case 0x13: pulse[0].frequency = (pulse[0].frequency & 0x700) | v; break;
    case 0x18: pulse[1].frequency = (pulse[1].frequency & 0x700) | v; break;
    case 0x1D: wave.frequency = (wave.frequency & 0x700) | v; break;
    case 0x14:
    case 0x19: {
        int i = reg == 0x14 ? 0 : 1;
        Pulse& p = pulse[i];
        p.frequency = static_cast<uint16_t>((p.frequency & 0xFF) | ((v & 7) << 8));
        bool trigger = (v & 0x80) != 0;
        // length_write runs first, so the counter is reloaded before trigger_pulse sets enabled
        // from the DAC.
        length_write(p.length, p.enabled, v, 64, trigger);
        if (trigger) trigger_pulse(i);
        break;
    }
    case 0x1A:
        wave.dac = (v & 0x80) != 0;
        if (!wave.dac) wave.enabled = false;
        break;
    case 0x1B: wave.length.counter = 256 - v; break;
    case 0x1C: wave.volume_code = (v >> 5) & 3; break;
    case 0x1E: {
        bool trigger = (v & 0x80) != 0;
        // On the DMG, a retrigger while the wave channel is about to read (timer at most 2)
        // overwrites the start of wave RAM. With p = ((position + 1) / 2) mod 16, a p above 3
        // copies the aligned four bytes at p & 12 into bytes 0-3; otherwise byte p goes to byte 0.
        // Position 9 gives p = 5, copying bytes 4-7.
        if (trigger && model == Model::Dmg && wave.enabled && wave.timer <= 2) {
            unsigned p = ((wave.position + 1u) >> 1) & 15;
            if (p > 3) {
                for (unsigned k = 0; k < 4; ++k) wave_ram[k] = wave_ram[(p & 12) + k];
            } else {
                wave_ram[0] = wave_ram[p];
            }
        }
        wave.frequency = static_cast<uint16_t>((wave.frequency & 0xFF) | ((v & 7) << 8));
        length_write(wave.length, wave.enabled, v, 256, trigger);
        if (trigger) trigger_wave();
        break;
    }
    case 0x20: noise.length.counter = 64 - (v & 0x3F); break;
    case 0x22:
        // A shift of 14 or 15 stops the noise timer in tick and quiet_cycles.
        noise.clock_shift = v >> 4;
        noise.width7 = (v & 0x08) != 0;
        noise.divisor_code = v & 7;
        break;
    case 0x23: {
        bool trigger = (v & 0x80) != 0;
        length_write(noise.length, noise.enabled, v, 64, trigger);
        if (trigger) trigger_noise();
        break;
    }
    default: break;
    }
}

void Psg::clock_frame_sequencer() {
    // While off the step holds, so nothing advances.
    if (!powered) return;
    uint8_t s = step;
    // Lengths clock on even steps, the sweep on steps 2 and 6 and envelopes on step 7; step wraps
    // at 8.
    if ((s & 1) == 0) {
        length_clock(pulse[0].length, pulse[0].enabled);
        length_clock(pulse[1].length, pulse[1].enabled);
        length_clock(wave.length, wave.enabled);
        length_clock(noise.length, noise.enabled);
    }
    if ((s == 2 || s == 6) && pulse[0].sweep) {
        Sweep& sw = *pulse[0].sweep;
        uint8_t before = sw.countdown;
        if (sw.countdown) --sw.countdown;
        // The countdown reloads when it was 1 or 0, with 8 for period 0. A calculation runs only
        // if period is nonzero and the trigger enabled the sweep.
        if (before <= 1) {
            sw.countdown = sw.period ? sw.period : 8;
            if (sw.period != 0 && sw.enabled) {
                uint32_t next = sweep_next(sw);
                if (next >= 2048) {
                    pulse[0].enabled = false;
                } else if (sw.shift != 0) {
                    sw.shadow = static_cast<uint16_t>(next);
                    pulse[0].frequency = static_cast<uint16_t>(next);
                    if (sweep_next(sw) >= 2048) pulse[0].enabled = false;
                }
            }
        }
    }
    if (s == 7) {
        envelope_clock(pulse[0].envelope);
        envelope_clock(pulse[1].envelope);
        envelope_clock(noise.envelope);
    }
    step = (s + 1) & 7;
}

bool Psg::tick(uint32_t c) {
    if (!powered) return false;
    bool noise_runs = noise.clock_shift < 14;
    // Fast path: when no running timer would expire, subtract c and report no change. Pulse timers
    // run even while their channel is disabled; the wave timer runs only while enabled.
    if (c < pulse[0].timer && c < pulse[1].timer && (!wave.enabled || c < wave.timer) &&
        (!noise_runs || c < noise.timer)) {
        pulse[0].timer -= c;
        pulse[1].timer -= c;
        if (wave.enabled) wave.timer -= c;
        if (noise_runs) noise.timer -= c;
        wave.just_read = false;
        return false;
    }
    bool changed = false;
    for (Pulse& p : pulse) {
        // An expired timer may have spanned several periods. The duty step advances 1 + overshoot
        // / period places, and the timer keeps the remainder. Timer 10, period 100, c = 250: k =
        // 240, three steps, timer 60.
        if (c >= p.timer) {
            uint32_t period = 8192 - 4u * p.frequency;
            if (period == 0) period = 1;
            uint32_t k = c - p.timer;
            p.duty_step = static_cast<uint8_t>((p.duty_step + 1 + k / period) & 7);
            p.timer = period - k % period;
            changed = true;
        } else {
            p.timer -= c;
        }
    }
    wave.just_read = false;
    if (wave.enabled) {
        if (c < wave.timer) {
            wave.timer -= c;
        } else {
            uint32_t period = 4096 - 2u * wave.frequency;
            if (period == 0) period = 1;
            uint32_t k = c - wave.timer;
            uint32_t n = 1 + k / period;
            bool gba = model == Model::Gba;
            uint8_t nr30 = registers[10];
            // On the GBA, NR30 bit 5 joins both 16-byte banks into a 64-sample loop, and bit 6
            // starts at byte 16. Even positions read the high nibble.
            uint32_t mask = (gba && (nr30 & 0x20)) ? 63 : 31;
            uint32_t bank = (gba && (nr30 & 0x40)) ? 16 : 0;
            wave.position = static_cast<uint8_t>((wave.position + n) & mask);
            uint8_t byte = wave_ram[(bank + wave.position / 2) % 32];
            wave.sample = (wave.position & 1) ? (byte & 0x0F) : (byte >> 4);
            wave.timer = period - k % period;
            // True only when the last read fell on this tick's final cycle, i.e. the overshoot was
            // a whole number of periods.
            wave.just_read = wave.timer == period;
            changed = true;
        }
    }
    if (noise_runs) {
        if (c < noise.timer) {
            noise.timer -= c;
        } else {
            uint32_t w = noise_period();
            uint32_t k = c - noise.timer;
            uint32_t n = 1 + k / w;
            // The shift register steps once per elapsed period.
            noise.lfsr = lfsr_advance(noise.lfsr, noise.width7, n);
            noise.timer = w - k % w;
            changed = true;
        }
    }
    return changed;
}

// Levels run from -15 to 15, with 0 meaning the DAC is off; a channel whose DAC is on but which is
// disabled sits at -15.
std::array<int32_t, 4> Psg::outputs() const {
    std::array<int32_t, 4> out{};
    for (int i = 0; i < 2; ++i) {
        const Pulse& p = pulse[i];
        if (!p.envelope.dac()) out[i] = 0;
        else if (p.enabled) out[i] = 2 * (kDuty[p.duty & 3][p.duty_step & 7] * p.envelope.volume) - 15;
        else out[i] = -15;
    }
    int32_t a = 0;
    if (wave.enabled) {
        // On the GBA, NR32 bit 7 forces three-quarter volume. Otherwise code 0 mutes, and codes 1
        // to 3 shift the sample right by 0 to 2.
        if (model == Model::Gba && (registers[12] & 0x80)) {
            a = (wave.sample * 3) >> 2;
        } else {
            switch (wave.volume_code & 3) {
            case 0: a = 0; break;
            case 1: a = wave.sample; break;
            case 2: a = wave.sample >> 1; break;
            default: a = wave.sample >> 2; break;
            }
        }
    }
    out[2] = wave.dac ? 2 * a - 15 : 0;
    // Noise sits low whenever bit 0 of the shift register is set.
    if (!noise.envelope.dac()) out[3] = 0;
    else if (!noise.enabled || (noise.lfsr & 1)) out[3] = -15;
    else out[3] = 2 * noise.envelope.volume - 15;
    return out;
}

// NR51 bits 0-3 route channels right and bits 4-7 left. NR50 bits 4-6 and 0-2 scale left and right
// by 1 to 8, so four channels at 15 times 8 give the 480 bound.
std::pair<int32_t, int32_t> Psg::mixed() const {
    auto o = outputs();
    uint8_t nr50 = registers[20];
    uint8_t nr51 = registers[21];
    int32_t left = 0, right = 0;
    for (int i = 0; i < 4; ++i) {
        if (nr51 & (1 << i)) right += o[i];
        if (nr51 & (0x10 << i)) left += o[i];
    }
    return {left * (((nr50 >> 4) & 7) + 1), right * ((nr50 & 7) + 1)};
}

// The bounds match what tick and outputs index: kDuty rows, a 64-sample loop, 32-byte buffers and
// step below 8.
bool Psg::in_range() const {
    if (registers.size() != 32 || wave_ram.size() != 32) return false;
    for (const Pulse& p : pulse) {
        if (p.duty > 3 || p.duty_step > 7 || p.frequency >= 2048) return false;
        if (p.sweep && (p.sweep->shift > 7 || p.sweep->shadow >= 2048)) return false;
        if (p.envelope.volume > 15) return false;
        if (p.length.counter > 64) return false;
    }
    if (noise.envelope.volume > 15 || noise.length.counter > 64) return false;
    if (wave.length.counter > 256) return false;
    if (wave.frequency >= 2048 || wave.position >= 64 || wave.sample > 15) return false;
    if (noise.divisor_code > 7 || noise.clock_shift > 15) return false;
    return step < 8;
}

// This order is the stored form; load reads the same fields in the same order.
void Psg::save(emu_core::payload::Append& o) const {
    o.variant(static_cast<uint32_t>(model));
    o.boolean(powered);
    o.bytes(registers);
    o.bytes(wave_ram);
    for (const Pulse& p : pulse) {
        o.boolean(p.enabled);
        save_length(o, p.length);
        save_envelope(o, p.envelope);
        o.u8(p.duty);
        o.u8(p.duty_step);
        o.u16(p.frequency);
        o.u32(p.timer);
        o.tag(p.sweep.has_value());
        if (p.sweep) {
            const Sweep& s = *p.sweep;
            o.u8(s.period);
            o.boolean(s.negate);
            o.u8(s.shift);
            o.u8(s.countdown);
            o.boolean(s.enabled);
            o.u16(s.shadow);
            o.boolean(s.negate_used);
        }
    }
    o.boolean(wave.enabled);
    o.boolean(wave.dac);
    save_length(o, wave.length);
    o.u8(wave.volume_code);
    o.u16(wave.frequency);
    o.u32(wave.timer);
    o.u8(wave.position);
    o.u8(wave.sample);
    o.boolean(wave.just_read);
    o.boolean(noise.enabled);
    save_length(o, noise.length);
    save_envelope(o, noise.envelope);
    o.u8(noise.clock_shift);
    o.boolean(noise.width7);
    o.u8(noise.divisor_code);
    o.u16(noise.lfsr);
    o.u32(noise.timer);
    o.u8(step);
}

Psg Psg::load(emu_core::payload::Reader& r) {
    Psg p(static_cast<Model>(r.variant(3)));
    p.powered = r.boolean();
    p.registers = r.bytes();
    p.wave_ram = r.bytes();
    for (Pulse& c : p.pulse) {
        c.enabled = r.boolean();
        c.length = load_length(r);
        c.envelope = load_envelope(r);
        c.duty = r.u8();
        c.duty_step = r.u8();
        c.frequency = r.u16();
        c.timer = r.u32();
        // Construction gave pulse[0] a default sweep; it is dropped here and refilled only when
        // the tag says one was saved.
        c.sweep.reset();
        if (r.tag()) {
            Sweep s;
            s.period = r.u8();
            s.negate = r.boolean();
            s.shift = r.u8();
            s.countdown = r.u8();
            s.enabled = r.boolean();
            s.shadow = r.u16();
            s.negate_used = r.boolean();
            c.sweep = s;
        }
    }
    p.wave.enabled = r.boolean();
    p.wave.dac = r.boolean();
    p.wave.length = load_length(r);
    p.wave.volume_code = r.u8();
    p.wave.frequency = r.u16();
    p.wave.timer = r.u32();
    p.wave.position = r.u8();
    p.wave.sample = r.u8();
    p.wave.just_read = r.boolean();
    p.noise.enabled = r.boolean();
    p.noise.length = load_length(r);
    p.noise.envelope = load_envelope(r);
    p.noise.clock_shift = r.u8();
    p.noise.width7 = r.boolean();
    p.noise.divisor_code = r.u8();
    p.noise.lfsr = r.u16();
    p.noise.timer = r.u32();
    // Nothing read here is checked; a failed read stays in the reader, and in_range tests the
    // values.
    p.step = r.u8();
    return p;
}

}  // namespace emu_psg
