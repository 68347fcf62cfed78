// The debugger's view: side-effect-free memory, disassembly, registers, events, runs and graphics.

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "io_registers.hpp"

using namespace gba_test;
namespace dbg = emu_core::debug;

// Reads and writes go through the debugger's view with CPU index 0, so a byte written at
// 0x06018000 reads back at 0x06010000 in the default mode. Only 0x04000000..0x040003FF answers in
// the I/O area, and above it reads return nothing. Reads beyond the 1 MiB image still return
// values. The debugger refuses writes to I/O and ROM.
TEST(Debugger, MemoryReadsAndWrites) {
    auto g = make(rom({0xEAFFFFFE}, 0x100000));
    EXPECT_TRUE(g->write(0, 0x06018000, 0x5A));
    EXPECT_EQ(g->read(0, 0x06010000), 0x5A);
    EXPECT_EQ(g->read(0, 0x06018000), 0x5A);
    EXPECT_EQ(g->read(0, 0x04000400), std::nullopt);
    EXPECT_EQ(g->read(0, 0x0400FFFF), std::nullopt);
    for (uint32_t a = 0x04000000; a < 0x04000400; ++a) ASSERT_TRUE(g->read(0, a).has_value()) << a;
    EXPECT_EQ(g->read(0, 0x08F00000), 0x00);
    EXPECT_EQ(g->read(0, 0x08F00002), 0x01);
    EXPECT_EQ(g->read(0, 0x00000000), 0xFE);  // the stub BIOS image
    EXPECT_FALSE(g->write(0, 0x04000000, 1));
    EXPECT_FALSE(g->write(0, 0x08000000, 1));
    // A single byte written here reads back, although a bus byte store to OAM is dropped in the
    // memory map tests.
    EXPECT_TRUE(g->write(0, 0x07000001, 0x33));
    EXPECT_EQ(g->read(0, 0x07000001), 0x33);
}

// The cartridge image is tagged EEPROM in both cases. With a 1 KiB image, 0x0D000000 reads
// nothing. With a 32 MiB image, 0x0D000000 reads ROM offset 0x1000000, but the top of the window
// reads nothing.
TEST(Debugger, EepromWindowReadsNothing) {
    auto small = rom();
    std::memcpy(small.data() + 0x100, "EEPROM_V124", 11);
    EXPECT_EQ(make(small)->read(0, 0x0D000000), std::nullopt);
    auto big = rom({0xEAFFFFFE}, 0x2000000);
    std::memcpy(big.data() + 0x100, "EEPROM_V124", 11);
    big[0x1000000] = 0x77;
    auto g = make(big);
    EXPECT_EQ(g->read(0, 0x0D000000), 0x77);
    EXPECT_EQ(g->read(0, 0x0DFFFF00), std::nullopt);
}

TEST(Debugger, DisassemblyAndRegisters) {
    auto g = make(rom({0xE3A00001, 0xEAFFFFFE}));
    // An unaligned ARM address is rounded down: 0x08000003 disassembles the 4-byte word at
    // 0x08000000.
    auto ins = g->disassemble(0, 0x08000003);
    EXPECT_EQ(ins.address, 0x08000000u);
    EXPECT_EQ(ins.bytes.size(), 4u);
    EXPECT_NE(ins.text.find("MOV"), std::string::npos);
    auto regs = g->registers(0);
    auto pc = std::find_if(regs.begin(), regs.end(), [](const dbg::Register& r) { return r.name == "PC"; });
    ASSERT_NE(pc, regs.end());
    // PC shows the next instruction to run, 0x08000000, not a pipeline-ahead address.
    EXPECT_EQ(pc->value, 0x08000000u);
    EXPECT_EQ(g->cpus().size(), 1u);
    EXPECT_EQ(g->cpus()[0].first, "ARM7TDMI");
    auto io = g->io_registers(0);
    EXPECT_EQ(io.size(), 97u);
    EXPECT_EQ(io.front().name, "DISPCNT");
    EXPECT_EQ(io.back().name, "HALTCNT");
}

// The register view is the bus's register table, row for row: what a program reads, or the bytes
// written where it reads nothing.
TEST(Debugger, RegisterViewListsTheBusTable) {
    auto g = make(rom());
    auto& bus = g->machine().bus;
    bus.write_io_16(emu_gba::io::BG0CNT, 0xFFFF);  // reads back & 0xDFFF
    // DMA2CNT_H reads back 0x0640, exactly as written.
    bus.write_io_16(emu_gba::io::dma_base(2) + emu_gba::io::DMA_CNT_H, 0x0640);
    bus.write_io_16(emu_gba::io::SIOMLT_SEND, 0x1234);
    bus.write_io_16(emu_gba::io::BG1HOFS, 0x0123);  // unreadable: its written bytes
    bus.write_io_16(emu_gba::io::POSTFLG, 0x0001);
    auto rows = g->io_registers(0);
    // Every row must match the bus table's name, address (BASE plus offset) and width, in the same
    // order.
    ASSERT_EQ(rows.size(), std::size(emu_gba::io::REGISTERS));
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& want = emu_gba::io::REGISTERS[i];
        EXPECT_EQ(rows[i].name, want.name);
        EXPECT_EQ(rows[i].address, emu_gba::io::BASE + want.offset) << want.name;
        EXPECT_EQ(rows[i].width, want.bits) << want.name;
    }
    // Returns ~0u for a name missing from the rows, so a misspelled name fails its comparison.
    auto value_of = [&](const char* name) {
        for (const auto& r : rows)
            if (r.name == name) return r.value;
        return ~0u;
    };
    EXPECT_EQ(value_of("BG0CNT"), 0xDFFFu);
    EXPECT_EQ(value_of("DMA2CNT_H"), 0x0640u);
    EXPECT_EQ(value_of("SIOMLT_SEND"), 0x1234u);
    // No buttons were pressed, so all ten key bits read 1.
    EXPECT_EQ(value_of("KEYINPUT"), 0x03FFu);
    EXPECT_EQ(value_of("BG1HOFS"), 0x0123u);
    EXPECT_EQ(value_of("POSTFLG"), 0x01u);
    EXPECT_EQ(value_of("HALTCNT"), 0x00u);
}

TEST(Debugger, EventsAreListedSoonestFirst) {
    auto g = make(rom());
    auto events = g->events(0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "AudioSample");
    EXPECT_EQ(events[1].name, "HBlank");
    // A row's cycle count is the time left until the event, that is, its due cycle 512 minus the
    // machine's current count.
    EXPECT_EQ(events[0].cycles, 512u - g->cycles());
    // Both events are due one cycle from now, so they sort ahead of AudioSample. Between the two,
    // the earlier insertion is listed first.
    g->machine().bus.schedule({emu_gba::bus::EventKind::InterruptLine, 1}, g->cycles() + 1);
    g->machine().bus.schedule({emu_gba::bus::EventKind::DmaStart, 3}, g->cycles() + 1);
    events = g->events(0);
    EXPECT_EQ(events[0].name, "InterruptLine(true)");
    EXPECT_EQ(events[1].name, "DmaStart(3)");
}

TEST(Debugger, BreakpointsStepsAndWatchpoints) {
    // MOV R0, #0x02000000 ; STR R1, [R0] ; B .
    auto g = make(rom({0xE3A00402, 0xE5801000, 0xEAFFFFFE}));
    emu_core::core::Samples audio;
    dbg::Stops stops;
    // A breakpoint is a pair of CPU index and address. The run stops before the frame ends, with
    // PC resting on it.
    stops.breakpoints.push_back({0, 0x08000008});
    auto r = g->run_until({}, audio, stops);
    ASSERT_TRUE(r.stop);
    EXPECT_FALSE(r.frame_finished);
    EXPECT_EQ(r.stop->hit, dbg::DebugStop::Hit::AtBreakpoint);
    EXPECT_EQ(g->pc(0), 0x08000008u);

    auto w = make(rom({0xE3A00402, 0xE5801000, 0xEAFFFFFE}));
    dbg::Stops watch;
    // The watch covers the word 0x02000000..0x02000003 for writes only. The STR at 0x08000004
    // trips it, and the stop reports the accessed address.
    watch.watchpoints.push_back({0, 0x02000000, 0x02000003, dbg::WatchKind::Write});
    r = w->run_until({}, audio, watch);
    ASSERT_TRUE(r.stop);
    EXPECT_EQ(r.stop->hit, dbg::DebugStop::Hit::Watch);
    EXPECT_EQ(r.stop->access.address, 0x02000000u);

    dbg::Stops step;
    // Setting step, even to 0, makes the next run stop with a Step hit.
    step.step = 0;
    r = w->run_until({}, audio, step);
    ASSERT_TRUE(r.stop);
    EXPECT_EQ(r.stop->hit, dbg::DebugStop::Hit::Step);

    auto plain = make(rom());
    // With no stops, the run finishes the frame and presents exactly one frame.
    r = plain->run_until({}, audio, {});
    EXPECT_TRUE(r.frame_finished);
    EXPECT_EQ(plain->frames_presented(), 1u);
}

TEST(Debugger, GraphicsPages) {
    auto g = make(rom());
    dbg::GraphicsRequest req;
    req.page = 0;
    req.base = 0x06018000;
    auto a = g->graphics(0, req);
    req.base = 0x06010000;
    auto b = g->graphics(0, req);
    ASSERT_TRUE(a && b);
    // 0x06018000 mirrors the sprite tiles, so both pictures match, and the note names the base as
    // 0x06010000.
    EXPECT_EQ(a->picture, b->picture);
    EXPECT_EQ(a->notes[0], "Tiles at 0x06010000: 1024 4bpp tiles, 32 per row, coloured with BG palette 0");
    // A palette index of 16 or more selects the OBJ palettes, so 20 becomes OBJ palette 4.
    req.palette = 20;
    EXPECT_NE(g->graphics(0, req)->notes[0].find("OBJ palette 4"), std::string::npos);
    req.eight_bpp = true;
    req.base = 0x0600C000;
    EXPECT_NE(g->graphics(0, req)->notes[0].find("the BG 256-colour palette"), std::string::npos);

    auto& bus = g->machine().bus;
    bus.write_io_16(0, 1);  // mode 1
    dbg::GraphicsRequest map;
    map.page = 1;
    map.layer = 3;
    // Page 1 shows a background layer. A layer the mode lacks yields an 8-pixel-wide picture and
    // an explanatory note.
    auto m = g->graphics(0, map);
    EXPECT_EQ(m->picture.width, 8);
    EXPECT_EQ(m->notes[0], "BG3 is not used in mode 1");
    // 0x0015 sets mode 5 with bit 4, so layer 2 is the 160-pixel-wide bitmap, taken from the
    // second frame at 0x0600A000.
    bus.write_io_16(0, 0x0015);  // mode 5, frame 1
    map.layer = 2;
    m = g->graphics(0, map);
    EXPECT_EQ(m->picture.width, 160);
    EXPECT_NE(m->notes[0].find("0x0600A000, frame 1 (DISPCNT bit 4)"), std::string::npos);

    dbg::GraphicsRequest sprites;
    sprites.page = 2;
    // Setting bit 9 of sprite 0's first attribute disables it, which leaves one note per remaining
    // entry plus the header.
    bus.ppu.oam[1] = 0x02;  // sprite 0 disabled
    auto s = g->graphics(0, sprites);
    EXPECT_EQ(s->notes.size(), 128u);  // the header and 127 enabled entries
    dbg::GraphicsRequest pals;
    pals.page = 9;
    EXPECT_EQ(g->graphics(0, pals)->picture.width, 264);
}
