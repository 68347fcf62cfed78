// Two Wi-Fi units on one air, without consoles: frames, the multiplayer exchange, filtering,
// event order, timers, interrupts, the serial chips and the ARM7's window.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "emu_nds/hardware.hpp"
#include "emu_nds/wifi.hpp"

namespace {

using emu_nds::wifi::cycles_of_us;
using emu_nds::wifi::TxPhase;
using emu_nds::wifi::TxState;
using emu_nds::wifi::Wifi;
using emu_nds::wifi::WifiTimer;
using emu_nds::wifi::frame::Transmission;
namespace frame = emu_nds::wifi::frame;

// Register offsets are added to WINDOW, and RAM sits 0x4000 into the window. A byte written
// through put at RAM + 0x1000 is read back as ram16(0x1000) or ram[0x1000].
constexpr uint32_t WINDOW = 0x04800000;
constexpr uint32_t RAM = 0x04804000;
// MAC addresses fill the low 48 bits, and put48 sends the lowest byte first. For HOST_MAC, the
// bytes on the air are 00 22 33 44 55 66.
constexpr uint64_t HOST_MAC = 0x0000'6655'4433'2200ull;
constexpr uint64_t CLIENT_MAC = 0x0000'BBAA'9988'7700ull;
constexpr uint64_t OTHER = 0x0000'1234'5678'9A00ull;

// Stores v little-endian in two bytes.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put48(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (size_t i = 0; i < 6; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads two bytes as a little-endian halfword.
uint16_t get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// A transmit header and frame: rate, length (check bytes included), frame control, three addresses.
std::vector<uint8_t> tx_frame(uint8_t rate, uint16_t length, uint16_t fc, uint64_t a1, uint64_t a2, uint64_t a3) {
    // Builds a 12-byte header (rate at byte 8, length at bytes 10 and 11) followed by the frame.
    // The frame has the control field at 12, a duration halfword at 14 left zero, and addresses at
    // 16, 22 and 28. Each field is written only if length covers it. Bytes from 36 on get a filler
    // pattern; for length 28, the vector is 40 bytes.
    std::vector<uint8_t> b(12 + length, 0);
    b[8] = rate;
    put16(b, 10, length);
    if (length >= 2) put16(b, 12, fc);
    if (length >= 10) put48(b, 16, a1);
    if (length >= 16) put48(b, 22, a2);
    if (length >= 22) put48(b, 28, a3);
    for (size_t i = 12 + 24; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
    return b;
}

// Two powered, awake units that hear each other; unit 0 is the host whose MAC is the BSSID.
struct Air {
    // Both units are built from an empty firmware image.
    std::array<Wifi, 2> u{Wifi::create({}), Wifi::create({})};
    // Every frame each unit put on the air, in order; the tests read their times and bytes from
    // here.
    std::array<std::vector<Transmission>, 2> sent;
    // The shared clock in cycles, which each write and each step uses.
    uint64_t now = 0;

    // Powers both units, clears 0x036 and forces a wake-up. It then runs to WAKE_DELAY so the wake
    // event fires, writes each unit's MAC to 0x018–0x01C and the host MAC as BSSID to 0x020–0x024
    // (low halfword first), and sets 0x030 to 0x8000, which the drop test shows is needed for
    // reception.
    Air() {
        for (int i = 0; i < 2; ++i) {
            u[i].set_powered(true, 0);
            write(i, 0x036, 0);
            write(i, 0x040, 0x8000);  // forced wake-up
        }
        run_to(emu_nds::wifi::WAKE_DELAY);
        for (int i = 0; i < 2; ++i) {
            uint64_t mac = i == 0 ? HOST_MAC : CLIENT_MAC;
            for (int k = 0; k < 3; ++k) {
                write(i, 0x018 + 2 * k, static_cast<uint16_t>(mac >> (16 * k)));
                write(i, 0x020 + 2 * k, static_cast<uint16_t>(HOST_MAC >> (16 * k)));
            }
            write(i, 0x030, 0x8000);
        }
    }
    // Advancing first makes the write take effect after every event due by now. The exchange then
    // delivers at once any frame the write put on the air.
    void write(int i, uint32_t offset, uint16_t v) {
        u[i].advance(now);
        u[i].write_window(WINDOW + offset, v, now);
        exchange();
    }
    // Reads only advance the unit and deliver nothing, so frames it queued stay in outgoing until
    // the next write or step.
    uint16_t read(int i, uint32_t offset) {
        u[i].advance(now);
        return u[i].read_window(WINDOW + offset, now);
    }
    void put(int i, uint32_t address, const std::vector<uint8_t>& bytes) {
        // Bytes go in as little-endian halfwords. An odd final byte is written alone as a halfword
        // with a zero upper half; tx_frame's 27-byte frame gives 39 bytes, so byte 38 is written
        // that way.
        for (size_t k = 0; k + 1 < bytes.size(); k += 2) write(i, RAM + address + k, get16(bytes, k));
        if (bytes.size() & 1) write(i, RAM + address + bytes.size() - 1, bytes.back());
    }
    // Moves each unit's outgoing frames to the other unit and logs them in sent. Unit 0's frames
    // are handed over before unit 1's.
    void exchange() {
        for (int i = 0; i < 2; ++i) {
            for (auto& f : u[i].outgoing) {
                sent[i].push_back(f);
                u[1 - i].receive(f);
            }
            u[i].outgoing.clear();
        }
    }
    // The soonest pending event of either unit, or nullopt when neither has one.
    std::optional<uint64_t> earliest() const {
        std::optional<uint64_t> t;
        for (auto& x : u)
            if (auto n = x.next_time(); n && (!t || *n < *t)) t = n;
        return t;
    }
    void step(uint64_t t) {
        now = t;
        for (auto& x : u) x.advance(t);
        exchange();
    }
    // Steps through every event at or before end in time order, then lands on end itself. Landing
    // on end can deliver frames that schedule new events no later than end, so the loop checks
    // again and returns only when nothing is due by end; now is end on return.
    void run_to(uint64_t end) {
        for (;;) {
            auto t = earliest();
            if (t && *t <= end) {
                step(*t);
                continue;
            }
            step(end);
            t = earliest();
            if (!t || *t > end) return;
        }
    }
};

// Each case sends one data frame from host to client and checks timing, partial storage and the
// stored result. Preamble 6435 is the long preamble in cycles, and 3218 is the short one chosen by
// 0x0BC = 5. Airtime is 8 µs a byte at rate 0x0A (the fourth case spells out 27 × 8) and 4 µs at
// 0x14. Crop 0x0602 or 0x0002 removes 4 bytes (100 → 96, 27 → 23), while crop 0 keeps all 48. At
// 100 µs, 12 whole bytes (6 halfwords) have arrived at 8 µs a byte, and 25 bytes (12 halfwords) at
// 4 µs.
TEST(Wifi, FrameAirtimeReceiveHeaderAndStatus) {
    struct Case {
        uint8_t rate;
        uint16_t length;
        uint16_t short_preamble;  // register 0x0BC
        uint16_t crop;            // register 0x0DA of the receiver
        uint64_t preamble, on_air;
        uint64_t body, halfwords_at_100us;
    };
    const Case cases[] = {
        {0x0A, 100, 0x0001, 0x0602, 6435, 26812, 96, 6},
        {0x14, 48, 0x0001, 0x0000, 6435, 6435, 48, 12},
        {0x14, 48, 0x0005, 0x0000, 3218, 6435, 48, 12},
        {0x0A, 23 + 4, 0x0001, 0x0002, 6435, cycles_of_us(27 * 8), 23, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << int(c.rate) << " length " << c.length);
        Air air;
        air.write(0, 0x0BC, c.short_preamble);
        air.write(1, 0x0DA, c.crop);
        // 0x012 is the interrupt-enable mask; all ones lets every flag raise the interrupt.
        air.write(0, 0x012, 0xFFFF);
        air.write(1, 0x012, 0xFFFF);
        auto bytes = tx_frame(c.rate, c.length, 0x0008, CLIENT_MAC, HOST_MAC, HOST_MAC);
        air.put(0, 0x1000, bytes);
        // 0x0A0 holds the slot: 0x8000 marks it ready, and 0x0800 is the halfword address of byte
        // 0x1000, where the frame was put.
        air.write(0, 0x0A0, 0x8000 | 0x0800);
        uint64_t t0 = air.now;
        // Writing 1 to 0x0AE starts the slot at 0x0A0; the exchange test writes 2 for the slot at
        // 0x090.
        air.write(0, 0x0AE, 1);
        ASSERT_TRUE(air.u[0].tx);
        // The frame goes on the air once the preamble ends, and only then is it logged and
        // delivered.
        EXPECT_EQ(air.u[0].tx->time, t0 + c.preamble);

        air.run_to(t0 + c.preamble);
        ASSERT_EQ(air.sent[0].size(), 1u);
        EXPECT_EQ(air.sent[0][0].time, t0 + c.preamble);
        ASSERT_TRUE(air.u[1].rx);
        EXPECT_EQ(air.u[1].rx->end, t0 + c.preamble + c.on_air);
        // The receiver raises flag 0x40 as soon as reception starts.
        EXPECT_EQ(air.u[1].reg(0x010) & 0x40, 0x40);

        air.run_to(t0 + c.preamble + cycles_of_us(100));
        EXPECT_EQ(air.u[1].rx->halfwords_written, c.halfwords_at_100us);

        air.run_to(t0 + c.preamble + c.on_air);
        EXPECT_FALSE(air.u[0].tx);
        EXPECT_FALSE(air.u[1].rx);
        // When sending ends, the first halfword of the transmit header becomes 1, 0x0B8 reads 1,
        // flags 0x80 and 0x02 rise, and the slot's ready bit is cleared.
        EXPECT_EQ(air.u[0].ram16(0x1000), 1);
        EXPECT_EQ(air.u[0].reg(0x0B8), 0x0001);
        EXPECT_EQ(air.u[0].reg(0x010) & 0x82, 0x82);
        EXPECT_EQ(air.u[0].reg(0x0A0) & 0x8000, 0);
        EXPECT_TRUE(air.u[0].irq_pending);

        const Wifi& rx = air.u[1];
        EXPECT_EQ(rx.reg(0x010) & 0x41, 0x41);
        EXPECT_EQ(rx.frames_received, 1u);
        // The receive header starts at RAM 0: a status halfword (0x8000 marks the own network,
        // 0x18 is data), the rate at 6, the kept length at 8, and the body from byte 12.
        EXPECT_EQ(rx.ram16(0), 0x8018);  // own network, data
        EXPECT_EQ(rx.ram16(2), 0x0040);
        EXPECT_EQ(rx.ram16(6), c.rate);
        EXPECT_EQ(rx.ram16(8), c.body);
        EXPECT_EQ(rx.ram16(10), 0x4080);
        const auto& on_air = air.sent[0][0].bytes;
        for (size_t i = 0; i < c.body; ++i) ASSERT_EQ(rx.ram[12 + i], on_air[12 + i]) << i;
        // An odd-length body is padded with a zero byte.
        if (c.body & 1) {
            EXPECT_EQ(rx.ram[12 + c.body], 0);
        }
        // 0x054 is the write position in halfwords, rounded to 4 bytes. For 12 + 96 = 108 it reads
        // 54; for 12 + 23 = 35 it rounds to 36 and reads 18.
        EXPECT_EQ(rx.reg(0x054) * 2u, (12 + c.body + 3) & ~3u);
    }
}

// A beacon from the host stamps its clock reading at frame byte 24 (vector byte 36) when it goes
// on the air. The clock starts at 5,000,000 µs, so the stamp is 5,000,192, one long preamble
// later. The listener takes the stamp plus the 40 × 8 = 320 µs of airtime, and its next_tu is the
// first 1024 boundary above that: 5,001,216. For 31 bytes, 248 is 31 × 8, and 1024 is the boundary
// above it.
TEST(Wifi, BeaconCarriesTheClockAndSetsTheListener) {
    struct Case {
        uint16_t length;
        bool stamped;
        uint64_t listener_tsf;
        uint64_t listener_next_tu;
    };
    const Case cases[] = {
        {40, true, 5'000'192 + 320, 5'001'216},  // 44 bytes and more carry the reading
        {31, false, 248, 1024},                   // 43 bytes go out as they are
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Air air;
        air.write(0, 0x008, 0x8000);
        auto bytes = tx_frame(0x0A, c.length, 0x0080, 0x0000'FFFF'FFFF'FFFFull, HOST_MAC, HOST_MAC);
        air.put(0, 0x1000, bytes);
        air.write(0, 0x080, 0x8000 | 0x0800);
        // Loads the 64-bit clock into 0x0F8–0x0FE, one halfword at a time with the low halfword
        // first; writing 1 to 0x0E8 then starts it.
        for (uint32_t k = 0; k < 4; ++k) air.write(0, 0x0F8 + 2 * k, static_cast<uint16_t>(5'000'000ull >> (16 * k)));
        air.write(0, 0x0E8, 1);
        uint64_t t0 = air.now;
        air.write(0, 0x0EA, 3);  // beacons on, one now
        EXPECT_EQ(air.u[0].reg(0x010) & 0x4000, 0x4000);
        air.run_to(t0 + 6435 + cycles_of_us(c.length * 8u));
        ASSERT_EQ(air.sent[0].size(), 1u);
        const auto& sent = air.sent[0][0].bytes;
        uint64_t stamp = 0;
        // The stamp is gathered only from bytes the sent frame has, and in_ram only from bytes
        // inside 12 + length. With length 31 that is 43 bytes, so only bytes 36–42 (seven bytes)
        // count.
        for (size_t i = 0; i < 8 && 36 + i < sent.size(); ++i) stamp |= uint64_t{sent[36 + i]} << (8 * i);
        uint64_t in_ram = 0;
        for (int i = 0; i < 8 && 36 + i < 12 + c.length; ++i) in_ram |= uint64_t{bytes[36 + i]} << (8 * i);
        EXPECT_EQ(stamp, c.stamped ? 5'000'192u : in_ram);
        EXPECT_EQ(air.u[0].ram16(0x1000), 1);
        EXPECT_EQ(air.u[0].reg(0x0B8), 0x0301);
        // The stamp goes only into the copy sent on the air; the beacon in RAM is left as it was.
        EXPECT_EQ(air.u[0].ram[0x1000 + 36], bytes[36]);  // RAM keeps its old contents

        const Wifi& listener = air.u[1];
        EXPECT_EQ(listener.ram16(0), 0x8011);
        EXPECT_EQ(listener.tsf.value, c.listener_tsf);
        EXPECT_EQ(listener.next_tu, c.listener_next_tu);
    }
}

// Frames are handed straight to the client, with no preamble, 10 cycles after now. With a 12-byte
// header, 0x7F0 leaves room in what the case names treat as the buffer, while 0x7F4 makes 0x800
// bytes and fills it. Such an arrival is dropped and counted in the low byte of 0x1B4; the preset
// high byte 0xAB must survive.
TEST(Wifi, ArrivalsThatCannotBeStoredAreDropped) {
    struct Case {
        const char* name;
        uint16_t body;
        uint16_t rx_control;  // register 0x030
        bool received;
        uint16_t dropped;  // low byte of register 0x1B4
    };
    const Case cases[] = {
        {"fits with room to spare", 0x7F0, 0x8000, true, 0},
        {"header and body fill the buffer", 0x7F4, 0x8000, false, 1},
        {"reception disabled", 0x10, 0x0000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Air air;
        air.write(1, 0x030, c.rx_control);
        air.write(1, 0x1B4, 0xAB00);
        uint16_t length = static_cast<uint16_t>(c.body + 4);  // the default crop removes 4 bytes
        uint64_t start = air.now + 10;
        air.u[1].receive({tx_frame(0x14, length, 0x0008, CLIENT_MAC, HOST_MAC, HOST_MAC), start, 0});
        // At rate 0x14, 4 µs a byte covers the whole arrival.
        air.run_to(start + cycles_of_us(length * 4u));
        EXPECT_EQ(air.u[1].frames_received, c.received ? 1u : 0u);
        EXPECT_EQ(air.u[1].reg(0x010) & 0x41, c.received ? 0x41 : 0);
        EXPECT_EQ(air.u[1].reg(0x1B4), 0xAB00 | c.dropped);
        EXPECT_FALSE(air.u[1].rx);
    }
}

// The host sends a command naming clients 1 and 2 with a per-client time M = 500 µs, and the
// single client unit replies in its turn. Client 1 replies 16 + 192 µs after the command ends,
// while client 2 waits one more slot of M + 10 µs. The host waits two slots plus 16 + 192 µs, then
// acknowledges with a bitmask of the clients that missed. A reply that is too long (200 bytes
// here) or not marked ready goes out as an empty reply instead: control field 0x0158 and 12 + 28 =
// 40 bytes. It still counts as an answer, since missing stays 0x0004.
TEST(Wifi, MultiplayerExchangeRepliesAndAcknowledges) {
    struct Case {
        const char* name;
        uint16_t association;
        uint16_t reply_length;
        bool reply_valid;
        uint16_t reply_fc;  // what goes on the air
        uint64_t reply_wait_us;
        uint16_t missing;
    };
    constexpr uint16_t M = 500;
    const Case cases[] = {
        {"client 1 replies", 1, 28, true, 0x0118, 16 + 192, 0x0004},
        {"client 2 waits for client 1", 2, 28, true, 0x0118, (M + 10) + 16 + 192, 0x0002},
        {"reply too long", 1, 200, true, 0x0158, 16 + 192, 0x0004},
        {"reply buffer not valid", 1, 28, false, 0x0158, 16 + 192, 0x0004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Air air;
        air.write(0, 0x0C4, M);
        air.write(0, 0x008, 0xE000);
        air.write(1, 0x028, c.association);
        auto command = tx_frame(0x0A, 32, 0x0228, frame::COMMAND_ADDRESS, HOST_MAC, HOST_MAC);
        // M goes into frame byte 24 of the command (vector byte 36), and the client mask goes into
        // frame byte 26.
        put16(command, 12 + 24, M);
        put16(command, 12 + 26, 0x0006);  // clients 1 and 2
        air.put(0, 0x1000, command);
        auto reply = tx_frame(0x14, c.reply_length, 0x0118, HOST_MAC, CLIENT_MAC, frame::REPLY_ADDRESS);
        air.put(1, 0x1800, reply);
        // 0x094 is the reply slot: 0x0C00 is the halfword address of byte 0x1800, and 0x8000 marks
        // it ready.
        air.write(1, 0x094, (c.reply_valid ? 0x8000 : 0) | 0x0C00);

        air.write(0, 0x090, 0x8000 | 0x0800);
        uint64_t t0 = air.now;
        air.write(0, 0x0AE, 2);
        uint64_t command_end = t0 + 6435 + cycles_of_us(32 * 8);
        air.run_to(command_end);
        ASSERT_TRUE(air.u[0].tx);
        EXPECT_EQ(air.u[0].tx->phase, TxPhase::AwaitReplies);
        EXPECT_EQ(air.u[0].reg(0x0B8), 0x0800);
        // Two client slots of M + 10 µs, plus the same 16 + 192 µs that a reply waits.
        uint64_t await_end = command_end + cycles_of_us((M + 10) * 2 + 16 + 192);
        EXPECT_EQ(air.u[0].tx->time, await_end);

        air.run_to(await_end + cycles_of_us(256));
        ASSERT_EQ(air.sent[1].size(), 1u);
        const Transmission& r = air.sent[1][0];
        EXPECT_EQ(r.time, command_end + cycles_of_us(c.reply_wait_us));
        // The reply's sender field carries the replying client's association number.
        EXPECT_EQ(r.sender, c.association);
        EXPECT_EQ(get16(r.bytes, 12), c.reply_fc);
        EXPECT_EQ(r.bytes.size(), c.reply_fc == 0x0158 ? 40u : 12u + c.reply_length);

        ASSERT_EQ(air.sent[0].size(), 2u);  // command, acknowledgement
        const Transmission& ack = air.sent[0][1];
        EXPECT_EQ(ack.time, await_end);
        ASSERT_EQ(ack.bytes.size(), 44u);
        EXPECT_EQ(get16(ack.bytes, 12), 0x0218);
        // The acknowledgement carries the missing-client mask at frame byte 26 (vector byte 38);
        // the host's transmit header also keeps it at 0x1002.
        EXPECT_EQ(get16(ack.bytes, 38), c.missing);

        const Wifi& host = air.u[0];
        EXPECT_FALSE(host.tx);
        EXPECT_EQ(host.ram16(0x1000), 5);
        EXPECT_EQ(host.ram16(0x1002), c.missing);
        EXPECT_EQ(host.ram[0x1004], 1);
        EXPECT_EQ(host.reg(0x0B8), 0x0B01);
        EXPECT_EQ(host.reg(0x010) & 0x1000, 0x1000);
        EXPECT_EQ(host.reg(0x090) & 0x8000, 0);
        EXPECT_EQ(host.reg(0x210), 2);  // the command's number and the exchange's end
        // Per-client miss counters share halfwords from 0x1D0: client 1 is the high byte of 0x1D0
        // and client 2 the low byte of 0x1D2. Only the client that missed has 1; reading the
        // halfword clears it.
        unsigned client = c.missing == 4 ? 2 : 1;
        uint16_t counters = air.read(0, 0x1D0 + (client & ~1u));
        EXPECT_EQ((counters >> ((client & 1) * 8)) & 0xFF, 1);
        EXPECT_EQ(air.read(0, 0x1D0 + (client & ~1u)), 0);  // cleared by the read
    }
}

// classify returns the receive status for a frame the unit keeps, or nullopt for one it drops. Bit
// 0x8000 of the status marks a frame from the own BSSID (0x8018 against 0x0018, 0x801C against
// 0x001C). 0x0D0 selects which kinds are kept: for example, 0x0080 keeps acknowledgements, 0x0100
// keeps empty replies, 0x0800 keeps foreign commands and 0x0001 keeps retries. 0x032 = 0x8000
// accepts protected frames, and 0x0E0 = 8 drops frames between access points.
TEST(Wifi, ClassificationOfArrivingFrames) {
    constexpr uint64_t GROUP = 0x0000'FFFF'FFFF'FFFFull;
    struct Case {
        const char* name;
        uint16_t fc;
        uint64_t a1, a2, a3;
        uint16_t filter, accept_protected, ds_filter;
        std::optional<uint16_t> status;
    };
    const Case cases[] = {
        {"unicast to another station", 0x0008, OTHER, CLIENT_MAC, HOST_MAC, 0x0401, 0, 8, std::nullopt},
        {"data of the own network", 0x0008, HOST_MAC, CLIENT_MAC, HOST_MAC, 0x0401, 0, 8, 0x8018},
        {"protected, not accepted", 0x4008, HOST_MAC, CLIENT_MAC, HOST_MAC, 0x0401, 0, 8, std::nullopt},
        {"protected, accepted", 0x4008, HOST_MAC, CLIENT_MAC, HOST_MAC, 0x0401, 0x8000, 8, 0x8018},
        {"beacon of the own network", 0x0080, GROUP, HOST_MAC, HOST_MAC, 0x0000, 0, 8, 0x8011},
        {"foreign beacon kept", 0x0080, GROUP, OTHER, OTHER, 0x0001, 0, 8, 0x0011},
        {"foreign beacon filtered", 0x0080, GROUP, OTHER, OTHER, 0x0400, 0, 8, std::nullopt},
        {"foreign association request filtered", 0x0000, GROUP, OTHER, OTHER, 0x0001, 0, 8, std::nullopt},
        {"foreign association request kept", 0x0000, GROUP, OTHER, OTHER, 0x0200, 0, 8, 0x0010},
        {"foreign action frame", 0x00D0, GROUP, OTHER, OTHER, 0x0000, 0, 8, 0x0010},
        {"PS-Poll to the own network", 0x00A4, HOST_MAC, CLIENT_MAC, 0, 0x0000, 0, 8, 0x8015},
        {"PS-Poll elsewhere kept", 0x00A4, GROUP, CLIENT_MAC, 0, 0x0800, 0, 8, 0x0015},
        {"other control frame", 0x00B4, HOST_MAC, CLIENT_MAC, 0, 0xFFFF, 0, 8, std::nullopt},
        {"type 3", 0x000C, HOST_MAC, CLIENT_MAC, HOST_MAC, 0xFFFF, 0, 8, std::nullopt},
        {"command of another network", 0x0208, frame::COMMAND_ADDRESS, OTHER, OTHER, 0x0401, 0, 8, std::nullopt},
        {"command of another network kept", 0x0208, frame::COMMAND_ADDRESS, OTHER, OTHER, 0x0C01, 0, 8, 0x001C},
        {"command of the own network", 0x0228, frame::COMMAND_ADDRESS, HOST_MAC, HOST_MAC, 0x0401, 0, 8, 0x801C},
        {"empty reply filtered", 0x0158, HOST_MAC, CLIENT_MAC, frame::REPLY_ADDRESS, 0x0401, 0, 8, std::nullopt},
        {"empty reply kept", 0x0158, HOST_MAC, CLIENT_MAC, frame::REPLY_ADDRESS, 0x0501, 0, 8, 0x801F},
        {"reply with data", 0x0118, HOST_MAC, CLIENT_MAC, frame::REPLY_ADDRESS, 0x0401, 0, 8, 0x801E},
        {"acknowledgement filtered", 0x0218, frame::ACK_ADDRESS, HOST_MAC, CLIENT_MAC, 0x0401, 0, 8, std::nullopt},
        {"acknowledgement kept", 0x0218, frame::ACK_ADDRESS, HOST_MAC, CLIENT_MAC, 0x0481, 0, 8, 0x801D},
        {"retry filtered", 0x0808, HOST_MAC, CLIENT_MAC, HOST_MAC, 0x0400, 0, 8, std::nullopt},
        {"retry kept", 0x0808, HOST_MAC, CLIENT_MAC, HOST_MAC, 0x0401, 0, 8, 0x8018},
        {"between access points, filtered by direction", 0x0308, HOST_MAC, OTHER, OTHER, 0x0C01, 0, 8, std::nullopt},
        {"between access points, kept", 0x0308, HOST_MAC, OTHER, OTHER, 0x0C01, 0, 0, 0x0018},
        {"data subtype 8", 0x0088, HOST_MAC, CLIENT_MAC, HOST_MAC, 0xFFFF, 0, 8, std::nullopt},
        {"CF-Ack needs bit 4", 0x0058, HOST_MAC, CLIENT_MAC, HOST_MAC, 0x0401, 0, 8, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wifi w = Wifi::create({});
        for (int k = 0; k < 3; ++k) {
            // Registers are set directly, without power or the window, so each case checks
            // classification alone.
            w.reg(0x018 + 2 * k) = static_cast<uint16_t>(HOST_MAC >> (16 * k));
            w.reg(0x020 + 2 * k) = static_cast<uint16_t>(HOST_MAC >> (16 * k));
        }
        w.reg(0x0D0) = c.filter;
        w.reg(0x032) = c.accept_protected;
        w.reg(0x0E0) = c.ds_filter;
        // Every case uses a 28-byte frame, long enough for all three addresses.
        Transmission f{tx_frame(0x14, 28, c.fc, c.a1, c.a2, c.a3), 0, 0};
        EXPECT_EQ(w.classify(f), c.status);
    }
    // Fields past a short frame's end read as zero: a 1-byte frame has no group address.
    Wifi w = Wifi::create({});
    w.reg(0x018) = 0x2200;
    // Length 1 is below 2, so tx_frame writes not even the control field, and every field reads as
    // zero.
    EXPECT_EQ(w.classify(Transmission{tx_frame(0x14, 1, 0, 0, 0, 0), 0, 0}), std::nullopt);
}

// All six timers fall due at t, which is 1024 µs in cycles. The clock runs from 0, so next_tu and
// pre_beacon_at (both in µs) match it. next_timer must report them as RxEnd, Wake, TxStep,
// RxStart, PreBeacon, TimeUnit; each is cleared once seen so the next one surfaces.
TEST(Wifi, EventsAtOneTimeRunInTieOrder) {
    Wifi w = Wifi::create({});
    uint64_t t = cycles_of_us(1024);
    w.tsf = {0, 0, true, false};
    w.next_tu = 1024;
    w.pre_beacon_at = 1024;
    w.incoming.push_back({tx_frame(0x14, 28, 0, 0, 0, 0), t, 0});
    w.tx = TxState{0, 28, t, 0x14, emu_nds::wifi::TxSlot::Command, TxPhase::AwaitReplies, false};
    w.wake_at = t;
    w.rx = emu_nds::wifi::Reception{{}, 0, t, 0, 0, 0};
    const WifiTimer order[] = {WifiTimer::RxEnd,   WifiTimer::Wake,      WifiTimer::TxStep,
                               WifiTimer::RxStart, WifiTimer::PreBeacon, WifiTimer::TimeUnit};
    for (WifiTimer kind : order) {
        auto next = w.next_timer();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->first, t);
        ASSERT_EQ(next->second, kind);
        switch (kind) {
        case WifiTimer::RxEnd: w.rx.reset(); break;
        case WifiTimer::Wake: w.wake_at.reset(); break;
        // The transmit step is moved one cycle later instead of being cleared, so it is the only
        // timer left at the end.
        case WifiTimer::TxStep: w.tx->time = t + 1; break;  // still waiting for replies
        case WifiTimer::RxStart: w.incoming.clear(); break;
        case WifiTimer::PreBeacon: w.pre_beacon_at.reset(); break;
        case WifiTimer::TimeUnit: w.tsf.running = false; break;
        }
    }
    EXPECT_EQ(w.next_timer()->second, WifiTimer::TxStep);

    // A reception that ends exactly when the next frame arrives completes before that one starts.
    Air air;
    uint64_t start = air.now + 1000;
    uint64_t airtime = cycles_of_us(28 * 4);
    // The later frame is queued first, so order of arrival time, not order of the calls, decides.
    // Its start equals the end of the earlier one.
    air.u[1].receive({tx_frame(0x14, 28, 0x0008, CLIENT_MAC, HOST_MAC, HOST_MAC), start + airtime, 0});
    air.u[1].receive({tx_frame(0x14, 28, 0x0008, CLIENT_MAC, HOST_MAC, HOST_MAC), start, 0});
    air.run_to(start + 2 * airtime);
    EXPECT_EQ(air.u[1].frames_received, 2u);
    // Each 28-byte frame loses 4 bytes to the default crop and takes 12 + 24 = 36 bytes (already a
    // multiple of 4), so two frames reach 72 bytes.
    EXPECT_EQ(air.u[1].reg(0x054) * 2u, 2 * (12 + 24));
}

// plan_timers puts next_tu at the first 1024 boundary strictly above the reading; a reading of
// 1024 gives 2048. The pre-beacon falls count − 1 units after next_tu, minus the lead: 1500 with
// count 2 gives 2048 + 1024 − 100 = 2972. There is none when count is 0, the clock is stopped, or
// the time is already past (1000 > 924) or negative (1024 − 2000).
TEST(Wifi, PreBeaconPlanning) {
    struct Case {
        uint64_t reading;
        uint16_t count, lead;
        bool running;
        uint64_t next_tu;
        std::optional<uint64_t> pre_beacon;
    };
    const Case cases[] = {
        {500, 1, 100, true, 1024, 924},   {1000, 1, 100, true, 1024, std::nullopt},
        {500, 1, 2000, true, 1024, std::nullopt}, {500, 0, 100, true, 1024, std::nullopt},
        {500, 1, 100, false, 1024, std::nullopt}, {1500, 2, 100, true, 2048, 2972},
        {1024, 1, 0, true, 2048, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reading << " µs, count " << c.count << ", lead " << c.lead);
        Wifi w = Wifi::create({});
        w.tsf = {c.reading, 0, c.running, false};
        w.reg(0x11C) = c.count;
        w.reg(0x110) = c.lead;
        w.plan_timers(0);
        EXPECT_EQ(w.next_tu, c.next_tu);
        EXPECT_EQ(w.pre_beacon_at, c.pre_beacon);
    }
}

TEST(Wifi, BeaconCountPreBeaconAndCompareMatch) {
    for (bool compare : {false, true}) {
        SCOPED_TRACE(compare ? "with compare match" : "count only");
        Air air;
        // Enables flags 0x8000, 0x4000 and 0x2000; the test then checks the pre-beacon (0x8000)
        // and beacon (0x4000) bits.
        air.write(0, 0x012, 0xE000);
        air.write(0, 0x0EA, 1);
        air.write(0, 0x08C, 2);
        air.write(0, 0x110, 100);
        if (compare) {
            // Sets the compare value to 2048 µs; the upper halfwords are zeroed.
            air.write(0, 0x0F0, 0x0800);  // 2048 µs
            for (uint32_t o : {0x0F2, 0x0F4, 0x0F6}) air.write(0, o, 0);
        }
        air.write(0, 0x0E8, 1);
        uint64_t t0 = air.now;
        air.write(0, 0x11C, 2);
        // With the clock from 0 and count 2: 1024 + 1024 − 100 = 1948.
        EXPECT_EQ(air.u[0].pre_beacon_at, 2048u - 100);
        // One cycle early, nothing may be raised yet.
        air.run_to(t0 + cycles_of_us(1948) - 1);
        EXPECT_EQ(air.u[0].reg(0x010) & 0xC000, 0);
        EXPECT_FALSE(air.u[0].irq_pending);
        air.run_to(t0 + cycles_of_us(1948));
        EXPECT_EQ(air.u[0].reg(0x010) & 0xC000, 0x8000);
        EXPECT_TRUE(air.u[0].irq_pending);
        air.run_to(t0 + cycles_of_us(2048));
        EXPECT_EQ(air.u[0].reg(0x010) & 0xC000, 0xC000);
        EXPECT_EQ(air.u[0].reg(0x134), 0xFFFF);
        // A match reloads the count, and the same tick then counts the reloaded value down.
        EXPECT_EQ(air.u[0].reg(0x11C), compare ? 1 : 2);
        // The next unit is 3072. The count, back at 2, puts the next pre-beacon at 3072 + 1024 −
        // 100 = 3996.
        EXPECT_EQ(air.u[0].next_tu, 3072u);
        if (!compare) {
            EXPECT_EQ(air.u[0].pre_beacon_at, 4096u - 100);
        }
    }
}

// The interrupt is raised only when the set of enabled, set flags goes from empty to non-empty.
// Writing to 0x010 clears the bits written (0 clears nothing), while 0x21C sets flags.
TEST(Wifi, InterruptsRiseOnlyOnEdges) {
    Air air;
    Wifi& w = air.u[0];
    air.write(0, 0x010, 0xFFFF);
    w.irq_pending = false;
    air.write(0, 0x21C, 0x0001);
    EXPECT_FALSE(w.irq_pending);  // not enabled
    air.write(0, 0x012, 0x0003);
    EXPECT_TRUE(w.irq_pending);  // enabling a set flag
    w.irq_pending = false;
    air.write(0, 0x21C, 0x0002);
    // Flag 1 was already enabled and set, so adding flag 2 is not a new edge.
    EXPECT_FALSE(w.irq_pending);  // another enabled flag while one is set
    air.write(0, 0x010, 0x0000);
    EXPECT_EQ(w.reg(0x010), 0x0003);
    air.write(0, 0x010, 0x0003);
    air.write(0, 0x21C, 0x0002);
    EXPECT_TRUE(w.irq_pending);
    air.write(0, 0x21C, 0xFFFF);
    // All ones written to 0x21C set every flag except 0x0400.
    EXPECT_EQ(w.reg(0x010), 0xFBFF);
}

TEST(Wifi, CountersAndWindowReads) {
    Wifi w = Wifi::create({});
    w.command_count = {25, 0, false, true};
    // With the count stopped at 25, 0x118 reads 3; once it runs for 30 µs it reads 0.
    EXPECT_EQ(w.register_value(0x118, 0), 3u);
    w.command_count = {25, 0, true, true};
    EXPECT_EQ(w.register_value(0x118, cycles_of_us(30)), 0u);  // floors at 0
    w.command_count = {0, 0, false, true};
    EXPECT_EQ(w.register_value(0x118, 0), 0u);

    // After power and with register 0x036 clear, the content-free counter runs on its own.
    w.set_powered(true, 0);
    w.write_window(WINDOW + 0x036, 0, 0);
    EXPECT_TRUE(w.content_free.running);
    EXPECT_FALSE(w.tsf.running);

    uint16_t first = w.read_window(WINDOW + 0x044, 100);
    uint16_t second = w.read_window(WINDOW + 0x044, 100);
    uint16_t third = w.read_window(WINDOW + 0x044, 100);
    // The first read at one instant gives 1; further reads at that instant return the same value.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, third);

    // 0x2000 is a gap that reads all ones. RAM at 0x4000 repeats at 0xC000, and registers repeat
    // at 0x1000.
    EXPECT_EQ(w.read_window(WINDOW + 0x2000, 0), 0xFFFF);
    w.write_window(WINDOW + 0x4010, 0xBEEF, 0);
    EXPECT_EQ(w.read_window(WINDOW + 0xC010, 0), 0xBEEF);
    EXPECT_EQ(w.read_window(WINDOW + 0x1010, 0), w.read_window(WINDOW + 0x0010, 0));  // register mirror

    // Receive data through a mirror does not move the read address.
    w.write_window(WINDOW + 0x058, 0x0010, 0);
    w.write_window(WINDOW + 0x05C, 2, 0);
    w.write_window(WINDOW + 0x012, 0x0200, 0);
    w.read_window(WINDOW + 0x1060, 0);
    EXPECT_EQ(w.reg(0x058), 0x0010);
    EXPECT_EQ(w.read_window(WINDOW + 0x0060, 0), 0xBEEF);
    EXPECT_EQ(w.reg(0x058), 0x0012);
    EXPECT_EQ(w.reg(0x05C), 1);
    EXPECT_FALSE(w.irq_pending);
    w.read_window(WINDOW + 0x0060, 0);
    EXPECT_EQ(w.reg(0x05C), 0);
    EXPECT_TRUE(w.irq_pending);

    // Read-only registers ignore writes.
    for (uint32_t o : {0x000, 0x0B0, 0x210, 0x214, 0x268}) {
        uint16_t before = w.reg(o);
        w.write_window(WINDOW + o, 0x1234, 0);
        EXPECT_EQ(w.reg(o), before) << std::hex << o;
    }
}

TEST(Wifi, ModeWritesAndPowerDown) {
    // Starting the unit while a forced wake-up is pending leaves the power state alone.
    Wifi w = Wifi::create({});
    // The unit is not powered here; a pending forced wake is set up by hand.
    w.wake_at = 5000;
    w.forced_wake = true;
    w.write_window(WINDOW + 0x004, 0x0001, 0);
    EXPECT_EQ(w.reg(0x004), 0x0001);
    EXPECT_EQ(w.reg(0x034), 0);
    EXPECT_EQ(w.wake_at, 5000u);

    // Stopping it with a transmission under way keeps the radio state until that ends.
    w.tx = TxState{};
    w.reg(0x214) = 3;
    w.reg(0x19C) = 0x46;
    w.write_window(WINDOW + 0x004, 0x4000, 0);
    EXPECT_EQ(w.reg(0x214), 3);
    EXPECT_EQ(w.reg(0x19C), 0x46);
    EXPECT_EQ(w.reg(0x03C) & 0x200, 0x200);
    // The stop write also sets bit 0x200 of 0x03C and leaves 0x0D0 at 0x0401.
    EXPECT_EQ(w.reg(0x0D0), 0x0401);
}

TEST(Wifi, WindowNeedsPowerAndKeepsOneEvent) {
    // Unpowered, the Wi-Fi window reads 0, drops writes, and peek reads 0.
    emu_nds::hardware::Hardware hw({}, {});
    EXPECT_EQ(hw.wifi_read_16(WINDOW + 0x2000), 0);
    hw.wifi_write_16(WINDOW + 0x4000, 0x1234);
    EXPECT_EQ(hw.wifi.ram[0], 0);
    EXPECT_EQ(hw.peek(false, WINDOW + 0x000), 0);

    // Setting bit 1 at 0x304 from the ARM7 powers the unit. The gap then reads 0xFFFF and the chip
    // ID reads 0xC340.
    hw.write_half(1, 0x304, 0x0002, 0xFFFF);
    EXPECT_EQ(hw.wifi_read_16(WINDOW + 0x2000), 0xFFFF);
    EXPECT_EQ(hw.wifi_read_16(WINDOW + 0x000), 0xC340);
    hw.wifi_write_16(WINDOW + 0x036, 0);
    hw.wifi_write_16(WINDOW + 0x0E8, 1);
    ASSERT_TRUE(hw.wifi.scheduled_at);
    // Starting the clock from 0 schedules its first time unit at 1024 µs.
    EXPECT_EQ(*hw.wifi.scheduled_at, cycles_of_us(1024));
    EXPECT_EQ(hw.scheduler.earliest(), hw.wifi.scheduled_at);
    uint64_t sequence = hw.scheduler.next_sequence();
    hw.sync_wifi();
    hw.sync_wifi();
    // Repeated syncs with nothing changed must keep the single scheduler entry instead of adding
    // more, so the sequence counter stays put.
    EXPECT_EQ(hw.scheduler.next_sequence(), sequence);

    hw.wifi_write_16(WINDOW + 0x012, 0x0001);
    hw.wifi_write_16(WINDOW + 0x21C, 0x0001);
    // An enabled flag raised through 0x21C reaches the ARM7's interrupt request register.
    EXPECT_EQ(hw.arm7.if_ & emu_nds::hardware::irq::WIFI, emu_nds::hardware::irq::WIFI);
}

// Byte 0x1D = 0xFF gives chip ID 0x1440. Byte 0x40 gives the RF kind, and 0x41 = 0x94 reads back
// in 0x184 as 0x0114 (0x14 with bit 8), while an empty image gives 0x0018. Baseband bytes start at
// 0x64: index 0x01 comes from byte 0x65 and index 0x20 from byte 0x84. Indices 0x00, 0x5D, 0x64
// and 0x66 hold values that are not from the image. RF bytes start at 0xCE, one per register for
// kind 3, and 0x29 of them are loaded, so index 5 is 0x45 and index 0x29 stays 0.
TEST(Wifi, BasebandAndRfFromFirmware) {
    std::vector<uint8_t> image(0x200, 0);
    image[0x1D] = 0xFF;
    image[0x40] = 0x03;
    image[0x41] = 0x94;
    image[0x42] = 0x29;
    for (size_t i = 0x64; i <= 0xCC; ++i) image[i] = static_cast<uint8_t>(i);
    image[0x65] = 0x9E;
    image[0xCA] = 0x12;
    for (size_t i = 0; i < 0x29; ++i) image[0xCE + i] = static_cast<uint8_t>(0x40 + i);
    Wifi w = Wifi::create(image);
    EXPECT_EQ(w.reg(0x000), 0x1440);
    EXPECT_EQ(w.rf.kind, 3);
    EXPECT_EQ(w.reg(0x184), 0x0114);
    EXPECT_EQ(w.baseband.registers[0x01], 0x9E);
    EXPECT_EQ(w.baseband.registers[0x66], 0);
    EXPECT_EQ(w.baseband.registers[0x00], 0x6D);
    EXPECT_EQ(w.baseband.registers[0x5D], 0x01);
    EXPECT_EQ(w.baseband.registers[0x64], 0xFF);
    EXPECT_EQ(w.baseband.registers[0x20], 0x84);
    EXPECT_EQ(w.rf.registers[5], 0x45u);
    EXPECT_EQ(w.rf.registers[0x29], 0u);

    // Baseband through the window: read-only and out-of-range indices.
    w.set_powered(true, 0);
    // A write puts the value in 0x15A, then the index with 0x5000 in 0x158. A read puts 0x6000 |
    // index in 0x158, then reads 0x15C.
    auto bb_write = [&](uint16_t index, uint16_t value) {
        w.write_window(WINDOW + 0x15A, value, 0);
        w.write_window(WINDOW + 0x158, 0x5000 | index, 0);
    };
    auto bb_read = [&](uint16_t index) {
        w.write_window(WINDOW + 0x158, 0x6000 | index, 0);
        return w.read_window(WINDOW + 0x15C, 0);
    };
    // Indices 0x00, 0x5D and 0x66 ignore the write and keep their values, 0x01 and 0x68 take 0x33,
    // and 0x69 and 0xFF read 0.
    const std::pair<uint16_t, uint16_t> bb_cases[] = {{0x00, 0x6D}, {0x5D, 0x01}, {0x66, 0x00}, {0x01, 0x33},
                                                      {0x68, 0x33}, {0x69, 0x00}, {0xFF, 0x00}};
    for (auto [index, expected] : bb_cases) {
        bb_write(index, 0x33);
        EXPECT_EQ(bb_read(index), expected) << std::hex << index;
    }
    EXPECT_EQ(w.read_window(WINDOW + 0x15E, 0), 0);

    // The second RF format: 8-bit registers addressed by data 1.
    w.write_window(WINDOW + 0x17E, 0x0500, 0);
    w.write_window(WINDOW + 0x17C, 0x0006, 0);
    EXPECT_EQ(w.read_window(WINDOW + 0x17E, 0), 0x0545);
    w.write_window(WINDOW + 0x17E, 0x0577, 0);
    w.write_window(WINDOW + 0x17C, 0x0005, 0);
    EXPECT_EQ(w.rf.registers[5], 0x77u);

    // The first format: 18-bit registers addressed by data 2.
    Wifi v = Wifi::create({});
    v.set_powered(true, 0);
    EXPECT_EQ(v.rf.kind, 0);
    EXPECT_EQ(v.reg(0x184), 0x0018);
    EXPECT_EQ(v.reg(0x000), 0xC340);
    // Data 2 holds the index above two top value bits, the same layout as a firmware entry's third
    // byte. 0x0009 is index 2 with top bits 1, so it stores 0x11234. 0x0088 reads index 2 back,
    // leaving 0x1234 in data 1 and 0x0089 in data 2.
    v.write_window(WINDOW + 0x17E, 0x1234, 0);
    v.write_window(WINDOW + 0x17C, 0x0009, 0);
    EXPECT_EQ(v.rf.registers[2], 0x11234u);
    v.write_window(WINDOW + 0x17E, 0, 0);
    v.write_window(WINDOW + 0x17C, 0x0088, 0);
    EXPECT_EQ(v.read_window(WINDOW + 0x17E, 0), 0x1234);
    EXPECT_EQ(v.read_window(WINDOW + 0x17C, 0), 0x0089);
    EXPECT_EQ(v.read_window(WINDOW + 0x180, 0), 0);
}

TEST(Wifi, FirmwareImageBoundaries) {
    struct Case {
        size_t size;
        uint8_t byte_1d;
        uint16_t chip_id;
    };
    // Byte 0x1D selects 0x1440 only if it is 0xFF and the image is longer than 0x1D bytes. A
    // 0x1D-byte image puts 0xFF at 0x1C and keeps the default.
    const Case ids[] = {{0x1D, 0xFF, 0xC340}, {0x1E, 0x20, 0xC340}, {0x1E, 0xFF, 0x1440}, {0, 0, 0xC340}};
    for (const Case& c : ids) {
        std::vector<uint8_t> image(c.size, 0);
        if (c.size > 0x1D) image[0x1D] = c.byte_1d;
        else if (!image.empty()) image.back() = c.byte_1d;
        EXPECT_EQ(Wifi::create(image).reg(0x000), c.chip_id) << c.size;
    }

    // First-format entries: three bytes each, a later one wins, nothing is read past byte 0x1FF.
    std::vector<uint8_t> image(0x400, 0);
    image[0x40] = 0x02;
    image[0x41] = 0x14;  // 3 bytes per entry
    image[0x42] = 110;   // entries reach past the first 512 bytes
    auto entry = [&](size_t n, uint32_t index, uint32_t value) {
        // Each entry takes 3 bytes from 0xCE: the value's low 16 bits little-endian, then index <<
        // 2 with the top two value bits.
        size_t at = 0xCE + 3 * n;
        image[at] = static_cast<uint8_t>(value);
        image[at + 1] = static_cast<uint8_t>(value >> 8);
        image[at + 2] = static_cast<uint8_t>(index << 2 | ((value >> 16) & 3));
    };
    for (size_t n = 0; n < 110; ++n) entry(n, 31, 0x100 + n);  // fill every entry
    entry(0, 3, 0x2ABCD);
    entry(1, 4, 0x00001);
    entry(2, 4, 0x10002);
    // 0xCE + 3 × 101 = 509, so entry 101 ends on byte 511. Entry 102 starts at 512 and is not
    // read.
    entry(101, 7, 0x00007);  // the last whole entry inside 512 bytes
    entry(102, 8, 0x00008);  // past byte 0x1FF
    Wifi w = Wifi::create(image);
    EXPECT_EQ(w.reg(0x184), 0x0014);
    EXPECT_EQ(w.rf.registers[3], 0x2ABCDu);
    EXPECT_EQ(w.rf.registers[4], 0x10002u);
    EXPECT_EQ(w.rf.registers[7], 0x00007u);
    EXPECT_EQ(w.rf.registers[8], 0u);
    // Index 31 keeps the last entry inside the limit that still names it: entry 100 (0x100 + 100),
    // because 101 and 102 were overwritten.
    EXPECT_EQ(w.rf.registers[31], 0x100u + 100);
}

}  // namespace
