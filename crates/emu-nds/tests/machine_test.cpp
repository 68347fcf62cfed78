// Direct boot, the slice loop's timing and the memory map of both processors.
#include <random>

#include "emu_nds/detail/slice.hpp"
#include "fixture.hpp"

using namespace nds_test;
using emu_nds::hardware::Event;
using emu_nds::hardware::PlaceKind;

TEST(NdsBoot, MemoryAndRegistersAfterDirectBoot) {
    // A 0x100-byte ROM: header copy stops there and the header checksum field counts as 0.
    std::vector<uint8_t> rom(0x100, 0);
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i * 7);
    put32(rom, 0x20, 0x80);
    put32(rom, 0x24, 0x02000000);
    put32(rom, 0x28, 0x02000000);
    put32(rom, 0x2C, 0x1000);  // clipped at the ROM's end
    put32(rom, 0x30, 0xF0);
    put32(rom, 0x34, 0x03800000);
    put32(rom, 0x38, 0x03800000);
    put32(rom, 0x3C, 0x10);
    rom[0x6C] = 0x34;
    rom[0x6D] = 0x12;
    auto m = boot_rom(rom);
    const auto& ram = m->hw.main_ram;
    for (size_t i = 0; i < 0x100; ++i) ASSERT_EQ(ram[0x3FFE00 + i], rom[i]) << i;
    EXPECT_EQ(ram[0x3FFF00], 0u);
    for (size_t i = 0; i < 0x80; ++i) ASSERT_EQ(ram[i], rom[0x80 + i]);
    EXPECT_EQ(ram[0x80], 0u);
    for (size_t i = 0; i < 0x10; ++i) ASSERT_EQ(m->hw.arm7_wram[i], rom[0xF0 + i]);
    EXPECT_EQ(word(*m, 0x027FF800), 0xFC2u);
    EXPECT_EQ(word(*m, 0x027FFC04), 0xFC2u);
    EXPECT_EQ(word(*m, 0x027FF808), 0x12340000u);
    EXPECT_EQ(word(*m, 0x027FF850) & 0xFFFF, 0x5835u);
    EXPECT_EQ(word(*m, 0x027FFC40) & 0xFFFF, 1u);
    const uint8_t gba[12] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(ram[0x3FFC30 + i], gba[i]) << i;
    EXPECT_EQ(m->hw.wramcnt, 3u);
    EXPECT_EQ(m->hw.powcnt1, 0x820Fu);
    EXPECT_EQ(m->hw.sound.soundbias, 0x200u);
    EXPECT_EQ(m->hw.arm7_page_16(0x206), 0x30u);
    EXPECT_EQ(m->arm9.pc(), 0x02000000u);
    EXPECT_EQ(m->arm7.pc(), 0x03800000u);
    EXPECT_EQ(m->hw.arm9.clock, 0u);
    EXPECT_EQ(m->hw.arm7.clock, 0u);
    // The first sound sample comes before the first HBlank although scheduled second.
    auto order = m->hw.scheduler.sorted();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0].event.kind, Event::SoundSample);
    EXPECT_EQ(order[0].time, 1024u);
    EXPECT_EQ(order[1].event.kind, Event::HBlank);
    EXPECT_EQ(order[1].time, 1536u);
}

TEST(NdsBoot, GbaSlotBytesFromAShortCartridge) {
    struct Case {
        size_t rom_size;
        uint8_t expected[12];
    };
    const Case cases[] = {
        {0xB2, {0x5F, 0, 0, 0x5B, 0, 0, 0xB0, 0xB1, 0xAC, 0xAD, 0xAE, 0xAF}},
        {0xA0, {0x5F, 0, 0, 0x5B, 0, 0, 0x58, 0, 0x56, 0, 0x57, 0}},
    };
    for (const Case& c : cases) {
        emu_nds::hardware::Hardware hw = fresh_hardware();
        std::vector<uint8_t> gba_rom(c.rom_size);
        for (size_t i = 0; i < c.rom_size; ++i) gba_rom[i] = static_cast<uint8_t>(i);
        hw.gba_slot.cartridge = emu_gba_cart::cartridge::Cartridge::create(std::move(gba_rom), std::nullopt, 0);
        auto m = emu_nds::machine::Machine::boot(std::move(hw), true);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(m.hw.main_ram[0x3FFC30 + i], c.expected[i]) << c.rom_size << " " << i;
    }
}

TEST(NdsSlice, SliceEndChoice) {
    auto m = boot_rom(make_rom({0xFE, 0xFF, 0xFF, 0xEA}, {0xFE, 0xFF, 0xFF, 0xEA}));
    auto& s = m->hw.scheduler;
    s.clear();
    s.set_now(1000);
    EXPECT_EQ(m->slice_end(1000, 1000 + 560190), 1064u);  // nothing within 64 cycles
    s.schedule({Event::CartStep}, 1010);
    EXPECT_EQ(m->slice_end(1000, 1000 + 560190), 1010u);
    s.clear();
    s.schedule({Event::CartStep}, 900);  // in the past
    EXPECT_EQ(m->slice_end(1000, 1000 + 560190), 1001u);
    // Both asleep, nothing pending: whole multiples of 64 up to the limit.
    s.clear();
    s.schedule({Event::CartStep}, 11000);
    m->hw.arm9.halted = true;
    m->hw.arm7.halted = true;
    EXPECT_EQ(m->slice_end(1000, 1300), 1320u);
    EXPECT_EQ(m->slice_end(1000, 1000), 1064u);
    EXPECT_EQ(m->slice_end(1000, 30000), 11000u);
    // An interrupt waiting on the ARM9 stops the skip.
    m->hw.arm9.ie = 1;
    m->hw.arm9.if_ = 1;
    EXPECT_EQ(m->slice_end(1000, 1300), 1064u);
}

TEST(NdsSlice, EventsOfOneTimeRunInSchedulingOrderAndFrameEnds) {
    auto m = boot_rom(make_rom({0xFE, 0xFF, 0xFF, 0xEA}, {0xFE, 0xFF, 0xFF, 0xEA}));
    // Run to the frame's end: VBlank begins at line 192, 192 lines after boot.
    int slices = 0;
    while (!m->run_slice(UINT64_MAX)) ++slices;
    EXPECT_EQ(m->hw.vcount, 192u);
    EXPECT_EQ(m->now(), 192 * 2130u);
    // Same-time events keep their scheduling order whatever their kind.
    auto& s = m->hw.scheduler;
    uint64_t t = m->now() + 5;
    s.schedule(Event::timer_overflow(emu_nds::ipc::Side::Arm7, 2), t);
    s.schedule({Event::CartSpiDone}, t);
    s.schedule({Event::SpiDone}, t);
    std::vector<Event::Kind> kinds;
    s.set_now(t);
    for (int i = 0; i < 3; ++i) kinds.push_back(s.pop_due()->second.kind);
    EXPECT_EQ(kinds, (std::vector<Event::Kind>{Event::TimerOverflow, Event::CartSpiDone, Event::SpiDone}));
    EXPECT_EQ(Event::timer_overflow(emu_nds::ipc::Side::Arm7, 2).debug_text(), "TimerOverflow(Arm7, 2)");
}

TEST(NdsSlice, HaltedProcessorsSkipToEvents) {
    // Both processors halt at once: a frame takes few slices and still ends at VBlank.
    auto m = boot_programs("idle7", "idle7");
    m->run_frame();
    uint64_t before = m->now();
    int slices = 0;
    while (!m->run_slice(m->now() + 560190)) ++slices;
    EXPECT_EQ(m->now() - before, 560190u);
    // One slice per event (two a line, one a sound sample) instead of one per 64 cycles.
    EXPECT_LT(slices, 263 * 2 + 548 + 4);
    EXPECT_TRUE(m->hw.arm7.halted);
}

struct MapCase {
    bool arm9;
    uint32_t address;
    int width;
    uint8_t access;
    uint32_t expected;
    uint64_t cycles;
};

TEST(NdsBus, RegionMapReadsAndWaitCycles) {
    auto m = boot_rom(make_rom({0xFE, 0xFF, 0xFF, 0xEA}, {0xFE, 0xFF, 0xFF, 0xEA}));
    auto& hw = m->hw;
    hw.main_ram[0x10] = 0x11;
    hw.main_ram[0x11] = 0x22;
    hw.main_ram[0x12] = 0x33;
    hw.main_ram[0x13] = 0x44;
    hw.shared_wram[0] = 0xAB;
    hw.vram.set_control(0, 0x80);  // bank A in LCDC
    hw.vram.banks[0][0] = 0x5A;
    const uint8_t B = emu_arm::access::BYPASS, S = emu_arm::access::SEQUENTIAL;
    const MapCase cases[] = {
        {true, 0x02000010, 4, 0, 0x44332211, 2},
        {true, 0x02400010, 4, B, 0x44332211, 20},      // DMA: non-sequential word
        {true, 0x02000010, 4, B | S, 0x44332211, 4},
        {true, 0x02000010, 2, B, 0x2211, 18},
        {true, 0x02000012, 2, B | S, 0x4433, 2},
        {true, 0x03000000, 4, 0, 0xFFFFFFFF, 2},       // WRAMCNT 3: unmapped for the ARM9
        {true, 0x068A4000, 4, 0, 0xFFFFFFFF, 2},       // LCDC past bank I
        {true, 0x06800000, 1, 0, 0x5A, 2},
        {true, 0x06900000, 1, 0, 0x5A, 2},             // mirrors 0x06800000
        {true, 0x06A00000, 1, 0, 0x5A, 2},             // bits 21-23 = 5: LCDC
        {true, 0x05000000, 4, 0, 0, 4},
        {true, 0x0A000000, 1, 0, 0xFF, 20},            // empty GBA slot RAM, time 0 (10 cycles)
        {true, 0x08000000, 2, 0, 0xFFFF, 20},
        {true, 0x08000000, 4, S, 0xFFFFFFFF, 24},
        {true, 0x00004000, 4, 0, 0xFFFFFFFF, 2},       // unmapped (no TCM on this path)
        {true, 0xFFFF0000, 4, 0, 0xEAFFFFFE, 2},       // BIOS
        {false, 0x08000000, 2, 0, 0, 1},               // closed slot for the ARM7
        {false, 0x03000000, 1, 0, 0xAB, 1},            // all shared WRAM for the ARM7
        {false, 0x03008000, 1, 0, 0xAB, 1},            // mirrored every 32 KiB
        {false, 0x02000010, 4, 0, 0x44332211, 9},
        {false, 0x02000010, 2, S, 0x2211, 1},
        {false, 0x02000010, 4, S, 0x44332211, 2},
        {false, 0x06000000, 4, 0, 0, 2},
        {false, 0x05000000, 4, 0, 0xFFFFFFFF, 1},
        {false, 0x00000000, 4, 0, 0xEAFFFFFE, 1},
        {false, 0x00004000, 4, 0, 0xFFFFFFFF, 1},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.address << " arm9=" << c.arm9 << " width=" << c.width);
        auto& side = c.arm9 ? hw.arm9 : hw.arm7;
        uint64_t before = side.clock;
        side.fast_step = true;
        uint32_t v = c.arm9 ? hw.arm9_mapped_read(c.address, c.width, c.access)
                            : hw.arm7_mapped_read(c.address, c.width, c.access);
        EXPECT_EQ(v, c.expected);
        EXPECT_EQ(side.clock - before, c.cycles);
        EXPECT_FALSE(side.fast_step);
    }
    // Wi-Fi window waits with WIFIWAITCNT 0: 10 non-sequential, 10 sequential at bit 15, +10 for words.
    hw.io_pages[1][0x206] = 0;
    const MapCase wifi[] = {
        {false, 0x04808000, 2, 0, 0, 10},
        {false, 0x04808000, 2, S, 0, 10},
        {false, 0x04808000, 4, 0, 0, 20},
        {false, 0x04800000, 2, S, 0, 6},
    };
    for (const MapCase& c : wifi) {
        uint64_t before = hw.arm7.clock;
        hw.arm7_mapped_write(c.address, 0, c.width, c.access);
        EXPECT_EQ(hw.arm7.clock - before, c.cycles) << std::hex << c.address;
    }
    // The sound unit's fetch costs nothing.
    uint64_t before = hw.arm7.clock;
    EXPECT_EQ(hw.sound_read_8(0x02000010), 0x11u);
    EXPECT_EQ(hw.arm7.clock, before);
}

TEST(NdsBus, PlacesWritesAndDebuggerAccess) {
    auto m = boot_rom(make_rom({0xFE, 0xFF, 0xFF, 0xEA}, {0xFE, 0xFF, 0xFF, 0xEA}));
    auto& hw = m->hw;
    // Byte writes to palette and OAM are dropped; VRAM takes them.
    hw.arm9_mapped_write(0x05000000, 0x1234, 2, 0);
    hw.arm9_mapped_write(0x05000000, 0xFF, 1, 0);
    EXPECT_EQ(hw.engine_a.palette[0], 0x1234u);
    hw.arm9_mapped_write(0x07000402, 0xBEEF, 2, 0);
    EXPECT_EQ(hw.engine_b.oam[1], 0xBEEFu);
    hw.vram.set_control(2, 0x82);  // bank C to the ARM7
    hw.arm7_mapped_write(0x06000001, 0x77, 1, 0);
    EXPECT_EQ(hw.vram.banks[2][1], 0x77u);
    // A 32-bit read of GBA-slot SRAM repeats its byte.
    hw.gba_slot.cartridge = emu_gba_cart::cartridge::Cartridge{};
    hw.gba_slot.cartridge->backup = emu_gba_cart::backup::Backup::sram();
    std::fill(hw.gba_slot.cartridge->backup.data.begin(), hw.gba_slot.cartridge->backup.data.end(), 0x3C);
    EXPECT_EQ(hw.arm9_mapped_read(0x0A000001, 4, 0), 0x3C3C3C3Cu);
    // peek and poke.
    EXPECT_FALSE(hw.poke(true, 0x04000208, 1));
    EXPECT_EQ(hw.arm9.ime, false);
    EXPECT_EQ(hw.peek(true, 0x04100000), std::nullopt);
    EXPECT_EQ(hw.peek(true, 0x00004000), std::nullopt);
    EXPECT_TRUE(hw.poke(true, 0x05000001, 0x99));
    EXPECT_EQ(hw.engine_a.palette[0], 0x9934u);
    EXPECT_EQ(hw.peek(true, 0x04000300), 1u);
    EXPECT_EQ(hw.peek(false, 0x04808000), 0u);  // Wi-Fi unpowered
    // A word read at an I/O address without a word register joins two halfwords.
    hw.arm9.keycnt = 0x4321;
    EXPECT_EQ(hw.arm9_mapped_read(0x04000130, 4, 0), 0x432103FFu);
    // tcm_write outside both windows writes and charges nothing.
    emu_nds::bus::Arm9TcmBus tcm(m->arm9.model, hw);
    uint64_t before = hw.arm9.clock;
    EXPECT_FALSE(tcm.tcm_write(0x02000000, 0x12345678, 4));
    EXPECT_EQ(hw.arm9.clock, before);
    EXPECT_TRUE(tcm.tcm_write(0x00803FF8, 0xAABBCCDD, 4));
    EXPECT_EQ(hw.arm9.clock, before + 1);
    EXPECT_EQ(tcm.read_32(0x00803FF8, 0), 0xAABBCCDDu);
}

namespace {
// Stops after a number of ARM9 instructions.
struct StopAfter {
    static constexpr bool CHECKS = true;
    int arm9_left;
    int arm7_steps = 0;
    bool after_step(emu_nds::machine::Machine&, int cpu) {
        if (cpu == 1) {
            ++arm7_steps;
            return false;
        }
        return --arm9_left == 0;
    }
};
}  // namespace

TEST(NdsSlice, CheckingStepperStopsMidSliceAndResumes) {
    auto m = boot_programs("timers9", "wram7");
    m->run_frame();
    uint64_t now = m->now();
    uint64_t arm7_clock = m->hw.arm7.clock;
    StopAfter stop{3};
    auto [frame, stopped] = m->run_slice_with(stop, UINT64_MAX);
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(frame);
    EXPECT_EQ(stop.arm7_steps, 0);           // the ARM7 has not run this slice yet
    EXPECT_EQ(m->now(), now);                // nor has time moved
    EXPECT_EQ(m->hw.arm7.clock, arm7_clock);
    ASSERT_TRUE(m->pending_end);
    uint64_t end = *m->pending_end;
    StopAfter never{-1};
    auto [frame2, stopped2] = m->run_slice_with(never, UINT64_MAX);
    EXPECT_FALSE(stopped2);
    EXPECT_GT(never.arm7_steps, 0);
    EXPECT_EQ(m->now(), end);  // the same slice, finished
    EXPECT_FALSE(m->pending_end);
}

TEST(NdsSlice, SavedEventsRefuseWhatIsNeverScheduled) {
    std::vector<uint8_t> bytes;
    emu_core::payload::Append out(bytes);
    Event::timer_overflow(emu_nds::ipc::Side::Arm7, 3).save(out);
    Event{Event::Wifi}.save(out);
    emu_core::payload::Reader in(bytes);
    EXPECT_EQ(Event::load(in), Event::timer_overflow(emu_nds::ipc::Side::Arm7, 3));
    EXPECT_EQ(Event::load(in).kind, Event::Wifi);
    EXPECT_TRUE(in.finish());
    const std::vector<std::vector<uint8_t>> bad = {{8}, {2, 2, 0}, {2, 1, 4}};
    for (const auto& b : bad) {
        emu_core::payload::Reader r(b);
        Event::load(r);
        EXPECT_TRUE(r.failed()) << int(b[0]);
    }
}

namespace {

// The ARM7's bus with every access through the hardware's mapped path: what the inline paths
// of the real bus must agree with.
struct MappedArm7Bus {
    emu_nds::hardware::Hardware& hw;
    uint32_t read_8(uint32_t a, uint8_t k) { return hw.arm7_mapped_read(a, 1, k); }
    uint32_t read_16(uint32_t a, uint8_t k) { return hw.arm7_mapped_read(a, 2, k); }
    uint32_t read_32(uint32_t a, uint8_t k) { return hw.arm7_mapped_read(a, 4, k); }
    void write_8(uint32_t a, uint32_t v, uint8_t k) { hw.arm7_mapped_write(a, v, 1, k); }
    void write_16(uint32_t a, uint32_t v, uint8_t k) { hw.arm7_mapped_write(a, v, 2, k); }
    void write_32(uint32_t a, uint32_t v, uint8_t k) { hw.arm7_mapped_write(a, v, 4, k); }
    void idle() { hw.arm7.clock += 1; }
};

}  // namespace

// The ARM7 runs code and reads and writes data in main RAM without the mapped path: every
// instruction must leave the registers, the pipeline and the clock as the mapped path does. The
// loop crosses ARM and Thumb, branches (non-sequential fetches) and all three widths.
TEST(NdsBus, Arm7MainRamInlineMatchesTheMappedPath) {
    const uint32_t arm[] = {
        0xE3A00402,  // mov r0, #0x02000000
        0xE2801C01,  // add r1, r0, #0x100
        0xE5912000,  // ldr r2, [r1]
        0xE2822001,  // add r2, r2, #1
        0xE5812000,  // str r2, [r1]
        0xE1D130B4,  // ldrh r3, [r1, #4]
        0xE5C12008,  // strb r2, [r1, #8]
        0xE28F4001,  // add r4, pc, #1
        0xE12FFF14,  // bx r4 (Thumb at 0x24)
    };
    const uint16_t thumb[] = {
        0x3201,  // adds r2, #1
        0x600A,  // str r2, [r1]
        0x880B,  // ldrh r3, [r1]
        0x7A0D,  // ldrb r5, [r1, #8]
        0x808A,  // strh r2, [r1, #4]
        0xE7F9,  // b 0x24
    };
    auto fresh = [&] {
        auto hw = std::make_unique<emu_nds::hardware::Hardware>(fresh_hardware());
        std::memcpy(hw->main_ram.data(), arm, sizeof arm);
        std::memcpy(hw->main_ram.data() + 0x24, thumb, sizeof thumb);
        return hw;
    };
    auto fast_hw = fresh(), mapped_hw = fresh();
    emu_nds::bus::Arm7Bus fast(*fast_hw);
    MappedArm7Bus mapped{*mapped_hw};
    emu_nds::machine::Arm7 a, b;
    for (auto* cpu : {&a, &b}) {
        cpu->registers[15] = 0x02000000;
        cpu->set_cpsr(0x1F);
    }
    a.reload_pipeline(fast);
    b.reload_pipeline(mapped);
    for (int n = 0; n < 3000; ++n) {
        a.step(fast);
        b.step(mapped);
        ASSERT_EQ(a.registers, b.registers) << n;
        ASSERT_EQ(a.cpsr, b.cpsr) << n;
        ASSERT_EQ(a.pipeline, b.pipeline) << n;
        ASSERT_EQ(fast_hw->arm7.clock, mapped_hw->arm7.clock) << n;
    }
    EXPECT_TRUE(a.thumb());
    uint32_t count;
    std::memcpy(&count, fast_hw->main_ram.data() + 0x100, 4);
    EXPECT_GT(count, 400u);
    EXPECT_TRUE(fast_hw->main_ram == mapped_hw->main_ram);
}

// ARM9 stores into VRAM skip the mapped path: the same bytes in every bank (several banks may lie
// under one page, or none) and the same cost, for every width, view and the unmapped LCDC tail.
TEST(NdsBus, Arm9VramStoresMatchTheMappedPath) {
    std::mt19937 rng(34);
    auto inline_hw = std::make_unique<emu_nds::hardware::Hardware>(fresh_hardware());
    auto mapped_hw = std::make_unique<emu_nds::hardware::Hardware>(fresh_hardware());
    emu_nds::bus::Arm9Bus bus(*inline_hw);
    for (int layout = 0; layout < 40; ++layout) {
        for (unsigned bank = 0; bank < emu_nds::vram::BANKS; ++bank) {
            const uint8_t control = static_cast<uint8_t>(rng() % 3 ? 0x80 | (rng() & 0x1F) : 0);
            inline_hw->vram.set_control(bank, control);
            mapped_hw->vram.set_control(bank, control);
        }
        for (int n = 0; n < 2000; ++n) {
            const uint32_t address = 0x06000000 | (rng() & 0xFFFFFF);
            const uint32_t value = rng();
            const uint8_t kind = static_cast<uint8_t>(rng() & emu_arm::access::SEQUENTIAL);
            const int width = 1 << (rng() % 3);
            if (width == 1) bus.write_8(address, value, kind);
            else if (width == 2) bus.write_16(address, value, kind);
            else bus.write_32(address, value, kind);
            mapped_hw->arm9_mapped_write(address, value, width, kind);
            ASSERT_EQ(inline_hw->arm9.clock, mapped_hw->arm9.clock) << std::hex << address << " " << width;
        }
        ASSERT_TRUE(inline_hw->vram.banks == mapped_hw->vram.banks) << layout;
    }
}
