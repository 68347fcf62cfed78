// Save states: the round trip continues identically; malformed payloads are refused with their texts.

#include <gtest/gtest.h>

#include "helpers.hpp"

using namespace gba_test;

namespace {

// A program that keeps the machine busy: counts in R0, writes it to EWRAM and to the backdrop colour,
// with timer 0 running and the VBlank interrupt enabled.
std::vector<uint32_t> busy_program() {
    return {
        0xE3A01301,  // MOV R1, #0x04000000
        0xE3A02502,  // MOV R2, #0x800000 (timer 0 enabled, reload 0)
        0xE5812100,  // STR R2, [R1, #0x100]
        0xE3A03402,  // MOV R3, #0x02000000
        0xE3A04405,  // MOV R4, #0x05000000
        0xE2800001,  // loop: ADD R0, R0, #1
        0xE5830000,  // STR R0, [R3]
        0xE1C400B0,  // STRH R0, [R4]
        0xEAFFFFFB,  // B loop
    };
}

std::unique_ptr<emu_gba::Gba> busy() {
    auto g = make(rom(busy_program()));
    frames(*g, 5);
    return g;
}

std::string load_error(emu_gba::Gba& g, const std::vector<uint8_t>& bytes) {
    auto r = g.load_state(bytes);
    return r ? "" : r.error().message();
}

}  // namespace

TEST(State, RoundTripContinuesFrameIdentically) {
    auto a = busy();
    std::vector<uint8_t> state;
    a->save_state(state);
    std::vector<uint8_t> again;
    a->save_state(again);
    EXPECT_EQ(state, again);  // writing twice gives identical bytes

    auto b = make(rom(busy_program()));
    auto gen = b->backup_generation(0);
    ASSERT_TRUE(b->load_state(state));
    EXPECT_EQ(b->screens()[0], a->screens()[0]);
    for (int i = 0; i < 4; ++i) {
        emu_core::core::Samples sa, sb;
        a->run_frame({}, sa);
        b->run_frame({}, sb);
        ASSERT_EQ(a->screens()[0], b->screens()[0]) << "frame " << i;
        ASSERT_EQ(sa, sb);
        ASSERT_EQ(a->cycles(), b->cycles());
    }
    std::vector<uint8_t> sa, sb;
    b->machine().bus.cart.generation = a->machine().bus.cart.generation;  // the one field a load changes
    a->save_state(sa);
    b->save_state(sb);
    EXPECT_EQ(sa, sb);
    (void)gen;
}

TEST(State, LoadingBumpsTheBackupGenerationAndKeepsTheRom) {
    auto image = rom(busy_program());
    std::memcpy(image.data() + 0x100, "SRAM_V113", 9);
    auto g = make(image);
    frames(*g, 2);
    std::vector<uint8_t> state;
    g->save_state(state);
    auto before = g->backup_generation(0);
    g->set_rom_patches(0, {{0x08000200, 7, std::nullopt}});
    ASSERT_TRUE(g->load_state(state));
    EXPECT_EQ(g->backup_generation(0), *before + 1);
    EXPECT_EQ(g->read(0, 0x08000200), 7);  // patches survive the load
    EXPECT_EQ(g->read(0, 0x08000000), 0x01);
}

TEST(State, MalformedPayloadsAreRefused) {
    auto g = busy();
    std::vector<uint8_t> state;
    g->save_state(state);
    const std::string malformed = "malformed state: not a Game Boy Advance state";

    auto trailing = state;
    trailing.push_back(0);
    EXPECT_EQ(load_error(*g, trailing), malformed);
    for (size_t cut : {size_t{1}, size_t{100}, state.size() / 2, state.size() - 1}) {
        std::vector<uint8_t> shorter(state.begin(), state.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(load_error(*g, shorter), malformed) << cut;
    }
    EXPECT_EQ(load_error(*g, {}), malformed);

    // Field-level refusals, written through the machine's own writer after changing one field.
    auto with = [&](auto change) {
        auto m = std::make_unique<emu_gba::Machine>();
        m->cpu = g->machine().cpu;
        m->bus = g->machine().bus;
        change(*m);
        std::vector<uint8_t> bytes;
        emu_core::payload::Append out(bytes);
        m->save(out);
        return load_error(*g, bytes);
    };
    EXPECT_EQ(with([](emu_gba::Machine& m) { m.bus.ppu.line = 227; }), "");
    EXPECT_EQ(with([](emu_gba::Machine& m) { m.bus.ppu.line = 228; }), malformed);
    EXPECT_EQ(with([](emu_gba::Machine& m) { m.bus.dma_pending = 16; }), malformed);
    EXPECT_EQ(with([](emu_gba::Machine& m) { m.bus.ppu.vram.resize(98303); }), malformed);
    EXPECT_EQ(with([](emu_gba::Machine& m) { m.bus.apu.fifos[0].queue.assign(32, 5); }), "");
    EXPECT_EQ(with([](emu_gba::Machine& m) { m.bus.apu.fifos[0].queue.assign(33, 5); }), malformed);
    EXPECT_EQ(with([](emu_gba::Machine& m) {
                  m.bus.serial.sio_pending = emu_gba::bus::Transfer{false, 0, 0xAB, 8, 64};
              }),
              "");
    {
        // The payload ends with the cycle counter; a different one disagrees with the scheduler.
        auto bytes = state;
        size_t at = bytes.size() - 1;
        while (at > 0 && (bytes[at - 1] & 0x80)) --at;
        emu_core::payload::Reader r(std::span<const uint8_t>(bytes).subspan(at));
        uint64_t cycles = r.u64();
        bytes.resize(at);
        emu_core::payload::Append out(bytes);
        out.u64(cycles + 1);
        EXPECT_EQ(load_error(*g, bytes), "malformed state: the state's two clocks disagree");
    }
    EXPECT_EQ(with([](emu_gba::Machine& m) { m.bus.dma[2].count = 0x10001; }),
              "malformed state: the state's timers, DMA or prefetch hold counts they cannot");
    EXPECT_EQ(with([](emu_gba::Machine& m) { m.bus.cart.backup.kind = emu_gba_cart::backup::Kind::Sram; }),
              "malformed state: the state's cartridge holds what its chips cannot");
    EXPECT_EQ(with([](emu_gba::Machine& m) {
                  for (int i = 0; i < 260; ++i) m.bus.events.schedule({}, m.bus.cycles + 1000);
              }),
              "malformed state: the state's events are not ones the machine schedules");
    EXPECT_EQ(with([](emu_gba::Machine& m) { m.bus.events.schedule({}, m.bus.cycles - 65536); }), "");
    EXPECT_EQ(with([](emu_gba::Machine& m) { m.bus.events.schedule({}, m.bus.cycles - 65537); }),
              "malformed state: the state's events are not ones the machine schedules");
}

TEST(State, EventQueueOrderDoesNotMatter) {
    auto g = busy();
    std::vector<uint8_t> state;
    g->save_state(state);
    auto a = make(rom(busy_program()));
    auto b = make(rom(busy_program()));
    ASSERT_TRUE(a->load_state(state));
    ASSERT_TRUE(b->load_state(state));
    EXPECT_EQ(a->events(0), b->events(0));
    EXPECT_EQ(a->events(0), g->events(0));
}

TEST(State, CorruptedPayloadsNeverHurtTheMachine) {
    auto g = busy();
    std::vector<uint8_t> state;
    g->save_state(state);
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    emu_core::core::Samples audio;
    for (int round = 0; round < 300; ++round) {
        auto bytes = state;
        int flips = 1 + static_cast<int>(next() % 4);
        for (int i = 0; i < flips; ++i) {
            // Mostly the records around the big memories: the processor and cartridge, and the devices.
            size_t at = next() % 2 ? next() % 250 : bytes.size() - 1 - next() % 1600;
            if (next() % 8 == 0) at = next() % bytes.size();
            bytes[at] = static_cast<uint8_t>(next());
        }
        auto target = make(rom(busy_program()));
        if (target->load_state(bytes))  // a state that loads must also run
            for (int i = 0; i < 5000; ++i) target->step();
    }
    SUCCEED();
}
