// Devices of the machine driven through their registers: timers, DMA, I/O side effects, the
// mixer, the native BIOS's decoders and the saved IPC and math records.
#include <cstring>
#include <random>

#include "emu_nds/io.hpp"
#include "fixture.hpp"

using namespace nds_test;
using emu_nds::hardware::Event;

namespace {
std::unique_ptr<emu_nds::machine::Machine> idle_machine() {
    return boot_rom(make_rom({0xFE, 0xFF, 0xFF, 0xEA}, {0xFE, 0xFF, 0xFF, 0xEA}));
}
}  // namespace

TEST(NdsTimers, ControlWritesCatchUpAndKeepThePartialTick) {
    using emu_nds::timer::Timers;
    // Prescaler switches keep the fraction of a tick, scaled.
    struct Case {
        uint8_t from, to;
        uint64_t elapsed, back;
    };
    for (Case c : {Case{0x81, 0x80, 32, 0}, Case{0x83, 0x82, 512, 128}, Case{0x82, 0x83, 100, 400}}) {
        Timers t;
        t.write_control(0, c.from, 1000);
        uint8_t mask = t.write_control(0, c.to, 1000 + c.elapsed);
        EXPECT_EQ(mask, 0u);
        EXPECT_EQ(t.timers[0].start, 1000 + c.elapsed - c.back);
        EXPECT_EQ(t.timers[0].counter, c.elapsed / emu_nds::timer::PRESCALERS[c.from & 3]);
    }
    // A write after the overflow time but before its event counts the overflow itself.
    Timers t;
    t.timers[0].reload = 0xFFF0;
    t.timers[1].reload = 0xFFFF;
    t.write_control(1, 0xC4, 0);
    t.write_control(0, 0xC0, 0);  // overflows every 16 cycles
    uint8_t mask = t.write_control(0, 0xC0, 40);  // overflows at 16 and 32 passed
    EXPECT_EQ(mask, 0x3u);
    EXPECT_EQ(t.timers[0].start, 40u);  // reloaded at 32, then brought up to 40
    EXPECT_EQ(t.timers[0].counter, 0xFFF8u);
    EXPECT_EQ(t.first_overflow(0), 48u);
    EXPECT_EQ(t.timers[1].counter, 0xFFFFu);  // wrapped twice from 0xFFFF, reloaded each time
    // Enabling an already running timer does not reload it.
    EXPECT_EQ(t.read_counter(0, 44), 0xFFFCu);
    // Reading past the overflow time before the event gives the low 16 bits of the sum.
    EXPECT_EQ(t.read_counter(0, 50), 0x0002u);
    EXPECT_TRUE(t.in_range(40));
    EXPECT_FALSE(t.in_range(48 + 0x1000001));
}

TEST(NdsTimers, OverflowEventsOnTheMachine) {
    auto m = idle_machine();
    auto& hw = m->hw;
    // ARM7 timer 0: reload 0xFFFF, prescaler 1: an overflow every bus cycle.
    hw.write_half(1, 0x100, 0xFFFF, 0xFFFF);
    hw.write_half(1, 0x102, 0x00C0, 0xFFFF);
    auto entries = hw.scheduler.sorted();
    auto is_timer = [](const auto& e) { return e.event.kind == Event::TimerOverflow; };
    ASSERT_EQ(std::count_if(entries.begin(), entries.end(), is_timer), 1);
    uint64_t now = m->now();
    m->run_slice(UINT64_MAX);
    EXPECT_EQ(hw.arm7.if_ & 0x78, 0x08u);
    EXPECT_EQ(hw.arm9.if_ & 0x78, 0u);  // only the ARM7's registers change
    entries = hw.scheduler.sorted();
    auto it = std::find_if(entries.begin(), entries.end(), is_timer);
    ASSERT_NE(it, entries.end());
    EXPECT_EQ(it->time, m->now() + 1);
    EXPECT_EQ(it->event.side, emu_nds::ipc::Side::Arm7);
    EXPECT_GT(m->now(), now);
    // Stopping removes the event.
    hw.write_half(1, 0x102, 0, 0xFFFF);
    entries = hw.scheduler.sorted();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), is_timer), 0);
}

TEST(NdsDma, TransferCostsAndLatching) {
    auto m = idle_machine();
    auto& hw = m->hw;
    auto run = [&](int side, unsigned ch, uint32_t sad, uint32_t dad, uint32_t cnt) {
        uint32_t base = 0xB0 + 12 * ch;
        hw.write_word(side, base, sad, ~0u);
        hw.write_word(side, base + 4, dad, ~0u);
        hw.write_word(side, base + 8, cnt, ~0u);
        uint64_t before = hw.side(side).clock;
        while (hw.side(side).dma.channels[ch].pending) hw.run_dma_channel(side, ch);
        return hw.side(side).clock - before;
    };
    // Main RAM to main RAM: 40 for the first word unit, 8 for each later one; halfwords 36 and 4.
    EXPECT_EQ(run(0, 0, 0x02100000, 0x02200000, 0x84000000u | 4), 40u + 3 * 8);
    EXPECT_EQ(run(0, 0, 0x02100000, 0x02200000, 0x80000000u | 4), 36u + 3 * 4);
    // The ARM7's channel 0 masks its source to 27 bits; channel 1 keeps 28.
    hw.write_word(1, 0xB0, 0x08000000, ~0u);
    hw.write_word(1, 0xB8, 0x90000000u | 1, ~0u);  // VBlank timing: latched, not run
    EXPECT_EQ(hw.arm7.dma.channels[0].current_source, 0u);
    hw.write_word(1, 0xBC, 0x08000000, ~0u);
    hw.write_word(1, 0xC4, 0x90000000u | 1, ~0u);
    EXPECT_EQ(hw.arm7.dma.channels[1].current_source, 0x08000000u);
    // Enabling twice latches once: a changed source does not reach the running channel.
    hw.write_word(1, 0xB0, 0x02000000, ~0u);
    hw.write_word(1, 0xB8, 0x90000000u | 1, ~0u);
    EXPECT_EQ(hw.arm7.dma.channels[0].current_source, 0u);
    // A slot-1 channel moves one unit per trigger; its interrupt comes after the last.
    hw.write_word(0, 0xD4, 0x02100000, ~0u);
    hw.write_word(0, 0xD8, 0x02300000, ~0u);
    hw.write_word(0, 0xDC, 0xC4000000u | (5u << 27) | 128, ~0u);
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(hw.arm9.if_ & (1u << 11), 0u);
        hw.arm9.dma.trigger(5);
        hw.run_dma_channel(0, 3);
    }
    EXPECT_NE(hw.arm9.if_ & (1u << 11), 0u);
    EXPECT_EQ(hw.arm9.dma.channels[3].control >> 31, 0u);
    // A geometry channel moves at most 112 units per run and is watched while enabled.
    hw.write_word(0, 0xC8, 0x02100000, ~0u);
    hw.write_word(0, 0xCC, 0x02300000, ~0u);
    hw.write_word(0, 0xD0, 0x84000000u | (7u << 27) | 300, ~0u);
    EXPECT_TRUE(hw.arm9.dma.waiting_for());
    hw.arm9.dma.trigger(7);
    hw.run_dma_channel(0, 2);
    EXPECT_EQ(hw.arm9.dma.channels[2].remaining, 300u - 112);
    EXPECT_FALSE(hw.arm9.dma.channels[2].pending);
}

// A DMA from the fill registers reads its value once; every unit still costs and counts what a
// mapped read of the register would. The reference moves the same units one access at a time.
TEST(NdsDma, FillFromTheFillRegistersMatchesUnitByUnitCopies) {
    struct Case {
        uint32_t destination, control;
    };
    const Case cases[] = {
        {0x02100000, 0x85000000u | 64},  // words into main RAM (source fixed)
        {0x06800000, 0x81000000u | 96},  // halfwords into LCDC VRAM
        {0x03FFFFF8, 0x85000000u | 4},   // the last two words land in DISPCNT and DISPSTAT
    };
    for (const Case& c : cases) {
        auto fast = idle_machine();
        auto slow = idle_machine();
        for (auto* hw : {&fast->hw, &slow->hw}) {
            hw->arm9_mapped_write(0x04000247, 0, 1, 0);     // shared WRAM to the ARM9
            hw->arm9_mapped_write(0x04000240, 0x80, 1, 0);  // VRAM A to LCDC
            hw->arm9_mapped_write(0x040000EC, 0x5A5AA5A5u, 4, 0);
            hw->effects_watched[0] = true;
        }
        fast->hw.arm9_mapped_write(0x040000D4, 0x040000EC, 4, 0);
        fast->hw.arm9_mapped_write(0x040000D8, c.destination, 4, 0);
        fast->hw.arm9_mapped_write(0x040000DC, c.control, 4, 0);
        uint64_t start = fast->hw.arm9.clock;
        uint32_t fast_effects = fast->hw.effects[0];
        while (fast->hw.arm9.dma.channels[3].pending) fast->hw.run_dma_channel(0, 3);

        auto& s = slow->hw;
        uint64_t slow_start = s.arm9.clock;
        uint32_t slow_effects = s.effects[0];
        const int size = (c.control & (1u << 26)) ? 4 : 2;
        for (uint32_t i = 0; i < (c.control & 0xFFFF); ++i) {
            uint8_t kind = emu_arm::access::BYPASS | (i ? emu_arm::access::SEQUENTIAL : 0);
            s.arm9_mapped_write(c.destination + i * size, s.arm9_mapped_read(0x040000EC, size, kind), size, kind);
        }
        SCOPED_TRACE(::testing::Message() << std::hex << c.destination);
        EXPECT_EQ(fast->hw.arm9.clock - start, s.arm9.clock - slow_start);
        EXPECT_EQ(fast->hw.effects[0] - fast_effects, s.effects[0] - slow_effects);
        for (uint32_t i = 0; i < (c.control & 0xFFFF) * size; ++i) {
            uint32_t a = c.destination + i;
            ASSERT_EQ(fast->hw.peek(true, a), s.peek(true, a)) << std::hex << a;
        }
        EXPECT_EQ(fast->hw.peek(true, c.destination), uint8_t{0xA5});
    }
}

// Later DMA units between main RAM (or the fill value) and main RAM or VRAM skip the mapped
// accesses: the same memory, cycles and effect counts as moving every unit through them, also
// where the run crosses a bank edge, a page shared by two banks, the end of the LCDC view, or
// leaves main RAM at either end.
TEST(NdsDma, PlainRunsMatchUnitByUnitAccesses) {
    struct Case {
        uint32_t source, destination, control;
        uint8_t bank_a, bank_b, bank_c;
    };
    const Case cases[] = {
        {0x02100000, 0x0601FF80, 0x84000000u | 64, 0x81, 0x89, 0x00},   // words over banks A and B of BgA
        {0x02100002, 0x0601FF00, 0x80000000u | 256, 0x81, 0x00, 0x81},  // halfwords from a page of A and C into none
        {0x040000EC, 0x068A3F80, 0x85000000u | 64, 0x80, 0x80, 0x80},   // fill past the end of the LCDC view
        {0x040000EC, 0x02000010, 0x81200000u | 32, 0x80, 0x00, 0x00},   // fill downwards out of main RAM
        {0x02FFFFF0, 0x02100000, 0x84000000u | 16, 0x80, 0x00, 0x00},   // a source running into work RAM
        {0x02100000, 0x06000040, 0x84800000u | 40, 0x81, 0x00, 0x00},   // a source running down, into BgA
    };
    for (const Case& c : cases) {
        auto fast = idle_machine();
        auto slow = idle_machine();
        for (auto* hw : {&fast->hw, &slow->hw}) {
            for (uint32_t i = 0; i < 0x400000; i += 4) {
                const uint32_t word = i * 2654435761u;
                std::memcpy(hw->main_ram.data() + i, &word, 4);
            }
            hw->arm9_mapped_write(0x04000247, 0, 1, 0);  // shared WRAM to the ARM9
            hw->arm9_mapped_write(0x04000240, c.bank_a, 1, 0);
            hw->arm9_mapped_write(0x04000241, c.bank_b, 1, 0);
            hw->arm9_mapped_write(0x04000242, c.bank_c, 1, 0);
            hw->arm9_mapped_write(0x04000249, 0x80, 1, 0);  // bank I to LCDC
            hw->arm9_mapped_write(0x040000EC, 0x5A5AA5A5u, 4, 0);
            hw->effects_watched[0] = true;
        }
        fast->hw.arm9_mapped_write(0x040000D4, c.source, 4, 0);
        fast->hw.arm9_mapped_write(0x040000D8, c.destination, 4, 0);
        fast->hw.arm9_mapped_write(0x040000DC, c.control, 4, 0);
        const uint64_t start = fast->hw.arm9.clock;
        const uint32_t fast_effects = fast->hw.effects[0];
        while (fast->hw.arm9.dma.channels[3].pending) fast->hw.run_dma_channel(0, 3);

        auto& s = slow->hw;
        const uint64_t slow_start = s.arm9.clock;
        const uint32_t slow_effects = s.effects[0];
        const int size = (c.control & (1u << 26)) ? 4 : 2;
        auto step = [&](unsigned field) { return field == 1 ? -size : field == 2 ? 0 : size; };
        const int32_t dst_step = step((c.control >> 21) & 3), src_step = step((c.control >> 23) & 3);
        for (uint32_t i = 0; i < (c.control & 0xFFFF); ++i) {
            const uint8_t kind = emu_arm::access::BYPASS | (i ? emu_arm::access::SEQUENTIAL : 0);
            const uint32_t value = s.arm9_mapped_read(c.source + i * src_step, size, kind);
            s.arm9_mapped_write(c.destination + i * dst_step, value, size, kind);
        }
        SCOPED_TRACE(::testing::Message() << std::hex << c.source << " " << c.destination);
        EXPECT_EQ(fast->hw.arm9.clock - start, s.arm9.clock - slow_start);
        EXPECT_EQ(fast->hw.effects[0] - fast_effects, s.effects[0] - slow_effects);
        EXPECT_FALSE(fast->hw.arm9.fast_step);
        EXPECT_TRUE(fast->hw.vram == s.vram);
        EXPECT_TRUE(fast->hw.main_ram == s.main_ram);
        EXPECT_TRUE(fast->hw.shared_wram == s.shared_wram);
    }
}

// The ARM9's stores into VRAM take their own short way (they leave the fast step on): the same
// cycles, counts and bytes as mapped stores, in every view, past the end of the LCDC view, in
// pages of one bank, of none and of two.
TEST(NdsDma, ProcessorVramStoresMatchMappedStores) {
    auto quick = idle_machine();
    auto mapped = idle_machine();
    std::mt19937 rng(38);
    for (auto* hw : {&quick->hw, &mapped->hw}) {
        hw->arm9_mapped_write(0x04000240, 0x81, 1, 0);  // A: BgA at 0
        hw->arm9_mapped_write(0x04000241, 0x81, 1, 0);  // B: BgA at 0 as well
        hw->arm9_mapped_write(0x04000242, 0x84, 1, 0);  // C: BgB
        hw->arm9_mapped_write(0x04000243, 0x80, 1, 0);  // D: LCDC
        hw->arm9_mapped_write(0x04000244, 0x82, 1, 0);  // E: ObjA
        hw->arm9_mapped_write(0x04000249, 0x80, 1, 0);  // I: LCDC, up to the view's end
        hw->effects_watched[0] = true;
    }
    for (int n = 0; n < 20000; ++n) {
        const uint32_t address = 0x06000000u | (rng() & 0xFFFFFF);
        const int width = 1 << (rng() % 3);
        const uint32_t value = rng();
        const uint8_t kind = rng() & 1 ? emu_arm::access::SEQUENTIAL : 0;
        const uint64_t quick_clock = quick->hw.arm9.clock, mapped_clock = mapped->hw.arm9.clock;
        const uint32_t quick_effects = quick->hw.effects[0], mapped_effects = mapped->hw.effects[0];
        quick->hw.arm9_vram_write(address, value, width, kind);
        mapped->hw.arm9_mapped_write(address, value, width, kind);
        ASSERT_EQ(quick->hw.arm9.clock - quick_clock, mapped->hw.arm9.clock - mapped_clock) << std::hex << address;
        ASSERT_EQ(quick->hw.effects[0] - quick_effects, mapped->hw.effects[0] - mapped_effects) << std::hex << address;
    }
    EXPECT_TRUE(quick->hw.vram == mapped->hw.vram);
}

TEST(NdsIo, RegisterSideEffects) {
    auto m = idle_machine();
    auto& hw = m->hw;
    // A byte write to IF's low byte acknowledges bits 0-3 only.
    hw.arm9.if_ = 0xFFFF;
    hw.write_half(0, 0x214, 0x0F, 0x00FF);
    EXPECT_EQ(hw.arm9.if_, 0xFFF0u);
    // KEYCNT's high byte re-evaluates the keypad interrupt of both processors.
    hw.keyinput = 0x3FE;  // A held
    hw.arm7.keycnt = 0x0001;
    hw.write_half(0, 0x132, 0x0001, 0x00FF);
    hw.write_half(0, 0x132, 0x4000, 0xFF00);
    EXPECT_NE(hw.arm9.if_ & (1u << 12), 0u);
    hw.write_half(1, 0x132, 0x4000, 0xFF00);
    EXPECT_NE(hw.arm7.if_ & (1u << 12), 0u);
    // HALTCNT halts without touching POSTFLG; POSTFLG bit 0 stays once set.
    hw.arm7.postflg = 0;
    hw.write_half(1, 0x300, 0x8300, 0xFFFF);
    EXPECT_TRUE(hw.arm7.halted);
    EXPECT_EQ(hw.arm7.postflg, 0u);
    hw.write_half(1, 0x300, 0x0001, 0xFFFF);
    hw.write_half(1, 0x300, 0x0000, 0xFFFF);
    EXPECT_EQ(hw.arm7.postflg, 1u);
    // VRAMCNT: bank A to LCDC, bank B to engine A's backgrounds; reads back with bits 5-6 clear.
    hw.write_half(0, 0x240, 0x81E0, 0xFFFF);
    EXPECT_EQ(hw.arm9_page_16(0x240), 0x8180u);
    ASSERT_TRUE(hw.vram.mapping[0]);
    EXPECT_EQ(hw.vram.mapping[0]->view, emu_nds::vram::Lcdc);
    EXPECT_EQ(hw.vram.mapping[1]->view, emu_nds::vram::BgA);
    EXPECT_EQ(hw.vram.mapping[1]->offset, 0u);
    // Bank C to the ARM7 shows in VRAMSTAT.
    hw.write_half(0, 0x242, 0x0082, 0x00FF);
    EXPECT_EQ(hw.arm7_page_16(0x240) & 3, 1u);
    // The ARM7's EXMEMCNT write changes its own timings only; the ARM9's moves the slot.
    hw.write_half(1, 0x204, 0x0080, 0xFFFF);
    EXPECT_EQ(hw.exmemcnt, 0u);
    hw.write_half(0, 0x204, 0x0880, 0xFFFF);
    EXPECT_EQ(hw.place(false, 0x08000000).kind, emu_nds::hardware::PlaceKind::GbaRom);
    EXPECT_EQ(hw.arm7_page_16(0x204), 0x0880u);
    // SOUNDxCNT: the channel restarts only on a 0-to-1 change of bit 31.
    hw.write_half(1, 0x402, 0x8000, 0xFFFF);
    hw.sound.channels[0].position = 5;
    hw.write_half(1, 0x402, 0x8000, 0xFFFF);
    EXPECT_EQ(hw.sound.channels[0].position, 5u);
    EXPECT_EQ(hw.arm7_page_16(0x402), 0x8000u);
    EXPECT_EQ(hw.arm7_page_16(0x404), 0u);  // SAD reads 0
    // GXFIFO unpacking.
    auto& g = hw.gpu3d;
    g.fifo.clear();
    g.swap = 0;  // hold the queue so it can be looked at
    hw.write_word(0, 0x400, 0x00000000, ~0u);
    EXPECT_TRUE(g.fifo.empty());
    hw.write_word(0, 0x400, 0x00001511, ~0u);
    ASSERT_EQ(g.fifo.size(), 2u);
    EXPECT_EQ(g.fifo[0].command, 0x11u);
    EXPECT_EQ(g.fifo[1].command, 0x15u);
    hw.write_word(0, 0x400, 0x00000020, ~0u);
    EXPECT_EQ(g.fifo.size(), 2u);
    hw.write_word(0, 0x400, 0x7FFF, ~0u);
    ASSERT_EQ(g.fifo.size(), 3u);
    EXPECT_EQ(g.fifo[2].command, 0x20u);
    EXPECT_EQ(g.fifo[2].parameter, 0x7FFFu);
    hw.write_word(0, 0x440 + 4 * 0x0F, 1, ~0u);  // port of no command: dropped
    EXPECT_EQ(g.fifo.size(), 3u);
}

TEST(NdsIpc, LoadedQueuesLongerThanTheHardwareAreRefused) {
    emu_nds::ipc::Ipc ipc;
    for (uint32_t i = 0; i < 16; ++i) ipc.ends[1].fifo.push_back(i);
    std::vector<uint8_t> bytes;
    emu_core::payload::Append out(bytes);
    ipc.save(out);
    {
        emu_core::payload::Reader in(bytes);
        EXPECT_EQ(emu_nds::ipc::Ipc::load(in), ipc);
        EXPECT_TRUE(in.finish());
    }
    ipc.ends[1].fifo.push_back(16);
    bytes.clear();
    ipc.save(out);
    emu_core::payload::Reader in(bytes);
    emu_nds::ipc::Ipc::load(in);
    EXPECT_TRUE(in.failed());
}

TEST(NdsMath, SavedRecordRoundTrips) {
    emu_nds::math::Math m;
    m.div_mode = 2;
    m.numerator = 0x123456789ull;
    m.write(0x18, 7);
    std::vector<uint8_t> bytes;
    emu_core::payload::Append out(bytes);
    m.save(out);
    emu_core::payload::Reader in(bytes);
    EXPECT_EQ(emu_nds::math::Math::load(in), m);
    EXPECT_TRUE(in.finish());
}

namespace {
// One output sample from the given channel set-up, sound master on at full volume.
struct Mix {
    std::unique_ptr<emu_nds::machine::Machine> m = idle_machine();
    emu_nds::hardware::Hardware& hw = m->hw;
    Mix() {
        hw.scheduler.clear();
        hw.sound.soundcnt = 0x807F;
    }
    uint32_t sample() {
        hw.sound_sample(hw.scheduler.now());
        return hw.sound.samples.back();
    }
};
int16_t left(uint32_t s) { return static_cast<int16_t>(s & 0xFFFF); }
int16_t right(uint32_t s) { return static_cast<int16_t>(s >> 16); }
}  // namespace

TEST(NdsMixer, ChannelStepsAndPanning) {
    // Period 512 steps once per output sample, 256 twice, 1024 every second sample.
    for (auto [timer, steps] : {std::pair<uint16_t, uint32_t>{0xFE00, 10}, {0xFF00, 20}, {0xFC00, 5}}) {
        Mix x;
        auto& ch = x.hw.sound.channels[0];
        ch.control = 0x80000000u | (3u << 29);  // PSG on channel 0: silent, but it steps
        ch.timer = timer;
        for (int i = 0; i < 10; ++i) x.sample();
        EXPECT_EQ(ch.position, steps) << timer;
    }
    // Volume 127, divider 0, panning 0, sample 0x7FFF: left 8064, right 0; panning 127 mostly right.
    Mix x;
    auto& ch = x.hw.sound.channels[8];
    ch.control = 0x80000000u | (3u << 29) | (7u << 24) | 127;
    ch.timer = 0xFE00;
    uint32_t s = x.sample();
    EXPECT_EQ(left(s), 8064);
    EXPECT_EQ(right(s), 0);
    ch.control |= 127u << 16;
    s = x.sample();
    EXPECT_EQ(left(s), (0x7FFF * 127 * 1 * 127) >> 23);
    EXPECT_EQ(right(s), (int64_t{0x7FFF} * 127 * 127 * 127) >> 23);
    // Master off: silence.
    x.hw.sound.soundcnt = 0x007F;
    EXPECT_EQ(x.sample(), 0u);
}

// With nothing playing the mixer gives silence without working out the channels. A unit that
// mixes a channel at volume 0 all along takes the full path every sample: both give the same
// samples and channel states, also for a channel started and one stopped in the middle.
TEST(NdsMixer, IdleSamplesMatchTheFullMix) {
    Mix quick, full;
    auto& always = full.hw.sound.channels[15];
    always.control = 0x80000000u | (3u << 29) | (64u << 16);  // noise at volume 0, centred
    always.timer = 0xFF00;
    for (auto* hw : {&quick.hw, &full.hw}) {
        for (uint32_t i = 0; i < 256; ++i) hw->main_ram[0x1000 + i] = static_cast<uint8_t>(i * 37);
        auto& ch = hw->sound.channels[4];
        ch.source = 0x02001000;
        ch.timer = 0xFD00;
        ch.length = 16;
    }
    for (int n = 0; n < 300; ++n) {
        for (auto* hw : {&quick.hw, &full.hw}) {
            auto& ch = hw->sound.channels[4];
            if (n == 100) hw->sound.write(0x440, 0x7F7F, 0xFFFF);  // 8-bit PCM, one shot, volume 127, panning 127
            if (n == 100) hw->sound.write(0x442, 0x9000, 0xFFFF);
            if (n == 220) ch.control = 0x80000000u | (1u << 29) | (1u << 27) | 90;  // 16-bit PCM, looped
            if (n == 260) hw->sound.write(0x442, 0x0000, 0xFFFF);                  // stopped again
        }
        ASSERT_EQ(quick.sample(), full.sample()) << n;
        ASSERT_EQ(quick.hw.sound.channels[4], full.hw.sound.channels[4]) << n;
    }
    EXPECT_EQ(quick.hw.sound.samples, full.hw.sound.samples);
    // Both stretches of playing are heard.
    const auto& out = quick.hw.sound.samples;
    EXPECT_GT(std::count_if(out.begin() + 100, out.begin() + 200, [](uint32_t v) { return v != 0; }), 60);
    EXPECT_GT(std::count_if(out.begin() + 220, out.begin() + 260, [](uint32_t v) { return v != 0; }), 30);
}

TEST(NdsMixer, PsgDutyNoiseAndOneShotPcm) {
    Mix x;
    auto& sq = x.hw.sound.channels[8];
    sq.control = 0x80000000u | (3u << 29) | (0u << 24) | 127;
    sq.timer = 0xFE00;
    std::vector<int> highs;
    for (int i = 0; i < 16; ++i) highs.push_back(left(x.sample()) > 0);
    EXPECT_EQ(highs, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
    sq.control = 0;
    auto& noise = x.hw.sound.channels[14];
    noise.control = 0x80000000u | (3u << 29) | 127;
    noise.timer = 0xFE00;
    noise.lfsr = 0x7FFF;
    EXPECT_LT(left(x.sample()), 0);
    EXPECT_EQ(noise.lfsr, 0x5FFFu);
    noise.control = 0;
    // One-shot PCM16 of one word: samples 0 and 1, then it stops and falls silent.
    x.hw.main_ram[0] = 0x00;
    x.hw.main_ram[1] = 0x40;
    x.hw.main_ram[2] = 0x00;
    x.hw.main_ram[3] = 0x20;
    auto& pcm = x.hw.sound.channels[0];
    pcm.control = 0x80000000u | (1u << 29) | (2u << 27) | 127;
    pcm.source = 0x02000000;
    pcm.timer = 0xFE00;
    pcm.length = 1;
    EXPECT_GT(left(x.sample()), 0);
    EXPECT_GT(left(x.sample()), 0);
    EXPECT_EQ(x.sample(), 0u);
    EXPECT_EQ(pcm.control >> 31, 0u);
    EXPECT_EQ(pcm.sample, 0);
}

TEST(NdsMixer, AdpcmStepsAndLoopState) {
    Mix x;
    // Header: predictor 0, index 0; data nibbles 7 then 8, looped from sample 8.
    uint8_t data[8] = {0, 0, 0, 0, 0x87, 0x87, 0x87, 0x87};
    std::memcpy(x.hw.main_ram.data(), data, 8);
    auto& ch = x.hw.sound.channels[0];
    ch.control = 0x80000000u | (2u << 29) | (1u << 27) | 127;
    ch.source = 0x02000000;
    ch.timer = 0xFE00;
    ch.length = 2;
    x.sample();
    EXPECT_EQ(ch.predictor, 11);  // nibble 7 with step 7 adds 0 + 1 + 3 + 7
    ASSERT_TRUE(ch.loop_state);
    EXPECT_EQ(ch.loop_state->saved_predictor, 0);
    x.sample();
    EXPECT_EQ(ch.predictor, 11 - 2);  // nibble 8 at index 8 (step 16) subtracts 16 >> 3
    EXPECT_EQ(ch.index, 7u);
    for (int i = 0; i < 6; ++i) x.sample();
    x.sample();  // looped: the saved state is back before the first nibble
    EXPECT_EQ(ch.predictor, 11);
    // A loaded index beyond the table never indexes past it.
    ch.index = 200;
    x.sample();
    EXPECT_LE(ch.index, 88u);
}

TEST(NdsMixer, SamplesAreBoundedToASecond) {
    Mix x;
    for (size_t i = 0; i < emu_nds::sound::MAX_SAMPLES + 10; ++i) x.sample();
    EXPECT_LE(x.hw.sound.samples.size(), emu_nds::sound::MAX_SAMPLES);
}

namespace {
// A flat bus over a byte array for the decoders.
struct FlatBus {
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x1000, 0);
    uint32_t read_8(uint32_t a, uint8_t) { return mem[a & 0xFFF]; }
    uint32_t read_16(uint32_t a, uint8_t) { return mem[a & 0xFFE] | mem[(a & 0xFFE) + 1] << 8; }
    uint32_t read_32(uint32_t a, uint8_t) { return read_16(a & ~3u, 0) | read_16((a & ~3u) + 2, 0) << 16; }
    void write_8(uint32_t a, uint32_t v, uint8_t) { mem[a & 0xFFF] = static_cast<uint8_t>(v); }
    void write_16(uint32_t a, uint32_t v, uint8_t) {
        write_8(a & ~1u, v, 0);
        write_8((a & ~1u) + 1, v >> 8, 0);
    }
    void write_32(uint32_t a, uint32_t v, uint8_t) {
        write_16(a & ~3u, v, 0);
        write_16((a & ~3u) + 2, v >> 16, 0);
    }
    void idle() {}
};

std::vector<uint8_t> decode(emu_nds::bios::decompress::Decoder d, std::vector<uint32_t> units, uint32_t size,
                            uint32_t unit = 1, FlatBus* use = nullptr) {
    FlatBus own;
    FlatBus& bus = use ? *use : own;
    auto out = emu_arm::bios::Output::to(0x100, unit, size);
    for (uint32_t u : units) d.feed(u, out, bus);
    return {bus.mem.begin() + 0x100, bus.mem.begin() + 0x100 + size};
}
}  // namespace

TEST(NdsBiosDecoders, Lz77RunLengthAndHuffman) {
    using emu_nds::bios::decompress::Decoder;
    Decoder lz{};
    lz.tag = Decoder::Lz77Tag;
    EXPECT_EQ(decode(lz, {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x80, 0x00, 0x00}, 11),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8}));
    // With 16-bit units the back-reference reads what memory held in the unit being gathered.
    FlatBus old;
    old.mem[0x100] = 0x99;
    EXPECT_EQ(decode(lz, {0x40, 0x11, 0x00, 0x00}, 4, 2, &old), (std::vector<uint8_t>{0x11, 0x99, 0x99, 0x00}));
    Decoder rle{};
    rle.tag = Decoder::RleTag;
    EXPECT_EQ(decode(rle, {0x82, 0x41, 0x02, 0x41, 0x42, 0x43}, 8),
              (std::vector<uint8_t>{0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x42, 0x43}));
    // Huffman, 8-bit symbols, root with two leaves 'a' (bit 0) and 'b' (bit 1).
    FlatBus hb;
    Decoder hf{};
    hf.tag = Decoder::HuffmanTag;
    hf.huffman = {8, 0x800, 0, 0, 0x801, 0, 0};
    auto got = decode(hf, {0x01, 0xC0, 'a', 'b', 0x60000000u}, 4, 4, &hb);
    EXPECT_EQ(std::string(got.begin(), got.end()), "abba");
    // 4-bit symbols: two make a byte, the first in the low nibble.
    FlatBus hb4;
    hf.huffman = {4, 0x800, 0, 0, 0x801, 0, 0};
    got = decode(hf, {0x01, 0xC0, 0x3, 0xA, 0x40000000u}, 4, 4, &hb4);
    EXPECT_EQ(got[0], 0xA3u);
    EXPECT_EQ(got[1], 0x33u);
}

TEST(NdsBiosDecoders, VolumeTable) {
    EXPECT_EQ(emu_nds::bios::volume_table(723), 127u);
    EXPECT_EQ(emu_nds::bios::volume_table(0), 0u);
    // 482 carries the factor 8 and 483 the factor 4, so 483 is about half of 482.
    int a = emu_nds::bios::volume_table(482), b = emu_nds::bios::volume_table(483);
    EXPECT_NEAR(a / 2.0, b, 1.0);
}

TEST(NdsIo, RegisterListing) {
    EXPECT_EQ(emu_nds::io::ARM9_REGISTERS.size(), 157u);
    EXPECT_EQ(emu_nds::io::ARM7_REGISTERS.size(), 134u);
    for (const auto* table : {&emu_nds::io::ARM9_REGISTERS[0], &emu_nds::io::ARM7_REGISTERS[0]}) {
        size_t n = table == &emu_nds::io::ARM9_REGISTERS[0] ? 157 : 134;
        for (size_t i = 1; i < n; ++i) EXPECT_LT(table[i - 1].address, table[i].address) << table[i].name;
    }
    EXPECT_STREQ(emu_nds::io::ARM9_REGISTERS[155].name, "MASTER_BRIGHT (B)");
    EXPECT_EQ(emu_nds::io::ARM9_REGISTERS[155].address, 0x0400106Cu);
    auto m = idle_machine();
    auto find = [](const auto& table, const char* name) {
        for (const auto& row : table)
            if (std::string(row.name) == name) return row;
        return table[0];
    };
    EXPECT_EQ(emu_nds::io::read_register(m->hw, true, find(emu_nds::io::ARM9_REGISTERS, "POWCNT1")), 0x820Fu);
    EXPECT_EQ(emu_nds::io::read_register(m->hw, true, find(emu_nds::io::ARM9_REGISTERS, "WRAMCNT")), 3u);
    EXPECT_EQ(emu_nds::io::read_register(m->hw, false, find(emu_nds::io::ARM7_REGISTERS, "SOUNDBIAS")), 0x200u);
    EXPECT_EQ(emu_nds::io::read_register(m->hw, false, find(emu_nds::io::ARM7_REGISTERS, "WRAMSTAT")), 3u);
    // Listing the receive port takes nothing from the queue.
    m->hw.ipc.ends[1].fifo.push_back(0x1234);
    EXPECT_EQ(emu_nds::io::read_register(m->hw, true, find(emu_nds::io::ARM9_REGISTERS, "IPCFIFORECV")), 0x1234u);
    EXPECT_EQ(m->hw.ipc.ends[1].fifo.size(), 1u);
}

TEST(NdsMixer, CaptureAndAddMode) {
    Mix x;
    auto constant = [&](unsigned n) {
        auto& ch = x.hw.sound.channels[n];
        ch.control = 0x80000000u | (3u << 29) | (7u << 24) | 127;  // PSG duty 7: always +0x7FFF
        ch.timer = 0xFE00;
    };
    constant(8);
    // Capture unit 0 from the mixer into main RAM, 16-bit, one-shot of one word.
    auto& cap = x.hw.sound.captures[0];
    cap.control = 0x80 | 0x04;
    cap.destination = 0x02001000;
    cap.length = 1;
    x.hw.sound.channels[1].timer = 0xFE00;  // unit 0 runs on channel 1's timer
    x.sample();
    x.sample();
    int16_t h;
    std::memcpy(&h, x.hw.main_ram.data() + 0x1000, 2);
    // L = 128 * 0x7FFF * 127, >> 6, then the top 16 of 24 bits.
    int32_t s = static_cast<int32_t>((int64_t{128} * 0x7FFF * 127) >> 6);
    EXPECT_EQ(h, static_cast<int16_t>((std::min(s, 0x7FFFFF)) >> 8));
    EXPECT_EQ(cap.control & 0x80, 0u);  // one-shot: stopped after its word
    // Add mode: channel 1 joins channel 0 before panning and is not mixed on its own.
    Mix y;
    for (unsigned n : {0u, 1u}) {
        auto& ch = y.hw.sound.channels[n];
        ch.control = 0x80000000u | (1u << 29) | (1u << 27) | 127;  // PCM16 looping
        ch.source = 0x02000000;
        ch.timer = 0xFE00;
        ch.length = 1;
    }
    y.hw.main_ram[0] = 0xFF;
    y.hw.main_ram[1] = 0x3F;  // 0x3FFF
    y.hw.main_ram[2] = 0xFF;
    y.hw.main_ram[3] = 0x3F;
    y.hw.sound.channels[1].control |= 127u << 16;  // panned right on its own
    uint32_t plain = y.sample();
    y.hw.sound.captures[0].control = 0x81;
    y.hw.sound.captures[0].destination = 0x02002000;
    y.hw.sound.captures[0].length = 4;
    uint32_t added = y.sample();
    EXPECT_GT(right(plain), 0);    // channel 1 on the right
    EXPECT_EQ(right(added), 0);    // ...no longer mixed alone
    int64_t v = int64_t{0x3FFF} * 127;
    EXPECT_EQ(left(plain), (129 * v * 127) >> 23);    // 128/128 of channel 0, 1/128 of channel 1
    EXPECT_EQ(left(added), (128 * 2 * v * 127) >> 23);  // both on channel 0's panning
}
