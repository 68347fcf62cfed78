// Programs of our own (tests/programs/*.s), each reporting through the serial port.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "kivrel_test/tools.hpp"

namespace {

using namespace gbtest;

#ifdef EMU_GB_PROGRAMS
// Loads one of the assembled programs (from a private copy) and runs it for whole frames. The
// header's colour flag and the colour option choose the model as for any game.
Loaded run_program(const char* name, int frames, uint8_t colour_flag = 0, uint8_t dmg_colors = 0) {
    TempCopy copy(fs::path(EMU_GB_PROGRAMS) / name);
    auto rom = read_file(copy.path());
    if (rom.size() > 0x143) rom[0x143] = colour_flag;
    auto l = load_rom(rom, dmg_colors);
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
    KIVREL_NEEDS_TOOL(false, "sdcc's assembler (looked for when the tests were configured)");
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
    KIVREL_NEEDS_TOOL(false, "sdcc's assembler (looked for when the tests were configured)");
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
    KIVREL_NEEDS_TOOL(false, "sdcc's assembler (looked for when the tests were configured)");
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

// OAM reads at every M-cycle from dot 44 of a line with two objects to dot 32 of the next, on
// the colour console in colour mode and in the monochrome mode: read k lands at dot 44 + 4k. OAM
// reads 0xFF through mode 2 and mode 3 (as the console's mode-2 dumps show), then gives OAM's
// byte (0x40) until the M-cycle before the next line's mode 2 locks it again. Mode 3 ends on the
// last dot of the M-cycle at dot 268 with objects on, which still reads 0xFF; with objects off it
// ends at dot 252 and the two objects' fetches keep OAM busy up to dot 268.
TEST(Programs, ColourOamLockEdges) {
#ifndef EMU_GB_PROGRAMS
    KIVREL_NEEDS_TOOL(false, "sdcc's assembler (looked for when the tests were configured)");
#else
    struct Run {
        uint8_t value;
        int reads;
        bool operator==(const Run&) const = default;
    };
    struct Mode {
        const char* name;
        uint8_t colour_flag, dmg_colors;
    };
    for (Mode mode : {Mode{"colour mode", 0x80, 0}, Mode{"monochrome mode", 0x00, 1}}) {
        SCOPED_TRACE(mode.name);
        auto l = run_program("oam_lock.gb", 240, mode.colour_flag, mode.dmg_colors);
        ASSERT_TRUE(l.gb);
        ASSERT_EQ(sent(*l.gb), (std::vector<uint8_t>{0x55})) << "the program did not finish";
        ASSERT_NE(l.gb->machine().bus.model, emu_gb::Model::Dmg);
        struct Pass {
            const char* name;
            uint16_t at;
            std::vector<Run> runs;
        };
        const Pass passes[] = {
            // dots 44-264 locked, 268-448 free, 452 to the next line's dot 32 locked
            {"objects off", 0xC000, {{0xFF, 56}, {0x40, 46}, {0xFF, 10}}},
            // dots 44-268 locked, 272-448 free, then locked
            {"objects on", 0xC100, {{0xFF, 57}, {0x40, 45}, {0xFF, 10}}},
        };
        for (const Pass& pass : passes) {
            std::vector<Run> runs;
            for (uint16_t a = pass.at; a < pass.at + 112; ++a) {
                uint8_t v = *l.gb->peek(0, a);
                if (runs.empty() || runs.back().value != v) runs.push_back({v, 0});
                ++runs.back().reads;
            }
            std::string got;
            for (const Run& r : runs) got += " " + std::to_string(r.reads) + "x" + std::to_string(r.value);
            EXPECT_EQ(runs, pass.runs) << pass.name << ":" << got;
        }
    }
#endif
}

}  // namespace
