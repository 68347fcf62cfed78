#pragma once
// The four Game Boy sound channels (two pulse, wave, noise), their frame sequencer and mixer.
// Shared by the Game Boy and GBA cores.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "emu_core/payload.hpp"

namespace emu_psg {

enum class Model : uint8_t { Dmg = 0, Cgb = 1, Gba = 2 };

// The sound registers by their Game Boy numbers (0xFF00 + number on the Game Boy), as `Psg::write` takes them.
inline constexpr uint8_t NR10 = 0x10;  // pulse 1 sweep
inline constexpr uint8_t NR11 = 0x11;  // pulse 1 duty, length
inline constexpr uint8_t NR12 = 0x12;  // pulse 1 envelope
inline constexpr uint8_t NR13 = 0x13;  // pulse 1 frequency low
inline constexpr uint8_t NR14 = 0x14;  // pulse 1 trigger, length enable, frequency high
inline constexpr uint8_t NR21 = 0x16;  // pulse 2 duty, length
inline constexpr uint8_t NR22 = 0x17;  // pulse 2 envelope
inline constexpr uint8_t NR23 = 0x18;  // pulse 2 frequency low
inline constexpr uint8_t NR24 = 0x19;  // pulse 2 trigger, length enable, frequency high
inline constexpr uint8_t NR30 = 0x1A;  // wave DAC (and on the GBA bank select)
inline constexpr uint8_t NR31 = 0x1B;  // wave length
inline constexpr uint8_t NR32 = 0x1C;  // wave volume
inline constexpr uint8_t NR33 = 0x1D;  // wave frequency low
inline constexpr uint8_t NR34 = 0x1E;  // wave trigger, length enable, frequency high
inline constexpr uint8_t NR41 = 0x20;  // noise length
inline constexpr uint8_t NR42 = 0x21;  // noise envelope
inline constexpr uint8_t NR43 = 0x22;  // noise clock
inline constexpr uint8_t NR44 = 0x23;  // noise trigger, length enable
inline constexpr uint8_t NR50 = 0x24;  // master volume
inline constexpr uint8_t NR51 = 0x25;  // panning
inline constexpr uint8_t NR52 = 0x26;  // power, channels playing

struct Length {
    uint16_t counter = 0;
    bool enabled = false;
    bool operator==(const Length&) const = default;
};

struct Envelope {
    uint8_t initial = 0;
    bool increase = false;
    uint8_t period = 0;
    uint8_t volume = 0;
    uint8_t countdown = 0;
    bool dac() const { return initial != 0 || increase; }
    bool operator==(const Envelope&) const = default;
};

struct Sweep {
    uint8_t period = 0;
    bool negate = false;
    uint8_t shift = 0;
    uint8_t countdown = 0;
    bool enabled = false;
    uint16_t shadow = 0;
    bool negate_used = false;
    bool operator==(const Sweep&) const = default;
};

struct Pulse {
    bool enabled = false;
    Length length;
    Envelope envelope;
    uint8_t duty = 0;
    uint8_t duty_step = 0;
    uint16_t frequency = 0;
    uint32_t timer = 0;
    std::optional<Sweep> sweep;
    bool operator==(const Pulse&) const = default;
};

struct Wave {
    bool enabled = false;
    bool dac = false;
    Length length;
    uint8_t volume_code = 0;
    uint16_t frequency = 0;
    uint32_t timer = 0;
    uint8_t position = 0;
    uint8_t sample = 0;
    bool just_read = false;
    bool operator==(const Wave&) const = default;
};

struct Noise {
    bool enabled = false;
    Length length;
    Envelope envelope;
    uint8_t clock_shift = 0;
    bool width7 = false;
    uint8_t divisor_code = 0;
    uint16_t lfsr = 0;
    uint32_t timer = 0;
    bool operator==(const Noise&) const = default;
};

class Psg {
public:
    // Powered on, register block and wave RAM zeroed.
    explicit Psg(Model model = Model::Dmg);

    // Register number 0x10 (NR10) to 0x2F; 0x26 is the power register.
    void write(uint8_t reg, uint8_t value);
    // Advances every channel; true when a channel's output may have changed.
    bool tick(uint32_t cycles);
    // One step of the 512 Hz frame sequencer.
    void clock_frame_sequencer();
    // Each channel's level: pulse 1, pulse 2, wave, noise.
    std::array<int32_t, 4> outputs() const;
    // (left, right) after panning (NR51) and master volume (NR50); at most 480 in magnitude.
    std::pair<int32_t, int32_t> mixed() const;
    // Cycles during which no audible channel's timer expires: a tick shorter than this leaves
    // mixed() unchanged (silent and disabled channels are not counted).
    uint32_t quiet_cycles() const {
        uint32_t q = UINT32_MAX;
        for (const Pulse& p : pulse)
            if (p.enabled && p.envelope.volume != 0 && p.timer < q) q = p.timer;
        if (wave.enabled && wave.timer < q) q = wave.timer;
        if (noise.enabled && noise.envelope.volume != 0 && noise.clock_shift < 14 && noise.timer < q) q = noise.timer;
        return q;
    }
    // Whether every field holds a value its channels accept (checked after loading a state).
    bool in_range() const;
    // NR52 bits 0-3: the channels that play.
    uint8_t playing() const {
        return static_cast<uint8_t>((pulse[0].enabled ? 1 : 0) | (pulse[1].enabled ? 2 : 0) | (wave.enabled ? 4 : 0) |
                                    (noise.enabled ? 8 : 0));
    }

    void save(emu_core::payload::Append& out) const;
    // Reads the stored form; failure is left in the reader.
    static Psg load(emu_core::payload::Reader& in);

    bool operator==(const Psg&) const = default;

    Model model;
    bool powered = true;
    std::vector<uint8_t> registers;  // 32 bytes: NR10 at index 0
    std::vector<uint8_t> wave_ram;   // 32 bytes; the Game Boy uses the first 16
    std::array<Pulse, 2> pulse;
    Wave wave;
    Noise noise;
    uint8_t step = 0;  // the frame sequencer step the next clock runs

private:
    void length_write(Length& length, bool& enabled, uint8_t value, uint16_t maximum, bool& trigger);
    void trigger_pulse(int index);
    void trigger_wave();
    void trigger_noise();
    void power_off();
    uint32_t noise_period() const;
};

}  // namespace emu_psg
