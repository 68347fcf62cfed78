// The machine's own rules: loading, bank controllers, clock, states, link, debugger.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <limits>

#include "compat_palettes.hpp"
#include "disasm.hpp"
#include "emu_core/pair.hpp"
#include "emu_gb/link.hpp"
#include "harness.hpp"
#include "kivrel_test/testroms.hpp"

namespace {

using namespace gbtest;
using emu_gb::Machine;
using emu_gb::Model;

// A cartridge image whose program loops on itself at 0x0150 and whose every bank starts with
// its own number (low byte, high byte) at offset 0x0000 of the bank.
std::vector<uint8_t> cart(uint8_t type, size_t size = 0x8000, uint8_t ram_code = 0, uint8_t cgb = 0) {
    // Each 16 KiB bank stores its number at offset 0x3000 and 0x3001 (not 0x0000), which is where
    // bank_at looks; a 0xC000 image gets banks 0 to 2.
    std::vector<uint8_t> rom(size, 0x00);
    for (size_t bank = 0; bank * 0x4000 < size; ++bank) {
        rom[bank * 0x4000 + 0x3000] = static_cast<uint8_t>(bank);
        rom[bank * 0x4000 + 0x3001] = static_cast<uint8_t>(bank >> 8);
    }
    rom[0x100] = 0xC3;  // JP 0x0150
    rom[0x101] = 0x50;
    rom[0x102] = 0x01;
    rom[0x150] = 0x18;  // JR -2
    rom[0x151] = 0xFE;
    // Header bytes: 0x143 colour flag, 0x147 cartridge type, 0x149 RAM size code.
    rom[0x143] = cgb;
    rom[0x147] = type;
    rom[0x149] = ram_code;
    return rom;
}

// Reads the little-endian bank number cart wrote at 0x3000 of whichever bank the window shows;
// 0xFFFF means both bytes read 0xFF, as past the end of a padded image.
uint16_t bank_at(const Machine& m, uint16_t window) {
    return static_cast<uint16_t>(m.bus.peek(window + 0x3000) | m.bus.peek(window + 0x3001) << 8);
}

std::string load_error(const emu_core::Media& media) {
    auto gb = emu_gb::Gb::create(media);
    // An empty string means the image was accepted.
    return gb ? "" : gb.error().message();
}

TEST(Loading, RefusesBadHeadersWithTheirReasons) {
    struct Case {
        size_t size;
        uint8_t type;
        uint8_t ram;
        bool second_slot;
        const char* error;
    };
    // Exactly 0x150 bytes is the smallest accepted image; one byte less is refused before any
    // other check.
    const Case cases[] = {
        {0x150, 0x00, 0, false, ""},
        {0x14F, 0x00, 0, false, "not a valid gb rom: shorter than the 0x150-byte header"},
        {0x8000, 0x00, 6, false, "not a valid gb rom: unknown RAM size in header"},
        {0x8000, 0x20, 0, false, "unsupported: this cartridge type"},
        {0x8000, 0x00, 0, true, "unsupported: a second cartridge slot"},
    };
    for (const Case& c : cases) {
        auto rom = cart(0, 0x8000);
        rom.resize(c.size);
        // Guards the header writes for sizes that would not reach the RAM-size byte.
        if (rom.size() > 0x149) {
            rom[0x147] = c.type;
            rom[0x149] = c.ram;
        }
        emu_core::Media media;
        media.rom = rom;
        if (c.second_slot) media.second_rom = std::span<const uint8_t>(rom);
        EXPECT_EQ(load_error(media), c.error) << c.size;
    }
}

// A 0x150-byte image is padded to 32 KiB and the padding reads 0xFF.
TEST(Loading, ShortRomIsPaddedWithFF) {
    auto rom = cart(0);
    rom.resize(0x150);
    auto l = load_rom(rom);
    ASSERT_TRUE(l.gb);
    EXPECT_EQ(l.gb->machine().bus.cartridge.rom().size(), 0x8000u);
    EXPECT_EQ(l.gb->machine().bus.peek(0x7FFF), 0xFF);
}

TEST(Loading, ModelAndStartRegistersFollowHeaderAndColourOption) {
    auto mono = cart(0);
    mono[0x14B] = 0x01;
    const char title[] = "TETRIS";
    std::memcpy(&mono[0x134], title, 6);
    // With the colour option on, a monochrome game runs as DmgOnCgb and B starts with this sum of
    // the title bytes; A is 0x11 on both colour models.
    uint8_t sum = emu_gb::compat_palettes::title_sum(mono);
    struct Case {
        std::vector<uint8_t> rom;
        uint8_t colours;
        Model model;
        uint8_t a, b;
    };
    const Case cases[] = {
        {mono, 0, Model::Dmg, 0x01, 0x00},
        {mono, 1, Model::DmgOnCgb, 0x11, sum},
        {mono, 2, Model::DmgOnCgb, 0x11, sum},
        {cart(0, 0x8000, 0, 0x80), 0, Model::Cgb, 0x11, 0x00},
        {cart(0, 0x8000, 0, 0xC0), 1, Model::Cgb, 0x11, 0x00},
    };
    for (const Case& c : cases) {
        auto l = load_rom(c.rom, c.colours);
        ASSERT_TRUE(l.gb);
        const Machine& m = l.gb->machine();
        EXPECT_EQ(m.bus.model, c.model);
        EXPECT_EQ(m.cpu.a, c.a);
        EXPECT_EQ(m.cpu.b, c.b);
        EXPECT_EQ(m.cpu.pc, 0x100);
        EXPECT_EQ(m.bus.peek(0xFF26) & 0x81, 0x81);  // sound on, channel 1 playing
    }
}

TEST(BankControllers, SelectBanksAsTheirRegistersSay) {
    struct Step {
        uint16_t address;
        uint8_t value;
    };
    struct Case {
        const char* what;
        uint8_t type;
        size_t size;
        std::vector<Step> writes;
        uint16_t window;
        uint16_t bank;
    };
    // MBC1 treats a zero low bank field as 1, so 0x20 gives 1. Upper bits shift by 5: bank2 1 with
    // bank 3 is 0x23, and bank2 2 in mode 1 puts 0x40 at 0x0000. MBC2 reads address bit 8 to
    // choose between bank and RAM enable. MBC5 keeps bank 0 and needs 0x3000 for bit 8.
    const Case cases[] = {
        {"mbc1 bank1 0x20 is bank 1", 0x01, 0x80000, {{0x2000, 0x20}}, 0x4000, 1},
        {"mbc1 mode 1 maps bank2 low", 0x01, 0x200000, {{0x4000, 2}, {0x6000, 1}}, 0x0000, 0x40},
        {"mbc1 upper banks", 0x01, 0x200000, {{0x4000, 1}, {0x2000, 3}}, 0x4000, 0x23},
        {"mbc2 bank by address bit 8", 0x05, 0x40000, {{0x2100, 5}}, 0x4000, 5},
        {"mbc2 bit 8 clear is ram enable", 0x05, 0x40000, {{0x2000, 5}}, 0x4000, 1},
        {"mbc3 on 4 MiB takes bank 0x80", 0x11, 0x400000, {{0x2000, 0x80}}, 0x4000, 0x80},
        {"mbc3 on 2 MiB masks 0x80 to 1", 0x11, 0x200000, {{0x2000, 0x80}}, 0x4000, 1},
        {"mbc5 bank 0 is bank 0", 0x19, 0x80000, {{0x2000, 0}}, 0x4000, 0},
        {"mbc5 bank 0x100 needs bit 8", 0x19, 0x800000, {{0x2000, 0}, {0x3000, 1}}, 0x4000, 0x100},
        {"48 KiB padded: bank 3 reads FF", 0x01, 0xC000, {{0x2000, 3}}, 0x4000, 0xFFFF},
    };
    for (const Case& c : cases) {
        auto rom = cart(c.type, c.size);
        auto l = load_rom(rom);
        ASSERT_TRUE(l.gb) << c.what;
        Machine& m = l.gb->machine();
        for (const Step& w : c.writes) m.bus.poke(w.address, w.value);
        EXPECT_EQ(bank_at(m, c.window), c.bank) << c.what;
    }
}

// Copying the 48 header bytes from 0x104 to bank 0x10 makes the image look like a multicart, so
// bank2 shifts by 4 instead of 5: 1<<4 | (0x11 & 0x0F) = 0x11, where a plain MBC1 would give 0x20
// | 0x11 = 0x31.
TEST(BankControllers, Mbc1MulticartUsesFourBankBits) {
    auto rom = cart(0x01, 0x100000);
    for (int i = 0; i < 48; ++i) rom[0x104 + i] = rom[0x40104 + i] = static_cast<uint8_t>(i * 7 + 1);
    auto l = load_rom(rom);
    Machine& m = l.gb->machine();
    ASSERT_TRUE(m.bus.cartridge.mbc.multicart);
    m.bus.poke(0x4000, 1);
    m.bus.poke(0x2000, 0x11);
    EXPECT_EQ(bank_at(m, 0x4000), 0x11);
}

TEST(BankControllers, CartridgeRam) {
    {  // MBC2: four-bit cells, 512 of them, mirrored
        auto l = load_rom(cart(0x06, 0x40000));
        Machine& m = l.gb->machine();
        // The write before the enable is dropped; after 0x0A to 0x0000 only the low nibble is kept
        // and the upper one reads 1, giving 0xFA, and 0xA200 is 512 cells on, so it mirrors
        // 0xA000.
        m.bus.poke(0xA000, 0x5A);
        EXPECT_EQ(m.bus.peek(0xA000), 0xFF) << "disabled";
        m.bus.poke(0x0000, 0x0A);
        m.bus.poke(0xA000, 0x5A);
        EXPECT_EQ(m.bus.peek(0xA000), 0xFA);
        EXPECT_EQ(m.bus.peek(0xA200), 0xFA);
    }
    {  // no controller with RAM: no enable needed
        auto l = load_rom(cart(0x08, 0x8000, 2));
        Machine& m = l.gb->machine();
        m.bus.poke(0xA123, 0x77);
        EXPECT_EQ(m.bus.peek(0xA123), 0x77);
    }
    {  // battery: generation counts performed writes only; no battery, no generation
        // The backup generation counts only writes that reached RAM: the first write, made before
        // the enable, leaves it at 0.
        auto l = load_rom(cart(0x03, 0x8000, 2));
        auto& gb = *l.gb;
        gb.machine().bus.poke(0xA000, 1);
        EXPECT_EQ(gb.backup_generation(0), 0u);
        gb.machine().bus.poke(0x0000, 0x0A);
        gb.machine().bus.poke(0xA000, 1);
        EXPECT_EQ(gb.backup_generation(0), 1u);
        // A cartridge type without a battery reports no generation and writes no backup bytes.
        auto plain = load_rom(cart(0x02, 0x8000, 2));
        EXPECT_FALSE(plain.gb->backup_generation(0));
        std::vector<uint8_t> out;
        plain.gb->save_backup(0, out);
        EXPECT_TRUE(out.empty());
    }
}

TEST(BankControllers, RomPatchesWithAndWithoutCompare) {
    auto rom = cart(0x01, 0x80000);
    rom[0x4010] = 0x11;
    rom[0x8010] = 0x22;
    auto l = load_rom(rom);
    auto& gb = *l.gb;
    Machine& m = gb.machine();
    // The patch at 0x8000 is outside ROM and is dropped, leaving two. The compare patch at 0x4010
    // applies only while the byte under it is 0x22, so it shows in bank 2 but not in bank 1.
    gb.set_rom_patches(0, {{0x4010, 0x99, 0x22}, {0x8000, 0x55, std::nullopt}, {0x0200, 0x42, std::nullopt}});
    EXPECT_EQ(m.bus.cartridge.patches.size(), 2u);
    EXPECT_EQ(m.bus.peek(0x0200), 0x42);
    EXPECT_EQ(m.bus.peek(0x4010), 0x11) << "bank 1 holds 0x11, not the compare byte";
    m.bus.poke(0x2000, 2);
    EXPECT_EQ(m.bus.peek(0x4010), 0x99);
    // Clearing the patches shows bank 2's own 0x22 again.
    gb.set_rom_patches(0, {});
    EXPECT_EQ(m.bus.peek(0x4010), 0x22);
}

// The MBC3 clock save: RAM then the 48-byte record.
std::vector<uint8_t> clock_save(size_t ram, uint8_t s, uint8_t mi, uint8_t h, uint16_t days, bool halt, int64_t time,
                                bool short_record = false) {
    // Layout: RAM, then ten 32-bit little-endian words (seconds, minutes, hours, day low, day bit
    // 8 with 0x40 for halt, five zeros), then the 64-bit time as two words; short_record drops the
    // high word, giving 44 bytes instead of 48.
    std::vector<uint8_t> v(ram, 0);
    auto put = [&](uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    put(s);
    put(mi);
    put(h);
    put(days & 0xFF);
    put(((days >> 8) & 1) | (halt ? 0x40 : 0));
    for (int i = 0; i < 5; ++i) put(0);
    put(static_cast<uint32_t>(time));
    if (!short_record) put(static_cast<uint32_t>(static_cast<uint64_t>(time) >> 32));
    return v;
}

TEST(Clock, CatchesUpWithTheTimeThatPassed) {
    struct Case {
        const char* what;
        std::vector<uint8_t> save;
        int64_t now;
        uint8_t s, mi, h;
        uint16_t days;
        bool carry;
    };
    // 3661 s is 1 h 1 min 1 s. A halted clock does not catch up. A gap past the day range,
    // including an int64 span that overflows, ends with carry set. A save of another size is not
    // read as a clock record, and the clock's time is set to now.
    const int64_t t = 1'700'000'000;
    const Case cases[] = {
        {"1 h 1 min 1 s", clock_save(32768, 0, 0, 0, 0, false, t), t + 3661, 1, 1, 1, 0, false},
        {"halted: none", clock_save(32768, 0, 0, 0, 0, true, t), t + 3661, 0, 0, 0, 0, false},
        {"600 days: capped", clock_save(32768, 0, 0, 0, 0, false, t), t + 600 * 86400, 1, 0, 0, 0, true},
        {"44-byte record", clock_save(32768, 0, 0, 0, 0, false, t, true), t + 61, 1, 1, 0, 0, false},
        {"stored time at the bottom of i64", clock_save(32768, 0, 0, 0, 0, false, std::numeric_limits<int64_t>::min()),
         std::numeric_limits<int64_t>::max(), 1, 0, 0, 0, true},
        {"save of another size: zero, no catch-up", std::vector<uint8_t>(32768 + 10, 0), t, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        auto l = load_rom(cart(0x10, 0x80000, 3), 0, c.now, c.save);
        ASSERT_TRUE(l.gb) << c.what;
        const auto& rtc = *l.gb->machine().bus.cartridge.mbc.rtc;
        EXPECT_EQ(rtc.seconds, c.s) << c.what;
        EXPECT_EQ(rtc.minutes, c.mi) << c.what;
        EXPECT_EQ(rtc.hours, c.h) << c.what;
        EXPECT_EQ(rtc.days, c.days) << c.what;
        EXPECT_EQ(rtc.carry, c.carry) << c.what;
        EXPECT_EQ(rtc.time, c.now) << c.what;
    }
}

TEST(Clock, RegistersLatchAndSaveBack) {
    auto l = load_rom(cart(0x10, 0x80000, 3), 0, 1000);
    auto& gb = *l.gb;
    Machine& m = gb.machine();
    m.bus.poke(0x0000, 0x0A);
    m.bus.poke(0x4000, 0x08);
    // Seconds keep the written 62 and wrap from 63 to 0 without carrying into minutes.
    m.bus.poke(0xA000, 62);  // seconds 62 count 62, 63, 0 without a minute
    auto& rtc = *m.bus.cartridge.mbc.rtc;
    rtc.second();
    rtc.second();
    EXPECT_EQ(rtc.seconds, 0);
    EXPECT_EQ(rtc.minutes, 0);
    m.bus.poke(0x4000, 0x0C);
    // Writing 0xFF to DH keeps only day bit 8, halt and carry, which reads back as 0xC1 once
    // latched.
    m.bus.poke(0xA000, 0xFF);  // DH: day bit 8, halt, carry
    // Latching needs 0 then 1 written to 0x6000; until then the register reads the old latched 0.
    m.bus.poke(0x6000, 1);
    EXPECT_EQ(m.bus.peek(0xA000), 0x00) << "1 without a 0 before does not latch";
    m.bus.poke(0x6000, 0);
    m.bus.poke(0x6000, 1);
    EXPECT_EQ(m.bus.peek(0xA000), 0xC1);
    std::vector<uint8_t> out;
    gb.save_backup(0, out);
    // RAM plus the 48-byte record; DH is the fifth word at offset 16, and the time word at offset
    // 40 still holds the load time 1000.
    EXPECT_EQ(out.size(), 32768u + 48);
    EXPECT_EQ(out[32768 + 16], 0xC1);
    EXPECT_EQ(out[32768 + 40], 1000 & 0xFF);
}

TEST(Clock, RunsWithEmulatedTime) {
    auto l = load_rom(cart(0x10, 0x80000, 3), 0, 50);
    emu_core::core::Samples audio;
    // The clock runs on emulated time: about 2.18 s of frames moves it from 50 to 52.
    for (int f = 0; f < 130; ++f) l.gb->run_frame({}, audio);  // LCD on: ~2.18 s
    const auto& rtc = *l.gb->machine().bus.cartridge.mbc.rtc;
    EXPECT_EQ(rtc.seconds, 2);
    EXPECT_EQ(rtc.time, 52);
}

// Decodes, changes and re-encodes one machine record.
std::vector<uint8_t> edited_state(emu_gb::Gb& gb, const std::function<void(Machine&)>& edit) {
    // Going through Machine::load and save lets a test build states holding values a real save
    // would never write; r.finish checks every byte was used.
    std::vector<uint8_t> bytes;
    gb.save_state(bytes);
    emu_core::payload::Reader r(bytes);
    auto m = Machine::load(r);
    EXPECT_TRUE(m && r.finish());
    edit(*m);
    std::vector<uint8_t> out;
    emu_core::payload::Append a(out);
    m->save(a);
    return out;
}

TEST(State, RoundTripContinuesFrameIdentically) {
    KIVREL_NEEDS_TESTROMS();
    auto l = load_shared("blargg/cpu_instrs/cpu_instrs.gb");
    auto& gb = *l.gb;
    emu_core::core::Samples audio;
    for (int f = 0; f < 100; ++f) gb.run_frame({}, audio);
    // Two saves of one machine must be byte-identical, so any drift after the reload is a real
    // difference.
    std::vector<uint8_t> state, again;
    gb.save_state(state);
    gb.save_state(again);
    EXPECT_EQ(state, again) << "two saves of one machine";
    auto run = [&](std::vector<emu_core::video::Frame>& frames, emu_core::core::Samples& sound) {
        for (int f = 0; f < 60; ++f) {
            gb.run_frame({}, sound);
            frames.push_back(gb.screens()[0]);
        }
    };
    std::vector<emu_core::video::Frame> first, second;
    emu_core::core::Samples first_sound, second_sound;
    run(first, first_sound);
    std::vector<uint8_t> after;
    gb.save_state(after);
    ASSERT_TRUE(gb.load_state(state));
    // Loading a state empties the serial log.
    EXPECT_TRUE(gb.serial_log().empty());
    run(second, second_sound);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first_sound, second_sound);
    std::vector<uint8_t> after_again;
    gb.save_state(after_again);
    EXPECT_EQ(after, after_again);
}

TEST(State, RefusesWhatAMachineCannotHold) {
    auto l = load_rom(cart(0x01, 0x8000));
    auto& gb = *l.gb;
    std::vector<uint8_t> good;
    gb.save_state(good);
    auto refusal = [&](const std::vector<uint8_t>& bytes) {
        auto r = gb.load_state(bytes);
        return r ? std::string() : r.error().message();
    };
    const std::string bad = "malformed state: not a Game Boy state";
    // A state one byte short or one byte long is refused with the generic message.
    auto shorter = good;
    ASSERT_FALSE(shorter.empty());
    shorter.pop_back();
    auto longer = good;
    longer.push_back(0);
    EXPECT_EQ(refusal(shorter), bad);
    EXPECT_EQ(refusal(longer), bad);
    struct Case {
        const char* what;
        std::function<void(Machine&)> edit;
        std::string message;
    };
    // Each pair marks a boundary: a DMA source up to 0xC09F, WRAM bank 7, LY 153, dot 455 and
    // sound phase 0x3FFFFF load; one step past each is refused.
    const Case cases[] = {
        {"dma source past OAM", [](Machine& m) { m.bus.oam_dma.source = 0xC0A0; }, bad},
        {"dma pending past OAM", [](Machine& m) { m.bus.oam_dma.pending_source = 0xC0FF; }, bad},
        {"dma at the last OAM byte", [](Machine& m) { m.bus.oam_dma.source = 0xC09F; }, ""},
        {"high-pass not a number", [](Machine& m) { m.bus.apu.highpass.first = std::nanf(""); }, bad},
        {"high-pass infinite", [](Machine& m) { m.bus.apu.highpass.second = INFINITY; }, bad},
        {"wram bank 7", [](Machine& m) { m.bus.wram_bank = 7; }, ""},
        {"wram bank 8", [](Machine& m) { m.bus.wram_bank = 8; }, bad},
        {"LY 153", [](Machine& m) { m.bus.ppu.ly = 153; }, ""},
        {"LY 154", [](Machine& m) { m.bus.ppu.ly = 154; }, bad},
        {"dot 456", [](Machine& m) { m.bus.ppu.dot = 456; }, bad},
        {"window line 145", [](Machine& m) { m.bus.ppu.window_line = 145; }, bad},
        {"sound phase 0x3FFFFF", [](Machine& m) { m.bus.apu.phase = 0x3FFFFF; }, ""},
        {"sound phase 0x400000", [](Machine& m) { m.bus.apu.phase = 0x400000; }, bad},
        {"sound step 8", [](Machine& m) { m.bus.apu.psg.step = 8; },
         "malformed state: the state's sound registers hold values they cannot"},
        {"clock near its end", [](Machine& m) { m.bus.cycles = uint64_t{1} << 62; },
         "malformed state: the state's clock has all but run out"},
        {"boot ROM mapped", [](Machine& m) { m.bus.boot_mapped = true; },
         "malformed state: the state is running a boot ROM, and there is none"},
        {"mbc2 with little RAM",
         [](Machine& m) {
             m.bus.cartridge.mbc.kind = emu_gb::cartridge::MbcKind::Mbc2;
             m.bus.cartridge.ram.resize(511);
         },
         "malformed state: the state's cartridge has less RAM than its kind has"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(edited_state(gb, c.edit)), c.message) << c.what;
}

TEST(State, DamagedStatesNeverHarmTheMachine) {
    auto l = load_rom(cart(0x10, 0x80000, 3, 0x80));
    auto& gb = *l.gb;
    emu_core::core::Samples audio;
    gb.run_frame({}, audio);
    std::vector<uint8_t> good;
    gb.save_state(good);
    uint32_t seed = 12345;
    auto next = [&] {
        // A fixed-seed linear congruential generator makes the damaged states the same on every
        // run.
        seed = seed * 1103515245 + 12345;
        return seed >> 8;
    };
    int accepted = 0;
    for (int round = 0; round < 300; ++round) {
        auto bad = good;
        // Three single-bit flips at random offsets; a state the loader still accepts must then run
        // a frame.
        for (int k = 0; k < 3; ++k) bad[next() % bad.size()] ^= static_cast<uint8_t>(1u << (next() % 8));
        if (gb.load_state(bad)) {
            ++accepted;
            gb.run_frame({}, audio);
            audio.clear();
        }
        // The good state is reloaded each round so damage does not build up.
        ASSERT_TRUE(gb.load_state(good));
    }
    // Some flips land in bytes any value may hold, so at least one damaged state should load.
    EXPECT_GT(accepted, 0);
}

TEST(State, RtcLimits) {
    auto l = load_rom(cart(0x10, 0x80000, 3));
    auto& gb = *l.gb;
    auto loads = [&](uint8_t hours, uint16_t days) {
        return bool(gb.load_state(edited_state(gb, [&](Machine& m) {
            m.bus.cartridge.mbc.rtc->hours = hours;
            m.bus.cartridge.mbc.rtc->days = days;
        })));
    };
    // Hours 31 and days 511 are the largest values a loaded clock may hold.
    EXPECT_TRUE(loads(31, 511));
    EXPECT_FALSE(loads(32, 0));
    EXPECT_FALSE(loads(0, 512));
}

TEST(Link, NeedsExactlyTwoGames) {
    auto rom = cart(0);
    emu_core::Media one;
    one.rom = rom;
    std::vector<emu_core::Media> media(1, one);
    // One game and three games are both refused with the same message.
    for (size_t n : {1, 3}) {
        media.assign(n, one);
        auto linked = emu_gb::link::Linked::create(media);
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error().message(), "unsupported: a link cable joins exactly two games");
    }
}

std::unique_ptr<emu_gb::link::Linked> linked_pair(const std::vector<uint8_t>& rom) {
    emu_core::Media m;
    m.rom = rom;
    std::vector<emu_core::Media> media(2, m);
    auto l = emu_gb::link::Linked::create(media);
    // nullptr when the pair cannot be created.
    return l ? std::move(l.value()) : nullptr;
}

TEST(Link, SerialTransfersMeetInTheMiddle) {
    auto rom = cart(0);
    auto pair = linked_pair(rom);
    ASSERT_TRUE(pair);
    auto& a = pair->gb(0).machine().bus;
    auto& b = pair->gb(1).machine().bus;
    b.poke(0xFF01, 0x42);
    // SC 0x80 starts a transfer on the external clock, so b waits until a's internal clock (0x81)
    // shifts; the two bytes swap and both consoles raise the serial request and clear bit 7.
    b.poke(0xFF02, 0x80);  // waits for the partner's clock
    a.poke(0xFF01, 0x99);
    a.poke(0xFF02, 0x81);
    emu_core::core::Samples audio;
    pair->run_frame({}, audio);
    EXPECT_EQ(a.serial.sb, 0x42);
    EXPECT_EQ(b.serial.sb, 0x99);
    EXPECT_TRUE(a.interrupt_flag & 0x08);
    EXPECT_TRUE(b.interrupt_flag & 0x08);
    EXPECT_FALSE(a.serial.sc & 0x80);
    EXPECT_FALSE(b.serial.sc & 0x80);

    // A partner that is not waiting: 0xFF arrives, the partner is untouched.
    a.interrupt_flag = b.interrupt_flag = 0;
    // b no longer waits, so a shifts in 0xFF and b keeps its byte and gets no request.
    b.poke(0xFF02, 0x00);
    a.poke(0xFF02, 0x81);
    pair->run_frame({}, audio);
    EXPECT_EQ(a.serial.sb, 0xFF);
    EXPECT_EQ(b.serial.sb, 0x99);
    EXPECT_FALSE(b.interrupt_flag & 0x08);
}

TEST(Link, DebuggerRunMatchesPlainRun) {
    KIVREL_NEEDS_TESTROMS();
    TempCopy a(shared("blargg/cpu_instrs/individual/02-interrupts.gb"));
    TempCopy b(shared("homebrew/back-to-color/demo.gbc"));
    auto first = read_file(a.path()), second = read_file(b.path());
    auto make = [&] {
        emu_core::Media m0, m1;
        m0.rom = first;
        m1.rom = second;
        std::vector<emu_core::Media> media{m0, m1};
        return std::move(emu_gb::link::Linked::create(media).value());
    };
    auto plain = make();
    auto checked = make();
    emu_core::core::Samples sa, sb;
    emu_core::debug::Stops none;
    // The same linked pair run with run_frame and with run_pair_until without stops must give
    // equal screens, sound and states.
    for (int f = 0; f < 120; ++f) {
        plain->run_frame({}, sa);
        auto r = checked->run_pair_until({}, sb, none);
        ASSERT_TRUE(r.frame_finished);
    }
    EXPECT_EQ(plain->screens(), checked->screens());
    EXPECT_EQ(sa, sb);
    std::vector<uint8_t> x, y;
    plain->save_state(x);
    checked->save_state(y);
    EXPECT_EQ(x, y);
    // A breakpoint stops one console; the frame then resumes where it stopped.
    emu_core::debug::Stops brk;
    // A breakpoint at console 1's current address stops before the frame ends.
    brk.breakpoints.push_back({1, checked->gb(1).machine().cpu.pc});
    brk.step = 0;
    auto r = checked->run_pair_until({}, sb, brk);
    ASSERT_TRUE(r.stop);
    EXPECT_FALSE(r.frame_finished);
}

TEST(Link, StateOfBothConsoles) {
    auto rom = cart(0);
    auto pair = linked_pair(rom);
    emu_core::core::Samples audio;
    pair->run_frame({}, audio);
    std::vector<uint8_t> state;
    pair->save_state(state);
    EXPECT_TRUE(pair->load_state(state));
    auto skewed = [&](uint64_t gap) {
        std::vector<uint8_t> one, two;
        pair->gb(0).save_state(one);
        std::vector<uint8_t> second = edited_state(pair->gb(1), [&](Machine& m) { m.bus.cycles = gap; });
        std::vector<uint8_t> first = edited_state(pair->gb(0), [&](Machine& m) { m.bus.cycles = 0; });
        first.insert(first.end(), second.begin(), second.end());
        auto r = pair->load_state(first);
        return r ? std::string() : r.error().message();
    };
    // The consoles' clocks may differ by up to 0x1000000 cycles; one more is refused.
    EXPECT_EQ(skewed(0x1000000), "");
    EXPECT_EQ(skewed(0x1000001), "malformed state: the linked state's two consoles are not at the same time");
    state.pop_back();
    // A truncated pair state is refused as a whole.
    EXPECT_EQ(pair->load_state(state).error().message(), "malformed state: not a linked Game Boy state");
    // The pair's debugger sees both processors.
    auto* d = pair->debugger();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->cpus().size(), 2u);
}

TEST(Memory, PeekPokeAndBankedPokes) {
    auto l = load_rom(cart(0x19, 0x8000, 3, 0x80));
    auto& gb = *l.gb;
    // peek refuses register, ROM and VRAM addresses and a console index with no console.
    EXPECT_FALSE(gb.peek(0, 0xFF44));
    EXPECT_FALSE(gb.peek(0, 0xFFFF));
    EXPECT_FALSE(gb.peek(0, 0x0100));
    EXPECT_FALSE(gb.peek(0, 0x8000));
    EXPECT_FALSE(gb.peek(1, 0xC000));
    EXPECT_TRUE(gb.poke(0, 0xC000, 7));
    EXPECT_EQ(gb.peek(0, 0xC000), 7);
    EXPECT_FALSE(gb.poke(0, 0x0150, 1));
    auto& wram = gb.machine().bus.wram;
    // poke_bank treats bank 0 as bank 1 in the 0xD000 window, so 0xD010 lands at WRAM offset
    // 0x1010; bank 5 lands at 0x5010, and the selected WRAM bank stays 1.
    EXPECT_TRUE(gb.poke_bank(0, 0, 0xD010, 0x11));
    EXPECT_EQ(wram[0x1010], 0x11) << "bank 0 counts as 1";
    EXPECT_TRUE(gb.poke_bank(0, 5, 0xD010, 0x55));
    EXPECT_EQ(wram[0x5010], 0x55);
    EXPECT_EQ(gb.machine().bus.wram_bank, 1);
    // With cartridge RAM disabled the banked poke reports success yet stores nothing.
    EXPECT_TRUE(gb.poke_bank(0, 2, 0xA010, 0x22));  // RAM disabled: nothing, still true
    EXPECT_EQ(gb.machine().bus.cartridge.ram[2 * 8192 + 0x10], 0);
    gb.machine().bus.poke(0x0000, 0x0A);
    EXPECT_TRUE(gb.poke_bank(0, 2, 0xA010, 0x22));
    EXPECT_EQ(gb.machine().bus.cartridge.ram[2 * 8192 + 0x10], 0x22);
    ASSERT_TRUE(gb.memory(1));
    EXPECT_EQ(gb.memory(1)->size(), 0x4000u);
    EXPECT_FALSE(gb.memory(0));
}

TEST(Registers, ReadBackAsTheHardwareDoes) {
    auto l = load_rom(cart(0, 0x8000, 0, 0x80));
    auto& b = l.gb->machine().bus;
    struct Case {
        uint16_t address;
        uint8_t write;
        uint8_t read;
    };
    // Unused register bits read as 1: TAC 0x05 reads 0xF8 | 5 = 0xFD and IF 0x03 reads 0xE0 | 3 =
    // 0xE3.
    const Case cases[] = {
        {0xFF70, 0x00, 0xF9}, {0xFF70, 0x05, 0xFD}, {0xFF0F, 0x03, 0xE3}, {0xFFFF, 0xFF, 0xFF},
        {0xFF11, 0x80, 0xBF}, {0xFF07, 0x05, 0xFD}, {0xFF75, 0xFF, 0xFF}, {0xFF56, 0x01, 0x3F},
        {0xFF4D, 0x01, 0x7F}, {0xFF50, 0x01, 0xFF},
    };
    for (const Case& c : cases) {
        b.poke(c.address, c.write);
        EXPECT_EQ(b.peek(c.address), c.read) << std::hex << c.address;
    }
    b.joypad.latch(0x10, b.interrupt_flag);  // Right held
    // Writing 0x20 clears bit 4 and selects the directions, so held Right clears bit 0 and reads
    // 0xEE; 0x30 selects neither group and reads 0xFF.
    b.poke(0xFF00, 0x20);
    EXPECT_EQ(b.peek(0xFF00), 0xEE);
    b.poke(0xFF00, 0x30);
    EXPECT_EQ(b.peek(0xFF00), 0xFF);
}

TEST(Timer, CountsOverflowsAndReloads) {
    auto l = load_rom(cart(0));
    auto& b = l.gb->machine().bus;
    b.poke(0xFF04, 0);
    // TAC 5 counts on bit 3, so 8 M-cycles make 2 increments.
    b.poke(0xFF07, 0x05);  // every 4 M-cycles
    for (int i = 0; i < 8; ++i) b.tick();
    EXPECT_EQ(b.peek(0xFF05), 2);
    b.poke(0xFF06, 0x80);
    b.poke(0xFF05, 0xFF);
    b.interrupt_flag = 0;
    while (b.peek(0xFF05) == 0xFF) b.tick();
    // In the overflow cycle TIMA reads 0 and no request is raised yet.
    EXPECT_EQ(b.peek(0xFF05), 0x00) << "reads 0 in the overflow cycle";
    EXPECT_FALSE(b.interrupt_flag & 0x04);
    b.write(0xFF05, 0x33);  // in the reload cycle: ignored
    EXPECT_EQ(b.peek(0xFF05), 0x80);
    EXPECT_TRUE(b.interrupt_flag & 0x04);
    b.poke(0xFF05, 0xFF);
    while (b.peek(0xFF05) == 0xFF) b.tick();
    // A write during the overflow cycle cancels the reload, so TIMA keeps 0x44.
    b.write(0xFF05, 0x44);  // in the overflow cycle: the reload is cancelled
    b.tick();
    EXPECT_EQ(b.peek(0xFF05), 0x44);
}

// A transfer ends at the sixteenth fall of divider bit 7 after its start (bit 2 with the colour
// model's fast clock), in the M-cycle that makes it.
TEST(Serial, LoneTransferTakesItsTimeAndReceivesFF) {
    struct Case {
        uint8_t header;  // 0x80: colour game
        uint16_t counter;
        uint8_t sc;
        int cycles;
    };
    // Slow clock: from counter 0 the first fall comes (256 + 3) / 4 = 64 M-cycles on, plus 15 × 64
    // gives 1024; from 0x00F0, (16 + 3) / 4 = 4 gives 964. Fast clock from 4: (8 - 4 + 3) / 4 = 1,
    // plus 15 × 2 gives 31. The monochrome model drops SC bit 1, so 0x83 runs slow.
    const Case cases[] = {
        {0x00, 0x0000, 0x81, 1024},  // the fall the start coincides with does not count
        {0x00, 0x00F0, 0x81, 964},   // first fall 4 M-cycles on
        {0x00, 0x0104, 0x81, 1023},
        {0x00, 0x0100, 0x83, 1024},  // no fast clock on the monochrome model
        {0x80, 0x0004, 0x83, 31},    // fast: bit 2 falls every other M-cycle
        {0x80, 0x0000, 0x83, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "counter " << c.counter << ", SC " << int(c.sc));
        auto l = load_rom(cart(0, 0x8000, 0, c.header));
        auto& b = l.gb->machine().bus;
        b.timer.counter = c.counter;
        b.poke(0xFF01, 0x12);
        b.poke(0xFF02, c.sc);
        int cycles = 0;
        // The 5000-cycle cap stops the loop from hanging if the transfer never ends.
        while ((b.serial.sc & 0x80) && cycles < 5000) {
            b.tick();
            ++cycles;
        }
        EXPECT_EQ(cycles, c.cycles);
        EXPECT_EQ(b.serial.sb, 0xFF);
        EXPECT_TRUE(b.interrupt_flag & 0x08);
        EXPECT_EQ(serial_text(*l.gb), "\x12");
    }
}

}  // namespace

namespace {

// LY reads 153 only for the first dots of the last line and 0 for the rest of it; the LY=LYC
// comparison follows a little later, so both an LYC of 153 and one of 0 raise their request
// during that line.
TEST(Lines, LastLineReadsZeroAfterItsFirstDots) {
    for (bool fast : {false, true}) {
        for (uint8_t lyc : {uint8_t{0}, uint8_t{153}}) {
            SCOPED_TRACE(::testing::Message() << (fast ? "double speed" : "normal speed") << ", LYC " << int(lyc));
            auto l = load_rom(cart(0, 0x8000, 0, 0x80));
            auto& b = l.gb->machine().bus;
            b.double_speed = fast;
            b.poke(0xFF45, lyc);
            // STAT 0x40 enables the LY=LYC request.
            b.poke(0xFF41, 0x40);
            b.wake();
            while (b.ppu.ly != 152) b.tick();
            while (b.ppu.ly == 152) b.tick();
            b.interrupt_flag = 0;
            int reads_153 = 0;
            bool requested_in_line = false, coincidence_seen = false;
            while (b.ppu.ly == 153) {
                uint8_t ly = b.peek(0xFF44);
                if (ly == 153) {
                    ++reads_153;
                } else {
                    EXPECT_EQ(ly, 0);
                }
                coincidence_seen |= (b.peek(0xFF41) & 0x04) != 0;
                requested_in_line |= (b.interrupt_flag & 0x02) != 0;
                b.tick();
            }
            // LY reads 153 for the first 4 dots of the line, one M-cycle at normal speed and two
            // at double speed, where an M-cycle covers 2 dots.
            EXPECT_EQ(reads_153, fast ? 2 : 1);
            EXPECT_TRUE(coincidence_seen);
            EXPECT_TRUE(requested_in_line);
            EXPECT_EQ(b.peek(0xFF44), 0);
        }
    }
}

}  // namespace
