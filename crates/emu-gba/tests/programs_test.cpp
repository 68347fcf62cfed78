// Programs assembled in the build, and the timed devices' edge cases driven through the bus.

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "kivrel_test/testroms.hpp"

using namespace gba_test;
using emu_gba::bus::Bus;
using emu_gba::bus::EventKind;

namespace {

#ifdef GBA_PROGRAMS
std::unique_ptr<emu_gba::Gba> program(const char* name, int frame_count) {
    auto image = read_file(std::string(GBA_PROGRAMS) + "/" + name + ".gba");
    if (image.size() < 0x200) image.resize(0x200, 0);
    auto g = make(image);
    if (g) frames(*g, frame_count);
    return g;
}

uint32_t word(emu_gba::Gba& g, uint32_t address) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{*g.peek(0, address + i)} << (8 * i);
    return v;
}
#endif

// One frame as `run_frame` runs it, one `step` at a time.
void frame_by_steps(emu_gba::Gba& g, emu_core::core::Samples& audio) {
    g.set_keys(nullptr);
    uint64_t start = g.cycles();
    uint64_t presented = g.frames_presented();
    while (g.cycles() - start < emu_gba::Gba::CYCLES_PER_FRAME && g.frames_presented() == presented) g.step();
    g.machine().bus.apu.drain_samples(audio);
}

void run_to(Bus& bus, uint64_t t) {
    if (t > bus.cycles) bus.pass(static_cast<uint32_t>(t - bus.cycles));
}

// Writes one DMA channel's registers, the control last.
void set_dma(Bus& bus, int n, uint32_t src, uint32_t dst, uint16_t count, uint16_t control) {
    uint32_t base = 0xB0 + 12 * n;
    bus.write_io_16(base, static_cast<uint16_t>(src));
    bus.write_io_16(base + 2, static_cast<uint16_t>(src >> 16));
    bus.write_io_16(base + 4, static_cast<uint16_t>(dst));
    bus.write_io_16(base + 6, static_cast<uint16_t>(dst >> 16));
    bus.write_io_16(base + 8, count);
    bus.write_io_16(base + 10, control);
}

}  // namespace

#ifdef GBA_PROGRAMS
TEST(Programs, BiosCalls) {
    auto g = program("bios", 10);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(word(*g, 0x0300003C), 1u) << "the program did not finish";
    EXPECT_EQ(word(*g, 0x03000000), static_cast<uint32_t>(-3));
    EXPECT_EQ(word(*g, 0x03000004), 1u);
    EXPECT_EQ(word(*g, 0x03000008), 3u);
    EXPECT_EQ(word(*g, 0x0300000C), 1000u);
    EXPECT_EQ(word(*g, 0x03000010), 0xBAAE187Fu);
    EXPECT_EQ(word(*g, 0x03000014), 0xFFFFFFFFu);
    EXPECT_EQ(word(*g, 0x03000018), static_cast<uint32_t>(-5));
    EXPECT_EQ(word(*g, 0x03000020), 0x55u);
    EXPECT_EQ(word(*g, 0x03000100 + 15 * 4), 16u);  // 9 rounds up to 16 words
    EXPECT_EQ(word(*g, 0x03000100 + 16 * 4), 0u);
    EXPECT_EQ(word(*g, 0x02000000), 0x44434241u);
    EXPECT_EQ(word(*g, 0x02000004), 0x48474645u);
    EXPECT_EQ(word(*g, 0x02000010), 0x42414241u);  // Huffman "ABABAAAB"
    EXPECT_EQ(word(*g, 0x02000014), 0x42414141u);
    EXPECT_EQ(word(*g, 0x0300001C), 3u);  // three VBlank interrupts handled
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*g->peek(0, 0x03000040 + i), 160) << i;
}

TEST(Programs, FlashProtocol) {
    auto g = program("backup", 2);
    ASSERT_EQ(word(*g, 0x0300003C), 1u);
    EXPECT_EQ(*g->peek(0, 0x03000000), 0xC2);
    EXPECT_EQ(*g->peek(0, 0x03000001), 0x09);
    EXPECT_EQ(*g->peek(0, 0x03000002), 0x12);
    EXPECT_EQ(*g->peek(0, 0x03000003), 0xFF);
    EXPECT_EQ(g->backup_generation(0), 2u);  // one programmed byte, one erase
    std::vector<uint8_t> save;
    g->save_backup(0, save);
    EXPECT_EQ(save.size(), 131072u);
}

TEST(Programs, WaitStatesAndPrefetch) {
    auto g = program("waitstates", 2);
    ASSERT_EQ(word(*g, 0x0300003C), 1u);
    uint32_t slow = word(*g, 0x03000000), faster = word(*g, 0x03000004), prefetch = word(*g, 0x03000008),
             prefetch_slow = word(*g, 0x0300000C);
    EXPECT_LT(faster, slow);
    EXPECT_LT(prefetch, faster);
    EXPECT_LT(prefetch_slow, slow);
}

// Unmapped memory answers the last opcode fetched (a Thumb halfword doubled into both halves):
// for a read from ARM code the word two instructions on, from Thumb code the halfword two on.
// Halfwords and bytes take their part of it by address, and a jump there runs that opcode. From
// ARM and Thumb code in ROM and in internal work RAM; right after a DMA, the DMA's last value.
TEST(Programs, UnmappedMemoryAnswersTheLastFetchedOpcode) {
    auto image = read_file(std::string(GBA_PROGRAMS) + "/openbus.gba");
    auto g = program("openbus", 4);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(word(*g, 0x0300003C), 1u) << "the program did not finish";
    auto code = [&](uint32_t address, int size) {
        uint32_t v = 0;
        for (int i = 0; i < size; ++i) {
            uint32_t at = address + i;
            uint8_t b = at >> 24 == 0x08 ? image.at(at & 0x1FFFFFF) : *g->peek(0, at);
            v |= uint32_t{b} << (8 * i);
        }
        return v;
    };
    struct Read {
        uint32_t address;
        int width;
    };
    const Read reads[] = {{0x10000000, 4}, {0x10000002, 2}, {0x10000003, 1}, {0xFFFFFFF0, 4},
                          {0x00004000, 4}, {0x01000002, 2}, {0x00004001, 1}};
    for (uint32_t results : {0x03004000u, 0x03004100u}) {
        const char* where = results == 0x03004000u ? "ROM" : "work RAM";
        for (bool thumb : {false, true}) {
            uint32_t at = results + (thumb ? 64 : 0);
            for (const Read& r : reads) {
                uint32_t value = word(*g, at), pc = word(*g, at + 4);
                at += 8;
                uint32_t fetched = thumb ? code(pc + 4, 2) * 0x10001u : code(pc + 8, 4);
                uint32_t part = fetched >> (8 * (r.address & (4 - r.width)));
                uint32_t expected = r.width == 4 ? part : part & ((1u << (8 * r.width)) - 1);
                EXPECT_EQ(value, expected) << std::hex << (thumb ? "Thumb" : "ARM") << " in " << where
                                           << " reading " << r.address << " at " << pc;
            }
            EXPECT_EQ(word(*g, at), 0x600Du) << (thumb ? "Thumb" : "ARM") << " jump in " << where;
        }
    }
    // Right after a DMA the DMA's value, after ordinary code the opcode again.
    EXPECT_EQ(word(*g, 0x03004200), 0xD0A7D0A7u);
    EXPECT_EQ(word(*g, 0x03004204), code(word(*g, 0x03004208) + 8, 4));
}

// A frame skips most iterations of a branch to itself; stepping one instruction at a time must
// reach the very same machine, in ARM and Thumb code in ROM (with the prefetch buffer) and in
// work RAM, with interrupts arriving all the while.
TEST(Programs, WaitingInABranchToItselfMatchesSingleSteps) {
    auto image = read_file(std::string(GBA_PROGRAMS) + "/idle.gba");
    image.resize(0x400, 0);
    auto fast = make(image);
    auto slow = make(image);
    ASSERT_NE(fast, nullptr);
    emu_core::core::Samples fast_audio, slow_audio;
    for (int f = 0; f < 8; ++f) {
        fast->run_frame({}, fast_audio);
        frame_by_steps(*slow, slow_audio);
        ASSERT_EQ(fast->cycles(), slow->cycles()) << "frame " << f;
    }
    EXPECT_GT(word(*fast, 0x03000000), 800u) << "the waits did not all run";
    std::vector<uint8_t> a, b;
    fast->save_state(a);
    slow->save_state(b);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(fast_audio.size(), slow_audio.size());
    EXPECT_EQ(fast->frame().pixels, slow->frame().pixels);
}
#endif

// The frame loop runs instructions back to back between events; stepping one instruction at a
// time must reach the very same machine after every frame: programs that halt, take interrupts,
// run DMA (sound FIFO and video timings included), time the prefetch buffer and change the picture
// registers in the middle of a frame.
TEST(FrameLoop, MatchesSingleStepsOnPublicPrograms) {
    KIVREL_NEEDS_TESTROMS();
    for (const char* rel : {"fuzzarm/FuzzARM.gba", "jsmolka-gba-tests/thumb/thumb.gba",
                            "destoer-gba-tests/window_midframe/window_midframe.gba", "nba-hw-test/haltcnt/haltcnt.gba",
                            "nba-hw-test/ppu/status-irq-dma/status-irq-dma.gba", "alyosha-gba-tests/irq/IRQ_sub.gba",
                            "alyosha-gba-tests/fifo_dma/fifo.gba", "alyosha-gba-tests/DMA/DMA_Mode_Change.gba",
                            "alyosha-gba-tests/prefetcher/prefetcher_full_thumb.gba"}) {
        auto image = read_file((kivrel_test::testroms_dir() / "gba" / rel).string());
        auto fast = make(image);
        auto slow = make(image);
        ASSERT_NE(fast, nullptr) << rel;
        emu_core::core::Samples fast_audio, slow_audio;
        for (int f = 0; f < 30; ++f) {
            fast->run_frame({}, fast_audio);
            frame_by_steps(*slow, slow_audio);
            std::vector<uint8_t> a, b;
            fast->save_state(a);
            slow->save_state(b);
            ASSERT_EQ(fast->cycles(), slow->cycles()) << rel << " frame " << f;
            ASSERT_TRUE(a == b) << rel << " frame " << f;
            // Only changed rows are copied out, yet the frame is the whole finished picture.
            ASSERT_EQ(fast->frame().pixels, fast->machine().bus.ppu.picture) << rel << " frame " << f;
        }
        EXPECT_EQ(fast_audio, slow_audio) << rel;
        EXPECT_EQ(fast->frame().pixels, slow->frame().pixels) << rel;
        // After a reset and after loading a state from another moment as well.
        std::vector<uint8_t> early;
        slow->save_state(early);
        frames(*fast, 3);
        fast->reset();
        frames(*fast, 2);
        EXPECT_EQ(fast->frame().pixels, fast->machine().bus.ppu.picture) << rel << " after a reset";
        ASSERT_TRUE(fast->load_state(early)) << rel;
        EXPECT_EQ(fast->frame().pixels, slow->frame().pixels) << rel << " after loading";
        frames(*fast, 2);
        frames(*slow, 2);
        EXPECT_EQ(fast->frame().pixels, slow->frame().pixels) << rel << " after loading";
    }
}

TEST(Devices, TimerPrescalerAlignment) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    run_to(bus, 1000);
    uint64_t t = bus.cycles + 1;  // the control event's time
    bus.write_io_16(0x102, 0x81);  // prescaler 64, enabled
    run_to(bus, t);
    uint64_t boundary = (t / 64 + 1) * 64;
    run_to(bus, boundary);
    EXPECT_EQ(*bus.read_io_16(0x100), 0);
    run_to(bus, boundary + 1);
    EXPECT_EQ(*bus.read_io_16(0x100), 1);
}

TEST(Devices, TimerCascadeAndInterrupt) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    bus.write_io_16(0x104, 0xFFFF);
    bus.write_io_16(0x106, 0x00C4);  // timer 1: count-up, IRQ, enabled
    bus.write_io_16(0x100, 0xFFF0);
    bus.write_io_16(0x102, 0x0080);  // timer 0: prescaler 1
    bus.write_io_16(0x200, 0x0010);  // IE timer 1
    run_to(bus, bus.cycles + 2);
    EXPECT_EQ(*bus.read_io_16(0x104), 0xFFFF);
    run_to(bus, bus.cycles + 17);  // timer 0 overflows once: timer 1 wraps too
    EXPECT_EQ(*bus.read_io_16(0x104), 0xFFFF);  // reloaded
    run_to(bus, bus.cycles + 4);
    EXPECT_TRUE(bus.irq.if_flags & 0x10);
    EXPECT_TRUE(bus.irq.requested);
}

TEST(Devices, TimerReenabledAtFFFFOnABoundary) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    auto& tm = bus.timers[0];
    run_to(bus, 1023);
    tm.counter = 0xFFFF;
    tm.written_control = 0x80;
    bus.schedule({EventKind::TimerControl, 0}, 1024);  // prescaler 1: every cycle is a boundary
    run_to(bus, 1024);
    EXPECT_TRUE(tm.running);
    EXPECT_EQ(tm.counter, 0xFFFF);
    run_to(bus, 1025);
    EXPECT_EQ(tm.counter, 0);  // overflowed after one period, reload 0
}

TEST(Devices, VBlankReachesTheProcessorFourCyclesLater) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    bus.write_io_16(0x004, 0x0008);
    bus.write_io_16(0x200, 0x0001);
    bus.write_io_16(0x208, 0x0001);
    // Line 160 begins at 160 * 1232 cycles.
    uint64_t t = 160ull * 1232;
    run_to(bus, t + 3);
    EXPECT_FALSE(bus.irq.line);
    run_to(bus, t + 4);
    EXPECT_TRUE(bus.irq.line);
    EXPECT_TRUE(bus.ppu.frame_ready);
}

TEST(Devices, HaltWakesWithoutIme) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    bus.write_io_16(0x004, 0x0008);
    bus.write_io_16(0x200, 0x0001);
    bus.store_8(0x04000301, 0);
    ASSERT_TRUE(bus.halted);
    while (bus.halted) g->step();
    EXPECT_FALSE(bus.irq.line);
    EXPECT_GE(bus.cycles, 160ull * 1232);
    EXPECT_LT(bus.cycles, 160ull * 1232 + 40);
}

TEST(Devices, DmaEdgeCases) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    auto start = [&](int n, uint32_t src, uint32_t dst, uint16_t count, uint16_t control) {
        set_dma(bus, n, src, dst, count, control);
        run_to(bus, bus.cycles + 2);
        bus.run_dma();
    };
    // A word DMA to FIFO A pushes four bytes, low byte first.
    bus.ewram[0] = 1, bus.ewram[1] = 2, bus.ewram[2] = 3, bus.ewram[3] = 4;
    start(3, 0x02000000, 0x040000A0, 1, 0x8400);
    ASSERT_EQ(bus.apu.fifos[0].queue.size(), 4u);
    EXPECT_EQ(bus.apu.fifos[0].queue.front(), 1);
    // A DMA from the BIOS moves the channel's previous value.
    start(3, 0x00000000, 0x02000100, 2, 0x8400);
    EXPECT_EQ(bus.ewram[0x100], 1);
    EXPECT_EQ(bus.ewram[0x104], 1);
    // An immediate DMA with the repeat bit still switches itself off.
    start(3, 0x02000000, 0x02000200, 1, 0x8200);
    EXPECT_FALSE(bus.dma[3].control & 0x8000);
    // The end-of-run interrupt.
    start(0, 0x02000000, 0x02000300, 1, 0xC000);
    run_to(bus, bus.cycles + 2);
    EXPECT_TRUE(bus.irq.if_flags & 0x100);
}

TEST(Devices, DmaFromAFixedRomAddress) {
    auto image = rom();
    for (uint8_t i = 0; i < 8; ++i) image[0x100 + i] = static_cast<uint8_t>(0x11 * (i + 1));
    auto g = make(image);
    Bus& bus = g->machine().bus;
    // A sound FIFO DMA keeps a fixed source fixed, in ROM too: four copies of one word.
    set_dma(bus, 1, 0x08000100, 0x040000A0, 4, 0xB700);
    bus.schedule({EventKind::DmaStart, 1}, bus.cycles + 1);
    run_to(bus, bus.cycles + 1);
    bus.run_dma();
    ASSERT_EQ(bus.apu.fifos[0].queue.size(), 16u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(static_cast<uint8_t>(bus.apu.fifos[0].queue[i]), 0x11 * (i % 4 + 1)) << i;
    EXPECT_EQ(bus.dma[1].source, 0x08000100u);
    // Any other DMA counts a ROM source up whatever its source control says.
    set_dma(bus, 3, 0x08000100, 0x02000000, 2, 0x8500);
    run_to(bus, bus.cycles + 2);
    bus.run_dma();
    EXPECT_EQ(bus.ewram[0], 0x11);
    EXPECT_EQ(bus.ewram[4], 0x55);
    EXPECT_EQ(bus.dma[3].source, 0x08000108u);
}

TEST(Devices, EepromSizedByDmaLength) {
    auto image = rom();
    std::memcpy(image.data() + 0x100, "EEPROM_V124", 11);
    auto g = make(image);
    Bus& bus = g->machine().bus;
    bus.write_io_16(0xD4, 0x0000);
    bus.write_io_16(0xD6, 0x0200);
    bus.write_io_16(0xD8, 0xFF00);
    bus.write_io_16(0xDA, 0x0DFF);
    bus.write_io_16(0xDC, 73);
    bus.write_io_16(0xDE, 0x8000);
    run_to(bus, bus.cycles + 2);
    bus.run_dma();
    EXPECT_EQ(bus.cart.backup.address_bits, 6u);
    EXPECT_EQ(bus.cart.backup.data.size(), 512u);
}

TEST(Devices, SoundOutput) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    bus.apu.samples.clear();
    bus.apu.sample();
    EXPECT_EQ(bus.apu.samples.back(), (emu_core::core::Sample{0, 0}));  // silence at bias 0x200
    bus.write_io_16(0x084, 0x0080);
    bus.write_io_16(0x082, 0x0B0C);  // FIFO A to both sides at 100 %, reset FIFO A
    EXPECT_EQ(*bus.read_io_16(0x082), 0x030C);
    bus.apu.fifos[0].current = -128;
    bus.apu.sample();
    EXPECT_EQ(bus.apu.samples.back(), (emu_core::core::Sample{-32768, -32768}));
    bus.write_io_16(0x084, 0x0000);  // powered off: nothing is heard
    bus.apu.sample();
    EXPECT_EQ(bus.apu.samples.back(), (emu_core::core::Sample{0, 0}));
    for (int i = 0; i < 33; ++i) bus.store_8(0x040000A0, static_cast<uint8_t>(i));
    EXPECT_EQ(bus.apu.fifos[0].queue.size(), 32u);
    // Wave RAM: the bank not selected for playing.
    bus.write_io_16(0x070, 0x0000);
    bus.store_8(0x04000090, 0x5A);
    EXPECT_EQ(bus.apu.psg.wave_ram[16], 0x5A);
}

// Between register writes, frame sequencer steps and channel timer expiries the channels' mix is
// reused; each sample must equal the one a freshly loaded sound unit (which mixes anew) makes from
// the same moment, with all four channels playing, envelopes and lengths running and registers
// changing along the way.
TEST(Devices, SoundMixReusedOnlyWhileUnchanged) {
    emu_gba::apu::Apu apu;
    auto write = [&](uint32_t offset, uint16_t v) {
        apu.write_8(offset, static_cast<uint8_t>(v));
        apu.write_8(offset + 1, static_cast<uint8_t>(v >> 8));
    };
    write(0x24, 0x0080);  // powered
    write(0x20, 0xFF77);  // every channel both sides, full volume
    write(0x22, 0x0002);
    write(0x02, 0x21C0);  // pulse 1: envelope down to silence, duty 3
    write(0x04, 0x87F0);
    write(0x08, 0x7180);  // pulse 2: envelope up, length counted
    write(0x0C, 0xC7A0);
    for (uint32_t i = 0; i < 16; i += 2) write(0x30 + i, static_cast<uint16_t>(0x1F2E + i * 0x0404));
    write(0x10, 0x0080);  // wave
    write(0x12, 0x2000);
    write(0x14, 0x8700);
    write(0x18, 0x3100);  // noise: envelope down to silence
    write(0x1C, 0x8021);
    for (int n = 0; n < 3000; ++n) {
        if (n == 1000) write(0x04, 0x8400);  // pulse 1 retriggered at another frequency
        if (n == 1500) write(0x20, 0x1277);  // panning changed
        if (n == 2000) write(0x22, 0x0000);  // the channels at a quarter
        std::vector<uint8_t> bytes;
        emu_core::payload::Append out(bytes);
        apu.save(out);
        emu_core::payload::Reader in(bytes);
        emu_gba::apu::Apu fresh = emu_gba::apu::Apu::load(in);
        ASSERT_TRUE(in.ok());
        apu.sample();
        fresh.sample();
        ASSERT_EQ(apu.samples.back(), fresh.samples.back()) << "sample " << n;
    }
}

TEST(Devices, SerialOnALoneConsole) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    bus.write_io_16(0x134, 0);
    bus.write_io_16(0x12A, 0x0042);
    bus.write_io_16(0x128, 0x4081);  // 8-bit, internal 256 kHz clock, IRQ
    uint64_t t = bus.cycles;
    run_to(bus, t + 511);
    EXPECT_TRUE(bus.serial.siocnt & 0x80);
    run_to(bus, t + 512);
    EXPECT_FALSE(bus.serial.siocnt & 0x80);
    EXPECT_EQ(bus.serial.send & 0xFF, 0xFF);
    // A multiplayer start on a lone console does nothing.
    bus.write_io_16(0x128, 0x2000);
    bus.write_io_16(0x128, 0x2080);
    EXPECT_FALSE(bus.serial.siocnt & 0x80);
    // Clearing the start bit cancels a 32-bit transfer.
    bus.write_io_16(0x128, 0x1081);
    bus.write_io_16(0x128, 0x1001);
    EXPECT_FALSE(bus.serial.sio_pending.has_value());
}

TEST(Devices, KeypadInterruptConditions) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    bus.write_io_16(0x132, 0xC000);  // AND of no keys: always true
    EXPECT_TRUE(bus.irq.if_written & 0x1000);
    bus.irq.if_written = 0;
    bus.keyinput = 0x3FE;
    bus.write_io_16(0x132, 0x4003);  // OR of A, B
    EXPECT_TRUE(bus.irq.if_written & 0x1000);
    bus.irq.if_written = 0;
    bus.write_io_16(0x132, 0xC003);  // AND of A, B: only A pressed
    EXPECT_FALSE(bus.irq.if_written & 0x1000);
}

TEST(Devices, PictureEdgeCases) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    auto& ppu = bus.ppu;
    ppu.palette[0] = 0x1F;  // red backdrop
    ppu.line = 5;
    bus.write_io_16(0, 0x0080);
    ppu.draw_line();
    EXPECT_EQ(ppu.picture[5 * 240], 0xFFFFFFFFu);  // forced blank is white
    bus.write_io_16(0, 0x0000);
    ppu.draw_line();
    EXPECT_EQ(ppu.picture[5 * 240], 0xFFFF0000u);
    // A sprite over BG0 at the same priority is in front; mode 4 hides low sprite tiles.
    bus.write_io_16(0, 0x1100);
    ppu.palette[2] = 0xE0, ppu.palette[3] = 0x03;       // BG colour 1: green
    ppu.palette[512 + 2] = 0x00, ppu.palette[512 + 3] = 0x7C;  // OBJ colour 1: blue
    bus.write_io_16(0x08, 0x0100);                   // BG0: map at 0x800, tiles at 0
    std::fill_n(ppu.vram.begin() + 0x20, 32, 0x11);  // BG tile 1
    ppu.vram[0x800] = 1;                             // map entry 0 -> tile 1
    std::fill_n(ppu.vram.begin() + 0x10000, 32, 0x11);  // OBJ tile 0
    std::fill(ppu.oam.begin(), ppu.oam.end(), 0);
    for (int i = 1; i < 128; ++i) ppu.oam[i * 8 + 1] = 0x02;
    ppu.draw_line();
    EXPECT_EQ(ppu.picture[5 * 240 + 0], 0xFF0000FFu);
    EXPECT_EQ(ppu.picture[5 * 240 + 8], 0xFFFF0000u);
    bus.write_io_16(0, 0x1404);  // mode 4: tile 0 is below 512
    ppu.draw_line();
    EXPECT_EQ(ppu.picture[5 * 240 + 0], 0xFFFF0000u);
    // A window with Y1 170 and Y2 200 covers every visible line.
    bus.write_io_16(0, 0x2100);
    bus.write_io_16(0x40, 0x00F0);
    bus.write_io_16(0x44, 0xAAC8);
    bus.write_io_16(0x48, 0x0000);  // nothing inside WIN0
    bus.write_io_16(0x4A, 0x0001);
    ppu.line = 0;  // from the start of a frame
    ppu.update_window_vertical();
    ppu.line = 5;
    ppu.draw_line();
    EXPECT_EQ(ppu.picture[5 * 240 + 0], 0xFFFF0000u);
}

// A mode 4 line with nothing but the bitmap shows what the full composition of layers shows (a
// darkening effect with no target forces that), scrolled or not, on either frame, and follows
// palette changes between lines.
TEST(Devices, PalettedBitmapLinesMatchTheFullComposition) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    auto& ppu = bus.ppu;
    for (size_t i = 0; i < 0x14000; ++i) ppu.vram[i] = static_cast<uint8_t>(i * 7 + i / 240);
    for (int i = 0; i < 512; ++i) ppu.palette[i] = static_cast<uint8_t>(i * 13 + 5);
    auto line_with = [&](uint16_t bldcnt) {
        bus.write_io_16(0x50, bldcnt);
        ppu.draw_line();
        return std::vector<uint32_t>(ppu.picture.begin() + ppu.line * 240, ppu.picture.begin() + (ppu.line + 1) * 240);
    };
    struct Case {
        const char* what;
        uint16_t dispcnt;
        int32_t x, y;  // reference point, whole pixels
    };
    const Case cases[] = {
        {"unscrolled", 0x0404, 0, 0},  {"second frame", 0x0414, 0, 0},   {"scrolled right", 0x0404, -7, 3},
        {"scrolled left", 0x0404, 9, 150}, {"off the bitmap's foot", 0x0404, 0, 170}, {"far off", 0x0404, 300, 5},
        {"sprites on, none shown", 0x1404, 0, 0},
    };
    std::fill(ppu.oam.begin(), ppu.oam.end(), 0);
    for (int i = 0; i < 128; ++i) ppu.oam[i * 8 + 1] = 0x02;  // every sprite hidden
    for (const Case& c : cases) {
        bus.write_io_16(0, c.dispcnt);
        ppu.line = 4;
        ppu.affine_ref[0] = {c.x * 256, c.y * 256};
        auto fast = line_with(0x0000);
        auto full = line_with(0x00C0);
        EXPECT_EQ(fast, full) << c.what;
    }
    bus.write_io_16(0, 0x0404);
    ppu.affine_ref[0] = {0, 0};
    auto before = line_with(0x0000);
    ppu.palette[2 * ppu.vram[0]] ^= 0x1F;  // the first pixel's colour (bitmap row 0)
    auto after = line_with(0x0000);
    EXPECT_NE(before[0], after[0]);
    EXPECT_EQ(after, line_with(0x00C0));
    // A row drawn again from unchanged bytes stays; a changed byte, a moved reference point or the
    // other frame shows.
    EXPECT_EQ(line_with(0x0000), after);
    ppu.vram[239] ^= 0x55;  // the last pixel of the row shown (bitmap row 0)
    auto changed = line_with(0x0000);
    EXPECT_NE(changed[239], after[239]);
    EXPECT_EQ(changed, line_with(0x00C0));
    ppu.affine_ref[0] = {256, 0};
    EXPECT_EQ(line_with(0x0000), line_with(0x00C0));
    bus.write_io_16(0, 0x0414);
    EXPECT_EQ(line_with(0x0000), line_with(0x00C0));
}

// Lines without sprite pixels or effects are drawn span by span between the windows' edges; they
// show what the full composition of each pixel shows (a darkening effect with no target forces
// that), in every mode, with the windows inside, overlapping, wrapped and past the right edge.
TEST(Devices, WindowSpansMatchTheFullComposition) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    auto& ppu = bus.ppu;
    for (size_t i = 0; i < ppu.vram.size(); ++i) ppu.vram[i] = static_cast<uint8_t>((i * 7 + i / 240) % 251);
    for (int i = 0; i < 512; ++i) ppu.palette[i] = static_cast<uint8_t>(i * 13 + 5);
    for (int n = 0; n < 4; ++n) bus.write_io_16(0x08 + 2 * n, static_cast<uint16_t>(((3 - n) & 3) | (n << 2) | ((8 + 4 * n) << 8)));
    bus.write_io_16(0x12, 3);      // BG0 scrolled down
    bus.write_io_16(0x18, 0x0105); // BG2 scrolled sideways in mode 0
    bus.write_io_16(0x48, 0x0B16); // WIN0: BG1, BG2, sprites; WIN1: BG0, BG1, BG3
    bus.write_io_16(0x4A, 0x0009); // outside: BG0, BG3
    auto line_with = [&](uint16_t bldcnt) {
        bus.write_io_16(0x50, bldcnt);
        ppu.draw_line();
        return std::vector<uint32_t>(ppu.picture.begin() + ppu.line * 240, ppu.picture.begin() + (ppu.line + 1) * 240);
    };
    struct Windows {
        const char* what;
        uint16_t win0h, win1h;
    };
    const Windows windows[] = {
        {"inside", 0x2080, 0x4060},   {"overlapping", 0x10C0, 0x00F0}, {"wrapped", 0xC020, 0x0000},
        {"past the edge", 0xF8FF, 0x3030}, {"full width", 0x00F0, 0xF000},
    };
    for (uint16_t mode : {0, 1, 2, 3, 4, 5}) {
        for (uint16_t enables : {0x0100, 0x0300, 0x0F00, 0x0500, 0x0C00}) {
            for (uint16_t window_bits : {0x0000, 0x2000, 0x6000, 0x4000}) {
                for (const Windows& w : windows) {
                    bus.write_io_16(0x40, w.win0h);
                    bus.write_io_16(0x42, w.win1h);
                    bus.write_io_16(0x44, 0x00A0);
                    bus.write_io_16(0x46, 0x00A0);
                    ppu.line = 0;
                    ppu.update_window_vertical();
                    ppu.line = 7;
                    bus.write_io_16(0, static_cast<uint16_t>(mode | enables | window_bits));
                    ppu.affine_ref[0] = {3 * 256, 7 * 256};
                    ppu.affine_ref[1] = {0, 0};
                    auto spans = line_with(0x0000);
                    auto full = line_with(0x00C0);
                    ASSERT_EQ(spans, full) << "mode " << mode << " layers 0x" << std::hex << enables << " windows 0x"
                                           << window_bits << " " << w.what;
                }
            }
        }
    }
}

// Sprite horizontal mosaic repeats the column at each multiple of the block width on the screen;
// columns of the sprite before its first such point repeat its first column (no gap).
TEST(Devices, SpriteHorizontalMosaic) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    auto& ppu = bus.ppu;
    bus.write_io_16(0, 0x1040);       // mode 0, sprites on, one-dimensional tiles
    bus.write_io_16(0x4C, 0x0300);    // sprite mosaic 4 x 1
    for (int i = 0; i < 256; ++i) {   // OBJ colour i is BGR555 value i
        ppu.palette[512 + 2 * i] = static_cast<uint8_t>(i);
        ppu.palette[512 + 2 * i + 1] = 0;
    }
    std::fill(ppu.oam.begin(), ppu.oam.end(), 0);
    for (int i = 1; i < 128; ++i) ppu.oam[i * 8 + 1] = 0x02;  // hidden
    // Sprite 0: 16 x 16, 256 colours, mosaic, at x 5, y 0; every texel holds its column + 1.
    uint16_t a0 = 0x2000 | 0x1000, a1 = 0x4000 | 5;
    ppu.oam[0] = static_cast<uint8_t>(a0), ppu.oam[1] = static_cast<uint8_t>(a0 >> 8);
    ppu.oam[2] = static_cast<uint8_t>(a1), ppu.oam[3] = static_cast<uint8_t>(a1 >> 8);
    for (int block = 0; block < 4; ++block)  // 64-byte tiles: left, right, then the lower row
        for (int i = 0; i < 64; ++i) ppu.vram[0x10000 + block * 64 + i] = static_cast<uint8_t>((block % 2) * 8 + i % 8 + 1);
    ppu.line = 0;
    ppu.draw_line();
    const int expected_column[16] = {0, 0, 0, 3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15};
    for (int x = 5; x < 21; ++x)
        EXPECT_EQ(ppu.picture[x], emu_gba::ppu::to_pixel(static_cast<uint16_t>(expected_column[x - 5] + 1))) << "x " << x;
}

// WIN0's vertical span opens on the line equal to Y1 and closes on the line equal to Y2: moving
// both below the current line in the middle of the picture keeps it open until the new Y2.
TEST(Devices, WindowVerticalSpanKeptAcrossRegisterChanges) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    auto& ppu = bus.ppu;
    bus.write_io_16(0x44, 0x0A14);  // lines 10..19
    std::vector<int> inside;
    for (int line = 0; line < 228; ++line) {
        ppu.line = static_cast<uint16_t>(line);
        if (line == 15) bus.write_io_16(0x44, 0x0508);  // lines 5..7: both edges already passed
        if (line == 30) bus.write_io_16(0x44, 0x283C);  // lines 40..59
        if (line == 45) bus.write_io_16(0x44, 0x6478);  // Y2 120 still to come
        ppu.update_window_vertical();
        if (ppu.window_vertical[0]) inside.push_back(line);
    }
    std::vector<int> expected;
    for (int line = 10; line < 120; ++line) expected.push_back(line);
    EXPECT_EQ(inside, expected);
    // A loaded state works the span out from the registers.
    ppu.line = 110;
    std::vector<uint8_t> state;
    g->save_state(state);
    ASSERT_TRUE(g->load_state(state));
    EXPECT_TRUE(g->machine().bus.ppu.window_vertical[0]);
}

TEST(Devices, ClockPortThroughTheBus) {
    auto image = rom({0xEAFFFFFE}, 0x1000);
    std::memcpy(image.data() + 0xAC, "U3IE", 4);
    image[0xC4] = 0x78;
    image[0xC5] = 0x56;
    auto g = make(image);
    Bus& bus = g->machine().bus;
    EXPECT_EQ(bus.load_16(0x080000C4), 0x5678);  // not readable: ROM data
    bus.store_16(0x080000C8, 1);
    bus.store_16(0x080000C6, 7);
    auto port = [&](int sck, int sio, int cs) { bus.store_16(0x080000C4, static_cast<uint16_t>(sck | sio << 1 | cs << 2)); };
    // Two emulated seconds pass before the time is asked for.
    bus.pass(16777216);
    bus.pass(16777216);
    port(1, 0, 0);
    port(1, 0, 1);
    for (int i = 0; i < 8; ++i) {  // command 0xE6: read register 6 (time), low bit first
        int bit = (0xE6 >> i) & 1;
        port(0, bit, 1);
        port(1, bit, 1);
    }
    bus.store_16(0x080000C6, 5);
    std::vector<uint8_t> got;
    for (int byte = 0; byte < 3; ++byte) {
        uint8_t v = 0;
        for (int i = 0; i < 8; ++i) {
            port(0, 0, 1);
            port(1, 0, 1);
            v |= static_cast<uint8_t>(((bus.load_16(0x080000C4) >> 1) & 1) << i);
        }
        got.push_back(v);
    }
    EXPECT_EQ(got, (std::vector<uint8_t>{0x00, 0x00, 0x02}));
}

TEST(Devices, ToneChannelIsHeard) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    bus.write_io_16(0x084, 0x0080);  // sound on
    bus.write_io_16(0x080, 0xFF77);  // full volume, every channel on both sides
    bus.write_io_16(0x082, 0x0002);  // channels at 100 %
    bus.write_io_16(0x068, 0xF080);  // channel 2: duty 50 %, volume 15
    bus.write_io_16(0x06C, 0x8700);  // frequency 0x700, trigger
    bus.apu.samples.clear();
    run_to(bus, bus.cycles + 512 * 200);
    int16_t low = 32767, high = -32768;
    for (const auto& s : bus.apu.samples) {
        low = std::min(low, s[0]);
        high = std::max(high, s[0]);
    }
    EXPECT_GT(high - low, 1000);
    EXPECT_EQ(*bus.read_io_16(0x084) & 0x82, 0x82);  // powered, channel 2 playing
}

TEST(Devices, SpritesBlendingAndLayers) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    auto& ppu = bus.ppu;
    auto colour = [&](uint32_t index, uint16_t bgr) {
        ppu.palette[index * 2] = static_cast<uint8_t>(bgr);
        ppu.palette[index * 2 + 1] = static_cast<uint8_t>(bgr >> 8);
    };
    colour(0, 0x001F);        // backdrop red
    colour(256 + 1, 0x7C00);  // OBJ colour 1 blue
    std::fill_n(ppu.vram.begin() + 0x10000, 0x8000, 0x11);
    std::fill(ppu.oam.begin(), ppu.oam.end(), 0);
    for (int i = 1; i < 128; ++i) ppu.oam[i * 8 + 1] = 0x02;
    // Sprite 0: 64x64 at y 200, so it covers lines 0..7.
    ppu.oam[0] = 200;
    ppu.oam[3] = 0xC0;
    bus.write_io_16(0, 0x1000);
    for (uint16_t line : {0, 7, 8}) {
        ppu.line = line;
        ppu.draw_line();
    }
    EXPECT_EQ(ppu.picture[0 * 240], 0xFF0000FFu);
    EXPECT_EQ(ppu.picture[7 * 240], 0xFF0000FFu);
    EXPECT_EQ(ppu.picture[8 * 240], 0xFFFF0000u);
    // Semi-transparent over a second-target backdrop blends even with effect mode 0.
    ppu.oam[1] = 0x04;                // mode 1 (semi-transparent)
    bus.write_io_16(0x50, 0x2000);    // backdrop is a second target, no effect
    bus.write_io_16(0x52, 0x0808);    // EVA 8, EVB 8
    ppu.line = 0;
    ppu.draw_line();
    EXPECT_EQ(ppu.picture[0], emu_gba::ppu::to_pixel(0x3C0F));  // half blue + half red
    // In mode 1 BG3 is absent even when enabled: the backdrop shows.
    bus.write_io_16(0, 0x0801);
    bus.write_io_16(0x0E, 0x0000);
    std::fill_n(ppu.vram.begin(), 0x40, 0x11);
    ppu.draw_line();
    EXPECT_EQ(ppu.picture[0], 0xFFFF0000u);
}

TEST(Devices, AffineReferencePointsFollowWritesAndLines) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    auto& ppu = bus.ppu;
    bus.write_io_16(0x22, 0x0010);  // BG2PB
    bus.write_io_16(0x26, 0x0100);  // BG2PD
    bus.write_io_16(0x28, 0x1000);  // BG2X
    bus.write_io_16(0x2C, 0x2000);  // BG2Y
    EXPECT_EQ(ppu.affine_ref[0][0], 0x1000);
    uint64_t line1 = 1232 + 1007;  // the HBlank of line 1
    run_to(bus, line1 + 1);
    EXPECT_EQ(ppu.affine_ref[0][0], 0x1000 + 2 * 0x10);
    EXPECT_EQ(ppu.affine_ref[0][1], 0x2000 + 2 * 0x100);
    bus.write_io_16(0x2A, 0xFFFF);  // a negative 28-bit X restarts from the new point
    EXPECT_EQ(ppu.affine_ref[0][0], static_cast<int32_t>(0xFFFF1000u | 0xF0000000u));
    run_to(bus, 228ull * 1232 + 10);  // line 0 reloads the registers
    EXPECT_EQ(ppu.affine_ref[0][1], 0x2000);
}

TEST(Devices, HigherPriorityDmaTakesOverMidRun) {
    auto g = make(rom());
    Bus& bus = g->machine().bus;
    for (uint32_t i = 0; i < 200; i += 2) bus.ewram[i] = 0xAA;
    bus.ewram[0x1000] = 0xBB;
    // Channel 0 waits for HBlank and is started by hand in the middle of channel 3's run.
    set_dma(bus, 0, 0x02001000, 0x02002000 + 2 * 99, 1, 0xA000);
    set_dma(bus, 3, 0x02000000, 0x02002000, 100, 0x8000);
    run_to(bus, bus.cycles + 2);
    bus.schedule({EventKind::DmaStart, 0}, bus.cycles + 60);
    bus.run_dma();
    EXPECT_EQ(bus.dma_pending, 0);
    EXPECT_EQ(bus.dma[3].count, 0u);
    EXPECT_EQ(bus.ewram[0x2000 + 2 * 99], 0xAA);  // channel 3 finished after channel 0 wrote there
    EXPECT_EQ(bus.dma[0].latch & 0xFF, 0xBB);
}
