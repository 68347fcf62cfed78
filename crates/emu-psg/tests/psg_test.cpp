/*
 * Tests for the sound generator drive it through register writes (offsets from the first sound
 * register), direct edits of its public channel fields, and `tick` or `clock_frame_sequencer`,
 * then check the resulting fields. They cover length counters on enable, DAC-off disabling, the
 * noise shift register, power-off per model, the wave trigger delay, sweep overflow, mixing and
 * the saved form. Each case builds a fresh Psg, so no state carries from one case to the next.
 */
#include "emu_psg/psg.hpp"

#include <gtest/gtest.h>

namespace {

using emu_psg::Model;
using emu_psg::Psg;

// Steps the frame sequencer until its next step has the parity asked for.
void to_step(Psg& p, bool odd) {
    while (((p.step & 1) != 0) != odd) p.clock_frame_sequencer();
}

// Each case seeds a channel's length counter and enable flag while the sequencer's next step is
// odd, then writes the channel's frequency-high register. With enable newly set, a counter of 5
// counts down to 4 and a counter of 1 reaches 0, which stops the channel. A length that was
// already enabled is not counted again. A trigger on a zero counter loads the full length: 63 here
// for pulse 1 and 255 for wave.
TEST(Length, EnableOnAQuietStepCountsOnce) {
    struct Case {
        const char* what;
        uint8_t reg;
        uint16_t counter;
        bool was_enabled;
        uint8_t value;
        uint16_t counter_after;
        bool playing_after;
    };
    const Case cases[] = {
        {"trigger with counter 0 loads 63", 0x14, 0, false, 0xC0, 63, true},
        {"enable without trigger at 1 disables", 0x19, 1, false, 0x40, 0, false},
        {"enable without trigger at 5 counts to 4", 0x19, 5, false, 0x40, 4, true},
        {"already enabled: no extra count", 0x19, 5, true, 0x40, 5, true},
        {"wave trigger with counter 0 loads 255", 0x1E, 0, false, 0xC0, 255, true},
    };
    for (const Case& c : cases) {
        Psg p(Model::Dmg);
        // Sets both pulse volume registers and the wave's 0x80 register so any of the tested
        // channels can play; only pulse 2 is triggered before the case's own write.
        p.write(0x12, 0xF0);
        p.write(0x17, 0xF0);
        p.write(0x1A, 0x80);
        p.write(0x19, 0x80);  // pulse 2 playing
        to_step(p, true);
        // Chooses the counter by register: 0x14 is pulse 0, 0x19 is pulse 1, and anything else is
        // the wave channel. The same choice picks the enable flag below.
        auto& length = c.reg == 0x14 ? p.pulse[0].length : c.reg == 0x19 ? p.pulse[1].length : p.wave.length;
        length.counter = c.counter;
        length.enabled = c.was_enabled;
        p.write(c.reg, c.value);
        EXPECT_EQ(length.counter, c.counter_after) << c.what;
        bool playing = c.reg == 0x14 ? p.pulse[0].enabled : c.reg == 0x19 ? p.pulse[1].enabled : p.wave.enabled;
        EXPECT_EQ(playing, c.playing_after) << c.what;
    }
}

// Only writing 0x00 turns the DAC off; volume 0 with the increase bit (0x08) keeps the channel
// enabled.
TEST(Envelope, DacOffDisablesTheNoise) {
    Psg p(Model::Dmg);
    p.write(0x21, 0xF0);
    p.write(0x23, 0x80);
    EXPECT_TRUE(p.noise.enabled);
    p.write(0x21, 0x08);  // volume 0, up: the DAC stays on
    EXPECT_TRUE(p.noise.enabled);
    p.write(0x21, 0x00);
    EXPECT_FALSE(p.noise.enabled);
}

TEST(Noise, ShiftOf14StopsTheClock) {
    Psg p(Model::Dmg);
    p.write(0x21, 0xF0);
    p.write(0x22, 0xE0);  // shift 14
    p.write(0x23, 0x80);
    uint16_t lfsr = p.noise.lfsr;
    p.tick(100000);
    EXPECT_EQ(p.noise.lfsr, lfsr);
    p.write(0x22, 0x00);
    // A timer of 8 puts the next step inside the 16 ticked cycles now that the shift is 0.
    p.noise.timer = 8;
    EXPECT_TRUE(p.tick(16));
    EXPECT_NE(p.noise.lfsr, lfsr);
}

// A long advance moves the shift register exactly as many single steps do, in both widths and from
// a register with its unused top bit set (as a loaded state may hold).
TEST(Noise, LongAdvanceMatchesSingleSteps) {
    // Reference step: bit 0 XOR bit 1 goes into bit 14, and also into bit 6 in 7-bit mode. For
    // example, 0x0001 gives x = 1, and the result is 0x4000.
    auto step = [](uint16_t lfsr, bool width7) {
        uint16_t x = (lfsr ^ (lfsr >> 1)) & 1;
        lfsr = static_cast<uint16_t>((lfsr >> 1) | (x << 14));
        if (width7) lfsr = static_cast<uint16_t>((lfsr & ~0x40) | (x << 6));
        return lfsr;
    };
    struct Case {
        uint16_t start;
        bool width7;
        uint32_t cycles;
    };
    // 0x8001 carries the unused top bit. An all-zero start keeps x at 0, so it must stay zero.
    for (Case c : {Case{0x7FFF, false, 8 * 40000}, Case{0x1234, false, 8 * 33000}, Case{0x8001, false, 8 * 20},
                   Case{0x5A5A, true, 8 * 500}, Case{0x0000, false, 8 * 100}}) {
        Psg p(Model::Dmg);
        p.write(0x21, 0xF0);
        p.write(0x22, c.width7 ? 0x08 : 0x00);  // divisor 8, shift 0: one step every 8 cycles
        p.write(0x23, 0x80);
        p.noise.lfsr = c.start;
        // Starting the timer at 8 makes exactly cycles / 8 steps happen, which matches the
        // reference loop's count.
        p.noise.timer = 8;
        p.tick(c.cycles);
        uint16_t want = c.start;
        for (uint32_t i = 0; i < c.cycles / 8; ++i) want = step(want, c.width7);
        EXPECT_EQ(p.noise.lfsr, want) << std::hex << c.start << (c.width7 ? " 7-bit" : " 15-bit");
    }
}

// Writing 0x3F to 0x11 leaves a counter of 1. Writing 0x30 to 0x16 while powered off gives 64 − 48
// = 16 on Dmg; on Cgb both counters read 0 after power-off, and register 0x01 reads 0 on both
// models.
TEST(Power, LengthCountersSurviveOnlyOnTheMonochromeModel) {
    for (Model m : {Model::Dmg, Model::Cgb}) {
        Psg p(m);
        p.write(0x11, 0x3F);  // counter 1
        p.write(0x26, 0x00);
        EXPECT_FALSE(p.powered);
        p.write(0x16, 0x30);  // while off: only the monochrome model loads it
        p.write(0x26, 0x80);
        EXPECT_EQ(p.pulse[0].length.counter, m == Model::Dmg ? 1 : 0);
        EXPECT_EQ(p.pulse[1].length.counter, m == Model::Dmg ? 16 : 0);
        EXPECT_EQ(p.registers[0x01], 0);
    }
}

// The trigger sets the timer to 512 + 6 = 518. After 517 cycles the position is still 0; one more
// cycle moves it to 1 and reads sample 2, the low nibble of 0x12. A further 512 cycles reach
// position 2.
TEST(Wave, TriggerDelaysTheFirstSampleBySixCycles) {
    Psg p(Model::Cgb);
    p.wave_ram[0] = 0x12;
    p.write(0x1A, 0x80);
    p.write(0x1D, 0x00);
    p.write(0x1E, 0x87);  // frequency 0x700: period 4096 - 2 x 1792 = 512
    EXPECT_EQ(p.wave.timer, 512u + 6);
    p.tick(517);
    EXPECT_EQ(p.wave.position, 0);
    p.tick(1);
    EXPECT_EQ(p.wave.position, 1);
    EXPECT_EQ(p.wave.sample, 2);
    EXPECT_TRUE(p.wave.just_read);
    EXPECT_TRUE(p.tick(512));
    EXPECT_EQ(p.wave.position, 2);
}

// With 0x13 = 0xFF and 0x14 = 0x87 the frequency is 0x7FF; shift 1 adds 0x3FF, and the sum 0xBFE
// reaches 2048, so the trigger disables the channel. With 0x82 the sum is 0x2FF + 0x17F = 0x47E,
// which fits.
TEST(Sweep, OverflowOnTriggerDisables) {
    Psg p(Model::Dmg);
    p.write(0x12, 0xF0);
    p.write(0x10, 0x11);  // period 1, shift 1, up
    p.write(0x13, 0xFF);
    p.write(0x14, 0x87);  // 0x7FF + 0x3FF >= 2048
    EXPECT_FALSE(p.pulse[0].enabled);
    p.write(0x14, 0x82);  // 0x2FF + 0x17F fits
    EXPECT_TRUE(p.pulse[0].enabled);
}

TEST(Mixer, PanningAndMasterVolume) {
    Psg p(Model::Dmg);
    p.write(0x12, 0xF0);
    p.write(0x11, 0xC0);   // duty 3
    p.write(0x14, 0x80);
    // Each side's multiplier is its 3-bit volume plus one: 7 gives 8 on the left, and 0 gives 1 on
    // the right.
    p.write(0x24, 0x70);   // left 8x, right 1x
    p.write(0x25, 0x11);   // pulse 1 both sides
    auto out = p.outputs();
    auto [l, r] = p.mixed();
    EXPECT_EQ(l, out[0] * 8);
    EXPECT_EQ(r, out[0]);
    EXPECT_LE(std::abs(l), 480);
}

TEST(StoredForm, RoundTripAndRanges) {
    Psg p(Model::Cgb);
    p.write(0x12, 0xA3);
    p.write(0x14, 0x80);
    p.write(0x22, 0x35);
    p.wave_ram[3] = 0x9C;
    p.tick(12345);
    std::vector<uint8_t> bytes;
    emu_core::payload::Append out(bytes);
    p.save(out);
    emu_core::payload::Reader in(bytes);
    Psg back = Psg::load(in);
    ASSERT_TRUE(in.finish());
    EXPECT_EQ(back, p);
    EXPECT_TRUE(back.in_range());
    // Each corruption is undone before the next, so each refusal by in_range comes from one field:
    // step 8, duty 4, or 31 register entries.
    back.step = 8;
    EXPECT_FALSE(back.in_range());
    back.step = 0;
    back.pulse[1].duty = 4;
    EXPECT_FALSE(back.in_range());
    back.pulse[1].duty = 0;
    back.registers.resize(31);
    EXPECT_FALSE(back.in_range());
    bytes[0] = 3;  // model index beyond the last
    emu_core::payload::Reader bad(bytes);
    Psg::load(bad);
    EXPECT_FALSE(bad.ok());
}

}  // namespace
