// The DS core object and its devices: firmware and SPI bus, clock chip, slot-1 card with its save
// chips and transfers, GBA slot, and the core's refusals, input and reset.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "emu_nds/cart.hpp"
#include "emu_nds/hardware.hpp"
#include "emu_nds/machine.hpp"
#include "emu_nds/nds.hpp"
#include "emu_nds/rtc.hpp"
#include "emu_nds/spi.hpp"
#include "fixture.hpp"

namespace {

using emu_nds::cart::Cart;
using emu_nds::cart::backup::AutoDetect;
using emu_nds::cart::backup::Chip;
using emu_nds::cart::backup::Eeprom;
using emu_nds::rtc::Rtc;
using emu_nds::spi::Spi;
using emu_nds::spi::flash::Flash;
namespace fw = emu_nds::spi::firmware;

// Reads a little-endian 16-bit value from v[at] and v[at + 1]; the caller keeps at + 1 inside v.
uint16_t u16(const std::vector<uint8_t>& v, size_t at) { return static_cast<uint16_t>(v[at] | v[at + 1] << 8); }

// One SPI transfer to a device: every byte but the last with chip select held.
std::vector<uint8_t> spi_transfer(Spi& bus, unsigned device, std::vector<uint8_t> bytes) {
    // One reply byte is collected per byte sent, so the result is always as long as bytes.
    std::vector<uint8_t> replies;
    for (size_t i = 0; i < bytes.size(); ++i) {
        bool last = i + 1 == bytes.size();
        // Bit 15 enables the bus and device goes into bits 8 and up. 0x0800 holds chip select for
        // every byte but the last, so the final byte releases it and ends the command. Tests here
        // use device 0 for the power manager, 1 for firmware and 2 for touch.
        bus.write_control(static_cast<uint16_t>(0x8000 | device << 8 | (last ? 0 : 0x0800)), 0xFFFF);
        // The last argument is the machine time of the write. Zero is enough here because none of
        // these replies depend on time.
        bus.write_data(bytes[i], 0xFFFF, 0);
        // The reply is read straight after each byte, so it is the device's answer to that byte.
        replies.push_back(static_cast<uint8_t>(bus.read_data()));
    }
    return replies;
}

// Drives the flash chip directly, without the bus. The deselect after the last byte ends the
// command, which is needed before the next transfer can start a new one.
std::vector<uint8_t> flash_transfer(Flash& f, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> r;
    for (uint8_t b : bytes) r.push_back(f.transfer(b));
    f.deselect();
    return r;
}

// A minimal ROM: header, and both programs a branch-to-self.
std::vector<uint8_t> tiny_rom(const char* code = "TEST") {
    // 1 KiB of zeros with the four-character game code at 0x0C. The lengths checked later (0x1FF,
    // 0x200) treat the first 0x200 bytes as the header.
    std::vector<uint8_t> rom(0x400, 0);
    std::memcpy(rom.data() + 0x0C, code, 4);
    auto put = [&](size_t at, uint32_t v) { std::memcpy(rom.data() + at, &v, 4); };
    // ARM9 program: ROM offset 0x200, two addresses of 0x02000000, size 4.
    put(0x20, 0x200);
    put(0x24, 0x02000000);
    put(0x28, 0x02000000);
    put(0x2C, 4);
    // ARM7 program: offset 0x300, two addresses of 0x03800000, size 4. With the size at 0x3C it
    // ends exactly at 0x400, the ROM's length, which the refusal tests push past.
    put(0x30, 0x300);
    put(0x34, 0x03800000);
    put(0x38, 0x03800000);
    put(0x3C, 4);
    // The single word of each program.
    put(0x200, 0xEAFFFFFE);
    put(0x300, 0xEAFFFFFE);
    return rom;
}

}  // namespace

// ---------------------------------------------------------------- firmware and SPI bus

TEST(NdsFirmware, GeneratedImageFieldsAndChecksums) {
    // The generated image is the full 256 KiB (0x40000) with its fields filled in.
    std::vector<uint8_t> f = fw::generate();
    ASSERT_EQ(f.size(), 0x40000u);
    EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 12), "MACP");
    // The halfword at 0x20 counts 8-byte units to the user settings: 0x7FC0 * 8 = 0x3FE00.
    EXPECT_EQ(u16(f, 0x20) * 8u, 0x3FE00u);
    EXPECT_EQ(u16(f, 0x2A), 0x2684u);
    // The stored CRC at 0x2A is the CRC-16 seeded with 0 over the 0x138 bytes from 0x2C.
    EXPECT_EQ(fw::crc16(0, std::span(f).subspan(0x2C, 0x138)), 0x2684u);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 0x36, f.begin() + 0x3C),
              (std::vector<uint8_t>{0x00, 0x16, 0x56, 0x2D, 0x53, 0x01}));
    // Each of the three records at 0x3FA00, 0x3FB00 and 0x3FC00 ends with the same halfword at
    // offset 0xFE.
    for (size_t ap : {0x3FA00u, 0x3FB00u, 0x3FC00u}) EXPECT_EQ(u16(f, ap + 0xFE), 0xF00Au);
    // Two user-settings copies sit at 0x3FE00 and 0x3FF00. Each has its counter at +0x70 and its
    // CRC at +0x72, so 0x3FE72 is the first copy's CRC.
    EXPECT_EQ(u16(f, 0x3FE72), 0x1802u);
    EXPECT_EQ(f[0x3FE70], 0);
    EXPECT_EQ(f[0x3FF70], 1);
    EXPECT_EQ(f[0x3FE74], 0xFF);
    EXPECT_EQ(f[0x40], 0x03);
    // An unused byte in the middle of the image reads as erased flash.
    EXPECT_EQ(f[0x1FFFF], 0xFF);
    // Both copies valid with counters 0 and 1: the second one is read.
    auto user = fw::user_settings(f);
    EXPECT_EQ(user, fw::default_user_settings());
    EXPECT_EQ(u16(std::vector<uint8_t>(user.begin(), user.end()), 0x1A), 6u);
    EXPECT_EQ(user[0x06], 'P');
}

// For each case, both settings copies are rewritten with their own counter and a correct or
// deliberately broken CRC. Then the test checks which copy user_settings returns. With both valid,
// the second copy wins when its counter is one above the first (5→6, 0x7F→0x80) and loses
// otherwise (5→7). A broken copy is skipped, and with both broken the default record comes back.
TEST(NdsFirmware, UserSettingsCopyChoice) {
    struct Case {
        uint8_t count1, count2;
        bool damage1, damage2;
        int expected;  // 1, 2, or 0 for the default record
    };
    for (Case c : {Case{5, 6, false, false, 2}, Case{5, 7, false, false, 1}, Case{5, 6, false, true, 1},
                   Case{5, 6, true, false, 2}, Case{5, 6, true, true, 0}, Case{0x7F, 0x80, false, false, 2}}) {
        std::vector<uint8_t> f = fw::generate();
        for (int copy = 0; copy < 2; ++copy) {
            // The copies are 0x100 bytes apart: 0x3FE00 and 0x3FF00.
            size_t at = 0x3FE00 + 0x100 * copy;
            f[at + 0x02] = static_cast<uint8_t>(copy + 1);  // favourite colour marks the copy
            f[at + 0x70] = copy ? c.count2 : c.count1;
            // The CRC is seeded with 0xFFFF and covers the 0x70 bytes before the counter. Flipping
            // bit 0 below makes it fail.
            uint16_t crc = fw::crc16(0xFFFF, std::span(f).subspan(at, 0x70));
            if (copy ? c.damage2 : c.damage1) crc ^= 1;
            f[at + 0x72] = static_cast<uint8_t>(crc);
            f[at + 0x73] = static_cast<uint8_t>(crc >> 8);
        }
        EXPECT_EQ(fw::user_settings(f)[0x02], c.expected) << int(c.count1) << " " << int(c.count2);
    }
    // A settings offset past the image's end gives the default record.
    std::vector<uint8_t> small(512, 0xFF);
    EXPECT_EQ(fw::user_settings(small), fw::default_user_settings());
}

TEST(NdsFirmware, FlashCommands) {
    Spi bus;
    Flash& f = bus.firmware;
    // The first reply is 0xFF while the command byte goes in. The three id bytes follow, then 0xFF
    // once the id is exhausted.
    EXPECT_EQ(flash_transfer(f, {0x9F, 0, 0, 0, 0}), (std::vector<uint8_t>{0xFF, 0x20, 0x40, 0x12, 0xFF}));
    // 0x03 with address 0x000008: replies 4 to 7 are the bytes at 8 to 11, after one command byte
    // and three address bytes.
    auto r = flash_transfer(f, {0x03, 0x00, 0x00, 0x08, 0, 0, 0, 0});
    EXPECT_EQ(std::string(r.begin() + 4, r.end()), "MACP");
    // Reads run on across the end of the memory.
    r = flash_transfer(f, {0x0B, 0x03, 0xFF, 0xFE, 0, 0, 0, 0});
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 4, r.end()), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x00}));
    // Without write enable nothing is written; with it, the latch drops after the write and the
    // page write wraps inside its 256 bytes.
    flash_transfer(f, {0x0A, 0x03, 0xFF, 0xFF, 0x11, 0x22});
    EXPECT_EQ(f.data[0x3FFFF], 0xFF);
    EXPECT_EQ(flash_transfer(f, {0x06}), (std::vector<uint8_t>{0xFF}));
    // Status bit 1 (0x02) is the write-enable latch set by the 0x06 just before.
    EXPECT_EQ(flash_transfer(f, {0x05, 0})[1], 0x02);
    flash_transfer(f, {0x0A, 0x03, 0xFF, 0xFF, 0x11, 0x22});
    // The second data byte goes to 0x3FF00 rather than 0x40000: the address wraps inside the
    // 256-byte page 0x3FF00 to 0x3FFFF.
    EXPECT_EQ(f.data[0x3FFFF], 0x11);
    EXPECT_EQ(f.data[0x3FF00], 0x22);
    // The changed flag is raised by the write, and the latch has dropped after it.
    EXPECT_TRUE(f.changed);
    EXPECT_FALSE(f.write_enable);
    // Page program only clears bits.
    flash_transfer(f, {0x06});
    flash_transfer(f, {0x02, 0x03, 0xFF, 0xFF, 0xF0});
    // Page program ANDs the new byte into the old one: 0x11 & 0xF0 = 0x10, whereas 0x0A stored the
    // byte as given.
    EXPECT_EQ(f.data[0x3FFFF], 0x10);
    // A sector erase happens at the third address byte, even if the transfer is abandoned.
    flash_transfer(f, {0x06});
    // Bytes are sent one by one, with no deselect, to show that the erase takes effect before the
    // transfer ends.
    f.transfer(0xD8);
    f.transfer(0x03);
    f.transfer(0x12);
    f.transfer(0x34);
    // Address 0x031234 erases its whole 64 KiB sector 0x30000 to 0x3FFFF, including the 0x10
    // written above. Data outside that sector, such as the 'M' at 8, survives.
    EXPECT_EQ(f.data[0x3FFFF], 0xFF);
    EXPECT_EQ(f.data[0x30000], 0xFF);
    EXPECT_EQ(f.data[0x2FFFF], 0xFF);
    EXPECT_EQ(f.data[0x0008], 'M');
    f.deselect();
    // Deep power-down answers 0xFF to everything until a transfer starting with 0xAB.
    flash_transfer(f, {0xB9});
    EXPECT_EQ(flash_transfer(f, {0x05, 0})[1], 0xFF);
    EXPECT_EQ(flash_transfer(f, {0x9F, 0})[1], 0xFF);
    flash_transfer(f, {0xAB});
    EXPECT_EQ(flash_transfer(f, {0x9F, 0})[1], 0x20);
}

// For each image size, the flash id the bus reports and the size the image is padded to. Sizes
// round up to a power of two (600 to 1024, 0x60000 to 0x80000). The third id byte follows the
// padded size: 0x11 for 128 KiB, 0x13 for 512 KiB, and 0x12 for the small 512-byte dump.
TEST(NdsFirmware, IdentificationAndPaddingBySize) {
    struct Case {
        size_t size;
        std::array<uint8_t, 3> id;
        size_t padded;
    };
    for (Case c : {Case{0x20000, {0x20, 0x40, 0x11}, 0x20000}, Case{0x80000, {0x20, 0x80, 0x13}, 0x80000},
                   Case{0x60000, {0x20, 0x80, 0x13}, 0x80000}, Case{512, {0x20, 0x40, 0x12}, 512},
                   Case{600, {0x20, 0x40, 0x12}, 1024}}) {
        std::vector<uint8_t> image(c.size, 0x00);
        // The bus is built from a borrowed view of the image. Construction reads the image, and
        // the checks that follow look only at the bus's own data.
        Spi bus{std::optional<std::span<const uint8_t>>(image)};
        EXPECT_EQ(bus.firmware.id, c.id) << c.size;
        EXPECT_EQ(bus.firmware.data.size(), c.padded);
        // Padding is filled with 0xFF. An image already at its padded size keeps its own last
        // byte, 0 here.
        EXPECT_EQ(bus.firmware.data.back(), c.padded == c.size ? 0x00 : 0xFF);
    }
}

TEST(NdsSpi, PowerManagerRegisters) {
    Spi bus;
    // Writes 0xFF to registers 1 and 4. Bit 7 of the command byte selects a read and the low bits
    // the register.
    spi_transfer(bus, 0, {0x01, 0xFF});
    spi_transfer(bus, 0, {0x04, 0xFF});
    // Register 1 reads back 0 after the 0xFF write, so it does not take writes.
    EXPECT_EQ(spi_transfer(bus, 0, {0x81, 0}), (std::vector<uint8_t>{0, 0}));
    // Register 4 keeps only 0x47 of the 0xFF written, and reads at 0x85 to 0x87 return the same
    // value.
    for (uint8_t cmd : {0x84, 0x85, 0x86, 0x87}) EXPECT_EQ(spi_transfer(bus, 0, {cmd, 0, 0})[2], 0x47) << int(cmd);
    // Writing 0 through register 5 lands in power_registers[4] and leaves 0x40 set there.
    spi_transfer(bus, 0, {0x05, 0x00});
    EXPECT_EQ(bus.power_registers[4], 0x40);
    EXPECT_FALSE(bus.powered_off());
    // Bit 6 of register 0 powers the machine off.
    spi_transfer(bus, 0, {0x00, 0x40});
    EXPECT_TRUE(bus.powered_off());
}

// Each case reads one channel of the touch controller with command 0x80 | channel << 4. The 12-bit
// result comes back as its top 7 bits in reply 1 and its low 5 bits shifted left by 3 in reply 2.
// For 0x456 that is 0x22 and 0xB0. Channel 5 gives the touch x and channel 1 the y, or 0 and 0xFFF
// with no touch. Channels 0 and 7 give fixed values whether touched or not.
TEST(NdsSpi, TouchChannels) {
    struct Case {
        uint8_t channel;
        bool touched;
        uint16_t value;
    };
    for (Case c : {Case{5, false, 0}, Case{1, false, 0xFFF}, Case{4, false, 0xFFF}, Case{4, true, 0xE00},
                   Case{3, true, 0x200}, Case{3, false, 0}, Case{5, true, 0x123}, Case{1, true, 0x456},
                   Case{0, false, 0x2E2}, Case{7, false, 0x371}, Case{6, true, 2048}}) {
        Spi bus;
        if (c.touched) bus.touch_position = std::pair<uint16_t, uint16_t>{0x123, 0x456};
        // The second and third bytes clock out the conversion; the reply to the command byte
        // itself is not checked.
        auto r = spi_transfer(bus, 2, {static_cast<uint8_t>(0x80 | c.channel << 4), 0, 0});
        EXPECT_EQ(r[1], c.value >> 5) << int(c.channel);
        EXPECT_EQ(r[2], (c.value << 3) & 0xFF) << int(c.channel);
    }
    // 8-bit conversions drop the low four bits; loud microphone samples vary around 2048.
    Spi bus;
    bus.touch_position = std::pair<uint16_t, uint16_t>{0x123, 0};
    // 0xD8 is channel 5 with bit 3 set, selecting an 8-bit conversion. 0x123 becomes 0x120, so
    // reply 1 is 0x120 >> 5 = 9 and reply 2 is 0.
    auto r = spi_transfer(bus, 2, {0xD8, 0, 0});
    EXPECT_EQ(r[1], 0x120 >> 5);
    EXPECT_EQ(r[2], 0);
    bus.mic_loudness = 255;
    std::set<int> values;
    // Each sample is taken at a different machine time, t * 1000, because the microphone value
    // depends on the time passed to write_data.
    for (uint64_t t = 0; t < 8; ++t) {
        // 0x8A00 enables the bus on device 2 with chip select held. 0xE0 is channel 6, and the
        // next byte returns the high part.
        bus.write_control(0x8A00, 0xFFFF);
        bus.write_data(0xE0, 0xFFFF, t * 1000);
        bus.write_data(0, 0xFFFF, t * 1000);
        int hi = bus.read_data();
        // Releasing the hold for the last byte ends the conversion and gives the low part. The
        // sample is rebuilt as hi << 5 | lo >> 3.
        bus.write_control(0x8200, 0xFFFF);
        bus.write_data(0, 0xFFFF, t * 1000);
        values.insert(hi << 5 | bus.read_data() >> 3);
    }
    // Eight samples at loudness 255 must give at least five distinct values.
    EXPECT_GT(values.size(), 4u);
}

TEST(NdsSpi, BusSelectionTimingAndInterrupt) {
    // A whole booted machine is used here, so that register writes go through the hardware, raise
    // interrupts and schedule events.
    auto m = std::make_unique<emu_nds::machine::Machine>(emu_nds::machine::Machine::boot(
        [] {
            emu_nds::hardware::Hardware hw(emu_nds::bios::stub_arm9(), emu_nds::bios::stub_arm7());
            hw.cart = Cart::create(tiny_rom(), std::nullopt);
            return hw;
        }(),
        true));
    auto& hw = m->hw;
    // Bus disabled: nothing happens.
    hw.write_half(1, 0x1C2, 0x9F, 0xFFFF);
    EXPECT_FALSE(hw.spi.busy);
    hw.write_half(1, 0x1C0, 0xC900, 0xFFFF);  // firmware, held, interrupt enabled, rate 0
    hw.write_half(1, 0x1C2, 0x9F, 0xFFFF);
    hw.write_half(1, 0x1C2, 0x00, 0xFFFF);
    // 0x9F followed by 0x00 returns 0x20, the first id byte.
    EXPECT_EQ(hw.spi.read_data(), 0x20);
    // Control bit 7 is busy while the scheduled completion is pending.
    EXPECT_EQ(hw.spi.read_control() & 0x80, 0x80);
    auto entries = hw.scheduler.sorted();
    int done = 0;
    for (auto& e : entries) done += e.event.kind == emu_nds::hardware::Event::SpiDone;
    // Each byte written schedules its own SpiDone event, so two bytes leave two.
    EXPECT_EQ(done, 2);
    // The first completion clears busy and, because bit 14 was set in control, raises the ARM7 SPI
    // interrupt.
    hw.spi_done();
    EXPECT_FALSE(hw.spi.busy);
    EXPECT_EQ(hw.arm7.if_ & emu_nds::hardware::irq::SPI, emu_nds::hardware::irq::SPI);
    hw.arm7.if_ = 0;
    hw.spi_done();  // the second event finds the bus idle
    EXPECT_EQ(hw.arm7.if_ & emu_nds::hardware::irq::SPI, 0u);
    // Switching off the bus ends the command: the next byte starts a new one.
    hw.write_half(1, 0x1C0, 0x0000, 0xFFFF);
    EXPECT_FALSE(hw.spi.device.has_value());
    EXPECT_FALSE(hw.spi.firmware.command.has_value());
}

TEST(NdsSpi, SavedRecordRoundTrip) {
    Spi bus;
    // Sets power register 0 to 5. The next lines leave a firmware read in progress, so the saved
    // record includes an open command, a touch position and a changed firmware byte.
    spi_transfer(bus, 0, {0x00, 0x05});
    bus.write_control(0x8900, 0xFFFF);
    bus.write_data(0x03, 0xFFFF, 0);
    bus.touch_position = std::pair<uint16_t, uint16_t>{1, 2};
    bus.firmware.data[5] = 0x42;
    std::vector<uint8_t> buf;
    emu_core::payload::Append out(buf);
    bus.save(out);
    emu_core::payload::Reader in(buf);
    Spi back;
    back.load(in);
    EXPECT_TRUE(in.finish());
    // The loaded bus compares equal field by field, and finish() confirms no bytes were left over.
    EXPECT_EQ(back, bus);
    EXPECT_TRUE(back.in_range());
    // A device variant above 3 does not decode; a short firmware is out of range.
    buf[6] = 4;  // after control (3 bytes), busy, reply and the device tag
    emu_core::payload::Reader bad(buf);
    Spi other;
    other.load(bad);
    EXPECT_FALSE(bad.ok());
    // The firmware image is resized after loading, so in_range rejects a bus whose image is
    // smaller than a firmware can be.
    other.firmware.data.resize(256);
    EXPECT_FALSE(other.in_range());
}

// ---------------------------------------------------------------- clock

namespace {
// Bit-bangs the clock chip's serial line through Rtc::write, all at one machine time so the clock
// does not advance. Bit 0x04 is chip select and bit 0x02 changes between the two writes of each
// bit. Bit 0x10 is present in every write that sends and absent in those that receive.
struct RtcWire {
    Rtc& rtc;
    uint64_t now = 0;
    void set(uint16_t v) { rtc.write(v, 0xFFFF, now); }
    void begin() {
        set(0x10);
        set(0x14);  // chip select up
    }
    void end() { set(0x10); }
    // Bits go out least significant first; each is presented with 0x02 clear, then again with it
    // set.
    void send(uint8_t byte) {
        for (int i = 0; i < 8; ++i) {
            uint16_t bit = (byte >> i) & 1;
            set(0x14 | bit);
            set(0x16 | bit);
        }
    }
    // Receiving writes without 0x10 and samples bit 0 of read() before setting 0x02, again least
    // significant bit first.
    uint8_t receive() {
        uint8_t v = 0;
        for (int i = 0; i < 8; ++i) {
            rtc.write(0x04, 0xFFFF, now);
            v |= static_cast<uint8_t>((rtc.read() & 1) << i);
            rtc.write(0x06, 0xFFFF, now);
        }
        return v;
    }
    // One whole command: select, command byte, data bytes, then reads bytes read back, then
    // deselect.
    std::vector<uint8_t> command(uint8_t cmd, std::vector<uint8_t> data, size_t reads) {
        begin();
        send(cmd);
        for (uint8_t d : data) send(d);
        std::vector<uint8_t> out;
        for (size_t i = 0; i < reads; ++i) out.push_back(receive());
        end();
        return out;
    }
};
}  // namespace

// date_time turns a second count into seven BCD bytes: year, month, day, weekday, hour, minute,
// second. Bit 1 of status1 selects 24-hour mode. 13:05:09 is 0x53 in that mode and 0x41 in 12-hour
// mode, so bit 6 of the hour flags the afternoon in both. At 12:30 in 12-hour mode the hour is
// 0x40.
TEST(NdsRtc, DateTimeBcdAndHourModes) {
    struct Case {
        int64_t seconds;
        uint8_t status1;
        std::array<uint8_t, 7> bytes;
    };
    int64_t y2k = emu_nds::rtc::YEAR_2000;
    for (Case c : {Case{y2k, 0x02, {0x00, 0x01, 0x01, 6, 0x00, 0x00, 0x00}},
                   Case{y2k + 13 * 3600 + 5 * 60 + 9, 0x00, {0x00, 0x01, 0x01, 6, 0x41, 0x05, 0x09}},
                   Case{y2k + 13 * 3600 + 5 * 60 + 9, 0x02, {0x00, 0x01, 0x01, 6, 0x53, 0x05, 0x09}},
                   Case{y2k + 12 * 3600 + 30 * 60, 0x00, {0x00, 0x01, 0x01, 6, 0x40, 0x30, 0x00}},
                   Case{-1, 0x02, {0x69, 0x12, 0x31, 3, 0x63, 0x59, 0x59}}}) {
        EXPECT_EQ(Rtc::date_time(c.seconds, c.status1), c.bytes) << c.seconds;
    }
}

TEST(NdsRtc, SerialProtocolReadsAndWrites) {
    // Command bytes end in 6 in the low nibble. Bit 7 selects a read and bits 4 to 6 the register:
    // 0xA6 reads register 2, 0x66 writes register 6, 0x86 reads register 0.
    Rtc rtc(emu_nds::rtc::YEAR_2000);
    RtcWire w{rtc};
    // Bits go least significant first; 0xA6 reads register 2, 0x26 writes it.
    EXPECT_EQ(w.command(0xA6, {}, 7), (std::vector<uint8_t>{0x00, 0x01, 0x01, 6, 0x00, 0x00, 0x00}));
    // Write date and time 2099-02-30 12:00:00: the day is only clamped to 31.
    w.command(0x26, {0x99, 0x02, 0x30, 0x00, 0x12, 0x00, 0x00}, 0);
    // The 30th of February is stored as a second count, so 2099 (not a leap year) rolls over to 2
    // March.
    EXPECT_EQ(Rtc::date_time(rtc.seconds, rtc.status1)[0], 0x99);
    EXPECT_EQ(Rtc::date_time(rtc.seconds, rtc.status1)[1], 0x03);
    EXPECT_EQ(Rtc::date_time(rtc.seconds, rtc.status1)[2], 0x02);
    // Month 0x13 stores December, hour 0x25 in 24-hour mode stores 23.
    w.command(0x26, {0x10, 0x13, 0x01, 0x00, 0x25, 0x00, 0x00}, 0);
    auto dt = Rtc::date_time(rtc.seconds, rtc.status1);
    EXPECT_EQ(dt[1], 0x12);
    EXPECT_EQ(dt[4], 0x63);
    // Register 6 sets the time of day and keeps the date, also before 1970.
    rtc.seconds = -86400 * 3 + 5;
    w.command(0x66, {0x12, 0x34, 0x56}, 0);
    // Three days before 1970 plus 5 seconds becomes the same day at 12:34:56: -259200 + 45296.
    EXPECT_EQ(rtc.seconds, -86400 * 3 + 12 * 3600 + 34 * 60 + 56);
    // Status 1: the 12-hour mode, read back; bits 4-7 read once then clear.
    w.command(0x06, {0x00}, 0);
    EXPECT_EQ(rtc.status1 & 2, 0);
    rtc.status1 = 0xF0;
    EXPECT_EQ(w.command(0x86, {}, 1)[0], 0xF0);
    EXPECT_EQ(w.command(0x86, {}, 1)[0], 0x00);
    // A byte whose low nibble is not 6 is dropped; the next byte is the command.
    w.begin();
    // 0xA6 ^ 0x03 is 0xA5, whose low nibble is 5. It is dropped, and 0xF6, a read of register 7,
    // returns the free register.
    w.send(0xA6 ^ 0x03);
    w.send(0xF6);
    EXPECT_EQ(w.receive(), rtc.free);
    w.end();
    // Alarm 1 in its 1-byte form, then the 3-byte read returns it last.
    w.command(0x16, {0x5A}, 0);
    EXPECT_EQ(w.command(0x96, {}, 1)[0], 0x5A);
    // Writing 0x04 to register 4 switches the alarm register read from one byte to three.
    w.command(0x46, {0x04}, 0);
    EXPECT_EQ(w.command(0x96, {}, 3), (std::vector<uint8_t>{0, 0, 0x5A}));
    // Chip reset.
    w.command(0x06, {0x01}, 0);
    EXPECT_EQ(rtc.seconds, emu_nds::rtc::YEAR_2000);
    EXPECT_EQ(rtc.status2, 0);
}

// Four clock pulses make only half a byte. Dropping chip select must zero the bit counter, or the
// next command would be shifted by four bits.
TEST(NdsRtc, ChipSelectDropDiscardsAPartialByte) {
    Rtc rtc(0);
    RtcWire w{rtc};
    w.begin();
    for (int i = 0; i < 4; ++i) {
        w.set(0x14);
        w.set(0x16);
    }
    w.end();
    EXPECT_EQ(rtc.bits, 0);
    // 0xE6 reads register 6, whose first byte is the hour: 0 at second 0. It only decodes
    // correctly because the half byte was discarded.
    EXPECT_EQ(w.command(0xE6, {}, 1)[0], 0);
}

// The third argument to write is the machine time. Whole CYCLES_PER_SECOND steps since the last
// update are added to seconds; one cycle short adds nothing.
TEST(NdsRtc, CyclesAdvanceSecondsAndSaturate) {
    Rtc rtc(100);
    rtc.write(0, 0xFFFF, emu_nds::rtc::CYCLES_PER_SECOND - 1);
    EXPECT_EQ(rtc.seconds, 100);
    rtc.write(0, 0xFFFF, emu_nds::rtc::CYCLES_PER_SECOND);
    EXPECT_EQ(rtc.seconds, 101);
    // A time earlier than the last update adds nothing and does not go negative.
    rtc.write(0, 0xFFFF, 5);  // time going back adds nothing
    EXPECT_EQ(rtc.seconds, 101);
    // With CYCLES_PER_SECOND - 1 cycles already pending and the largest time, the addition would
    // overflow; seconds saturates at INT64_MAX instead.
    Rtc late(INT64_MAX - 1);
    late.cycles = emu_nds::rtc::CYCLES_PER_SECOND - 1;
    late.write(0, 0xFFFF, UINT64_MAX);
    EXPECT_EQ(late.seconds, INT64_MAX);
}

TEST(NdsRtc, SavedRecordRoundTripAndRefusals) {
    Rtc rtc(12345);
    RtcWire w{rtc};
    // The chip is left in mid-command after a dropped byte and a read, so the record holds live
    // serial state.
    w.begin();
    w.send(0x65);
    w.receive();
    struct Case {
        uint8_t bits, output;
        bool ok;
    };
    // Bit counts 0 to 7 and outputs 0 and 1 load. A bit count of 8 or an output of 2 fails the
    // load, and such records are not compared.
    for (Case c : {Case{3, 1, true}, Case{7, 0, true}, Case{8, 0, false}, Case{0, 2, false}}) {
        Rtc r = rtc;
        r.bits = c.bits;
        r.output = c.output;
        std::vector<uint8_t> buf;
        emu_core::payload::Append out(buf);
        r.save(out);
        emu_core::payload::Reader in(buf);
        Rtc back = Rtc::load(in);
        EXPECT_EQ(in.finish(), c.ok) << int(c.bits) << " " << int(c.output);
        if (c.ok) { EXPECT_EQ(back, r); }
    }
}

// ---------------------------------------------------------------- slot-1 card

TEST(NdsCart, SaveChipChoice) {
    // Each case builds a card from a game code and a save of a given length, optionally followed
    // by a footer text. It then checks which chip is chosen, its size, and its address bytes or
    // flash id. Save sizes pick the chip: 512 bytes gives a 1-address-byte EEPROM, 8 KiB a 2-byte
    // one, 128 KiB a 3-byte one. 200000 bytes gives a 256 KiB flash and 0x900000 a 16 MiB flash.
    // Sizes between round up (8193 to 0x8000). The codes AMCE, BKIE and ASME choose a chip even
    // with no save.
    struct Case {
        const char* code;
        size_t save;
        bool footer;
        int kind;  // 0 EEPROM, 1 FLASH, 2 provisional
        size_t size;
        uint32_t address_bytes_or_id;
    };
    for (Case c : {Case{"TEST", 8192, false, 0, 8192, 2}, Case{"TEST", 8193, false, 0, 0x8000, 2},
                   Case{"TEST", 200000, false, 1, 0x40000, 0x204012}, Case{"TEST", 8192, true, 0, 8192, 2},
                   Case{"TEST", 512, false, 0, 512, 1}, Case{"TEST", 0x20000, false, 0, 0x20000, 3},
                   Case{"TEST", 0x900000, false, 1, 0x1000000, 0xC22017}, Case{"TEST", 0, false, 2, 0, 0},
                   Case{"AMCE", 0, false, 1, 0x40000, 0x204012}, Case{"AMCE", 0x80000, false, 1, 0x80000, 0x204013},
                   Case{"BKIE", 0, false, 1, 0x100000, 0x204014}, Case{"ASME", 0, false, 0, 0x2000, 2}}) {
        std::vector<uint8_t> save(c.save, 0x5A);
        if (c.footer) {
            // The footer text plus 40 more bytes is appended, so the result shows the footer is
            // stripped back to the 8192-byte raw save.
            std::string text = "|<--Snip above here to create a raw sav by excluding this DeSmuME savedata footer:";
            save.insert(save.end(), text.begin(), text.end());
            save.resize(save.size() + 40, 0x11);
        }
        std::optional<std::span<const uint8_t>> s;
        // An empty save without a footer is passed as no save at all, which leaves the chip
        // provisional.
        if (c.save || c.footer) s = std::span<const uint8_t>(save);
        Cart cart = Cart::create(tiny_rom(c.code), s);
        std::string what = std::string(c.code) + " " + std::to_string(c.save);
        ASSERT_EQ(static_cast<int>(cart.backup.chip.index()), c.kind) << what;
        EXPECT_EQ(cart.backup.bytes().size(), c.size) << what;
        if (auto* e = std::get_if<Eeprom>(&cart.backup.chip)) { EXPECT_EQ(e->address_bytes, c.address_bytes_or_id); }
        if (auto* f = std::get_if<Flash>(&cart.backup.chip)) {
            EXPECT_EQ(uint32_t(f->id[0]) << 16 | f->id[1] << 8 | f->id[2], c.address_bytes_or_id) << what;
        }
        if (c.save && c.kind != 2) {
            EXPECT_EQ(cart.backup.bytes()[0], 0x5A);
            // The first byte always comes from the save. The last byte is 0xFF when the chip is
            // larger than the save: 8193 bytes in 0x8000 leaves the tail erased.
            EXPECT_EQ(cart.backup.bytes()[c.size - 1], c.size <= c.save ? 0x5A : 0xFF) << what;
        }
    }
}

// Each case sets the capacity byte at 0x14 and flags at 0x12, then checks the ROM address mask and
// chip id. Capacity 9 gives a 64 MiB mask, 0x3FFFFFF, and id byte 1 is the size in MiB minus one,
// 0x3F. Capacity 16 is not used; the 20 MiB length rounds up to 32 MiB instead (0x1FFFFFF, 0x1F).
// A 1 KiB ROM still gets a 1 MiB mask. The 256 MiB case and the flagged IRBE card also set top id
// bits.
TEST(NdsCart, RomMaskAndChipId) {
    struct Case {
        uint8_t capacity;
        size_t length;
        uint8_t flags;
        const char* code;
        uint32_t mask, id;
    };
    for (Case c : {Case{9, 20 << 20, 0, "TEST", 0x3FFFFFF, 0x00003FC2}, Case{16, 20 << 20, 0, "TEST", 0x1FFFFFF, 0x00001FC2},
                   Case{0, 0x400, 0, "TEST", 0xFFFFF, 0x000000C2}, Case{0, 0x400, 2, "IRBE", 0xFFFFF, 0x400100C2},
                   Case{11, 0x400, 0, "TEST", 0xFFFFFFF, 0x8000FFC2}}) {
        std::vector<uint8_t> rom = tiny_rom(c.code);
        rom.resize(std::max(rom.size(), c.length));
        rom[0x14] = c.capacity;
        rom[0x12] = c.flags;
        Cart cart = Cart::create(std::move(rom), std::nullopt);
        EXPECT_EQ(cart.rom_mask, c.mask) << int(c.capacity);
        EXPECT_EQ(cart.chip_id, c.id) << int(c.capacity);
    }
}

TEST(NdsCart, EepromProtocol) {
    // A 512-byte EEPROM has one address byte. Bit 3 of the command (0x0B, 0x0A) selects the upper
    // 256 bytes.
    Chip chip = Chip::create(emu_nds::cart::backup::Kind::Eeprom, 512, {});
    auto& e = std::get<Eeprom>(chip.chip);
    for (size_t i = 0; i < 512; ++i) e.data[i] = static_cast<uint8_t>(i * 7);
    auto xfer = [&](std::vector<uint8_t> bytes) {
        std::vector<uint8_t> r;
        for (uint8_t b : bytes) r.push_back(chip.transfer(b));
        chip.release();
        return r;
    };
    // 0x0B with address 0x10 reads 0x110 and then 0x111, each byte being its index times 7.
    auto r = xfer({0x0B, 0x10, 0, 0});
    EXPECT_EQ(r[2], static_cast<uint8_t>(0x110 * 7));
    EXPECT_EQ(r[3], static_cast<uint8_t>(0x111 * 7));
    // Status reads 0xF0 at rest and 0xF2 with the write-enable bit after 0x06.
    EXPECT_EQ(xfer({0x05, 0})[1], 0xF0);
    xfer({0x06});
    EXPECT_EQ(xfer({0x05, 0})[1], 0xF2);
    xfer({0x0A, 0x20, 0x99});
    EXPECT_EQ(e.data[0x120], 0x99);
    // take_changed reports a write once and clears the flag.
    EXPECT_TRUE(chip.take_changed());
    EXPECT_FALSE(chip.take_changed());
    EXPECT_FALSE(e.write_enable);
    // Reading keeps write enable.
    xfer({0x06});
    xfer({0x03, 0x00, 0});
    EXPECT_TRUE(e.write_enable);

    // Block protect 2 on a 64 KiB chip: the upper half is read-only, the address still advances.
    Chip big = Chip::create(emu_nds::cart::backup::Kind::Eeprom, 0x10000, {});
    auto& b = std::get<Eeprom>(big.chip);
    for (std::vector<uint8_t> t : {std::vector<uint8_t>{0x06}, {0x01, 0x08}, {0x06}, {0x02, 0x7F, 0xFF, 1, 2, 3}}) {
        for (uint8_t v : t) big.transfer(v);
        big.release();
    }
    EXPECT_EQ(b.status, 0x08);
    EXPECT_EQ(b.data[0x7FFF], 1);
    EXPECT_EQ(b.data[0x8000], 0xFF);
    EXPECT_EQ(b.data[0x8001], 0xFF);
}

TEST(NdsCart, AutoDetection) {
    struct Case {
        std::vector<uint8_t> first;   // the first transfer
        std::vector<uint8_t> second;  // another, when the first decides nothing
        int kind;                     // 0 EEPROM, 1 FLASH, 2 still provisional
        size_t size;
    };
    auto read = [](int address_bytes) {
        std::vector<uint8_t> t{0x03};
        t.resize(1 + address_bytes + 0x100, 0);
        return t;
    };
    // Each case sends a first transfer, and a second when needed, to a provisional chip. The
    // checks are which chip it becomes and its size. A 256-byte read after 2 address bytes decides
    // a 64 KiB EEPROM, and after 1 address byte a 512-byte one. After 3 address bytes the read
    // alone decides nothing. A later 0x02 write then gives a 128 KiB EEPROM, a 0x0A write gives a
    // 512 KiB flash, and so does 0x9F alone; 0x05 decides nothing.
    for (const Case& c : {Case{read(2), {}, 0, 0x10000}, Case{read(1), {}, 0, 512}, Case{read(3), {}, 2, 0},
                          Case{read(3), {0x02, 0, 0, 0, 0x12}, 0, 0x20000}, Case{read(3), {0x0A, 0, 0, 0, 0x12}, 1, 0x80000},
                          Case{{0x9F, 0, 0, 0}, {}, 1, 0x80000}, Case{{0x05, 0}, {}, 2, 0}}) {
        Chip chip;
        chip.chip = AutoDetect{};
        for (auto* t : {&c.first, &c.second}) {
            for (uint8_t b : *t) chip.transfer(b);
            // release ends a transfer; the empty second transfer is skipped so no extra release is
            // seen.
            if (!t->empty()) chip.release();
        }
        ASSERT_EQ(static_cast<int>(chip.chip.index()), c.kind) << c.first.size() << " " << c.second.size();
        EXPECT_EQ(chip.bytes().size(), c.size);
    }
    // 0x9F answers like a FLASH and the decided chip has the same id.
    Chip chip;
    chip.chip = AutoDetect{};
    std::vector<uint8_t> r;
    for (uint8_t b : {0x9F, 0, 0, 0}) r.push_back(chip.transfer(b));
    EXPECT_EQ(r, (std::vector<uint8_t>{0xFF, 0x20, 0x40, 0x13}));
    chip.release();
    EXPECT_EQ(std::get<Flash>(chip.chip).id, (std::array<uint8_t, 3>{0x20, 0x40, 0x13}));
    // The deciding write is replayed into the new chip and marks it changed.
    Chip w;
    w.chip = AutoDetect{};
    // After write enable, the four-byte 0x02 transfer is taken as a 64 KiB EEPROM write of 0x77 at
    // 0x0010. It is replayed into the new chip, so the byte is present and the chip counts as
    // changed.
    w.transfer(0x06);
    w.release();
    for (uint8_t b : {0x02, 0x00, 0x10, 0x77}) w.transfer(b);
    w.release();
    auto& e = std::get<Eeprom>(w.chip);
    EXPECT_EQ(e.data.size(), 0x10000u);
    EXPECT_EQ(e.data[0x10], 0x77);
    EXPECT_TRUE(w.take_changed());
}

namespace {
// A card on the ARM9's side of a booted machine, with ROM bytes equal to their offset's low byte
// plus the 4 KiB page number.
std::unique_ptr<emu_nds::machine::Machine> card_machine(const char* code = "TEST") {
    // Every ROM byte past the header is unique within a page. Offset 0x24F00 holds 0x00 + 0x24 =
    // 0x24, so a wrong offset shows up in the data.
    std::vector<uint8_t> rom = tiny_rom(code);
    rom.resize(0x40000);
    for (size_t i = 0x400; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i + (i >> 12));
    emu_nds::hardware::Hardware hw(emu_nds::bios::stub_arm9(), emu_nds::bios::stub_arm7());
    hw.cart = Cart::create(std::move(rom), std::nullopt);
    return std::make_unique<emu_nds::machine::Machine>(emu_nds::machine::Machine::boot(std::move(hw), true));
}

void start_b7(emu_nds::hardware::Hardware& hw, uint32_t address, uint32_t romctrl) {
    // exmemcnt is cleared before every transfer, so each one starts from the same setting.
    hw.exmemcnt = 0;
    // The 8-byte command is 0xB7 followed by the address in big-endian order. It is written as
    // halfwords to 0x1A8 to 0x1AF before ROMCTRL at 0x1A4 starts the transfer.
    uint8_t cmd[8] = {0xB7, uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address), 0, 0, 0};
    for (int i = 0; i < 8; i += 2) hw.write_half(0, 0x1A8 + i, uint16_t(cmd[i] | cmd[i + 1] << 8), 0xFFFF);
    hw.write_word(0, 0x1A4, romctrl, 0xFFFFFFFF);
}

uint32_t next_word(emu_nds::hardware::Hardware& hw) {
    // Each cart_step makes the next word ready; the read at 0x04100010 then takes it from the data
    // port.
    hw.cart_step();
    return *hw.read_word(0, 0x04100010);
}
}  // namespace

TEST(NdsSlot1, DataTransferRedirectAndWrap) {
    auto m = card_machine();
    auto& hw = m->hw;
    const auto& rom = hw.cart.rom;
    auto rom_word = [&](size_t at) { return uint32_t(rom[at]) | rom[at + 1] << 8 | rom[at + 2] << 16 | uint32_t(rom[at + 3]) << 24; };
    // A 4-byte read below 0x8000 comes from 0x8000 + (address AND 0x1FF).
    start_b7(hw, 0x00001000, 0xA7000000);
    // No step has run, so the port still returns the last word, 0 on a fresh card.
    EXPECT_EQ(*hw.read_word(0, 0x04100010), 0u);  // before the first step: the last word
    EXPECT_EQ(hw.cart.position, 0u);
    EXPECT_EQ(next_word(hw), rom_word(0x8000));
    // Block size 7 in ROMCTRL is a single word, so one step ends the transfer.
    EXPECT_EQ(hw.cart.transfer, emu_nds::cart::Transfer::Idle);
    // 16 KiB from 0x24F00: the read wraps inside its 4 KiB page.
    start_b7(hw, 0x00024F00, 0xA4000000);
    // Bit 15 of the upper ROMCTRL halfword, bit 31, stays set while the transfer runs.
    EXPECT_EQ(hw.cart.read_half(0x1A6) >> 15, 1u);
    uint32_t words[0x41];
    for (uint32_t& w : words) w = next_word(hw);
    EXPECT_EQ(words[0], rom_word(0x24F00));
    EXPECT_EQ(words[0x3F], rom_word(0x24FFC));
    // Words 0 to 0x3F cover 0x24F00 to 0x24FFC. The next would be 0x25000, but it wraps to
    // 0x24000, the start of the same 4 KiB page.
    EXPECT_EQ(words[0x40], rom_word(0x24000));
    // Chip ID, header and unknown commands.
    hw.write_word(0, 0x1A4, 0, 0xFFFFFFFF);
    while (hw.cart.transfer != emu_nds::cart::Transfer::Idle) next_word(hw);
    // Command 0x90 returns the chip id. An all-zero command returns the header, word 0. An unknown
    // command such as 0x42 returns all ones.
    hw.write_half(0, 0x1A8, 0x0090, 0xFFFF);
    hw.write_word(0, 0x1A4, 0xA7000000, 0xFFFFFFFF);
    EXPECT_EQ(next_word(hw), hw.cart.chip_id);
    for (uint32_t at = 0x1A8; at < 0x1B0; at += 2) hw.write_half(0, at, 0x0000, 0xFFFF);
    hw.write_word(0, 0x1A4, 0xA7000000, 0xFFFFFFFF);
    EXPECT_EQ(next_word(hw), rom_word(0));
    hw.write_half(0, 0x1A8, 0x0042, 0xFFFF);
    hw.write_word(0, 0x1A4, 0xA7000000, 0xFFFFFFFF);
    EXPECT_EQ(next_word(hw), 0xFFFFFFFFu);
}

TEST(NdsSlot1, WordTimingAndControlBits) {
    Cart cart = Cart::create(tiny_rom(), std::nullopt);
    cart.command[0] = 0xB7;
    // Bits 24 to 26 = 1 select 512 bytes and the low bits hold the gap 0x10. The first word comes
    // after 8 command bytes, the gap and 4 data bytes at 5 cycles each: (8 + 16 + 4) * 5 = 140.
    auto ev = cart.write_romctrl(0xA1000000 | 0x10, 0xFFFFFFFF);  // 512 bytes, gap 0x10
    EXPECT_EQ(ev.delay, (8u + 0x10 + 4) * 5);
    emu_nds::cart::RomEvent e;
    // read_data reports no event until a step has made a word ready.
    cart.read_data(e);
    EXPECT_EQ(e.kind, emu_nds::cart::RomEventKind::None);  // not ready yet
    cart.step();
    cart.read_data(e);
    // Later words cost only their 4 bytes: 4 * 5 = 20, with no command or gap.
    EXPECT_EQ(e.delay, 4u * 5);
    // Bit 29 cannot be cleared; bit 27 slows the words.
    Cart c2 = Cart::create(tiny_rom(), std::nullopt);
    // Once bit 29 is set, writing 0 leaves it set.
    c2.write_romctrl(0x20000000, 0xFFFFFFFF);
    c2.write_romctrl(0x00000000, 0xFFFFFFFF);
    EXPECT_EQ(c2.rom_control & 0x20000000u, 0x20000000u);
    c2.command[0] = 0xB7;
    // Bit 27 raises the cost per byte from 5 to 8 cycles.
    c2.write_romctrl(0x893F0000 | 0x01000000, 0xFFFFFFFF);  // 512 bytes, gap 0x3F, slow
    c2.step();
    for (int i = 0; i < 127; ++i) {
        c2.read_data(e);
        c2.step();
    }
    // Even after 127 words, 4 * 8 = 32 each; the gap is not charged between words of a block.
    EXPECT_EQ(e.delay, 4u * 8);
    // A zero-length transfer ends at its first step with the interrupt flag of AUXSPICNT bit 14.
    Cart c3 = Cart::create(tiny_rom(), std::nullopt);
    // AUXSPICNT 0xC000 sets bits 15 and 14; bit 14 makes the end of the transfer raise an
    // interrupt.
    c3.write_half(0x1A0, 0xC000, 0xFFFF);
    ev = c3.write_romctrl(0x80000000, 0xFFFFFFFF);
    // Block size 0 means no data words, so only the 8 command bytes are timed: 8 * 5 = 40.
    EXPECT_EQ(ev.delay, 8u * 5);
    e = c3.step();
    EXPECT_EQ(e.kind, emu_nds::cart::RomEventKind::Finished);
    EXPECT_TRUE(e.irq);
}

TEST(NdsSlot1, SavePortFrontEndAndGeneration) {
    // Sets AUXSPICNT at 0x1A0, then sends each byte through the data port at 0x1A2 and reads the
    // chip's reply back from the same port.
    auto port = [](Cart& c, uint16_t cnt, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> r;
        c.write_half(0x1A0, cnt, 0xFFFF);
        for (uint8_t b : bytes) {
            c.write_half(0x1A2, b, 0xFFFF);
            r.push_back(static_cast<uint8_t>(c.read_half(0x1A2)));
        }
        return r;
    };
    std::vector<uint8_t> save(8192, 0);
    Cart c = Cart::create(tiny_rom(), std::span<const uint8_t>(save));
    port(c, 0xA000, {0x06});  // bit 6 clear: every byte ends the command
    // On an 8 KiB save, which is a 2-address-byte EEPROM, the earlier 0x06 enabled writing. 0x02
    // at address 0x0005 then writes 0x42 and 0x43 to 5 and 6, with bit 6 of AUXSPICNT holding chip
    // select.
    port(c, 0xA040, {0x02, 0x00, 0x05, 0x42, 0x43});
    // generation rises once for each byte that changed the save, so the two data bytes give 2.
    EXPECT_EQ(c.generation, 2u);  // counted at each changed byte
    port(c, 0x0000, {});          // released: nothing more changed
    EXPECT_EQ(c.generation, 2u);
    EXPECT_EQ(c.backup.bytes()[5], 0x42);
    EXPECT_EQ(c.backup.bytes()[6], 0x43);
    // The write latch ended with the write; writing the same bytes again changes nothing.
    port(c, 0xA040, {0x02, 0x00, 0x05, 0x00});
    port(c, 0x0000, {});
    EXPECT_EQ(c.backup.bytes()[5], 0x42);
    EXPECT_EQ(c.generation, 2u);
    // Bit 7 stays set because this lone card has no scheduler to run CartSpiDone.
    EXPECT_EQ(c.read_half(0x1A0) & 0x80, 0x80);  // busy until CartSpiDone

    // Infrared cards: 0x08 answers 0xAA once; 0x00 passes the rest to the chip.
    Cart ir = Cart::create(tiny_rom("IRBE"), std::nullopt);
    // On IRBE the first 0x08 command byte gets 0x00 and the next byte 0xAA. The third byte reads
    // 0x00 again.
    EXPECT_EQ(port(ir, 0xA040, {0x08, 0x00, 0x00}), (std::vector<uint8_t>{0x00, 0xAA, 0x00}));
    port(ir, 0x0000, {});
    // After a leading 0x00, the flash behind the infrared front end sees 0x9F and answers with its
    // id.
    EXPECT_EQ(port(ir, 0xA040, {0x00, 0x9F, 0, 0, 0}), (std::vector<uint8_t>{0x00, 0xFF, 0x20, 0x40, 0x13}));
}

// ---------------------------------------------------------------- the core

TEST(NdsCore, RefusalTexts) {
    std::vector<uint8_t> rom = tiny_rom();
    struct Case {
        size_t length;
        uint32_t arm7_size;
        size_t firmware;  // 0: none
        const char* message;
    };
    // Each case patches the ARM7 size at 0x3C, cuts the ROM to a length and may add firmware
    // files, then checks the refusal text or success. 0x300 + 0x101 passes 0x400 by one byte,
    // while 0x100 ends exactly at it. 0xFFFFFFFF must be refused too, where the sum would wrap in
    // 32 bits. A 511-byte firmware is refused even with a full-size image listed after it, so the
    // first firmware file is the one used.
    for (Case c : {Case{0x1FF, 4, 0, "shorter than the 0x200-byte header"},
                   Case{0x400, 0x101, 0, "a program in the header lies outside the ROM"},
                   Case{0x400, 0xFFFFFFFF, 0, "a program in the header lies outside the ROM"},
                   Case{0x400, 4, 511, "the firmware dump is shorter than its header and wifi settings"},
                   Case{0x400, 4, 512, nullptr}, Case{0x400, 0x100, 0, nullptr}}) {
        std::vector<uint8_t> r = rom;
        std::memcpy(r.data() + 0x3C, &c.arm7_size, 4);
        r.resize(c.length);
        std::vector<uint8_t> firmware(c.firmware, 0xFF), later(0x40000, 0xFF);
        emu_core::Media media;
        media.rom = r;
        if (c.firmware) {
            media.files.push_back({firmware, emu_core::FileKind::NdsFirmware});
            media.files.push_back({later, emu_core::FileKind::NdsFirmware});
        }
        auto made = emu_nds::Nds::create(media);
        if (c.message) {
            ASSERT_FALSE(made.ok()) << c.length;
            EXPECT_EQ(made.error().kind, emu_core::LoadError::Kind::InvalidRom);
            EXPECT_EQ(std::string(made.error().text), c.message);
        } else {
            EXPECT_TRUE(made.ok()) << c.length << " " << c.firmware;
        }
    }
}

TEST(NdsCore, BiosDumpsOnlyAsACompletePair) {
    // The ARM9 dump is 4 KiB and the ARM7 dump 16 KiB; short7 is one byte short of that.
    std::vector<uint8_t> rom = tiny_rom(), arm9(0x1000, 0x11), arm7(0x4000, 0x22), short7(0x3FFF, 0x22);
    struct Case {
        bool with9, with7, short_arm7, dumps;
    };
    // Only two dumps of the full lengths are used. A missing or short ARM7 dump makes the core use
    // both built-in images, with the HLE BIOS on, instead of mixing one dump with one built-in
    // image.
    for (Case c : {Case{true, true, false, true}, Case{true, false, false, false}, Case{true, true, true, false}}) {
        emu_core::Media media;
        media.rom = rom;
        if (c.with9) media.files.push_back({arm9, emu_core::FileKind::NdsArm9Bios});
        if (c.with7) media.files.push_back({c.short_arm7 ? short7 : arm7, emu_core::FileKind::NdsArm7Bios});
        auto nds = emu_nds::Nds::create(media);
        ASSERT_TRUE(nds.ok());
        EXPECT_EQ(nds.value()->bios().dumps.has_value(), c.dumps);
        EXPECT_EQ(nds.value()->machine().hle_bios, !c.dumps);
        // With dumps the ARM7 BIOS starts with the dump's 0x22; otherwise with the built-in
        // image's first byte.
        EXPECT_EQ(nds.value()->machine().hw.arm7_bios[0], c.dumps ? 0x22 : 0xFE);
    }
}

TEST(NdsCore, TouchMappingAndKeys) {
    auto user = fw::default_user_settings();
    struct Case {
        uint32_t x, y;
        uint16_t ax, ay;
    };
    // Pixel (32, 32) is calibration point 1 (33, 33) after the +1; far corners clamp to 255/191.
    for (Case c : {Case{32, 32, 0x2C0, 0x310}, Case{224, 160, 0xD40, 0xC90}, Case{300, 250, 3826, 3805},
                   Case{255, 191, 3826, 3805}, Case{0, 0, 256, 176}}) {
        EXPECT_EQ(emu_nds::touch::adc_position(user, c.x, c.y), std::pair(c.ax, c.ay)) << c.x << "," << c.y;
    }
    // Equal pixel points take ADC point 1; a result below zero is raised to 0.
    auto flat = user;
    // Copying byte 0x5C to 0x62 gives both calibration points the same pixel x. Bytes 0x5D and
    // 0x63 set pixel y 200 and 201, so y 0 extrapolates below zero.
    flat[0x62] = flat[0x5C];
    flat[0x5D] = 200;
    flat[0x63] = 201;
    auto p = emu_nds::touch::adc_position(flat, 10, 0);
    EXPECT_EQ(p.first, 0x2C0);
    EXPECT_EQ(p.second, 0);

    std::vector<uint8_t> rom = tiny_rom();
    emu_core::Media media;
    media.rom = rom;
    auto nds = std::move(emu_nds::Nds::create(media).value());
    auto& hw = nds->machine().hw;
    emu_core::input::PlayerInput in;
    // A and X held, touching pixel (32, 32), with loudness 77.
    in.buttons.set(emu_core::input::Button::A, true);
    in.buttons.set(emu_core::input::Button::X, true);
    in.touch = emu_core::input::Touch{32, 32};
    in.loudness = 77;
    // KEYCNT bit 14 enables the interrupt and bit 15 selects AND mode.
    hw.arm9.keycnt = 0xC000;  // AND mode, no key selected: raised every frame
    hw.arm7.keycnt = 0x4002;  // OR mode, key B
    nds->set_input(in);
    // KEYINPUT is active low over 10 keys: 0x3FF with bit 0 (A) cleared.
    EXPECT_EQ(hw.keyinput, 0x3FE);
    // EXTKEYIN drops bit 0 for X and bit 6 while the screen is touched; with no input it reads
    // 0x7F.
    EXPECT_EQ(hw.extkeyin, 0x3E);
    EXPECT_EQ(hw.spi.touch_position, (std::pair<uint16_t, uint16_t>(0x2C0, 0x310)));
    EXPECT_EQ(hw.spi.mic_loudness, 77);
    // Only the ARM9 condition holds: AND over no keys is met, while the ARM7 waits for B, which is
    // not pressed.
    EXPECT_EQ(hw.arm9.if_ & emu_nds::hardware::irq::KEYPAD, emu_nds::hardware::irq::KEYPAD);
    EXPECT_EQ(hw.arm7.if_ & emu_nds::hardware::irq::KEYPAD, 0u);
    nds->set_input({});
    EXPECT_FALSE(hw.spi.touch_position.has_value());
    EXPECT_EQ(hw.extkeyin, 0x7F);
}

TEST(NdsCore, FrameSoundPowerOffAndMemoryAccess) {
    std::vector<uint8_t> rom = tiny_rom();
    emu_core::Media media;
    media.rom = rom;
    auto nds = std::move(emu_nds::Nds::create(media).value());
    auto info = nds->info();
    EXPECT_EQ(info.sample_rate, 32728u);
    EXPECT_EQ(info.state_version, 7u);
    emu_core::core::Samples audio;
    // The first frame stops at the first vertical blank and is shorter, so only the second frame's
    // sample count is checked.
    nds->run_frame({}, audio);  // ends at the first vertical blank
    audio.clear();
    nds->run_frame({}, audio);
    // A full frame at 32728 Hz lands between 540 and 600 samples.
    EXPECT_GT(audio.size(), 540u);
    EXPECT_LT(audio.size(), 600u);
    ASSERT_EQ(nds->screens().size(), 2u);
    EXPECT_EQ(nds->screens()[1].width, 256u);
    // Peek, poke and memory.
    EXPECT_TRUE(nds->poke(0, 0x02400000, 0x5A));
    EXPECT_EQ(nds->peek(0, 0x02000000), 0x5A);
    EXPECT_FALSE(nds->poke(0, 0x03000000, 1));
    EXPECT_FALSE(nds->poke(1, 0x02000000, 1));
    EXPECT_EQ(nds->peek(1, 0x02000000), std::nullopt);
    // 0x04000130 reads KEYINPUT with no key pressed: 0x3FF, low byte 0xFF and high byte 0x03.
    EXPECT_EQ(nds->peek(0, 0x04000130), 0xFF);
    EXPECT_EQ(nds->peek(0, 0x04000131), 0x03);
    EXPECT_FALSE(nds->memory(1).has_value());
    EXPECT_EQ(nds->memory(0)->size(), 0x400000u);
    // Index 0 is the slot-1 save, still unchanged. Index 1 has no GBA cartridge and 2 does not
    // exist.
    EXPECT_EQ(nds->backup_generation(0), 0u);
    EXPECT_EQ(nds->backup_generation(1), std::nullopt);
    EXPECT_EQ(nds->backup_generation(2), std::nullopt);
    // Switched off: black screens and no sound.
    auto& bus = nds->machine().hw.spi;
    // Bit 6 of power register 0 switches the machine off.
    spi_transfer(bus, 0, {0x00, 0x40});
    uint64_t now = nds->machine().now();
    audio.clear();
    nds->run_frame({}, audio);
    EXPECT_TRUE(audio.empty());
    // A frame while switched off does not advance machine time and produces no samples.
    EXPECT_EQ(nds->machine().now(), now);
    for (auto& s : nds->screens()) EXPECT_EQ(s.pixels[100], 0xFF000000u);
}

TEST(NdsCore, ResetKeepsTheBatterySaveAndClocks) {
    std::vector<uint8_t> rom = tiny_rom(), save(512, 0x00);
    emu_core::Media media;
    media.rom = rom;
    media.save = std::span<const uint8_t>(save);
    media.clock = emu_nds::rtc::YEAR_2000;
    auto nds = std::move(emu_nds::Nds::create(media).value());
    auto& cart = nds->machine().hw.cart;
    // Write enable, then 0x02 to address 0x07 with 0xAB on the 512-byte EEPROM, so generation
    // becomes 1.
    cart.write_half(0x1A0, 0xA000, 0xFFFF);
    for (uint8_t b : {0x06}) cart.write_half(0x1A2, b, 0xFFFF);
    cart.write_half(0x1A0, 0xA040, 0xFFFF);
    for (uint8_t b : {0x02, 0x07, 0xAB}) cart.write_half(0x1A2, b, 0xFFFF);
    cart.write_half(0x1A0, 0x0000, 0xFFFF);
    EXPECT_EQ(nds->backup_generation(0), 1u);
    emu_core::core::Samples audio;
    // 62 frames make just over one second of machine time.
    for (int i = 0; i < 62; ++i) nds->run_frame({}, audio);
    nds->poke(0, 0x02100000, 0x77);
    nds->reset();
    // Reset zeroes time and RAM but leaves the cart's save and its generation.
    EXPECT_EQ(nds->machine().now(), 0u);
    EXPECT_EQ(nds->peek(0, 0x02100000), 0x00);
    EXPECT_EQ(nds->backup_generation(0), 1u);
    std::vector<uint8_t> out;
    nds->save_backup(0, out);
    ASSERT_EQ(out.size(), 512u);
    EXPECT_EQ(out[7], 0xAB);
    // About a second of machine time moved into the clock.
    const auto& rtc = nds->machine().hw.rtc;
    // The elapsed second is added to the clock at reset, and its reference time returns to 0 with
    // the machine.
    EXPECT_EQ(rtc.seconds, emu_nds::rtc::YEAR_2000 + 1);
    EXPECT_EQ(rtc.last, 0u);
}

TEST(NdsCore, GbaSlotCartridgeLogoAndBackup) {
    std::vector<uint8_t> rom = tiny_rom(), gba(0x400, 0);
    // Each GBA ROM byte equals its offset's low byte. The text at 0x200 makes the core give the
    // slot a 32 KiB SRAM, erased to 0xFF.
    for (size_t i = 0; i < gba.size(); ++i) gba[i] = static_cast<uint8_t>(i);
    std::string sram = "SRAM_V110";
    std::copy(sram.begin(), sram.end(), gba.begin() + 0x200);
    emu_core::Media media;
    media.rom = rom;
    media.second_rom = std::span<const uint8_t>(gba);
    auto nds = std::move(emu_nds::Nds::create(media).value());
    // The HLE BIOS image copies GBA ROM bytes from 0x04 to 0x20, so image[0xB7] is gba[0x9B] =
    // 0x9B. Two bytes have bits masked: 0x9C & ~0x84 and 0x9E & ~0x03.
    const auto& image = nds->bios().hle.first;
    EXPECT_EQ(image[0x20], 0x04);
    EXPECT_EQ(image[0xB7], 0x9B);
    EXPECT_EQ(image[0xB8], 0x9C & ~0x84);
    EXPECT_EQ(image[0xBA], 0x9E & ~0x03);
    EXPECT_EQ(image[0xBB], 0x9F);
    // The same copied bytes appear in the machine's ARM9 BIOS.
    EXPECT_EQ(nds->machine().hw.arm9_bios[0x21], 0x05);
    auto& hw = nds->machine().hw;
    ASSERT_TRUE(nds->backup_generation(1).has_value());
    // The slot's owner writes a byte; the other processor changes nothing.
    hw.exmemcnt = 0;
    hw.arm9_mapped_write(0x0A000001, 0x12, 1, 0);
    hw.arm7_mapped_write(0x0A000002, 0x34, 1, 0);
    // A word write to SRAM stores only its low byte, 0x12, at offset 0; offset 1 keeps the earlier
    // byte.
    hw.arm9_mapped_write(0x0A000000, 0x78563412, 4, 0);
    std::vector<uint8_t> out;
    nds->save_backup(1, out);
    ASSERT_EQ(out.size(), 0x8000u);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[1], 0x12);
    EXPECT_EQ(out[2], 0xFF);
    // GBA ROM at 0x08000000: bytes 0 and 1 form the halfword 0x0100.
    EXPECT_EQ(hw.arm9_mapped_read(0x08000000, 2, 0), 0x0100u);
}

// ---------------------------------------------------------------- a program on the core

TEST(NdsCoreProgram, Arm7ReadsFirmwareTouchAndClock) {
    auto arm7 = nds_test::read_program("devices7");
    ASSERT_FALSE(arm7.empty());
    // The ARM9 side is the four bytes FE FF FF EA, the little-endian branch-to-self word
    // 0xEAFFFFFE. All the checked results come from the ARM7 program.
    std::vector<uint8_t> rom = nds_test::make_rom({0xFE, 0xFF, 0xFF, 0xEA}, arm7);
    emu_core::Media media;
    media.rom = rom;
    // 45 days after 1 January 2000 is 15 February, a Tuesday (weekday 2).
    media.clock = emu_nds::rtc::YEAR_2000 + 86400 * 45 + 13 * 3600 + 5 * 60 + 9;  // 2000-02-15 13:05:09
    auto nds = std::move(emu_nds::Nds::create(media).value());
    emu_core::input::PlayerInput in;
    in.touch = emu_core::input::Touch{32, 100};
    emu_core::core::Samples audio;
    for (int i = 0; i < 3; ++i) nds->run_frame(std::span(&in, 1), audio);
    const auto& m = nds->machine();
    // The DONE marker is checked first: the program writes it only after filling the result words.
    ASSERT_EQ(nds_test::word(m, 0x0231003C), nds_test::DONE);
    // Then come the flash id, the "MACP" bytes, user settings byte 6 ('P') and a value of 0x43.
    // After those are the touch x ADC for pixel 32 and the seven clock bytes in 24-hour mode (hour
    // 0x53).
    EXPECT_EQ(nds_test::word(m, 0x02310000), 0x204012u);
    EXPECT_EQ(nds_test::word(m, 0x02310004), 0x5043414Du);  // "MACP"
    EXPECT_EQ(nds_test::word(m, 0x02310008), uint32_t{'P'});
    EXPECT_EQ(nds_test::word(m, 0x0231000C), 0x43u);
    EXPECT_EQ(nds_test::word(m, 0x02310010), 0x2C0u);
    std::vector<uint32_t> date;
    for (uint32_t i = 0; i < 7; ++i) date.push_back(nds_test::word(m, 0x02310014 + 4 * i));
    EXPECT_EQ(date, (std::vector<uint32_t>{0x00, 0x02, 0x15, 2, 0x53, 0x05, 0x09}));
}

TEST(NdsCore, RenderScaleSizesTheScreens) {
    std::vector<uint8_t> rom = tiny_rom();
    emu_core::Media media;
    media.rom = rom;
    auto nds = std::move(emu_nds::Nds::create(media).value());
    auto& hw = nds->machine().hw;
    // POWCNT1 bit 15 set: hw.screens[0] goes to the first output screen.
    hw.powcnt1 = 0x8000;
    hw.screens[0][0] = 0xFF112233;
    hw.screens[1][256 * 191 + 255] = 0xFF445566;
    // Scale 0 acts as 1 and 9 clamps to 8. Each source pixel becomes a size-by-size block, so the
    // block's bottom-right pixel still holds source (0, 0). Pixel size is the first of the next,
    // black column.
    for (auto [scale, size] : {std::pair{0u, 1u}, {1u, 1u}, {2u, 2u}, {9u, 8u}}) {
        nds->set_render_scale(scale);
        auto screens = nds->screens();
        ASSERT_EQ(screens[0].width, 256 * size);
        ASSERT_EQ(screens[1].height, 192 * size);
        EXPECT_EQ(screens[0].pixels[(size - 1) * 256 * size + size - 1], 0xFF112233u);
        EXPECT_EQ(screens[0].pixels[size], 0xFF000000u);
        // The last output pixel comes from source pixel (255, 191) of the second screen.
        EXPECT_EQ(screens[1].pixels.back(), 0xFF445566u);
    }
    // Engine A on the lower screen when POWCNT1 bit 15 is clear.
    hw.powcnt1 = 0;
    // present rebuilds the outputs after the swap; with bit 15 clear the first source buffer shows
    // on the second screen.
    nds->present();
    EXPECT_EQ(nds->screens()[1].pixels[0], 0xFF112233u);
}

// The public test programs, booted through the core with its generated firmware and driven by
// player input; their verdict pages are drawn into VRAM bank A.
TEST(NdsCoreProgram, PublicTestProgramsReachTheirVerdictPages) {
    struct Case {
        const char* path;
        const char* keys;  // a, s(tart), d(own): held 4 frames, released 4
        uint32_t crc;
    };
    // Standard reflected CRC-32 over the bank's bytes, with polynomial 0xEDB88320 and initial and
    // final inversion.
    auto crc32 = [](const uint8_t* p, size_t n) {
        uint32_t c = 0xFFFFFFFF;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
        return ~c;
    };
    for (Case c : {Case{"armwrestler-fixed/armwrestler.nds", "s", 0x1E399DBD},
                   Case{"armwrestler-fixed/armwrestler.nds", "dddddds", 0xA879AA1F},
                   Case{"rockwrestler/rockwrestler.nds", "ddada", 0xC49CDAB9}}) {
        std::ifstream f(std::string(KIVREL_SHARED_DIR) + "/testroms/nds/" + c.path, std::ios::binary);
        std::vector<uint8_t> rom{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        // The test skips rather than fails when the ROM file is absent.
        if (rom.empty()) GTEST_SKIP() << c.path << " not present";
        emu_core::Media media;
        media.rom = rom;
        auto made = emu_nds::Nds::create(media);
        ASSERT_TRUE(made.ok()) << c.path;
        auto nds = std::move(made.value());
        emu_core::core::Samples audio;
        emu_core::input::PlayerInput idle;
        // 30 idle frames let the program start before input.
        for (int i = 0; i < 30; ++i) nds->run_frame(std::span(&idle, 1), audio);
        // Each key letter is held for 4 frames and released for 4, so every press arrives as a
        // separate key.
        for (const char* k = c.keys; *k; ++k) {
            emu_core::input::PlayerInput press;
            press.buttons.set(*k == 'a'   ? emu_core::input::Button::A
                              : *k == 's' ? emu_core::input::Button::Start
                                          : emu_core::input::Button::Down,
                              true);
            for (int i = 0; i < 4; ++i) nds->run_frame(std::span(&press, 1), audio);
            for (int i = 0; i < 4; ++i) nds->run_frame(std::span(&idle, 1), audio);
        }
        for (int i = 0; i < 60; ++i) nds->run_frame(std::span(&idle, 1), audio);
        const auto& bank = nds->machine().hw.vram.banks[0];
        // The CRC covers 256 * 192 pixels of 2 bytes each at the start of bank A, and is compared
        // with the checksum of the expected verdict page.
        EXPECT_EQ(crc32(bank.data(), 256 * 192 * 2), c.crc) << c.path << " " << c.keys;
    }
}
