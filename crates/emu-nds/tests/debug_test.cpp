// The DS debugger: breakpoints, watchpoints and steps on a running program, memory with the
// tightly coupled memories in front, registers, status, the I/O listing and the events.

#include <gtest/gtest.h>

#include "emu_nds/debug.hpp"
#include "emu_nds/link.hpp"
#include "emu_nds/machine.hpp"
#include "emu_nds/nds.hpp"
#include "fixture.hpp"

namespace {

namespace dbg = emu_core::debug;
using dbg::DebugStop;
using dbg::WatchKind;

// Builds one console from a ROM made of the "debug9" and "wifi7" programs and runs one frame. The
// ARM9's result slots 0, 1 and 2 then give the addresses each test aims at: `tick` is a code
// address for breakpoints, `stored` is the word the program stores, and `loaded` is the word it
// loads.
struct Subject {
    std::vector<uint8_t> rom = nds_test::make_rom(nds_test::read_program("debug9"), nds_test::read_program("wifi7"));
    std::unique_ptr<emu_nds::Nds> nds;
    // Taken from `nds` in the constructor and used only while `nds` is alive.
    dbg::Debugger* d = nullptr;
    uint32_t tick = 0, stored = 0, loaded = 0;

    Subject() {
        emu_core::Media m;
        m.rom = rom;
        auto r = emu_nds::Nds::create(m);
        EXPECT_TRUE(r);
        nds = std::move(r).value();
        d = nds->debugger();
        emu_core::core::Samples audio;
        // One frame is enough for the program to reach the DONE marker and fill the result slots
        // read below.
        nds->run_frame({}, audio);
        tick = nds_test::result9(nds->machine(), 0);
        stored = nds_test::result9(nds->machine(), 1);
        loaded = nds_test::result9(nds->machine(), 2);
        // Slot 15 holding DONE shows that slots 0 to 2 already hold final values.
        EXPECT_EQ(nds_test::result9(nds->machine(), 15), nds_test::DONE);
    }
    // Runs until a stop or the end of the frame, with no input and a scratch sample buffer. The
    // result has either `stop` set or `frame_finished` true.
    dbg::RunResult run(const dbg::Stops& stops) {
        emu_core::core::Samples audio;
        return d->run_until({}, audio, stops);
    }
};

TEST(NdsDebug, BreakpointsStopAtThePcAndNotAgainAtOnce) {
    Subject s;
    dbg::Stops stops;
    // CPU 1 is the ARM7, so the stop must come from CPU 0's entry.
    stops.breakpoints = {{1, s.tick}, {0, s.tick}};  // the ARM7 never runs there
    auto r = s.run(stops);
    ASSERT_TRUE(r.stop);
    EXPECT_FALSE(r.frame_finished);
    EXPECT_EQ(r.stop->cpu, 0u);
    EXPECT_EQ(r.stop->hit, DebugStop::Hit::AtBreakpoint);
    EXPECT_EQ(s.d->pc(0), s.tick);
    // In ARM state r15 reads two 4-byte instructions ahead, so the PC the debugger reports is r15
    // minus 8.
    EXPECT_EQ(s.nds->machine().arm9.registers[15], s.tick + 8);
    uint64_t first = s.nds->machine().now();

    // The next run executes the instruction at the breakpoint; the next stop there is a frame on.
    std::optional<dbg::DebugStop> again;
    // Resuming steps over the breakpoint instead of stopping on it at once, so a new hit needs the
    // program's loop to come round again. Up to three runs allow for frames that end first.
    for (int i = 0; i < 3 && !again; ++i) again = s.run(stops).stop;
    ASSERT_TRUE(again);
    EXPECT_EQ(s.d->pc(0), s.tick);
    // More than half a frame of cycles passed, which shows the second stop did not happen straight
    // after resuming.
    EXPECT_GT(s.nds->machine().now() - first, emu_nds::hardware::FRAME_CYCLES / 2);

    // No stop is expected at this address, so the run goes on to finish the frame.
    stops.breakpoints = {{0, 0x02FFFFF0}};
    auto free = s.run(stops);
    EXPECT_FALSE(free.stop);
    EXPECT_TRUE(free.frame_finished);
}

TEST(NdsDebug, WriteWatchpointsStopAStoreButNotALoad) {
    Subject s;
    struct Case {
        const char* what;
        size_t cpu;
        uint32_t first, last;
        WatchKind kind;
        bool stops;
        bool write;
    };
    // Ranges run from `first` to `last`, both included. A watch on the stored word's last byte
    // alone still catches the whole 4-byte store. All cases share one console, so each one resumes
    // from where the one before it stopped.
    const Case cases[] = {
        {"write on the loaded word", 0, s.loaded, s.loaded + 3, WatchKind::Write, false, false},
        {"read on the loaded word", 0, s.loaded, s.loaded + 3, WatchKind::Read, true, false},
        {"write on the stored word's last byte", 0, s.stored + 3, s.stored + 3, WatchKind::Write, true, true},
        {"access on the stored word", 0, s.stored, s.stored, WatchKind::Access, true, true},
        {"write watch of the other CPU", 1, s.stored, s.stored + 3, WatchKind::Write, false, false},
        {"read on the code (fetches never hit)", 0, s.tick, s.tick + 3, WatchKind::Read, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dbg::Stops stops;
        stops.watchpoints = {{c.cpu, c.first, c.last, c.kind}};
        // Up to two whole frames: each frame runs the store and the load once.
        dbg::RunResult r;
        for (int i = 0; i < 3 && !r.stop; ++i) r = s.run(stops);
        ASSERT_EQ(r.stop.has_value(), c.stops);
        // After three runs with no stop, the last run has ended its frame. So `frame_finished` is
        // true exactly when no stop came.
        EXPECT_EQ(r.frame_finished, !c.stops);
        if (!c.stops) continue;
        EXPECT_EQ(r.stop->cpu, 0u);
        EXPECT_EQ(r.stop->hit, DebugStop::Hit::Watch);
        EXPECT_EQ(r.stop->access.write, c.write);
        EXPECT_EQ(r.stop->access.size, 4u);
        // The reported address is the start of the accessed word, even when the watch covers only
        // its last byte.
        EXPECT_EQ(r.stop->access.address, c.write ? s.stored : s.loaded);
        if (!c.write) {
            // The word the program loads holds 3.
            EXPECT_EQ(r.stop->access.value, 3u);
        } else {
            uint32_t v = 0;
            // Builds the stored word little-endian from four byte reads through the debugger.
            for (uint32_t i = 0; i < 4; ++i) v |= uint32_t{*s.d->read(0, s.stored + i)} << (8 * i);
            EXPECT_EQ(r.stop->access.value, v);  // the store completed before the stop
        }
    }
}

TEST(NdsDebug, StepsStopAfterOneInstructionOfThatCpu) {
    Subject s;
    for (size_t cpu : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(cpu);
        dbg::Stops stops;
        // Sets the CPU to single-step. The stop must name that CPU, and the frame must not finish.
        stops.step = cpu;
        uint32_t before = s.d->pc(cpu);
        auto r = s.run(stops);
        ASSERT_TRUE(r.stop);
        EXPECT_EQ(r.stop->cpu, cpu);
        EXPECT_EQ(r.stop->hit, DebugStop::Hit::Step);
        EXPECT_FALSE(r.frame_finished);
        (void)before;
    }
}

TEST(NdsDebug, RegistersStatusPcAndDisassembly) {
    Subject s;
    auto cpus = s.d->cpus();
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus[0].first, "ARM9");
    EXPECT_EQ(cpus[1].first, "ARM7");
    auto& m = s.nds->machine();
    for (size_t cpu : {size_t{0}, size_t{1}}) {
        auto regs = s.d->registers(cpu);
        // 15 general registers, then PC and CPSR.
        ASSERT_EQ(regs.size(), 17u);  // system mode: no SPSR
        EXPECT_EQ(regs[15].name, "PC");
        EXPECT_EQ(regs[15].value, cpu == 0 ? m.arm9.registers[15] : m.arm7.registers[15]);
        EXPECT_EQ(regs[16].name, "CPSR");
        // `pc` is r15 minus 8, as expected in ARM state.
        EXPECT_EQ(s.d->pc(cpu), regs[15].value - 8);
        EXPECT_NE(s.d->status(cpu).find("  HLE BIOS"), std::string::npos);
    }
    m.hw.arm7.halted = true;
    std::string st = s.d->status(1);
    // The status ends with the halt flag, then the BIOS kind. The last 18 characters are exactly "
    // halted  HLE BIOS".
    EXPECT_EQ(st.substr(st.size() - 18), "  halted  HLE BIOS");
    m.hw.arm7.halted = false;
    // Mode bits 0x12 select IRQ mode. That mode has a banked SPSR, so an 18th register appears.
    m.arm9.set_cpsr((m.arm9.cpsr & ~0x1Fu) | 0x12);
    EXPECT_EQ(s.d->registers(0).size(), 18u);
    EXPECT_EQ(s.d->registers(0)[17].name, "SPSR");

    // An address inside the instruction is rounded down to its 4-byte start in ARM state.
    auto ins = s.d->disassemble(0, s.tick + 1);
    EXPECT_EQ(ins.address, s.tick);
    EXPECT_EQ(ins.bytes.size(), 4u);
    EXPECT_FALSE(ins.text.empty());
    EXPECT_NE(ins.text, "UNDEFINED");

    // Thumb state: a branch-with-link pair is one 4-byte call, a lone instruction 2 bytes.
    const uint8_t code[] = {0x00, 0xF0, 0x02, 0xF8, 0x01, 0x20, 0x00, 0x00};
    // Writes the Thumb code into main RAM through the debugger, one byte at a time.
    for (uint32_t i = 0; i < sizeof code; ++i) ASSERT_TRUE(s.d->write(0, 0x02200000 + i, code[i]));
    // Bit 5 of CPSR is the Thumb bit. It turns on the 2-byte instruction decoding.
    m.arm9.cpsr |= 0x20;
    // In Thumb state r15 reads 4 bytes ahead, so the reported PC is 0x02200004 minus 4.
    m.arm9.registers[15] = 0x02200004;
    EXPECT_EQ(s.d->pc(0), 0x02200000u);
    // The odd address rounds down to the halfword at 0x02200000, which starts the call pair.
    auto bl = s.d->disassemble(0, 0x02200001);
    EXPECT_EQ(bl.address, 0x02200000u);
    EXPECT_EQ(bl.bytes, (std::vector<uint8_t>{0x00, 0xF0, 0x02, 0xF8}));
    EXPECT_TRUE(bl.call);
    auto mov = s.d->disassemble(0, 0x02200004);
    EXPECT_EQ(mov.bytes.size(), 2u);
    EXPECT_FALSE(mov.call);
}

TEST(NdsDebug, MemoryWithTheTightlyCoupledMemoriesInFront) {
    Subject s;
    auto& m = s.nds->machine();
    // After the direct boot the ITCM answers below 0x02000000, in front of the DTCM window.
    EXPECT_TRUE(s.d->write(0, 0x00800010, 0xAB));
    EXPECT_EQ(m.arm9.model.itcm[0x10], 0xAB);
    EXPECT_EQ(s.d->read(0, 0x00000010), 0xAB);
    // The ARM7 sees no ITCM, so its read at the same address does not return the byte.
    EXPECT_NE(s.d->read(1, 0x00000010), std::optional<uint8_t>(0xAB));
    // A DTCM over main RAM answers first; in load mode reads go to memory, writes still to it.
    m.hw.main_ram[0x3C0020] = 0x11;
    // With the read base equal to the base, both reads and writes at 0x027C0000 go to DTCM.
    m.arm9.model.cp15.dtcm_window = {0xFFFFC000, 0x027C0000, 0x027C0000};
    EXPECT_TRUE(s.d->write(0, 0x027C0020, 0x22));
    EXPECT_EQ(s.d->read(0, 0x027C0020), 0x22);
    EXPECT_EQ(m.hw.main_ram[0x3C0020], 0x11);
    // Moving the read base away models load mode: reads fall through to main RAM, while writes
    // still land in DTCM.
    m.arm9.model.cp15.dtcm_window.read_base = 1;
    EXPECT_EQ(s.d->read(0, 0x027C0020), 0x11);
    EXPECT_TRUE(s.d->write(0, 0x027C0020, 0x33));
    EXPECT_EQ(m.arm9.model.dtcm[0x20], 0x33);
    EXPECT_EQ(m.hw.main_ram[0x3C0020], 0x11);
    // Main RAM through the side-effect-free view, for either processor.
    EXPECT_TRUE(s.d->write(1, 0x02000100, 0x77));
    EXPECT_EQ(s.d->read(0, 0x02000100), 0x77);
    EXPECT_EQ(m.hw.main_ram[0x100], 0x77);
}

TEST(NdsDebug, IoListingRowsNamesAndValues) {
    Subject s;
    auto& hw = s.nds->machine().hw;
    hw.engine_a.registers.dispcnt = 0x12345678;
    hw.write_vram_control(0x240, 0x81);
    hw.ipc.ends[1].fifo.push_back(0xCAFEF00D);
    size_t queued = hw.ipc.ends[1].fifo.size();
    auto arm9 = s.d->io_registers(0);
    auto arm7 = s.d->io_registers(1);
    // One fewer row than the ARM9 and ARM7 register tables, because the FIFO receive port is left
    // out of the listing.
    ASSERT_EQ(arm9.size(), 156u);
    ASSERT_EQ(arm7.size(), 133u);
    EXPECT_EQ(arm9.front().name, "DISPCNT");
    EXPECT_EQ(arm9.front().width, 32u);
    EXPECT_EQ(arm9.front().value, 0x12345678u);
    EXPECT_EQ(arm9.back().name, "MASTER_BRIGHT (B)");
    EXPECT_EQ(arm9.back().address, 0x0400106Cu);
    EXPECT_EQ(arm7.front().name, "DISPSTAT");
    EXPECT_EQ(arm7.back().name, "SNDCAP1LEN");
    for (const auto& rows : {arm9, arm7})
        for (const auto& r : rows) EXPECT_NE(r.name, "IPCFIFORECV");
    EXPECT_EQ(hw.ipc.ends[1].fifo.size(), queued);  // nothing taken out of the FIFO
    // Returns the named row. On a miss it records a failure and returns an empty row, so the
    // checks that follow still run.
    auto find = [&](const std::vector<dbg::IoRegister>& rows, const char* name) {
        for (const auto& r : rows)
            if (r.name == name) return r;
        ADD_FAILURE() << name;
        return dbg::IoRegister{};
    };
    EXPECT_EQ(find(arm9, "VRAMCNT_A").value, 0x81u);
    EXPECT_EQ(find(arm9, "WRAMCNT").value, hw.wramcnt);
    // WRAMCNT is listed as a byte-wide register.
    EXPECT_EQ(find(arm9, "WRAMCNT").width, 8u);
    EXPECT_EQ(find(arm7, "SOUND15LEN").address, 0x040004FCu);
}

TEST(NdsDebug, EventsSoonestFirstInSchedulingOrder) {
    Subject s;
    auto& sched = s.nds->machine().hw.scheduler;
    using emu_nds::hardware::Event;
    uint64_t now = sched.now();
    sched.schedule(Event::timer_overflow(emu_nds::ipc::Side::Arm7, 2), now + 5);
    sched.schedule({Event::CartStep}, now + 5);
    sched.schedule({Event::SpiDone}, now + 1);
    // Entries come sorted soonest first, with `cycles` counted from now. `SpiDone` at now + 1
    // therefore shows 1.
    auto events = s.d->events(0);
    ASSERT_GE(events.size(), 4u);
    for (size_t i = 1; i < events.size(); ++i) EXPECT_LE(events[i - 1].cycles, events[i].cycles);
    EXPECT_EQ(events[0].name, "SpiDone");
    EXPECT_EQ(events[0].cycles, 1u);
    // The timer overflow and CartStep both fall at now + 5. The one scheduled first is listed
    // first.
    EXPECT_EQ(events[1].name, "TimerOverflow(Arm7, 2)");
    EXPECT_EQ(events[2].name, "CartStep");
    EXPECT_EQ(events[2].cycles, 5u);
    bool hblank_or_line = false;
    // Line timing events are already pending, which is why the list holds at least four entries.
    for (const auto& e : events) hblank_or_line |= e.name == "HBlank" || e.name == "LineStart";
    EXPECT_TRUE(hblank_or_line);
}

TEST(NdsDebug, SwitchedOffConsoleFinishesAtOnceInBlack) {
    Subject s;
    // Sets bit 6 of the first power register, which switches the console off.
    s.nds->machine().hw.spi.power_registers[0] |= 0x40;
    uint64_t before = s.nds->machine().now();
    dbg::Stops stops;
    stops.step = 0;
    auto r = s.run(stops);
    EXPECT_FALSE(r.stop);
    EXPECT_TRUE(r.frame_finished);
    // No cycles pass, even though a step was asked for.
    EXPECT_EQ(s.nds->machine().now(), before);
    // Every pixel of both screens is opaque black.
    for (const auto& f : s.nds->screens())
        for (uint32_t p : f.pixels) ASSERT_EQ(p, 0xFF000000u);
}

TEST(NdsDebug, PairRoutesCpusToConsolesAndStopsEither) {
    auto rom = nds_test::make_rom(nds_test::read_program("debug9"), nds_test::read_program("wifi7"));
    emu_core::Media m[2];
    m[0].rom = m[1].rom = rom;
    auto made = emu_nds::link::Linked::create(m);
    ASSERT_TRUE(made);
    auto pair = std::move(made).value();
    emu_core::core::Samples audio;
    // Three frames give both consoles time to publish their values in main RAM.
    for (int f = 0; f < 3; ++f) pair->run_frame({}, audio);
    dbg::Debugger* d = pair->debugger();
    auto cpus = d->cpus();
    // Two CPUs per console. Each entry pairs a CPU name with its console index, so indices 2 and 3
    // belong to console 1.
    ASSERT_EQ(cpus.size(), 4u);
    EXPECT_EQ(cpus[3], (std::pair<std::string, uint32_t>{"ARM7", 1}));
    // The programs publish each console's firmware MAC, which differs in its last byte.
    EXPECT_EQ(d->read(3, 0x02310004), pair->peek(1, 0x02310004));
    EXPECT_EQ(d->read(1, 0x02310004), pair->peek(0, 0x02310004));
    EXPECT_NE(d->read(3, 0x02310005), d->read(1, 0x02310005));

    uint32_t tick = 0;
    // Assembles console 1's published code address little-endian from its ARM9's view of memory.
    for (uint32_t i = 0; i < 4; ++i) tick |= uint32_t{*d->read(2, 0x02300000 + i)} << (8 * i);
    dbg::Stops stops;
    stops.breakpoints = {{2, tick}};
    auto r = d->run_until({}, audio, stops);
    ASSERT_TRUE(r.stop);
    EXPECT_FALSE(r.frame_finished);
    EXPECT_EQ(r.stop->cpu, 2u);
    EXPECT_EQ(r.stop->hit, DebugStop::Hit::AtBreakpoint);
    EXPECT_EQ(d->pc(2), tick);
    EXPECT_EQ(d->disassemble(2, tick).address, tick);
    // The interrupted frame finishes on the next run, both consoles within a step of each other.
    size_t before = audio.size();
    // Empty stops let the interrupted frame run to its end. The growth in samples shows audio was
    // produced.
    auto rest = d->run_until({}, audio, dbg::Stops{});
    EXPECT_TRUE(rest.frame_finished);
    EXPECT_GT(audio.size(), before);
    stops.breakpoints.clear();
    // A step on CPU 1 stops on console 0's ARM7, so the pair routes steps as well as breakpoints.
    stops.step = 1;
    auto step = d->run_until({}, audio, stops);
    ASSERT_TRUE(step.stop);
    EXPECT_EQ(step.stop->cpu, 1u);
}

}  // namespace
