// Picture timing, DMA, palettes, the debugger and the disassembler.

#include <gtest/gtest.h>

#include "compat_palettes.hpp"
#include "disasm.hpp"
#include "harness.hpp"

namespace {

using namespace gbtest;
using emu_gb::Machine;
using emu_gb::Model;

std::vector<uint8_t> looping_cart(uint8_t cgb = 0, uint8_t licensee = 0) {
    std::vector<uint8_t> rom(0x8000, 0);
    rom[0x100] = 0x18;  // JR -2
    rom[0x101] = 0xFE;
    rom[0x143] = cgb;
    rom[0x14B] = licensee;
    return rom;
}

// The dot at which mode 0 begins on line 1, with the registers and objects given.
int mode0_dot(uint8_t scx, int objects, uint8_t object_x) {
    emu_gb::ppu::Ppu p = emu_gb::ppu::Ppu::after_boot(Model::Dmg);
    uint8_t iflag = 0;
    p.scx = scx;
    p.lcdc = 0x93;  // objects on
    for (int i = 0; i < objects; ++i) {
        p.oam[i * 4] = 16 + 1;  // covers line 1
        p.oam[i * 4 + 1] = object_x;
    }
    while (!(p.ly == 1 && p.mode == 3)) p.advance(4, iflag);
    while (p.mode == 3) p.advance(4, iflag);
    return p.dot;  // a multiple of 4 at or after the boundary
}

// The dots of line 1 at whose M-cycle ends OAM reads are locked, with objects off but two on the
// line: the monochrome console follows the modes; the colour console keeps OAM busy for the
// objects' fetches and takes it for the next line's mode 2 one M-cycle early.
TEST(Picture, OamReadLockByModel) {
    for (Model model : {Model::Dmg, Model::Cgb}) {
        SCOPED_TRACE(model == Model::Dmg ? "monochrome" : "colour");
        emu_gb::ppu::Ppu p = emu_gb::ppu::Ppu::after_boot(model);
        uint8_t iflag = 0;
        p.lcdc = 0x91;  // objects off
        p.oam[0] = 16 + 1, p.oam[1] = 29;  // two objects on line 1: 16 dots of fetches
        p.oam[4] = 16 + 1, p.oam[5] = 33;
        while (!(p.ly == 1 && p.dot == 0)) p.advance(4, iflag);
        std::vector<int> edges;
        bool was = p.oam_read_locked();
        while (p.ly == 1) {
            p.advance(4, iflag);
            if (p.oam_read_locked() != was && p.ly == 1) edges.push_back(p.dot);
            was = p.oam_read_locked();
        }
        if (model == Model::Dmg) EXPECT_EQ(edges, (std::vector<int>{256})) << "free once mode 3 has ended";
        else EXPECT_EQ(edges, (std::vector<int>{268, 452})) << "free after the fetches, taken 4 dots early";
    }
}

TEST(Picture, ModeThreeLengthFollowsScrollAndObjects) {
    struct Case {
        uint8_t scx;
        int objects;
        uint8_t x;
        int mode0;  // 80 + length, rounded up to the M-cycle
    };
    const Case cases[] = {
        {0, 0, 0, 252},
        {5, 0, 0, 260},           // 177 dots: mode 0 at 257
        {0, 10, 8, 80 + 237 + 3}, // 172 + 5 + 10 x 6
        {0, 11, 8, 80 + 237 + 3}, // the eleventh is not counted
        {0, 1, 200, 252},         // X >= 168 adds nothing
    };
    for (const Case& c : cases) EXPECT_EQ(mode0_dot(c.scx, c.objects, c.x), c.mode0) << int(c.scx) << " " << c.objects;
}

TEST(Picture, LcdOffGivesWhiteAndOnStartsAtDotFour) {
    auto l = load_rom(looping_cart());
    auto& b = l.gb->machine().bus;
    std::fill(b.ppu.screen.begin(), b.ppu.screen.end(), 0xFF000000u);
    b.poke(0xFF40, 0x11);
    EXPECT_TRUE(b.ppu.frame_ready);
    EXPECT_EQ(b.ppu.screen[0], 0xFFFFFFFFu);
    EXPECT_EQ(b.peek(0xFF44), 0);
    b.poke(0xFF40, 0x91);
    EXPECT_EQ(b.ppu.dot, 4);
    EXPECT_EQ(b.ppu.mode, 0);
    while (b.ppu.mode != 3) b.tick();
    EXPECT_EQ(b.ppu.dot, 84) << "mode 3 begins at dot 83 on the first line";
}

TEST(Picture, CoincidenceInterruptTiming) {
    auto l = load_rom(looping_cart());
    auto& b = l.gb->machine().bus;
    b.poke(0xFF41, 0x40);
    b.poke(0xFF45, 5);
    b.interrupt_flag = 0;
    while (b.ppu.ly != 5) b.tick();
    EXPECT_EQ(b.ppu.dot, 0);
    EXPECT_FALSE(b.interrupt_flag & 0x02) << "not while line 5 is at dot 0";
    b.tick();
    EXPECT_TRUE(b.interrupt_flag & 0x02);
}

TEST(Picture, StatWriteOnMonochromeRaisesInterrupt) {
    for (uint8_t cgb : {0x00, 0x80}) {
        auto l = load_rom(looping_cart(cgb));
        auto& b = l.gb->machine().bus;
        while (b.ppu.mode != 0) b.tick();
        b.interrupt_flag = 0;
        b.poke(0xFF41, 0x00);
        EXPECT_EQ((b.interrupt_flag & 0x02) != 0, cgb == 0);
    }
}

TEST(Frames, LengthFollowsTheLcd) {
    auto l = load_rom(looping_cart());
    auto& gb = *l.gb;
    emu_core::core::Samples audio;
    gb.run_frame({}, audio);
    uint64_t start = gb.cycles();
    gb.run_frame({}, audio);
    EXPECT_EQ(gb.cycles() - start, 70224u);
    gb.machine().bus.poke(0xFF40, 0x11);
    start = gb.cycles();
    gb.run_frame({}, audio);
    EXPECT_EQ(gb.cycles() - start, 70224u) << "LCD off";
    // The first frame ends at the first VBlank after power-on (144 lines).
    EXPECT_NEAR(static_cast<double>(audio.size()), (144 * 456 + 2 * 70224) * 48000.0 / 4194304, 2);
}

TEST(Dma, OamDmaLocksOamAndReadsTheByteBeingCopied) {
    auto l = load_rom(looping_cart());
    auto& b = l.gb->machine().bus;
    b.poke(0xFF40, 0x11);  // LCD off: no mode locks
    for (int i = 0; i < 160; ++i) b.poke(0xC000 + i, static_cast<uint8_t>(i + 1));
    b.ppu.oam[0] = 0x77;
    b.write(0xFF46, 0xC0);
    EXPECT_EQ(b.read(0xFE00), 0x77) << "the first M-cycle after the write still reads OAM";
    for (int i = 0; i < 160; ++i) {
        EXPECT_EQ(b.read(0xFE00), 0xFF);
        if (i == 10) {
            EXPECT_EQ(b.read(0xFF80), b.hram[0]) << "high RAM works";
            ++i;
        }
    }
    b.tick();
    EXPECT_EQ(b.read(0xFE05), 6);
    // From ROM: a work RAM read gives the byte being copied.
    b.write(0xFF46, 0x01);
    b.tick();
    uint8_t got = b.read(0xC123);
    EXPECT_EQ(got, b.oam_dma.bus_byte.value_or(0x100 - 1));
}

// A machine with 8 KiB of cartridge RAM that needs no enable, its LCD off (no mode locks).
Loaded lcd_off_ram_cart(uint8_t header) {
    auto rom = looping_cart(header);
    rom[0x147] = 0x09;
    rom[0x149] = 0x02;
    auto l = load_rom(rom);
    l.gb->machine().bus.poke(0xFF40, 0x11);
    return l;
}

// Which accesses an OAM DMA from work RAM blocks: the monochrome console has one outer bus for
// the cartridge and work RAM, the colour console a bus of its own for work RAM.
TEST(Dma, OamDmaFromWorkRamAndTheCartridgeBus) {
    for (uint8_t header : {uint8_t{0x00}, uint8_t{0x80}}) {
        SCOPED_TRACE(header ? "colour" : "monochrome");
        auto l = lcd_off_ram_cart(header);
        auto& b = l.gb->machine().bus;
        for (int i = 0; i < 160; ++i) b.poke(0xC000 + i, static_cast<uint8_t>(i + 1));
        b.poke(0xD100, 0x5A);
        b.write(0xFF46, 0xC0);
        b.tick();
        uint8_t copied = b.read(0xD100);
        EXPECT_EQ(copied, *b.oam_dma.bus_byte) << "work RAM shares the transfer's bus on both";
        b.write(0xA000, 0x33);
        EXPECT_EQ(b.peek(0xA000), header ? 0x33 : 0x00) << "a cartridge RAM write during the transfer";
        uint8_t rom_byte = b.read(0x0100);
        EXPECT_EQ(rom_byte, header ? 0x18 : *b.oam_dma.bus_byte) << "a ROM read during the transfer";
    }
}

// OAM DMA from 0xE000 and up: the monochrome console reads video RAM 0x6000 lower over its outer
// bus, the colour console cartridge RAM 0x4000 lower.
TEST(Dma, OamDmaFromTheTopOfTheMap) {
    for (uint8_t header : {uint8_t{0x00}, uint8_t{0x80}}) {
        SCOPED_TRACE(header ? "colour" : "monochrome");
        auto l = lcd_off_ram_cart(header);
        auto& b = l.gb->machine().bus;
        for (int i = 0; i < 160; ++i) {
            b.poke(0x8000 + i, static_cast<uint8_t>(0x40 + i));
            b.poke(0xA000 + i, static_cast<uint8_t>(0x80 + i));
        }
        b.poke(0xC000, 0x5A);
        b.write(0xFF46, 0xE0);
        b.tick();
        uint8_t rom_byte = b.read(0x0100);
        EXPECT_EQ(rom_byte, *b.oam_dma.bus_byte) << "the cartridge's bus is the transfer's on both";
        uint8_t work = b.read(0xC000);
        EXPECT_EQ(work, header ? 0x5A : *b.oam_dma.bus_byte) << "a work RAM read during the transfer";
        for (int i = 0; i < 170; ++i) b.tick();
        for (int i = 0; i < 160; ++i) ASSERT_EQ(b.ppu.oam[i], static_cast<uint8_t>((header ? 0x80 : 0x40) + i)) << i;
    }
}

// While the processor is halted the transfer stands still; it goes on once a request wakes it.
TEST(Dma, OamDmaStandsStillWhileHalted) {
    auto l = load_rom(looping_cart());
    auto& m = l.gb->machine();
    auto& b = m.bus;
    b.poke(0xFF40, 0x11);
    b.interrupt_enable = 0;
    b.write(0xFF46, 0xC0);
    b.tick();
    b.tick();
    uint16_t at = *b.oam_dma.source;
    m.cpu.halted = true;
    for (int i = 0; i < 20; ++i) m.step();
    EXPECT_EQ(*b.oam_dma.source, at) << "no byte while halted";
    m.cpu.halted = false;
    m.step();
    EXPECT_GT(*b.oam_dma.source, at);
}

// VRAM DMA reads the cartridge's bus or work RAM: 0xE000-0xFFFF reach cartridge RAM at
// 0xA000-0xBFFF, and a video RAM source gives no data.
TEST(Dma, VramDmaSources) {
    auto l = lcd_off_ram_cart(0x80);
    // Through a saved and loaded state: the loaded machine still knows where the processor's next
    // fetch is.
    std::vector<uint8_t> state;
    l.gb->save_state(state);
    ASSERT_TRUE(l.gb->load_state(state));
    auto& b = l.gb->machine().bus;
    for (int i = 0; i < 16; ++i) {
        b.poke(0xA000 + i, static_cast<uint8_t>(0x10 + i));
        b.poke(0xBE00 + i, static_cast<uint8_t>(0x20 + i));
        b.poke(0xC000 + i, static_cast<uint8_t>(0x30 + i));
        b.poke(0x8000 + i, static_cast<uint8_t>(0x40 + i));
    }
    struct Case {
        uint16_t source;
        int first;  // the first byte copied; -1: video RAM, which drives nothing
    };
    const Case cases[] = {{0xA000, 0x10}, {0xC000, 0x30}, {0xE000, 0x10}, {0xFE00, 0x20}, {0x8000, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "source " << std::hex << c.source);
        b.poke(0xFF51, static_cast<uint8_t>(c.source >> 8));
        b.poke(0xFF52, static_cast<uint8_t>(c.source));
        b.poke(0xFF53, 0x10);
        b.poke(0xFF54, 0x00);
        b.poke(0xFF55, 0x00);
        // From video RAM the first two bytes are the opcode the processor fetches next, left on
        // the outer bus; the rest read 0xFF.
        uint8_t opcode = b.peek(l.gb->machine().cpu.pc);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(b.ppu.vram[0x1000 + i], c.first >= 0 ? c.first + i : i < 2 ? opcode : 0xFF) << i;
    }
}

TEST(Dma, GeneralHdmaMovesAllBlocksAtOnce) {
    auto l = load_rom(looping_cart(0x80));
    auto& b = l.gb->machine().bus;
    for (int i = 0; i < 2048; ++i) b.wram[i] = static_cast<uint8_t>(i * 3);
    b.poke(0xFF51, 0xC0);
    b.poke(0xFF52, 0x00);
    b.poke(0xFF53, 0x00);
    b.poke(0xFF54, 0x00);
    uint64_t before = b.cycles;
    b.poke(0xFF55, 0x7F);
    EXPECT_EQ(b.cycles - before, 128u * 32);
    EXPECT_EQ(b.ppu.vram[2047], static_cast<uint8_t>(2047 * 3));
    EXPECT_EQ(b.peek(0xFF55), 0xFF);
    // An HBlank transfer stopped by a write with bit 7 clear takes the written length, stopped.
    b.poke(0xFF55, 0x85);
    EXPECT_FALSE(b.peek(0xFF55) & 0x80) << "running";
    b.poke(0xFF55, 0x03);
    EXPECT_EQ(b.peek(0xFF55), 0x83);
    uint64_t at = b.cycles;
    b.poke(0xFF55, 0x01);
    EXPECT_EQ(b.cycles - at, 2u * 32) << "a stopped transfer restarts as a general one";
}

TEST(Dma, HblankTransferWaitsWhileHalted) {
    auto l = load_rom(looping_cart(0x80));
    auto& m = l.gb->machine();
    auto& b = m.bus;
    while (b.ppu.mode != 3) b.tick();
    b.poke(0xFF51, 0xC0);
    b.poke(0xFF52, 0x00);
    b.poke(0xFF53, 0x00);
    b.poke(0xFF54, 0x00);
    b.poke(0xFF55, 0x81);  // two blocks, one per HBlank
    EXPECT_EQ(b.peek(0xFF55), 0x01);
    m.cpu.halted = true;   // nothing enabled: it stays halted
    uint64_t end = b.cycles + 3 * 456;
    while (b.cycles < end) l.gb->step();
    EXPECT_EQ(b.peek(0xFF55), 0x01) << "no block while halted";
    m.cpu.halted = false;
    end = b.cycles + 3 * 456;
    while (b.cycles < end) l.gb->step();
    EXPECT_EQ(b.peek(0xFF55), 0xFF) << "both blocks once running";
}

TEST(CompatPalettes, ChosenByTitleOrByHand) {
    namespace cp = emu_gb::compat_palettes;
    auto rom = looping_cart(0, 0x01);
    auto with_sum = [&](uint8_t sum, uint8_t fourth) {
        std::fill(rom.begin() + 0x134, rom.begin() + 0x144, 0);
        rom[0x137] = fourth;
        rom[0x134] = static_cast<uint8_t>(sum - fourth);
        return cp::palette_for_title(rom);
    };
    EXPECT_EQ(with_sum(0x36, 0), 35);      // position 3
    EXPECT_EQ(with_sum(0xB3, 'B'), 36);    // position 65 with its letter
    EXPECT_EQ(with_sum(0xB3, 'U'), 17);    // the later position 79 ('U')
    EXPECT_EQ(with_sum(0xB3, 'Z'), 0);     // no letter matches
    rom[0x14B] = 0x33;
    EXPECT_EQ(with_sum(0x36, 0), 0) << "unlicensed";
    rom[0x144] = '0';
    rom[0x145] = '1';
    EXPECT_EQ(with_sum(0x36, 0), 35) << "new licensee code 01";
    EXPECT_EQ(cp::palette_for_combo(200), 49);
    auto zero = cp::sets(0);
    EXPECT_EQ(zero.obj0, (cp::Set{0x7FFF, 0x421F, 0x1CF2, 0x0000}));
    EXPECT_EQ(zero.bg, (cp::Set{0x7FFF, 0x1BEF, 0x6180, 0x0000}));
    EXPECT_EQ(cp::sets(5).bg, (cp::Set{0x7FFF, 0x32BF, 0x00D0, 0x0000}));
    // A monochrome game on the colour hardware shows its BG shades through palette 0's colours.
    auto l = load_rom(looping_cart(), 2);
    const auto& p = l.gb->machine().bus.ppu;
    EXPECT_EQ(p.dmg_color(0, 0), emu_gb::ppu::bgr555(cp::sets(1).bg[0]));
}

TEST(Disassembler, Texts) {
    struct Case {
        uint16_t address;
        uint32_t bytes;
        const char* text;
        uint8_t length;
        bool call;
    };
    const Case cases[] = {
        {0x0150, 0xFE18, "JR $0150", 2, false},
        {0, 0xFBF8, "LD HL, SP-$05", 2, false},
        {0, 0x05F8, "LD HL, SP+$05", 2, false},
        {0, 0x7ECB, "BIT 7, [HL]", 2, false},
        {0, 0x37CB, "SWAP A", 2, false},
        {0, 0xD3, "DB $D3", 1, false},
        {0, 0xFF, "RST $38", 1, true},
        {0, 0x1234CD, "CALL $1234", 3, true},
        {0, 0x1234C4, "CALL NZ, $1234", 3, true},
        {0, 0x42E0, "LDH [$FF42], A", 2, false},
        {0, 0xE2, "LD [$FF00+C], A", 1, false},
        {0, 0xFBE8, "ADD SP, -$05", 2, false},
        {0, 0x22, "LD [HL+], A", 1, false},
        {0, 0x7E, "LD A, [HL]", 1, false},
        {0, 0xBE, "CP A, [HL]", 1, false},
        {0, 0x10, "STOP", 2, false},
        {0, 0x76, "HALT", 1, false},
        {0, 0xF1, "POP AF", 1, false},
        {0, 0x3412EA, "LD [$3412], A", 3, false},
    };
    for (const Case& c : cases) {
        auto d = emu_gb::disasm::disassemble(c.address, c.bytes);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.length, c.length) << c.text;
        EXPECT_EQ(d.call, c.call) << c.text;
    }
}

TEST(Debugger, RegistersStatusAndWrites) {
    auto rom = looping_cart(0, 0x01);
    auto l = load_rom(rom, 1);
    auto& gb = *l.gb;
    gb.machine().cpu.f = 0x90;
    gb.machine().cpu.ime = true;
    EXPECT_EQ(gb.status(0), "Z--C  IME on  CGB in DMG mode");
    auto regs = gb.registers(0);
    ASSERT_EQ(regs.size(), 6u);
    EXPECT_EQ(regs[0].name, "AF");
    EXPECT_EQ(regs[0].value, 0x1190u);
    EXPECT_FALSE(gb.write(0, 0x0150, 1));
    EXPECT_TRUE(gb.write(0, 0xC000, 1));
    EXPECT_TRUE(gb.write(0, 0x8000, 9));
    EXPECT_EQ(gb.machine().bus.ppu.vram[0], 9);
    EXPECT_EQ(gb.io_registers(0).size(), 58u);
    EXPECT_EQ(gb.disassemble(0, 0x100).text, "JR $0100");
}

TEST(Debugger, WatchpointsBreakpointsAndSteps) {
    // LDH A,[$FF44] ; JR -4 ; the VBlank interrupt vector returns with RETI.
    auto rom = looping_cart();
    rom[0x100] = 0xF0;
    rom[0x101] = 0x44;
    rom[0x102] = 0x18;
    rom[0x103] = 0xFC;
    rom[0x40] = 0xD9;
    auto l = load_rom(rom);
    auto& gb = *l.gb;
    emu_core::core::Samples audio;
    emu_core::debug::Stops watch;
    watch.watchpoints.push_back({0, 0xFF44, 0xFF44, emu_core::debug::WatchKind::Read});
    auto r = gb.run_until({}, audio, watch);
    ASSERT_TRUE(r.stop);
    EXPECT_EQ(r.stop->hit, emu_core::debug::DebugStop::Hit::Watch);
    EXPECT_EQ(r.stop->access.address, 0xFF44u);
    EXPECT_EQ(r.stop->access.value, gb.machine().cpu.a);
    EXPECT_EQ(gb.pc(0), 0x102u);

    gb.machine().bus.interrupt_enable = 0x01;
    gb.machine().cpu.ime = true;
    emu_core::debug::Stops brk;
    brk.breakpoints.push_back({0, 0x40});
    r = gb.run_until({}, audio, brk);
    ASSERT_TRUE(r.stop);
    EXPECT_EQ(r.stop->hit, emu_core::debug::DebugStop::Hit::AtBreakpoint);
    EXPECT_EQ(gb.pc(0), 0x40u);

    emu_core::debug::Stops step;
    step.step = 0;
    r = gb.run_until({}, audio, step);
    ASSERT_TRUE(r.stop);
    EXPECT_EQ(r.stop->hit, emu_core::debug::DebugStop::Hit::Step);
}

TEST(Graphics, PagesAndNotes) {
    for (uint8_t cgb : {0x00, 0x80}) {
        auto l = load_rom(looping_cart(cgb));
        auto& gb = *l.gb;
        gb.machine().bus.ppu.scx = 200;
        gb.machine().bus.ppu.scy = 200;
        emu_core::debug::GraphicsRequest req;
        req.page = 0;
        req.palette = 20;
        auto tiles = gb.graphics(0, req);
        EXPECT_EQ(tiles->picture.width, cgb ? 256 : 128);
        if (cgb) { EXPECT_NE(tiles->notes[0].find("OBJ palette 7"), std::string::npos); }
        req.page = 1;
        auto map = gb.graphics(0, req);
        EXPECT_EQ(map->picture.at(255, 200), 0xFFFF00FFu);
        EXPECT_EQ(map->picture.at(103, 50), 0xFFFF00FFu) << "the right edge wraps to x 103";
        EXPECT_EQ(map->picture.at(10, 87), 0xFFFF00FFu) << "the bottom edge wraps to y 87";
        req.page = 2;
        auto objects = gb.graphics(0, req);
        EXPECT_EQ(objects->picture.width, 73);
        EXPECT_EQ(objects->notes[1].substr(0, 34), "00: X 0 (screen -8), Y 0 (screen -");
        req.page = 3;
        auto palettes = gb.graphics(0, req);
        EXPECT_EQ(palettes->picture.height, cgb ? 17 * 16 + 1 : 17 * 3 + 1);
    }
}

TEST(Sound, SilenceDecaysThroughTheFilter) {
    auto l = load_rom(looping_cart());
    auto& gb = *l.gb;
    gb.machine().bus.apu.highpass = {0.5f, -0.5f};
    gb.machine().bus.poke(0xFF26, 0x00);
    emu_core::core::Samples audio;
    for (int f = 0; f < 30; ++f) gb.run_frame({}, audio);
    ASSERT_FALSE(audio.empty());
    EXPECT_GT(std::abs(audio.front()[0]), std::abs(audio.back()[0]));
    EXPECT_LT(std::abs(audio.back()[0]), 2000);
}

}  // namespace
