// Two DS consoles over local wireless: construction, firmware fix-ups, the exchange of frames
// by two programs, lockstep, consoles switched off, inputs and the pair's state wrapper.

#include <gtest/gtest.h>

#include "emu_nds/link.hpp"
#include "emu_nds/machine.hpp"
#include "emu_nds/spi.hpp"
#include "fixture.hpp"

namespace {

using emu_nds::link::Linked;

// Both consoles get this image, with the "debug9" program for ARM9 and "wifi7" for ARM7.
std::vector<uint8_t> link_rom() { return nds_test::make_rom(nds_test::read_program("debug9"), nds_test::read_program("wifi7")); }

// A failed create is reported as a test failure and returns nullptr, so every caller checks the
// pointer with ASSERT_TRUE before using it.
std::unique_ptr<Linked> linked_pair(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    emu_core::Media m[2];
    m[0].rom = a;
    m[1].rom = b;
    auto r = Linked::create(m);
    EXPECT_TRUE(r);
    return r ? std::move(r).value() : nullptr;
}

// Assembles a little-endian word from four single-byte peeks; any byte that peek cannot read
// counts as 0.
uint32_t word(const Linked& pair, uint32_t player, uint32_t address) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) v |= uint32_t{pair.peek(player, address + i).value_or(0)} << (8 * i);
    return v;
}
// Slot i is the i-th word from 0x02310000; the tests treat slot 15 equal to nds_test::DONE as the
// sign that the program has finished.
uint32_t result7(const Linked& pair, uint32_t player, unsigned i) { return word(pair, player, 0x02310000 + 4 * i); }

void run(Linked& pair, int frames) {
    emu_core::core::Samples audio;
    for (int f = 0; f < frames; ++f) pair.run_frame({}, audio);
}

TEST(NdsLink, TakesExactlyTwoGames) {
    auto rom = link_rom();
    emu_core::Media m[3];
    for (auto& x : m) x.rom = rom;
    // Counts 0, 1 and 3 are all refused with the same message before any ROM is looked at.
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}}) {
        auto r = Linked::create(std::span<const emu_core::Media>(m, n));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "unsupported: local wireless joins exactly two DSes");
    }
    // A 16-byte image in the second slot makes the pair fail as InvalidRom, even though the first
    // ROM is good.
    const uint8_t tiny[16] = {};
    m[1].rom = tiny;
    auto bad = Linked::create(std::span<const emu_core::Media>(m, 2));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, emu_core::LoadError::Kind::InvalidRom);
}

TEST(NdsLink, SecondConsoleGetsItsOwnMacAddress) {
    struct Case {
        uint8_t last;
        bool same;
        size_t second_size;
        uint8_t expected_last;
    };
    // Each case is: the MAC's last byte, whether the two MACs match, the size of the second image,
    // and the expected last byte. Only matching MACs in an image of at least 512 bytes change;
    // 0xFF wraps round to 0x00.
    const Case cases[] = {{0x10, true, 512, 0x11}, {0xFF, true, 1024, 0x00}, {0x10, false, 512, 0x10},
                          {0x10, true, 511, 0x10}};
    for (const Case& c : cases) {
        std::vector<uint8_t> first(512, 0), second(c.second_size, 0);
        // The six MAC bytes sit at 0x36–0x3B in both images.
        for (size_t i = 0; i < 6; ++i) first[0x36 + i] = second[0x36 + i] = static_cast<uint8_t>(0x40 + i);
        first[0x3B] = second[0x3B] = c.last;
        // Flipping one bit of the second MAC makes the two differ, so nothing changes.
        if (!c.same) second[0x36] ^= 1;
        first[0x2C] = second[0x2C] = 0x38;  // settings length
        std::vector<uint8_t> before = second;
        emu_nds::link::distinct_mac(first, second);
        EXPECT_EQ(second[0x3B], c.expected_last);
        // An unchanged last byte means the image is left exactly as it was, CRC included.
        if (c.expected_last == c.last) {
            EXPECT_EQ(second, before);
            continue;
        }
        // The CRC is a CRC-16 with seed 0 over the settings block from 0x2C, of the length stored
        // at 0x2C; it is kept little-endian at 0x2A.
        uint16_t crc = emu_nds::spi::firmware::crc16(0, std::span<const uint8_t>(second.data() + 0x2C, 0x38));
        EXPECT_EQ(second[0x2A] | second[0x2B] << 8, crc);
    }

    auto rom = link_rom();
    auto pair = linked_pair(rom, rom);
    ASSERT_TRUE(pair);
    const auto& f0 = pair->nds(0).machine().hw.spi.firmware.data;
    const auto& f1 = pair->nds(1).machine().hw.spi.firmware.data;
    EXPECT_TRUE(std::equal(f0.begin() + 0x36, f0.begin() + 0x3B, f1.begin() + 0x36));
    // The cast wraps the sum, so a last byte of 0xFF compares as 0x00.
    EXPECT_EQ(static_cast<uint8_t>(f0[0x3B] + 1), f1[0x3B]);
    // Here the settings length is read as a 16-bit value at 0x2C and capped at 468 bytes.
    size_t n = std::min<size_t>(f1[0x2C] | f1[0x2D] << 8, 468);
    EXPECT_EQ(f1[0x2A] | f1[0x2B] << 8, emu_nds::spi::firmware::crc16(0, std::span<const uint8_t>(f1.data() + 0x2C, n)));
}

TEST(NdsLink, TwoProgramsExchangeFramesOverTheAir) {
    auto rom = link_rom();
    auto pair = linked_pair(rom, rom);
    ASSERT_TRUE(pair);
    // While no program has powered its Wi-Fi unit, the pair runs in whole-frame steps.
    EXPECT_EQ(pair->step_length(), emu_nds::hardware::FRAME_CYCLES);
    int frames = 0;
    // At most 120 frames, one at a time, until both consoles have set slot 15 to DONE.
    while (frames < 120 && (result7(*pair, 0, 15) != nds_test::DONE || result7(*pair, 1, 15) != nds_test::DONE)) {
        run(*pair, 1);
        ++frames;
    }
    ASSERT_EQ(result7(*pair, 0, 15), nds_test::DONE);
    ASSERT_EQ(result7(*pair, 1, 15), nds_test::DONE);
    // Once the units are powered and sending, the pair switches to WIFI_STEP lockstep.
    EXPECT_EQ(pair->step_length(), emu_nds::link::WIFI_STEP);
    for (uint32_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        uint32_t other = 1 - p;
        // The sender's address and the body that carries its MAC and the marker.
        EXPECT_EQ(result7(*pair, p, 2), result7(*pair, other, 0));
        EXPECT_EQ(result7(*pair, p, 3), result7(*pair, other, 1));
        EXPECT_EQ(result7(*pair, p, 4), result7(*pair, other, 0));
        // The upper half of the body word carries the 0x5AA50000 marker next to the sender's MAC.
        EXPECT_EQ(result7(*pair, p, 5), result7(*pair, other, 1) | 0x5AA50000u);
        EXPECT_EQ(result7(*pair, p, 6) & 0x800F, 0x8008u);  // own network, data
        EXPECT_GT(pair->nds(p).machine().hw.wifi.frames_received, 0u);
    }
    // Slot 1 holds part of each console's own MAC; the two must differ after the firmware fix-up.
    EXPECT_NE(result7(*pair, 0, 1), result7(*pair, 1, 1));
    // Both consoles kept time together.
    uint64_t t0 = pair->nds(0).machine().now(), t1 = pair->nds(1).machine().now();
    // The clocks may drift apart by less than two steps.
    EXPECT_LT(t0 > t1 ? t0 - t1 : t1 - t0, 2 * emu_nds::link::WIFI_STEP);
}

TEST(NdsLink, FramesReachOnlyAPoweredReceiverInTimeOrder) {
    // Sleeping ARM7s: nothing but the test touches the Wi-Fi units.
    auto rom = nds_test::make_rom(nds_test::read_program("debug9"), nds_test::read_program("idle7"));
    auto pair = linked_pair(rom, rom);
    ASSERT_TRUE(pair);
    auto& sender = pair->nds(0).machine().hw.wifi;
    auto& receiver = pair->nds(1).machine().hw.wifi;
    // Setting bit 0x40 of this power register switches console 1 off.
    uint8_t& power1 = pair->nds(1).machine().hw.spi.power_registers[0];
    // The frames are stamped 50 frames ahead of the current time, so none of them is due during
    // the test.
    uint64_t later = pair->nds(0).machine().now() + 50 * emu_nds::hardware::FRAME_CYCLES;
    auto frame = [&](uint64_t time, uint8_t mark) {
        emu_nds::wifi::frame::Transmission t;
        t.bytes.assign(40, mark);
        t.time = time;
        return t;
    };
    emu_core::core::Samples audio;
    // The receiver's unit is not powered: the frame is lost.
    sender.outgoing.push_back(frame(later, 1));
    pair->run_frame({}, audio);
    // The sender's queue empties even when the frame is lost.
    EXPECT_TRUE(sender.outgoing.empty());
    EXPECT_TRUE(receiver.incoming.empty());
    // Powered, but the console is switched off: lost as well.
    receiver.powered = true;
    power1 |= 0x40;
    sender.outgoing.push_back(frame(later, 1));
    pair->run_frame({}, audio);
    EXPECT_TRUE(receiver.incoming.empty());

    // Console 1 is on again; a frame already waiting in its queue competes with two new ones.
    power1 &= ~0x40;
    receiver.incoming.push_back(frame(later, 2));
    sender.outgoing.push_back(frame(later + 5, 3));
    // The frames are sent out of time order; the receiver's queue ends up sorted by time, and the
    // frame already queued stays ahead of the new one with the same time.
    sender.outgoing.push_back(frame(later, 4));
    pair->run_frame({}, audio);
    ASSERT_EQ(receiver.incoming.size(), 3u);
    EXPECT_EQ(receiver.incoming[0].bytes[0], 2);  // equal times keep their order of arrival
    EXPECT_EQ(receiver.incoming[1].bytes[0], 4);
    EXPECT_EQ(receiver.incoming[2].bytes[0], 3);
}

TEST(NdsLink, ASwitchedOffConsoleIsBlackAndSilentWhileTheOtherRunsOn) {
    auto rom = link_rom();
    for (int off : {0, 1}) {
        SCOPED_TRACE(off);
        auto pair = linked_pair(rom, rom);
        ASSERT_TRUE(pair);
        run(*pair, 3);
        int on = 1 - off;
        // The same power bit as in the test above switches off only the chosen console.
        pair->nds(off).machine().hw.spi.power_registers[0] |= 0x40;
        uint64_t off_time = pair->nds(off).machine().now();
        for (int f = 0; f < 5; ++f) {
            uint64_t before = pair->nds(on).machine().now();
            emu_core::core::Samples audio;
            pair->run_frame({}, audio);
            uint64_t ran = pair->nds(on).machine().now() - before;
            // One frame's worth of the running console, on its own clock.
            EXPECT_GT(ran, emu_nds::hardware::FRAME_CYCLES / 2);
            EXPECT_LE(ran, emu_nds::hardware::FRAME_CYCLES + 64);
            // The pair still hands back about a frame's worth of audio while one console is off.
            EXPECT_NEAR(static_cast<double>(audio.size()), 547.0, 2.0);
        }
        // The switched-off console's clock does not advance at all.
        EXPECT_EQ(pair->nds(off).machine().now(), off_time);
        // The screens come two per console, in player order; both screens of the switched-off
        // console are opaque black.
        auto screens = pair->screens();
        ASSERT_EQ(screens.size(), 4u);
        for (int s = 0; s < 2; ++s)
            for (uint32_t p : screens[2 * off + s].pixels) ASSERT_EQ(p, 0xFF000000u);
    }
}

TEST(NdsLink, InputsInfoAndTheStateWrapper) {
    auto rom = link_rom();
    auto pair = linked_pair(rom, rom);
    ASSERT_TRUE(pair);
    auto info = pair->info();
    EXPECT_EQ(info.players, 2u);
    EXPECT_EQ(info.screens.size(), 4u);
    EXPECT_EQ(info.state_version, 7);
    EXPECT_EQ(info.system, emu_core::System::Nds);

    emu_core::PlayerInput a;
    a.buttons = emu_core::Buttons::of(emu_core::input::Button::A);
    emu_core::core::Samples audio;
    pair->run_frame(std::span(&a, 1), audio);
    // KEYINPUT is active-low: pressing A clears bit 0 on player 0 only, and player 1, with no
    // input, keeps every key released.
    EXPECT_EQ(pair->nds(0).machine().hw.keyinput, 0x3FE);
    EXPECT_EQ(pair->nds(1).machine().hw.keyinput, 0x3FF);

    // backup_generation(player) answers with that console's own generation; player 2 is out of
    // range, so it gives an empty result, and peek does too.
    EXPECT_EQ(pair->backup_generation(1), pair->nds(1).backup_generation(0));
    EXPECT_FALSE(pair->backup_generation(2));
    EXPECT_FALSE(pair->peek(2, 0x02000000));
    // Each console has its own memory: a poke on player 1 leaves player 0's byte unchanged.
    EXPECT_TRUE(pair->poke(1, 0x02000010, 0x5A));
    EXPECT_EQ(pair->peek(1, 0x02000010), 0x5A);
    EXPECT_NE(pair->peek(0, 0x02000010), 0x5A);

    // Scale 2 doubles each 256×192 screen to 512×384.
    pair->set_render_scale(2);
    for (const auto& f : pair->screens()) {
        EXPECT_EQ(f.width, 512);
        EXPECT_EQ(f.height, 384);
    }
    // Reset sets both consoles' clocks back to 0.
    pair->reset();
    EXPECT_EQ(pair->nds(0).machine().now(), 0u);
    EXPECT_EQ(pair->nds(1).machine().now(), 0u);

    // An empty buffer and short garbage are refused before either console's state is touched.
    for (std::vector<uint8_t> junk : {std::vector<uint8_t>{}, std::vector<uint8_t>{5, 1, 2}, std::vector<uint8_t>{0, 0, 7}}) {
        auto r = pair->load_state(junk);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "malformed state: not a linked Nintendo DS state");
    }
}

}  // namespace

#if __has_include("emu_nds/state.hpp")
namespace {

TEST(NdsLink, StateHoldsBothConsolesOneAfterTheOther) {
    auto rom = link_rom();
    auto pair = linked_pair(rom, rom);
    ASSERT_TRUE(pair);
    run(*pair, 4);
    std::vector<uint8_t> saved, first, second;
    // The saved state of the pair is the first console's state followed by the second's, with
    // nothing in between.
    ASSERT_TRUE(pair->try_save_state(saved));
    pair->nds(0).save_state(first);
    pair->nds(1).save_state(second);
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(saved, both);
    uint64_t t0 = pair->nds(0).machine().now(), t1 = pair->nds(1).machine().now();

    run(*pair, 31);  // more than 16,777,216 cycles on
    std::vector<uint8_t> later;
    pair->nds(1).save_state(later);
    uint64_t now0 = pair->nds(0).machine().now();
    const std::string not_linked = "malformed state: not a linked Nintendo DS state";
    struct Case {
        std::vector<uint8_t> payload;
        std::string error;
    };
    // extra has one trailing byte; skewed pairs the first console's old state with the second
    // console's later one.
    std::vector<uint8_t> extra = saved, skewed = first;
    extra.push_back(0);
    skewed.insert(skewed.end(), later.begin(), later.end());
    // A single console's state, a trailing byte and states at different times are all refused.
    const Case refused[] = {
        {first, not_linked},
        {extra, not_linked},
        {skewed, "malformed state: the linked state's two consoles are not at the same time"},
    };
    for (const Case& c : refused) {
        auto r = pair->load_state(c.payload);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(pair->nds(0).machine().now(), now0);  // the running consoles stay as they were
    }

    // A good state sets both clocks back to when it was saved.
    ASSERT_TRUE(pair->load_state(saved));
    EXPECT_EQ(pair->nds(0).machine().now(), t0);
    EXPECT_EQ(pair->nds(1).machine().now(), t1);
    // The pair runs on as saved: the frames over the air still reach each console.
    int frames = 0;
    while (frames < 120 && (result7(*pair, 0, 15) != nds_test::DONE || result7(*pair, 1, 15) != nds_test::DONE)) {
        run(*pair, 1);
        ++frames;
    }
    EXPECT_EQ(result7(*pair, 0, 2), result7(*pair, 1, 0));
    EXPECT_EQ(result7(*pair, 1, 2), result7(*pair, 0, 0));
}

}  // namespace
#endif
