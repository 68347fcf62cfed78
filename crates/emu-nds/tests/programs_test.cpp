// Programs for both processors run on the machine and report what they saw.
#include <cmath>

#include "emu_nds/debug.hpp"
#include "emu_nds/detail/slice.hpp"
#include "emu_nds/nds.hpp"
#include "emu_nds/state.hpp"
#include "fixture.hpp"

using namespace nds_test;

TEST(NdsPrograms, BootStateSeenByBothProcessors) {
    auto m = boot_programs("boot9", "boot7");
    ASSERT_GT(run_until_done(*m, 15, 15), 0);
    EXPECT_EQ(result9(*m, 0), 1u);            // POSTFLG
    EXPECT_EQ(result9(*m, 1), 0x00803EC0u);   // entry SP on the DTCM stack
    EXPECT_EQ(result9(*m, 2) & 0x3F, 0x1Fu);  // system mode, ARM state
    EXPECT_EQ(result9(*m, 3), 0x00052078u);   // CP15 control
    EXPECT_EQ(result9(*m, 4), 0x820Fu);       // POWCNT1
    EXPECT_EQ(result9(*m, 5), 3u);            // WRAMCNT
    EXPECT_EQ(result9(*m, 6), 0xFFFFFFFFu);   // shared WRAM all the ARM7's
    EXPECT_EQ(result9(*m, 7), 0xFFFFFFFFu);   // LCDC past bank I
    EXPECT_EQ(result7(*m, 0), 3u);            // WRAMSTAT
    EXPECT_EQ(result7(*m, 1), 0x0380FF00u);
    EXPECT_EQ(result7(*m, 2) & 0x3F, 0x1Fu);
    EXPECT_EQ(result7(*m, 3), 0x200u);  // SOUNDBIAS
    EXPECT_EQ(result7(*m, 4), 0x30u);   // WIFIWAITCNT
    EXPECT_EQ(result7(*m, 5), 1u);      // POSTFLG
    EXPECT_EQ(result7(*m, 6), 0u);      // GBA slot owned by the ARM9
}

TEST(NdsPrograms, WramcntSplitsSharedWorkRam) {
    auto m = boot_programs("wram9", "wram7");
    ASSERT_GT(run_until_done(*m, 15, 15), 0);
    EXPECT_EQ(result9(*m, 0), 0xFFFFFFFFu);  // WRAMCNT 3: nothing for the ARM9
    EXPECT_EQ(result7(*m, 0), 0x11223344u);  // ...all 32 KiB for the ARM7
    EXPECT_EQ(result7(*m, 1), 0x11223344u);  // mirrored every 32 KiB
    EXPECT_EQ(result7(*m, 2), 0x55667788u);
    EXPECT_EQ(result9(*m, 1), 0x55667788u);  // WRAMCNT 1: second half to the ARM9
    EXPECT_EQ(result9(*m, 2), 0x55667788u);
    EXPECT_EQ(result7(*m, 3), 0x11223344u);  // first half to the ARM7, mirrored
    EXPECT_EQ(result7(*m, 4), 0x11223344u);
    EXPECT_EQ(result7(*m, 5), 1u);           // WRAMSTAT
    EXPECT_EQ(result9(*m, 3), 0x11223344u);  // WRAMCNT 2: swapped
    EXPECT_EQ(result7(*m, 6), 0x55667788u);
    EXPECT_EQ(result7(*m, 7), 1u);  // WRAMCNT 0: the ARM7's own RAM at 0x03000000
    EXPECT_EQ(result7(*m, 8), 1u);
    // Code run from the same address follows the mapping as the data does.
    EXPECT_EQ(result7(*m, 9), 0x11u);
    EXPECT_EQ(result7(*m, 10), 0x11u);
    EXPECT_EQ(result7(*m, 11), 0x55u);
}

TEST(NdsPrograms, TimersCascadeIntoCountUpTimers) {
    auto m = boot_programs("timers9", "idle7");
    ASSERT_GT(run_until_done(*m, 15, ~0u), 0);
    EXPECT_EQ(result9(*m, 0), 0x10u);      // only timer 1 asked for its interrupt
    EXPECT_EQ(result9(*m, 1), 0xFFFEu);    // reloaded after wrapping
    EXPECT_EQ(result9(*m, 2), 0x1234u);    // a stopped timer 2 ends the chain
    EXPECT_EQ(result9(*m, 3), 1u);         // prescaler 1024 ticks one at a time
}

TEST(NdsPrograms, DmaStartTimings) {
    auto m = boot_programs("dma9", "idle7");
    ASSERT_GT(run_until_done(*m, 15, ~0u), 0);
    EXPECT_EQ(result9(*m, 0), 1u);
    EXPECT_EQ(result9(*m, 1), 0x04000010u);  // an immediate channel ends disabled
    // VBlank: one unit per frame, each at line 192.
    EXPECT_EQ(word(*m, 0x02203000) & 0xFFFF, 192u);
    EXPECT_EQ(word(*m, 0x02203000) >> 16, 192u);
    EXPECT_EQ(word(*m, 0x02203004) & 0xFFFF, 0u);
    // HBlank: lines 0 to 191 of a whole frame, never a VBlank line.
    std::vector<uint16_t> hb;
    for (uint32_t a = 0x02204000; a < 0x02205000; a += 2) hb.push_back(static_cast<uint16_t>(word(*m, a & ~3u) >> ((a & 2) * 8)));
    size_t zero = 0;
    while (zero < hb.size() && hb[zero] != 0) ++zero;
    ASSERT_LT(zero + 192, hb.size());
    for (uint16_t l = 0; l < 192; ++l) EXPECT_EQ(hb[zero + l], l);
    for (uint16_t v : hb) EXPECT_LT(v, 192u);
    // Display start: lines 2 to 193 once, then the channel is disabled at line 194.
    std::vector<uint16_t> ds;
    for (uint32_t a = 0x02205000; a < 0x02205000 + 2 * 194; a += 2)
        ds.push_back(static_cast<uint16_t>(word(*m, a & ~3u) >> ((a & 2) * 8)));
    for (uint16_t l = 0; l < 192; ++l) EXPECT_EQ(ds[l], l + 2);
    EXPECT_EQ(ds[192], 0u);
    EXPECT_EQ(result9(*m, 2) >> 31, 0u);
}

TEST(NdsPrograms, DivisionAndSquareRoot) {
    auto m = boot_programs("math9", "idle7");
    ASSERT_GT(run_until_done(*m, 63, ~0u), 0);
    struct Expect {
        uint64_t quotient, remainder;
        uint32_t divcnt;
    };
    const Expect cases[] = {
        // A 32-bit division by zero gives -1 or +1 with the high half inverted.
        {0x00000000FFFFFFFFull, 7, 0x4000},                   // 7 / 0
        {0xFFFFFFFF00000001ull, 0xFFFFFFFFFFFFFFF9ull, 0x4000},  // -7 / 0
        {0x80000000ull, 0, 0},                                // the overflowing division
        {14, 2, 0},                                           // 100 / 7
        {0xFFFFFFFFFFFFFFFFull, 0x0000000100000000ull, 1},    // low half of the divisor 0: by zero, bit 14 clear
        {0x8000000000000000ull, 0, 1},                        // INT64_MIN / -1
        {static_cast<uint64_t>(static_cast<int64_t>(0x9ABCDEF012345678ull) / 0x1000),
         static_cast<uint64_t>(static_cast<int64_t>(0x9ABCDEF012345678ull) % 0x1000), 2},
        {0, 10, 2},                                           // 10 / 2^32 in 64-bit mode
    };
    for (unsigned i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        uint64_t q = result9(*m, 5 * i) | uint64_t{result9(*m, 5 * i + 1)} << 32;
        uint64_t r = result9(*m, 5 * i + 2) | uint64_t{result9(*m, 5 * i + 3)} << 32;
        EXPECT_EQ(q, cases[i].quotient);
        EXPECT_EQ(r, cases[i].remainder);
        EXPECT_EQ(result9(*m, 5 * i + 4), cases[i].divcnt);
    }
    unsigned at = 5 * std::size(cases);
    EXPECT_EQ(result9(*m, at), 0x8004u);  // (0x10000 with its low 16 bits replaced by 8) / 2
    EXPECT_EQ(result9(*m, at + 1), 0xFFFFFFFFu);    // 64-bit square root of all ones
    EXPECT_EQ(result9(*m, at + 2), 0u);             // 32-bit mode ignores the high half
    EXPECT_EQ(result9(*m, at + 3), 1000u);
}

TEST(NdsPrograms, IpcFifoErrorBitsAndWords) {
    auto m = boot_programs("ipc9", "ipc7");
    ASSERT_GT(run_until_done(*m, 15, 15), 0);
    EXPECT_EQ(result9(*m, 0), 0xC102u);  // 17th word dropped: error, send full, receive empty
    EXPECT_EQ(result9(*m, 1), 0x8101u);  // error acknowledged, queue cleared
    EXPECT_EQ(result9(*m, 2), 0u);       // empty read: the last word again
    EXPECT_EQ(result9(*m, 3), 0xC101u);  // ...with the error bit
    EXPECT_EQ(result9(*m, 4), 0u);
    EXPECT_EQ(result9(*m, 5), 1u << 18);  // enabling the interrupt with words waiting raises it
    EXPECT_EQ(result9(*m, 6), 0xCAFE0001u);
    EXPECT_EQ(result9(*m, 7), 0xCAFE0002u);
    EXPECT_EQ(result9(*m, 8), 0x8501u);
}

static uint16_t crc16(uint16_t crc, const std::vector<uint8_t>& data) {
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

TEST(NdsPrograms, Arm9BiosCalls) {
    auto m = boot_programs("bios9", "idle7");
    ASSERT_GT(run_until_done(*m, 63, ~0u, 60), 0);
    EXPECT_EQ(static_cast<int32_t>(result9(*m, 0)), -3);
    EXPECT_EQ(static_cast<int32_t>(result9(*m, 1)), 1);
    EXPECT_EQ(result9(*m, 2), 3u);
    EXPECT_EQ(static_cast<int32_t>(result9(*m, 3)), -1);
    EXPECT_EQ(static_cast<int32_t>(result9(*m, 4)), -5);
    EXPECT_EQ(result9(*m, 5), 1u);
    EXPECT_EQ(result9(*m, 6), 1000u);
    EXPECT_EQ(result9(*m, 7), 65535u);
    EXPECT_EQ(result9(*m, 8), crc16(0xFFFF, {'1', '2', '3', '4', '5', '6', '7', '8'}));
    EXPECT_EQ(result9(*m, 9), 0x3837u);  // the last halfword read
    EXPECT_EQ(result9(*m, 10), 0x2345u);
    EXPECT_EQ(result9(*m, 11), 0u);
    const uint32_t E = 0xEEEEEEEE;
    const uint32_t buf[16] = {1, 2, 3, E, 1, 1, E, 2, 3, 4, 5, 6, 7, 8, 9, E};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(result9(*m, 12 + i), buf[i]) << i;
    auto bytes = [&](uint32_t at, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>(m->hw.main_ram[(at & 0x3FFFFF) + i]);
        return s;
    };
    EXPECT_EQ(bytes(0x02280000, 12), "ABCABCABCABC");
    EXPECT_EQ(bytes(0x02280010, 8), "AAAAAABC");
    EXPECT_EQ(bytes(0x02280020, 12), "ABCABCABCABC");
    EXPECT_EQ(result9(*m, 28), 12u);    // the size
    EXPECT_EQ(result9(*m, 29), 0x77u);  // R2 restored
    EXPECT_EQ(bytes(0x02280030, 12), "ABCABCABCABC");
    EXPECT_EQ(result9(*m, 30), 12u);
    EXPECT_EQ(bytes(0x02280040, 8), "AAAAAABC");
    EXPECT_EQ(result9(*m, 31), 8u);
    EXPECT_EQ(result9(*m, 32), 0x80000001u);  // a failing open ends the call with its value
    EXPECT_EQ(result9(*m, 33), 0x79u);
    EXPECT_EQ(word(*m, 0x02280060), 0x04030201u);
    EXPECT_EQ(result9(*m, 34), 16u);  // the ARM9 serves no sine table
    for (int i = 0; i < 3; ++i) EXPECT_EQ(result9(*m, 35 + i), 192u) << i;
    EXPECT_EQ(result9(*m, 38), 3u);
    EXPECT_EQ(result9(*m, 39), 0u);
    EXPECT_EQ(result9(*m, 40) & 1, 0u);
    EXPECT_EQ(result9(*m, 41), 14u);  // from Thumb code
    EXPECT_EQ(m->call_counts[0][5], 6u);  // three waits, each run again after its halt
    EXPECT_EQ(m->intr_wait[0].flag, 0u);
}

TEST(NdsPrograms, Arm7BiosTables) {
    auto m = boot_programs("idle7", "bios7");
    // The ARM9 runs the idle program too: it only sleeps.
    ASSERT_GT(run_until_done(*m, ~0u, 63), 0);
    const uint32_t sine[] = {0, 16, 32, 63, 80};
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_EQ(static_cast<int32_t>(result7(*m, i)),
                  static_cast<int32_t>(std::lround(std::sin((sine[i] & 0x3F) * M_PI / 128) * 32768)))
            << i;
    EXPECT_EQ(result7(*m, 5), 0u);
    EXPECT_EQ(result7(*m, 6), 27145u);
    EXPECT_EQ(result7(*m, 7), static_cast<uint32_t>((std::exp2(767.0 / 768) - 1) * 65536));
    EXPECT_EQ(result7(*m, 8), result7(*m, 7));
    const uint32_t volume[] = {0, 0, 0, 0, 0, 0, 127, 127};
    (void)volume;
    EXPECT_EQ(result7(*m, 9), 0u);
    EXPECT_EQ(result7(*m, 15), 127u);
    EXPECT_EQ(result7(*m, 16), 127u);
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(result7(*m, 9 + i), emu_nds::bios::volume_table(std::array<uint32_t, 8>{0, 482, 483, 602, 603, 700, 723, 800}[i]));
    EXPECT_EQ(result7(*m, 17), 0u);  // sound bias off
}

TEST(NdsPrograms, PcmChannelReachesTheMixerOutput) {
    auto m = boot_programs("idle7", "sound7");
    ASSERT_GT(run_until_done(*m, ~0u, 15), 0);
    m->hw.sound.samples.clear();
    m->run_frame();
    const auto& s = m->hw.sound.samples;
    ASSERT_GT(s.size(), 500u);
    const int8_t data[8] = {0x40, -0x40, 0x20, 0x10, 0, 0x7F, -0x80, 0x01};
    auto expected = [](int8_t b) {
        int64_t v = int64_t{b} * 256 * 127;
        return static_cast<int16_t>((128 * v * 127) >> 23);
    };
    // Find where the loop lines up and check a few rounds of it: all left, nothing right.
    size_t start = 0;
    while (start < 8 && static_cast<int16_t>(s[start] & 0xFFFF) != expected(data[0])) ++start;
    ASSERT_LT(start, 8u);
    for (size_t i = start; i < start + 64; ++i) {
        EXPECT_EQ(static_cast<int16_t>(s[i] & 0xFFFF), expected(data[(i - start) & 7])) << i;
        EXPECT_EQ(static_cast<int16_t>(s[i] >> 16), 0) << i;
    }
    EXPECT_EQ(expected(0x40), 4032);
    EXPECT_EQ(expected(-0x40), -4033);
}

TEST(NdsCore, RefusesBrokenRomsAndRunsFrames) {
    std::vector<uint8_t> short_rom(0x1FF, 0);
    emu_core::Media media;
    media.rom = short_rom;
    auto refused = emu_nds::Nds::create(media);
    ASSERT_FALSE(refused);
    EXPECT_STREQ(refused.error().text, "shorter than the 0x200-byte header");
    std::vector<uint8_t> outside(0x200, 0);
    put32(outside, 0x30, 0x100);
    put32(outside, 0x3C, 0x101);
    media.rom = outside;
    refused = emu_nds::Nds::create(media);
    ASSERT_FALSE(refused);
    EXPECT_STREQ(refused.error().text, "a program in the header lies outside the ROM");

    auto rom = make_rom(read_program("idle7"), read_program("sound7"));
    media.rom = rom;
    auto nds = emu_nds::Nds::create(media);
    ASSERT_TRUE(nds);
    emu_core::core::Samples audio;
    std::vector<emu_core::input::PlayerInput> inputs(1);
    (*nds)->run_frame(inputs, audio);  // boot to the first VBlank: 192 lines
    audio.clear();
    for (int i = 0; i < 10; ++i) (*nds)->run_frame(inputs, audio);
    EXPECT_NEAR(static_cast<double>(audio.size()) / 10, 560190.0 / 1024, 1.0);
    EXPECT_EQ((*nds)->screens().size(), 2u);
    // Held keys read as clear bits.
    inputs[0].buttons.set(emu_core::input::Button::A, true);
    (*nds)->run_frame(inputs, audio);
    EXPECT_EQ((*nds)->machine().hw.keyinput, 0x3FEu);
}

namespace {

// A pair of programs run with the machine's shortcuts (polling loops stepped over, long turns)
// and without them, each until both programs are done and two frames on.
struct WithAndWithout {
    std::unique_ptr<emu_nds::machine::Machine> fast, plain;
};
WithAndWithout run_with_and_without_shortcuts(const std::string& arm9, const std::string& arm7) {
    WithAndWithout r{boot_programs(arm9, arm7), boot_programs(arm9, arm7)};
    r.plain->skip_polling = false;
    int frames = run_until_done(*r.plain, 15, 15);
    EXPECT_GT(frames, 0);
    for (int f = 0; f < std::max(frames, 0) + 2; ++f) r.fast->run_frame();
    for (int f = 0; f < 2; ++f) r.plain->run_frame();
    return r;
}

// Every register, byte and clock alike: the saved machines are the same bytes.
void expect_same_machines(const emu_nds::machine::Machine& a, const emu_nds::machine::Machine& b) {
    auto saved = [](const emu_nds::machine::Machine& m) {
        std::vector<uint8_t> out;
        emu_core::payload::Append append(out);
        emu_nds::state::save(m, append);
        return out;
    };
    EXPECT_EQ(a.hw.arm9.clock, b.hw.arm9.clock);
    EXPECT_EQ(a.hw.arm7.clock, b.hw.arm7.clock);
    EXPECT_TRUE(a.hw.main_ram == b.hw.main_ram);
    EXPECT_TRUE(saved(a) == saved(b));
}

}  // namespace

// Rounds of polling loops stepped over leave every register, every byte and every clock as
// stepping each instruction does: polls from main RAM and ITCM, in ARM and Thumb, with timer
// interrupts arriving during them, an HBlank DMA running under one, and a running timer that
// must not be stepped over.
TEST(NdsPrograms, SteppingOverPollingLoopsChangesNothing) {
    auto [skipping, stepping] = run_with_and_without_shortcuts("poll9", "poll7");
    EXPECT_GT(result9(*stepping, 0), 10u);  // the timer interrupted the VCOUNT polls
    EXPECT_GT(result9(*stepping, 1), result9(*stepping, 0));
    EXPECT_GT(result9(*stepping, 2), result9(*stepping, 1));
    EXPECT_GT(result9(*stepping, 3), result9(*stepping, 2));
    EXPECT_GT(result7(*stepping, 1), 10u);
    EXPECT_GT(skipping->loop_watch[0].skipped(), 100000u);
    EXPECT_GT(skipping->loop_watch[1].skipped(), 10000u);
    EXPECT_EQ(stepping->loop_watch[0].skipped(), 0u);
    expect_same_machines(*skipping, *stepping);
}

namespace {

// Every instruction stepped on its own, with all of the slice loop's checks before it.
struct EveryStep {
    static constexpr bool CHECKS = true;
    bool after_step(emu_nds::machine::Machine&, int) { return false; }
};

void run_frame_stepping(emu_nds::machine::Machine& m) {
    EveryStep stepper;
    const uint64_t limit = m.now() + emu_nds::hardware::FRAME_CYCLES;
    while (m.now() < limit)
        if (m.run_slice_with(stepper, limit).first) break;
}

}  // namespace

// Runs of instructions without per-instruction checks leave every register, byte and clock as
// stepping each instruction with them: the runs are crossed by timer interrupts, an HBlank DMA
// and an immediate one, and waits for interrupt begun by a CP15 write with IME 0.
TEST(NdsPrograms, QuietRunsChangeNothing) {
    auto quiet = boot_programs("quiet9", "idle7");
    auto stepped = boot_programs("quiet9", "idle7");
    const int frames = run_until_done(*quiet, 15, ~0u);
    ASSERT_GT(frames, 0);
    for (int f = 0; f < frames; ++f) run_frame_stepping(*stepped);
    EXPECT_EQ(result9(*stepped, 15), DONE);
    EXPECT_GT(result9(*stepped, 8), 5u);  // timer interrupts during the work
    for (unsigned n = 1; n < 6; ++n) EXPECT_NE(result9(*stepped, n), result9(*stepped, n - 1)) << n;
    expect_same_machines(*quiet, *stepped);
}

// Pages served to the processors (code fetches, the ARM9's loads, stores and block transfers in
// main RAM and its TCMs) leave every register, byte and clock as accesses through the buses do:
// the programs run against frames stepped under the debugger's checks, whose watching buses serve
// no pages. Their work in main RAM and on the DTCM stack is crossed by timer interrupts, DMAs
// into the words it reads and waits for interrupt; the ARM7 runs code from shared work RAM as
// WRAMCNT moves it.
TEST(NdsPrograms, ServedPagesChangeNothing) {
    struct Case {
        const char* arm9;
        const char* arm7;
        unsigned slot7;  // the ARM7's DONE slot, or ~0u
    };
    for (const Case& c : {Case{"quiet9", "idle7", ~0u}, Case{"turn9", "turn7", 15}, Case{"wram9", "wram7", 15}}) {
        SCOPED_TRACE(c.arm9);
        auto paged = boot_programs(c.arm9, c.arm7);
        auto plain = boot_programs(c.arm9, c.arm7);
        const int frames = run_until_done(*paged, 15, c.slot7);
        ASSERT_GT(frames, 0);
        emu_core::debug::Stops stops;
        emu_nds::debug::Checks checks(0, stops);
        for (int f = 0; f < frames; ++f) {
            const uint64_t limit = plain->now() + emu_nds::hardware::FRAME_CYCLES;
            while (plain->now() < limit)
                if (emu_nds::debug::run_checked_slice(*plain, checks, limit).first) break;
        }
        EXPECT_EQ(result9(*plain, 15), DONE);
        expect_same_machines(*paged, *plain);
    }
}

// Long turns of the ARM9 while the ARM7 sleeps leave every register, byte and clock as slices of
// 64 cycles do: the work is crossed by timer interrupts, an HBlank DMA recording a running
// timer, an immediate DMA, and IPCSYNC interrupts that wake the ARM7 in the middle of a turn.
TEST(NdsPrograms, LongTurnsChangeNothing) {
    auto [turns, slices] = run_with_and_without_shortcuts("turn9", "turn7");
    EXPECT_GT(result9(*slices, 8), 5u);  // timer interrupts during the work
    for (unsigned n = 1; n < 8; ++n) EXPECT_NE(result7(*slices, n), result7(*slices, n - 1)) << n;
    EXPECT_GT(turns->hw.long_turn.begun, 1000u);
    EXPECT_GT(turns->hw.long_turn.settled, 8u);  // each wake of the ARM7 ends one early
    EXPECT_EQ(slices->hw.long_turn.begun, 0u);
    expect_same_machines(*turns, *slices);
}
