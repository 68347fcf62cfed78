/*
 * Tests the cartridge through its public calls: chip choice from ROM strings and game codes,
 * EEPROM sizing from the save file, Flash command sequences, EEPROM serial frames, ROM and
 * open-bus reads with the clock port, date conversion, a full serial clock read, and range checks
 * with a save-state round trip.
 */
#include "emu_gba_cart/cartridge.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using emu_gba_cart::backup::Kind;
using emu_gba_cart::cartridge::Cartridge;

namespace {

std::vector<uint8_t> rom_with(std::vector<std::pair<size_t, std::string>> strings, size_t size = 0x1000) {
    // A zero-filled 4 KiB ROM with each string copied at its offset, without a terminator.
    std::vector<uint8_t> rom(size, 0);
    for (auto& [at, s] : strings) std::memcpy(rom.data() + at, s.data(), s.size());
    return rom;
}

void flash_cmd(Cartridge& c, uint8_t cmd) {
    // read_backup and write_backup mask away the 0x0E region prefix, so these are chip offsets
    // 0x5555 and 0x2AAA.
    c.write_backup(0x0E005555, 0xAA);
    c.write_backup(0x0E002AAA, 0x55);
    c.write_backup(0x0E005555, cmd);
}

// Sends an EEPROM request bit by bit through the window.
void eeprom_send(Cartridge& c, const std::vector<int>& bits) {
    // A 4 KiB ROM is smaller than 16 MiB, so the whole 0x0D region is the EEPROM window.
    for (int b : bits) c.write_16(0x0D000000, static_cast<uint16_t>(b), 0);
}

std::vector<int> address_bits(uint32_t address, int width) {
    std::vector<int> v;
    // Most significant bit first, as eeprom_bit reads addresses.
    for (int i = width - 1; i >= 0; --i) v.push_back((address >> i) & 1);
    return v;
}

}  // namespace

TEST(Cartridge, ChipIdentification) {
    struct Case {
        std::vector<std::pair<size_t, std::string>> strings;
        Kind kind;
        size_t size;
    } cases[] = {
        {{}, Kind::None, 0},
        {{{0x100, "SRAM_V113"}, {0x200, "FLASH1M_V103"}}, Kind::Sram, 32768},
        {{{0x101, "SRAM_V113"}}, Kind::None, 0},
        {{{0x100, "EEPROM_V124"}}, Kind::Eeprom, 512},
        {{{0x100, "SRAM_F_V100"}}, Kind::Sram, 32768},
        {{{0x100, "FLASH1M_V103"}}, Kind::Flash, 131072},
        {{{0x100, "FLASH_V126"}}, Kind::Flash, 65536},
        {{{0x100, "FLASH512_V131"}}, Kind::Flash, 65536},
        {{{0xAC, "BPEE"}, {0x100, "SRAM_V"}}, Kind::Flash, 131072},
    };
    for (const auto& c : cases) {
        Cartridge cart(rom_with(c.strings), std::nullopt, 0);
        EXPECT_EQ(cart.backup.kind, c.kind);
        EXPECT_EQ(cart.backup.data.size(), c.size);
    }
}

TEST(Cartridge, SaveLoadingAndEepromSize) {
    std::vector<uint8_t> save(4000, 0x42);
    Cartridge cart(rom_with({{0x100, "EEPROM_V124"}}), std::span<const uint8_t>(save), 0);
    // A 4000-byte save is under 8192, so the chip is 512 bytes and only its first 512 bytes are
    // copied.
    ASSERT_EQ(cart.backup.data.size(), 512u);
    EXPECT_EQ(cart.backup.data[511], 0x42);
    std::vector<uint8_t> big(9000, 7);
    Cartridge cart8(rom_with({{0x100, "EEPROM_V124"}}), std::span<const uint8_t>(big), 0);
    EXPECT_EQ(cart8.backup.data.size(), 8192u);
}

TEST(Cartridge, FlashProtocol) {
    Cartridge cart(rom_with({{0x100, "FLASH1M_V103"}}), std::nullopt, 0);
    flash_cmd(cart, 0x90);
    EXPECT_EQ(cart.read_backup(0x0E000000), 0xC2);
    // 0x09 is the second ID byte for a 128 KiB chip.
    EXPECT_EQ(cart.read_backup(0x0E000001), 0x09);
    EXPECT_EQ(cart.read_backup(0x0E000002), 0xFF);
    flash_cmd(cart, 0xF0);
    flash_cmd(cart, 0xA0);
    cart.write_backup(0x0E003010, 0x12);
    EXPECT_EQ(cart.read_backup(0x0E003010), 0x12);
    EXPECT_EQ(cart.generation, 1u);
    // Bank 1.
    flash_cmd(cart, 0xB0);
    cart.write_backup(0x0E000000, 1);
    EXPECT_EQ(cart.backup.bank, 1u);
    // The byte programmed earlier is in bank 0, so bank 1 still reads as erased.
    EXPECT_EQ(cart.read_backup(0x0E003010), 0xFF);
    flash_cmd(cart, 0xB0);
    cart.write_backup(0x0E000000, 0);
    // Sector erase bumps the generation once and clears 0x3000..0x3FFF.
    flash_cmd(cart, 0x80);
    flash_cmd(cart, 0x30);  // 0x30 is written at 0x5555, inside sector 0x5000
    // That erase cleared sector 0x5000 only, so 0x3010 still holds 0x12 until the erase at 0x3000
    // below.
    EXPECT_EQ(cart.generation, 2u);
    flash_cmd(cart, 0x80);
    cart.write_backup(0x0E005555, 0xAA);
    cart.write_backup(0x0E002AAA, 0x55);
    cart.write_backup(0x0E003000, 0x30);
    EXPECT_EQ(cart.read_backup(0x0E003010), 0xFF);
    EXPECT_EQ(cart.generation, 3u);
}

TEST(Cartridge, EepromReadWrite) {
    Cartridge cart(rom_with({{0x100, "EEPROM_V124"}}), std::nullopt, 0);
    EXPECT_EQ(cart.read_16(0x0D000000), 1);  // nothing pending
    // A write frame: 1, 0, six address bits, 64 data bits and a final bit, 73 bits in all. Block 3
    // begins at byte 3 * 8 = 24.
    std::vector<int> w = {1, 0};
    auto addr = address_bits(3, 6);
    w.insert(w.end(), addr.begin(), addr.end());
    for (int i = 0; i < 64; ++i) w.push_back((0xA5 >> (7 - i % 8)) & 1);
    w.push_back(0);
    eeprom_send(cart, w);
    EXPECT_EQ(cart.generation, 1u);
    EXPECT_EQ(cart.backup.data[24], 0xA5);
    // A read frame of 9 bits; the reply starts with four 0 bits before the data.
    std::vector<int> r = {1, 1};
    r.insert(r.end(), addr.begin(), addr.end());
    r.push_back(0);
    eeprom_send(cart, r);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cart.read_16(0x0D000000), 0);
    uint8_t first = 0;
    for (int i = 0; i < 8; ++i) first = static_cast<uint8_t>((first << 1) | cart.read_16(0x0D000000));
    EXPECT_EQ(first, 0xA5);
}

TEST(Cartridge, RomReadsAndClockPort) {
    std::vector<uint8_t> rom(0x100000, 0);
    rom[0xC4] = 0x34;
    rom[0xC5] = 0x12;
    std::memcpy(rom.data() + 0xAC, "U3IE", 4);
    Cartridge cart(std::move(rom), std::nullopt, 0);
    // Offset 0x100002 is past the 1 MiB ROM, so the open-bus value is 0x08100002 >> 1 =
    // 0x04080001, truncated to 0x0001.
    EXPECT_EQ(cart.read_16(0x08100002), 0x0001);
    ASSERT_TRUE(cart.rtc.has_value());
    // Without the readable flag, offset 0xC4 returns the ROM bytes 0x34, 0x12.
    EXPECT_EQ(cart.read_16(0x080000C4), 0x1234);  // port not readable
    cart.write_16(0x080000C8, 1, 0);
    EXPECT_EQ(cart.read_16(0x080000C8), 1);
}

TEST(Cartridge, ClockDateTime) {
    using emu_gba_cart::rtc::Rtc;
    struct Case {
        int64_t seconds;
        uint8_t control;
        std::array<uint8_t, 7> expect;
    } cases[] = {
        {0, 0x40, {0x70, 0x01, 0x01, 0x04, 0x00, 0x00, 0x00}},
        {951782400 + 13 * 3600 + 5 * 60 + 9, 0x40, {0x00, 0x02, 0x29, 0x02, 0x13, 0x05, 0x09}},
        {951782400 + 13 * 3600, 0x00, {0x00, 0x02, 0x29, 0x02, 0x81, 0x00, 0x00}},
        {-1, 0x40, {0x69, 0x12, 0x31, 0x03, 0x23, 0x59, 0x59}},
    };
    for (const auto& c : cases) EXPECT_EQ(Rtc::datetime(c.seconds, c.control), c.expect) << c.seconds;
}

TEST(Cartridge, ClockSerialReadsDateTime) {
    std::vector<uint8_t> rom(0x1000, 0);
    std::memcpy(rom.data() + 0xAC, "AXVE", 4);
    Cartridge cart(std::move(rom), std::nullopt, 0);
    auto port = [&](int sck, int sio, int cs) {
        // Every write reports 61 * 2^24 cycles, so the first sync moves the clock to 61 seconds,
        // 00:01:01, and later writes add no time.
        cart.write_16(0x080000C4, static_cast<uint16_t>(sck | (sio << 1) | (cs << 2)), 16777216ull * 61);
    };
    // Direction 7 makes SCK, SIO and CS outputs from the game.
    cart.write_16(0x080000C6, 7, 0);
    port(1, 0, 0);
    // The first write deselects; the next, with CS and SCK high, selects the chip.
    port(1, 0, 1);
    uint8_t cmd = 0xA6;  // read register 2 (date and time), low bit first
    for (int i = 0; i < 8; ++i) {
        int bit = (cmd >> i) & 1;
        port(0, bit, 1);
        port(1, bit, 1);
    }
    // Direction 5 turns SIO into an input, so reads of 0xC4 show the chip's bit on bit 1.
    cart.write_16(0x080000C6, 5, 0);
    cart.write_16(0x080000C8, 1, 0);
    std::vector<uint8_t> got;
    for (int byte = 0; byte < 7; ++byte) {
        uint8_t v = 0;
        for (int i = 0; i < 8; ++i) {
            port(0, 0, 1);
            port(1, 0, 1);
            v |= static_cast<uint8_t>(((cart.read_16(0x080000C4) >> 1) & 1) << i);
        }
        got.push_back(v);
    }
    // Date 70-01-01, weekday 4, then 00:01:01 from the 61 seconds.
    EXPECT_EQ(got, (std::vector<uint8_t>{0x70, 0x01, 0x01, 0x04, 0x00, 0x01, 0x01}));
}

TEST(Cartridge, StateRangeChecks) {
    Cartridge cart(rom_with({{0x100, "FLASH1M_V103"}}), std::nullopt, 0);
    cart.backup.bank = 1;
    EXPECT_TRUE(cart.in_range());
    // A 128 KiB chip has banks 0 and 1 only.
    cart.backup.bank = 2;
    EXPECT_FALSE(cart.in_range());
    Cartridge e(rom_with({{0x100, "EEPROM_V124"}}), std::nullopt, 0);
    for (auto [bits, ok] : {std::pair{6u, true}, {14u, true}, {8u, false}}) {
        e.backup.address_bits = bits;
        EXPECT_EQ(e.in_range(), ok);
    }
    std::vector<uint8_t> rom(0x1000, 0);
    std::memcpy(rom.data() + 0xAC, "U32E", 4);
    Cartridge c(std::move(rom), std::nullopt, 0);
    c.rtc->output.assign(7, 0);
    EXPECT_TRUE(c.in_range());
    // Seven bytes is the longest reply; eight is out of range.
    c.rtc->output.assign(8, 0);
    EXPECT_FALSE(c.in_range());
    // A cartridge without a clock writes a single 0 for it, and round-trips.
    std::vector<uint8_t> bytes;
    emu_core::payload::Append out(bytes);
    e.save(out);
    emu_core::payload::Reader in(bytes);
    Cartridge back = Cartridge::load(in);
    EXPECT_TRUE(in.finish());
    EXPECT_EQ(back.backup, e.backup);
}
