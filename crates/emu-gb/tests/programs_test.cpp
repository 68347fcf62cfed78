// Programs of our own (tests/programs/*.s), each reporting through the serial port.

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using namespace gbtest;

#ifdef EMU_GB_PROGRAMS
// Loads one of the assembled programs (from a private copy) and runs it for whole frames.
Loaded run_program(const char* name, int frames) {
    TempCopy copy(fs::path(EMU_GB_PROGRAMS) / name);
    auto l = load_rom(read_file(copy.path()));
    if (!l.gb) return l;
    emu_core::core::Samples audio;
    for (int f = 0; f < frames; ++f) l.gb->run_frame({}, audio);
    return l;
}

std::vector<uint8_t> sent(const emu_gb::Gb& gb) {
    auto log = gb.serial_log();
    return std::vector<uint8_t>(log.begin(), log.end());
}
#endif

TEST(Programs, InterruptRules) {
#ifndef EMU_GB_PROGRAMS
    GTEST_SKIP() << "sdcc's assembler is not installed";
#else
    auto l = run_program("interrupts.gb", 30);
    ASSERT_TRUE(l.gb);
    // POP AF, HALT without IME, EI+HALT runs the HALT again, EI;DI, EI's delay (0 then 1), push into IE, end.
    EXPECT_EQ(sent(*l.gb), (std::vector<uint8_t>{0xF0, 0x00, 0x02, 0x00, 0x00, 0x01, 0xEE, 0x55}));
    EXPECT_TRUE(l.gb->machine().cpu.locked) << "the undefined opcode hangs the processor";
    emu_core::core::Samples audio;
    uint16_t pc = l.gb->machine().cpu.pc;
    l.gb->machine().bus.interrupt_flag = 0x1F;
    l.gb->machine().bus.interrupt_enable = 0x1F;
    l.gb->run_frame({}, audio);
    EXPECT_EQ(l.gb->machine().cpu.pc, pc) << "no interrupt is taken";
#endif
}

// A timer request raised in the M-cycle of an opcode fetch takes that fetch over: the handler
// sees none of the following instructions run (0x00). A request written to IF as EI takes effect
// is dispatched right after the write (0x04).
TEST(Programs, TimerRequestDuringFetch) {
#ifndef EMU_GB_PROGRAMS
    GTEST_SKIP() << "sdcc's assembler is not installed";
#else
    auto l = run_program("timer_irq_fetch.gb", 10);
    ASSERT_TRUE(l.gb);
    EXPECT_EQ(sent(*l.gb), (std::vector<uint8_t>{0x00, 0x04, 0x55}));
#endif
}

// The LY=LYC handler's BGP write lands as mode 3 begins on the first line of each band of eight;
// the whole line takes the new palette, so no band has a seam of the old colour.
TEST(Programs, LycPaletteBands) {
#ifndef EMU_GB_PROGRAMS
    GTEST_SKIP() << "sdcc's assembler is not installed";
#else
    auto l = run_program("lyc_bands.gb", 10);
    ASSERT_TRUE(l.gb);
    auto frame = l.gb->screens()[0];
    size_t wrong = 0;
    int first_wrong_line = -1;
    for (int y = 0; y < 144; ++y) {
        uint32_t want = (y / 8) % 2 ? 0xFF000000u : 0xFFFFFFFFu;
        for (int x = 0; x < 160; ++x) {
            if (frame.pixels[y * 160 + x] == want) continue;
            ++wrong;
            if (first_wrong_line < 0) first_wrong_line = y;
        }
    }
    EXPECT_EQ(wrong, 0u) << "first wrong line " << first_wrong_line;
#endif
}

}  // namespace
