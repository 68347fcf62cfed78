// Two linked consoles: construction, the frame, serial delivery and their state.

#include <gtest/gtest.h>

#include "emu_gba/link.hpp"
#include "helpers.hpp"

using namespace gba_test;

namespace {

// Both consoles get the same minimal image. Returns nullptr if the pair cannot be created.
std::unique_ptr<emu_gba::link::Linked> pair() {
    auto image = rom();
    std::vector<emu_core::Media> media(2);
    media[0].rom = image;
    media[1].rom = image;
    auto l = emu_gba::link::Linked::create(media);
    return l ? std::move(*l) : nullptr;
}

emu_gba::bus::Bus& bus(emu_gba::link::Linked& l, int i) { return l.gba(i).machine().bus; }

}  // namespace

// A single game is refused. With two games, a bad header in the second reports the same message as
// a lone console would.
TEST(Link, NeedsExactlyTwoGames) {
    auto image = rom();
    std::vector<emu_core::Media> one(1);
    one[0].rom = image;
    auto r = emu_gba::link::Linked::create(one);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported: a link cable joins exactly two games");
    auto bad = rom();
    bad[0xB2] = 1;
    std::vector<emu_core::Media> two(2);
    two[0].rom = image;
    two[1].rom = bad;
    r = emu_gba::link::Linked::create(two);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a valid gba rom: header fixed value at 0xB2 is not 0x96");
}

TEST(Link, FrameSpansBothConsolesAndMixesSound) {
    auto l = pair();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->info().players, 2u);
    EXPECT_EQ(l->screens().size(), 2u);
    emu_core::core::Samples audio;
    emu_core::PlayerInput p;
    p.buttons = emu_core::Buttons(1);
    // The input span holds one player, so only console 0 sees button bit 0 and console 1's
    // KEYINPUT stays 0x3FF.
    l->run_frame(std::span(&p, 1), audio);
    EXPECT_EQ(bus(*l, 0).keyinput, 0x3FEu);
    EXPECT_EQ(bus(*l, 1).keyinput, 0x3FFu);
    // Both consoles run at least a frame's 280896 cycles and end within 200 cycles of each other.
    // Their sound mixes into one stream of about one frame's samples.
    EXPECT_GE(l->gba(0).cycles(), 280896u);
    uint64_t d = l->gba(0).cycles() > l->gba(1).cycles() ? l->gba(0).cycles() - l->gba(1).cycles()
                                                          : l->gba(1).cycles() - l->gba(0).cycles();
    EXPECT_LT(d, 200u);
    EXPECT_GE(audio.size(), 540u);
    EXPECT_LE(audio.size(), 550u);
}

TEST(Link, MultiplayerTransferReachesBoth) {
    auto l = pair();
    auto& b0 = bus(*l, 0);
    auto& b1 = bus(*l, 1);
    for (auto* b : {&b0, &b1}) {
        // Both consoles are set to multiplayer mode before anything is sent, and each loads its
        // own word into 0x12A.
        b->write_io_16(0x134, 0x0000);  // RCNT: serial mode
        b->write_io_16(0x128, 0x2003);  // multiplayer, 115,200 baud
    }
    b0.write_io_16(0x12A, 0x1111);
    b1.write_io_16(0x12A, 0x2222);
    // Writing the start bit 0x80 on console 0 queues the transfer, and the frame's run delivers
    // it.
    b0.write_io_16(0x128, 0x2083);  // parent starts
    EXPECT_TRUE(b0.serial.sio_pending.has_value());
    emu_core::core::Samples audio;
    l->run_frame({}, audio);
    for (auto* b : {&b0, &b1}) {
        // Both consoles receive the same four slots, with 0xFFFF in the two unconnected ones, and
        // the busy bit 0x80 is cleared.
        EXPECT_EQ(b->serial.multi, (std::array<uint16_t, 4>{0x1111, 0x2222, 0xFFFF, 0xFFFF}));
        EXPECT_FALSE(b->serial.siocnt & 0x80);
    }
    // Console 1 sees itself as child 1 with all consoles ready.
    auto siocnt = *b1.read_io_16(0x128);
    // Bits 4–5 of SIOCNT hold the console's multiplayer ID.
    EXPECT_EQ((siocnt >> 4) & 3, 1);
    EXPECT_TRUE(siocnt & 8);
    EXPECT_TRUE(siocnt & 4);
}

TEST(Link, NormalTransferSwapsWords) {
    // The partner runs once in 32-bit mode (0x1000) and once in 8-bit mode (0x0000), in both cases
    // waiting on the external clock.
    for (uint16_t partner_mode : {uint16_t{0x1000}, uint16_t{0x0000}}) {
        auto l = pair();
        auto& b0 = bus(*l, 0);
        auto& b1 = bus(*l, 1);
        b0.write_io_16(0x134, 0);
        b1.write_io_16(0x134, 0);
        b0.write_io_16(0x120, 0x5678);
        b0.write_io_16(0x122, 0x1234);
        b1.write_io_16(0x120, 0xBEEF);
        b1.write_io_16(0x122, 0xDEAD);
        b1.write_io_16(0x128, static_cast<uint16_t>(partner_mode | 0x80));  // waits on the external clock
        b0.write_io_16(0x128, 0x1083);                                       // 32-bit, internal clock, start
        emu_core::core::Samples audio;
        l->run_frame({}, audio);
        if (partner_mode == 0x1000) {
            // The received 32-bit word is split across multi[0] (low half) and multi[1] (high
            // half).
            EXPECT_EQ(b0.serial.multi[0] | (b0.serial.multi[1] << 16), 0xDEADBEEFu);
            EXPECT_EQ(b1.serial.multi[0] | (b1.serial.multi[1] << 16), 0x12345678u);
        } else {
            // A partner not in 32-bit mode gives console 0 all ones.
            EXPECT_EQ(b0.serial.multi[0] | (b0.serial.multi[1] << 16), 0xFFFFFFFFu);
        }
    }
}

TEST(Link, StateRoundTripAndRefusals) {
    auto l = pair();
    emu_core::core::Samples audio;
    l->run_frame({}, audio);
    std::vector<uint8_t> state;
    l->save_state(state);
    auto other = pair();
    // After loading, the copy must match the original's screens frame for frame.
    ASSERT_TRUE(other->load_state(state));
    for (int f = 0; f < 2; ++f) {
        l->run_frame({}, audio);
        other->run_frame({}, audio);
        EXPECT_EQ(l->screens(), other->screens());
    }
    auto trailing = state;
    // One extra trailing byte is enough to make the linked state load fail.
    trailing.push_back(0);
    auto r = other->load_state(trailing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "malformed state: not a linked Game Boy Advance state");
    // A linked payload is not a single console's state.
    auto single = make(rom());
    auto s = single->load_state(state);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "malformed state: not a Game Boy Advance state");
    // The halfword at 0x04000300 is refused, while one at 0x040003FF is accepted. Console index 2
    // is out of range for both poke and peek.
    EXPECT_FALSE(other->poke_io_16(0, 0x04000300, 1));
    EXPECT_TRUE(other->poke_io_16(0, 0x040003FF, 1));
    EXPECT_FALSE(other->poke_io_16(2, 0x04000000, 1));
    EXPECT_EQ(other->peek(2, 0x02000000), std::nullopt);
}

TEST(Link, DebuggerStopFinishesTheSameFrame) {
    auto l = pair();
    emu_core::core::Samples audio;
    emu_core::debug::Stops stops;
    // The breakpoint is on console 1 at its first instruction, so the stop comes early and reports
    // CPU 1.
    stops.breakpoints.push_back({1, 0x08000000});
    auto start = l->gba(0).cycles();
    auto res = l->run_pair_until({}, audio, stops);
    ASSERT_TRUE(res.stop.has_value());
    EXPECT_FALSE(res.frame_finished);
    EXPECT_EQ(res.stop->cpu, 1u);
    l->run_frame({}, audio);
    // The following run_frame completes the interrupted frame rather than adding a whole new one,
    // so the total stays under one frame plus 200 cycles.
    EXPECT_LT(l->gba(0).cycles() - start, 280896u + 200);
}

TEST(Link, ConsolesMayDifferByOneSecondOfCycles) {
    auto l = pair();
    emu_core::core::Samples audio;
    for (int f = 0; f < 60; ++f) l->run_frame({}, audio);
    uint64_t c1 = l->gba(1).cycles();
    // Sixty frames put console 1 past 16777216 cycles, so subtracting either gap below stays
    // positive.
    ASSERT_GT(c1, 16777216u);
    auto payload = [&](uint64_t gap) {
        std::vector<uint8_t> bytes;
        emu_core::payload::Append out(bytes);
        // The payload is console 0's machine with its cycle count moved back by the gap, followed
        // by console 1's unchanged machine, in that order.
        emu_gba::Machine first;
        first.cpu = l->gba(0).machine().cpu;
        first.bus = l->gba(0).machine().bus;
        first.bus.cycles = c1 - gap;  // its events now lie ahead of it, which a state may hold
        first.bus.timers = {};
        first.save(out);
        l->gba(1).machine().save(out);
        return bytes;
    };
    auto other = pair();
    // A gap of exactly 16777216 cycles loads, and one more cycle is refused.
    EXPECT_TRUE(other->load_state(payload(16777216)));
    auto r = other->load_state(payload(16777217));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "malformed state: the linked state's two consoles are not at the same time");
}
