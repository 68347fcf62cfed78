// The machine: construction, power-on, the Core operations and the memory map's edge cases.

#include <gtest/gtest.h>

#include "helpers.hpp"

using namespace gba_test;
using emu_core::LoadError;

TEST(Gba, RefusesWhatIsNotAGame) {
    auto short_rom = rom();
    short_rom.resize(191);
    emu_core::Media m;
    m.rom = short_rom;
    auto r = emu_gba::Gba::create(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a valid gba rom: shorter than the 192-byte header");

    auto bad = rom();
    bad[0xB2] = 0;
    m.rom = bad;
    r = emu_gba::Gba::create(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a valid gba rom: header fixed value at 0xB2 is not 0x96");

    auto good = rom();
    m.rom = good;
    m.second_rom = std::span<const uint8_t>(good);
    r = emu_gba::Gba::create(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported: a second cartridge slot");

    auto exact = rom();
    exact.resize(192);
    EXPECT_NE(make(exact), nullptr);
}

TEST(Gba, BiosChoiceFollowsTheFirstBiosFile) {
    auto image = rom();
    std::vector<uint8_t> small(16383, 0), full(16384, 0);
    emu_core::Media m;
    m.rom = image;
    m.files = {{small, emu_core::FileKind::GbaBios}, {full, emu_core::FileKind::GbaBios}};
    auto g = emu_gba::Gba::create(m);
    ASSERT_TRUE(g);
    EXPECT_TRUE((*g)->hle_bios());
    m.files = {{full, emu_core::FileKind::GbaBios}};
    g = emu_gba::Gba::create(m);
    ASSERT_TRUE(g);
    EXPECT_FALSE((*g)->hle_bios());
    EXPECT_EQ((*g)->pc(0), 0u);
}

TEST(Gba, PowerOnStateWithTheStubBios) {
    // MOV R0, SP ; MOV R1, CPSR ; B .
    auto g = make(rom({0xE1A0000D, 0xE10F1000, 0xEAFFFFFE}));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->pc(0), 0x08000000u);
    for (int i = 0; i < 3; ++i) g->step();
    auto& cpu = g->machine().cpu;
    EXPECT_EQ(cpu.registers[0], 0x03007F00u);
    EXPECT_EQ(cpu.registers[1] & 0xFF, 0x1Fu);
    EXPECT_EQ(g->status(0).find("HLE BIOS") != std::string::npos, true);
    // BIOS reads from ROM code answer the latch.
    auto& bus = g->machine().bus;
    EXPECT_EQ(bus.load_32(0x00000000), 0xE129F000u);
}

TEST(Gba, InputsReachKeyinput) {
    auto g = make(rom());
    emu_core::core::Samples audio;
    emu_core::PlayerInput p;
    p.buttons = emu_core::Buttons(static_cast<uint16_t>(0x3C01));  // A plus X, Y, Zl, Zr
    g->run_frame(std::span(&p, 1), audio);
    EXPECT_EQ(g->machine().bus.keyinput, 0x3FEu);
    EXPECT_EQ(g->peek(0, 0x04000130), 0xFE);
    EXPECT_EQ(g->peek(0, 0x04000131), 0x03);
    EXPECT_EQ(g->peek(0, 0x04000132), std::nullopt);
    g->run_frame({}, audio);
    EXPECT_EQ(g->machine().bus.keyinput, 0x3FFu);
    // A frame yields about 548.6 samples.
    EXPECT_GE(audio.size(), 500u);
}

TEST(Gba, PeekPokeAndIoWrites) {
    auto g = make(rom());
    EXPECT_TRUE(g->poke(0, 0x02040001, 0x12));
    EXPECT_EQ(g->peek(0, 0x02000001), 0x12);
    EXPECT_TRUE(g->poke(0, 0x03008002, 0x34));
    EXPECT_EQ(g->peek(0, 0x03000002), 0x34);
    EXPECT_FALSE(g->poke(0, 0x06000000, 1));
    EXPECT_FALSE(g->poke(1, 0x02000000, 1));
    EXPECT_EQ(g->peek(1, 0x02000000), std::nullopt);
    // HALTCNT and POSTFLG are refused; IF's high byte acknowledges through the halfword at IF.
    EXPECT_FALSE(g->poke_io_16(0, 0x04000301, 0));
    EXPECT_FALSE(g->machine().bus.halted);
    EXPECT_FALSE(g->poke_io_16(0, 0x04000400, 0));
    auto& bus = g->machine().bus;
    bus.irq.if_written = 0x0101;
    EXPECT_TRUE(g->poke_io_16(0, 0x04000203, 0x0100));
    EXPECT_EQ(bus.irq.if_written, 0x0001);
}

TEST(Gba, MemoryMapEdgeCases) {
    auto g = make(rom({0xEAFFFFFE}, 0x100000));
    auto& bus = g->machine().bus;
    bus.store_8(0x05000001, 0x12);
    EXPECT_EQ(bus.load_16(0x05000000), 0x1212);
    bus.store_8(0x07000001, 0x12);
    EXPECT_EQ(bus.load_16(0x07000000), 0);
    bus.write_io_16(0, 3);  // mode 3
    bus.store_8(0x06014000, 0x12);
    EXPECT_EQ(bus.load_16(0x06014000), 0);
    bus.store_8(0x06013FFE, 0x12);
    EXPECT_EQ(bus.load_16(0x06013FFE), 0x1212);
    EXPECT_EQ(bus.load_16(0x08100002), 0x0001);  // past the ROM's end
    // Open bus: the last fetched opcode, or after a DMA the DMA's value.
    bus.last_fetch = 0xAABBCCDD;
    EXPECT_EQ(bus.load_16(0x01000000), 0xCCDD);
    EXPECT_EQ(bus.load_32(0x04000400), 0xAABBCCDDu);
    bus.last_was_dma = true;
    bus.dma_latch = 0x11223344;
    EXPECT_EQ(bus.load_16(0x01000000), 0x3344);
    // Halfword writes to POSTFLG store it without halting; the HALTCNT byte halts.
    bus.store_16(0x04000300, 0x0101);
    EXPECT_FALSE(bus.halted);
    bus.store_8(0x04000301, 0);
    EXPECT_TRUE(bus.halted);
}

// The sprite area's upper mirror: in the text modes 0x06018000 reaches 0x06010000; in the
// bitmap modes 0x06018000..0x0601BFFF reaches nothing, while 0x0601C000 still mirrors 0x06014000.
TEST(Gba, VideoRamMirrorPerMode) {
    auto g = make(rom());
    auto& bus = g->machine().bus;
    struct Case {
        uint16_t mode;
        uint32_t mirror, target;
        uint32_t read_back;  // what the mirror reads after a word write to it
    };
    const Case cases[] = {
        {0, 0x06018000, 0x06010000, 0x12345678}, {2, 0x0601BFFC, 0x06013FFC, 0x12345678},
        {3, 0x06018000, 0x06010000, 0},          {5, 0x0601BFFC, 0x06013FFC, 0},
        {4, 0x0601C000, 0x06014000, 0x12345678},
    };
    for (const Case& c : cases) {
        bus.write_io_16(0, c.mode);
        bus.store_32(c.target, 0xAAAAAAAA);
        bus.store_32(c.mirror, 0x12345678);
        bus.store_16(c.mirror + 2, 0x1234);
        bus.store_8(c.mirror, 0x78);  // ignored here in every mode: sprite area bytes
        uint32_t expected_target = c.read_back ? 0x12345678u : 0xAAAAAAAAu;
        EXPECT_EQ(bus.load_32(c.mirror), c.read_back) << "mode " << c.mode;
        EXPECT_EQ(bus.load_16(c.mirror), c.read_back & 0xFFFF) << "mode " << c.mode;
        bus.write_io_16(0, 0);
        EXPECT_EQ(bus.load_32(c.target), expected_target) << "mode " << c.mode;
    }
}

TEST(Gba, BackupRegionByteLanes) {
    auto image = rom();
    std::memcpy(image.data() + 0x100, "SRAM_V113", 9);
    auto g = make(image);
    auto& bus = g->machine().bus;
    bus.store_32(0x0E000001, 0x44332211);
    EXPECT_EQ(bus.cart.read_backup(0x0E000001), 0x22);
    bus.store_16(0x0E000003, 0xBBAA);
    EXPECT_EQ(bus.cart.read_backup(0x0E000003), 0xBB);
    EXPECT_EQ(bus.load_32(0x0E000001), 0x22222222u);
    EXPECT_EQ(g->backup_generation(0), 2u);
    std::vector<uint8_t> out;
    g->save_backup(0, out);
    EXPECT_EQ(out.size(), 32768u);
    EXPECT_EQ(g->backup_generation(1), std::nullopt);
}

TEST(Gba, WaitStateTable) {
    using emu_gba::bus::WaitStates;
    auto w = WaitStates::make(0);
    EXPECT_EQ(w.t[0x8], (std::array<uint8_t, 4>{5, 3, 8, 6}));
    EXPECT_EQ(w.t[0xA], (std::array<uint8_t, 4>{5, 5, 10, 10}));
    EXPECT_EQ(w.t[0xC], (std::array<uint8_t, 4>{5, 9, 14, 18}));
    EXPECT_EQ(w.t[0xE][0], 5);
    EXPECT_EQ(w.t[0x2], (std::array<uint8_t, 4>{3, 3, 6, 6}));
    auto fast = WaitStates::make(0x4317);
    EXPECT_EQ(fast.t[0x8], (std::array<uint8_t, 4>{4, 2, 6, 4}));
    EXPECT_EQ(fast.t[0xE][0], 9);
}

TEST(Gba, RomAccessTiming) {
    auto g = make(rom({0xEAFFFFFE}, 0x40000));
    auto& bus = g->machine().bus;
    auto cost = [&](uint32_t a, uint8_t kind) {
        uint64_t before = bus.cycles;
        bus.read_16(a, kind);
        return bus.cycles - before;
    };
    EXPECT_EQ(cost(0x08000100, 0), 5u);
    EXPECT_EQ(cost(0x08000102, 1), 3u);
    EXPECT_EQ(cost(0x08020000, 1), 5u);  // a 128 KiB boundary is never sequential
    // Turning prefetch off forces the next sequential code fetch to be non-sequential.
    bus.write_io_16(0x204, 0x4000);
    bus.write_io_16(0x204, 0x0000);
    EXPECT_EQ(cost(0x08000200, 3), 5u);
    EXPECT_EQ(cost(0x08000202, 3), 3u);
}

TEST(Gba, PrefetchRunsAheadOfStraightCode) {
    auto g = make(rom({0xEAFFFFFE}, 0x1000));
    auto& bus = g->machine().bus;
    bus.write_io_16(0x204, 0x4000);
    bus.read_16(0x08000100, 2);  // miss: starts the buffer
    bus.spend(20);               // idle cycles let it fill
    uint64_t before = bus.cycles;
    for (uint32_t a = 0x08000102; a < 0x0800010A; a += 2) bus.read_16(a, 3);
    EXPECT_EQ(bus.cycles - before, 4u);  // one cycle per buffered halfword
    bus.read_16(0x08000300, 0);          // a data read stops the buffer
    EXPECT_FALSE(bus.prefetch.active);
}

TEST(Gba, RomPatchesApplyToEveryRead) {
    auto g = make(rom({0xEAFFFFFE, 0x11223344}));
    std::vector<emu_core::RomPatch> patches = {
        {0x08000004, 0xAA, std::nullopt}, {0x08000005, 0xBB, 0x00}, {0x02000000, 1, std::nullopt}};
    g->set_rom_patches(0, patches);
    auto& bus = g->machine().bus;
    EXPECT_EQ(bus.patches.size(), 2u);
    EXPECT_EQ(bus.load_16(0x08000004), 0x33AA);  // compare byte 0x00 does not match 0x33
    EXPECT_EQ(g->read(0, 0x08000004), 0xAA);
    EXPECT_EQ(g->read(0, 0x08000005), 0x33);
}

TEST(Gba, MemoryAndReset) {
    auto g = make(rom());
    EXPECT_EQ(g->memory(0), std::nullopt);
    ASSERT_TRUE(g->memory(1));
    EXPECT_EQ(g->memory(1)->size(), 98304u);
    frames(*g, 3);
    g->poke(0, 0x02000000, 9);
    g->reset();
    EXPECT_EQ(g->peek(0, 0x02000000), 0);
    EXPECT_EQ(g->cycles(), 14u);  // the two power-on fetches (8 + 6)
    EXPECT_EQ(g->pc(0), 0x08000000u);
}

namespace {
// Steps until the instruction about to run is at `address`; false when it never gets there.
bool run_to_pc(emu_gba::Gba& g, uint32_t address, int max_steps = 100000) {
    for (int i = 0; i < max_steps; ++i) {
        if (g.pc(0) == address && i > 0) return true;
        g.step();
    }
    return false;
}
}  // namespace

TEST(Bios, DivideChargesByTheQuotientLength) {
    auto cycles_of = [](uint32_t swi) {
        auto g = make(rom({0xE3A00007, 0xE3E01001, swi, 0xEAFFFFFE}));
        EXPECT_TRUE(run_to_pc(*g, 0x0800000C));
        return std::pair{g->cycles(), g->machine().cpu.registers};
    };
    auto [div_cycles, regs] = cycles_of(0xEF060000);
    auto [sum_cycles, unused] = cycles_of(0xEF0D0000);
    EXPECT_EQ(regs[0], static_cast<uint32_t>(-3));
    EXPECT_EQ(regs[1], 1u);
    EXPECT_EQ(regs[3], 3u);
    EXPECT_EQ(div_cycles - sum_cycles, 24u);  // 13 x 1 + 11 beyond the common 40
}

TEST(Bios, RamClearAndCopiesFromTheBiosArea) {
    auto g = make(rom({0xE3A000FF, 0xEF010000, 0xEAFFFFFE}));
    auto& bus = g->machine().bus;
    bus.ewram[0x100] = 1;
    bus.iwram[0x100] = 1;
    bus.iwram[0x7E10] = 1;
    bus.ppu.palette[2] = 1;
    bus.ppu.vram[0x17FFF] = 1;
    bus.ppu.oam[3] = 1;
    ASSERT_TRUE(run_to_pc(*g, 0x08000008));
    EXPECT_EQ(bus.ewram[0x100], 0);
    EXPECT_EQ(bus.iwram[0x100], 0);
    EXPECT_EQ(bus.iwram[0x7E10], 1);  // the BIOS's own area stays
    EXPECT_EQ(bus.ppu.palette[2], 0);
    EXPECT_EQ(bus.ppu.vram[0x17FFF], 0);
    EXPECT_EQ(bus.ppu.oam[3], 0);
    EXPECT_EQ(g->machine().cpu.registers[0], 0xFFu);

    auto c = make(rom({0xE3A00401, 0xE3A01402, 0xE3A02004, 0xEF0B0000, 0xEAFFFFFE}));
    c->machine().bus.ewram[0] = 0x55;
    ASSERT_TRUE(run_to_pc(*c, 0x08000010));
    EXPECT_EQ(c->machine().bus.ewram[0], 0x55);  // nothing is copied from 0x01000000
}

TEST(Bios, SoftResetRestartsInWorkRam) {
    auto g = make(rom({0xEF000000, 0xEAFFFFFE}));
    g->poke(0, 0x03007FFA, 1);
    g->poke(0, 0x03007E04, 9);
    for (uint32_t i = 0; i < 4; ++i) g->poke(0, 0x02000000 + i, static_cast<uint8_t>(0xEAFFFFFE >> (8 * i)));
    ASSERT_TRUE(run_to_pc(*g, 0x02000000));
    const auto& cpu = g->machine().cpu;
    EXPECT_EQ(cpu.cpsr, 0x1Fu);
    EXPECT_EQ(cpu.registers[13], 0x03007F00u);
    EXPECT_EQ(g->peek(0, 0x03007E04), 0);
    EXPECT_EQ(g->machine().bus.bios_latch, 0xE129F000u);
}

TEST(Bios, ArcTangentTable) {
    struct Case {
        int32_t x;
        uint32_t result;
    } cases[] = {{0, 0}, {0x4000, 0x2000}};
    for (const auto& c : cases) {
        auto a = emu_gba::bios::arc_tan(c.x);
        // Within a few units of the exact quarter-circle angle.
        EXPECT_NEAR(static_cast<double>(static_cast<int32_t>(a.result)), c.result, 8.0) << c.x;
    }
}
