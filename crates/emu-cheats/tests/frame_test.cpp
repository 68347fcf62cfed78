/*
 * Runs compiled operations, raw Action Replay DS pairs and per-console frame cheats against a fake
 * core, then checks the memory they leave and how many byte pokes they made. run_ops and
 * run_action_replay act on one console and are held to budgets on bytes written and codes run,
 * which the limit tests spend exactly. FrameCheats keeps a cheat list per console, hands ROM
 * patches to the core when a list is set and runs the memory writes when apply is called.
 */
#include <gtest/gtest.h>

#include <map>

#include "emu_cheats/frame.hpp"
#include "helpers.hpp"

using namespace test;
using emu_cheats::ArdsPair;
using emu_cheats::CheatCode;
using emu_core::RomPatch;

namespace {

// A core whose consoles each have 16 MiB of RAM at 0x02000000 and a few readable registers;
// everything else cannot be read and takes no writes.
class FakeCore : public emu_core::Core {
public:
    // kBig, 16 MiB, gives the budget tests room for writes past the default 1 MiB, up to
    // R+0x900000.
    static constexpr uint32_t kBase = 0x02000000, kBig = 16u << 20;
    // The readable register window, 0x400 bytes from 0x04000000, which holds the keypad register
    // at 0x04000130 that the tests set.
    static constexpr uint32_t kIo = 0x04000000, kIoSize = 0x400;

    // Each console gets its own zeroed RAM of size bytes and its own zeroed register bytes.
    explicit FakeCore(uint32_t players = 1, uint32_t size = 1u << 20)
        : kSize(size), players_(players), ram_(players, std::vector<uint8_t>(size)),
                                              io_(players, std::vector<uint8_t>(kIoSize)) {}

    emu_core::CoreInfo info() const override {
        emu_core::CoreInfo i;
        i.players = players_;
        i.system = System::Gba;
        return i;
    }
    void run_frame(std::span<const emu_core::PlayerInput>, emu_core::core::Samples&) override {}
    std::vector<emu_core::video::Frame> screens() const override { return {}; }
    void reset() override {}
    void save_state(std::vector<uint8_t>&) const override {}
    emu_core::Result<void, emu_core::StateError> load_state(std::span<const uint8_t>) override { return emu_core::ok; }

    // Unsigned subtraction wraps for addresses below a window, so one comparison checks both ends:
    // 0x10 − 0x02000000 is huge and falls through to nullopt.
    std::optional<uint8_t> peek(uint32_t p, uint32_t a) const override {
        if (a - kBase < kSize) return ram_[p][a - kBase];
        if (a - kIo < kIoSize) return io_[p][a - kIo];
        return std::nullopt;
    }
    // Counts every byte poke, refused ones too; refused writes land in stray so tests can see
    // writes outside RAM and registers.
    bool poke(uint32_t p, uint32_t a, uint8_t v) override {
        ++pokes;
        last_console = p;
        if (a - kBase < kSize) {
            ram_[p][a - kBase] = v;
            return true;
        }
        if (a - kIo < kIoSize) {
            io_[p][a - kIo] = v;
            return true;
        }
        stray[a] = v;
        return false;
    }
    // Banked and 16-bit register writes are only recorded, neither stored nor counted in pokes, so
    // tests read them from banked and io16.
    bool poke_bank(uint32_t p, uint8_t bank, uint32_t a, uint8_t v) override {
        banked.push_back({bank, a, v});
        return true;
    }
    bool poke_io_16(uint32_t p, uint32_t a, uint16_t v) override {
        io16.push_back({a, v});
        return true;
    }
    // Keeps the last patch list per console; a later call, even with an empty list, replaces it.
    void set_rom_patches(uint32_t p, std::vector<RomPatch> patches) override { rom[p] = std::move(patches); }

    // Test-side access that counts no pokes; an address in the register window reads registers,
    // any other is taken as a RAM address.
    uint8_t& at(uint32_t a, uint32_t p = 0) { return a - kIo < kIoSize ? io_[p][a - kIo] : ram_[p][a - kBase]; }
    // Little-endian: the bytes at a to a+3 make the word, so at(a) is its low byte.
    uint32_t word(uint32_t a, uint32_t p = 0) {
        return at(a, p) | (at(a + 1, p) << 8) | (at(a + 2, p) << 16) | (uint32_t(at(a + 3, p)) << 24);
    }
    void set_word(uint32_t a, uint32_t v, uint32_t p = 0) {
        for (int i = 0; i < 4; ++i) at(a + i, p) = uint8_t(v >> (8 * i));
    }

    const uint32_t kSize;
    // Byte pokes attempted through poke, successful or not; the budget tests compare against it
    // exactly.
    uint64_t pokes = 0;
    uint32_t last_console = 0;
    std::map<uint32_t, uint8_t> stray;
    // One (bank, address, value) entry per banked write, in order.
    std::vector<std::tuple<uint8_t, uint32_t, uint8_t>> banked;
    // One (address, value) entry per 16-bit register write, in order.
    std::vector<std::pair<uint32_t, uint16_t>> io16;
    std::map<uint32_t, std::vector<RomPatch>> rom;

private:
    uint32_t players_;
    std::vector<std::vector<uint8_t>> ram_;
    std::vector<std::vector<uint8_t>> io_;
};

// Start of the fake RAM, where most test writes go.
constexpr uint32_t R = 0x02000000;

// Both helpers act on console 0 only.
void run(FakeCore& core, std::vector<ops::Op> list) { emu_cheats::run_ops(core, 0, list); }
void run_ar(FakeCore& core, std::vector<ArdsPair> pairs) { emu_cheats::run_action_replay(core, 0, pairs); }

}  // namespace

TEST(CheatOps, Writes) {
    FakeCore core;
    // A width-2 write keeps the low halfword 0x5678 and costs one poke per byte.
    run(core, {ops::Write{2, R, 0x12345678}});
    EXPECT_EQ(core.word(R), 0x5678u);
    EXPECT_EQ(core.pokes, 2u);

    struct Case {
        uint8_t width;
        uint32_t expect;
        uint64_t pokes;
    } widths[] = {{1, 0x78, 1}, {2, 0x5678, 2}, {3, 0x345678, 3}, {4, 0x12345678, 4}, {0, 0x12345678, 4}, {9, 0x12345678, 4}};
    // Widths outside 1 to 4, such as 0 and 9, write all four bytes.
    for (const auto& w : widths) {
        FakeCore c;
        run(c, {ops::Write{w.width, R + 8, 0x12345678}});
        EXPECT_EQ(c.word(R + 8), w.expect) << int(w.width);
        EXPECT_EQ(c.pokes, w.pokes) << int(w.width);
    }

    // WriteList writes the same halfword at each listed address, Bytes writes its bytes in order
    // from its start, and BankedWrite goes through poke_bank as bank 3, address 0xA123, value
    // 0x44.
    run(core, {ops::WriteList{2, 0xBEEF, {R + 0x10, R + 0x20}}, ops::Bytes{R + 0x30, {1, 2, 3}},
               ops::BankedWrite{3, 0x44, 0xA123}});
    EXPECT_EQ(core.word(R + 0x10), 0xBEEFu);
    EXPECT_EQ(core.word(R + 0x20), 0xBEEFu);
    EXPECT_EQ(core.word(R + 0x30), 0x030201u);
    ASSERT_EQ(core.banked.size(), 1u);
    EXPECT_EQ(core.banked[0], std::make_tuple(uint8_t(3), 0xA123u, uint8_t(0x44)));

    // Pointer writes follow a readable pointer and do nothing through an unreadable one.
    core.set_word(R + 0x40, R + 0x100);
    // The pointer at R+0x40 holds R+0x100, so the write lands at R+0x106; the second pointer, at
    // 0x10, can't be read, and stray staying empty shows no write was tried anywhere.
    run(core, {ops::PointerWrite{2, R + 0x40, 6, 0xCAFE}, ops::PointerWrite{4, 0x10, 0, 1}});
    EXPECT_EQ(core.word(R + 0x106), 0xCAFEu);
    EXPECT_TRUE(core.stray.empty());
}

TEST(CheatOps, Modify) {
    struct Case {
        uint8_t width, operation;
        uint32_t before, operand, after;
    } cases[] = {
        {1, 1, 0xF0, 0x3C, 0x30},          {1, 2, 0xFF, 0x02, 0x01},  // ADD wraps within the width
        {2, 0, 0x0F00, 0x00F0, 0x0FF0},    {4, 2, 0xFFFFFFFF, 2, 1},
        {4, 7, 0x1, 0x80000000, 0x80000001},
    };
    // Each case sets the word at R, applies one Modify and checks the whole word, so bytes past
    // the width must keep their old value; with operation 2, 0xFFFFFFFF + 2 wraps to 1 at width 4.
    for (const auto& c : cases) {
        FakeCore core;
        core.set_word(R, c.before);
        run(core, {ops::Modify{c.width, c.operation, R, c.operand}});
        EXPECT_EQ(core.word(R), c.after) << int(c.width) << " " << int(c.operation);
    }
    FakeCore core;
    // A target that can't be read is left alone: no poke is made.
    run(core, {ops::Modify{1, 0, 0x10, 1}});
    EXPECT_EQ(core.pokes, 0u);
}

TEST(CheatOps, ConditionsAndSkips) {
    struct Case {
        uint8_t comparison, width;
        uint32_t memory, value;
        bool passes;
    } cases[] = {
        {0, 2, 0x1234, 0x1234, true},  {0, 2, 0x1234, 0x1235, false}, {1, 1, 5, 6, true},
        {2, 1, 0xF0, 0x10, true},      {4, 1, 0xF0, 0x10, false},     {3, 1, 0x10, 0xF0, true},
        {5, 1, 0x10, 0xF0, false},     {2, 2, 0x8000, 0x7FFF, true},  {2, 4, 0x80000000, 1, true},
        {6, 2, 0x0300, 0x0100, true},  {7, 2, 0x0300, 0x0100, false}, {7, 2, 0x0300, 0x0400, true},
        {8, 1, 0, 0, false},           {200, 1, 0, 0, false},
    };
    // Each case guards the write to R+8 with a one-operation If, while the write to R+9 lies
    // outside it and must always happen. Comparison 2 passes for 0xF0 over 0x10 and 0x80000000
    // over 1 where 4 fails on the same bytes, and likewise 3 passes and 5 fails for 0x10 against
    // 0xF0. 6 passes for 0x0300 with 0x0100, which share a set bit, and 7 only with 0x0400, which
    // shares none; 8 and 200 never pass here.
    for (const auto& c : cases) {
        FakeCore core;
        // set_word fills four bytes, and a width-1 test reads only the low one.
        core.set_word(R, c.memory);
        run(core, {ops::If{c.comparison, c.width, R, c.value, 1}, ops::Write{1, R + 8, 1}, ops::Write{1, R + 9, 1}});
        EXPECT_EQ(core.at(R + 8), c.passes ? 1 : 0) << int(c.comparison) << " " << std::hex << c.memory;
        EXPECT_EQ(core.at(R + 9), 1);
    }
    // An unreadable address fails the test and skips like a failed comparison.
    FakeCore core;
    // The failed test skips both covered writes, so only R+2 is written and the word reads
    // 0x010000.
    run(core, {ops::If{1, 1, 0x10, 0, 2}, ops::Write{1, R, 1}, ops::Write{1, R + 1, 1}, ops::Write{1, R + 2, 1}});
    EXPECT_EQ(core.word(R), 0x010000u);
    // Skips saturate: the largest count ends the cheat.
    FakeCore ended;
    run(ended, {ops::Skip{UINT64_MAX}, ops::Write{1, R, 1}});
    // The If fails because R still holds 0, and its skip runs past the end of the list.
    run(ended, {ops::If{0, 1, R, 1, UINT64_MAX}, ops::Write{1, R + 1, 1}});
    EXPECT_EQ(ended.pokes, 0u);
}

TEST(CheatOps, WriteIo) {
    FakeCore core;
    // A width-4 write at 0x04000132 becomes two 16-bit writes from 0x04000130, the width-2 write
    // at 0x04000135 goes to 0x04000134 with the low half 0x3344, and widths 1 and 0 send nothing.
    // RomPatches adds no pokes either, so the count stays 0.
    run(core, {ops::WriteIo{4, 0x04000132, 0xAABBCCDD}, ops::WriteIo{2, 0x04000135, 0x11223344}, ops::WriteIo{1, 0x04000000, 1},
               ops::WriteIo{0, 0x04000000, 1}, ops::RomPatches{{{0x08000000, 1, std::nullopt}}}});
    EXPECT_EQ(core.io16, (std::vector<std::pair<uint32_t, uint16_t>>{{0x04000130, 0xCCDD}, {0x04000132, 0xAABB}, {0x04000134, 0x3344}}));
    EXPECT_EQ(core.pokes, 0u);
}

TEST(CheatOps, SlidesAndTheirBudget) {
    FakeCore core;
    // Four halfword values from 0x100, each 0x10 more than the last, 4 bytes apart: 0x100 at R up
    // to 0x130 at R+12, two pokes each.
    run(core, {ops::Slide{2, R, 0x100, 4, 4, 0x10}});
    EXPECT_EQ(core.word(R), 0x100u);
    EXPECT_EQ(core.word(R + 12), 0x130u);
    EXPECT_EQ(core.pokes, 8u);

    // 1,000,000 values of width 4 write 262,144 of them; four such slides spend the budget,
    // a fifth writes nothing and stops the cheat.
    FakeCore big(1, FakeCore::kBig);
    const ops::Slide huge{4, R, 7, 1000000, 4, 0};
    run(big, {huge});
    // One slide is capped at 262,144 four-byte values, 1,048,576 bytes.
    EXPECT_EQ(big.pokes, 1048576u);
    FakeCore five(1, FakeCore::kBig);
    // The write between the fourth and fifth slides still runs on an empty budget; the fifth slide
    // is what stops the cheat, so the last write never happens.
    run(five, {huge, huge, huge, huge, ops::Write{1, R + 0x800000, 9}, huge, ops::Write{1, R + 0x800001, 9}});
    EXPECT_EQ(five.pokes, 4u * 1048576u + 1u);
    EXPECT_EQ(five.at(R + 0x800000), 9);
    EXPECT_EQ(five.at(R + 0x800001), 0);

    // With 100 bytes of budget left a width-4 slide writes 25 values and ends the cheat.
    FakeCore partial(1, FakeCore::kBig);
    // Three full slides spend 3,145,728 bytes and the next 1,048,476 more, leaving 100: the slide
    // at R+0x900000 writes 25 words, offsets 0 to 96, then stops the cheat so the final write is
    // not made.
    run(partial, {huge, huge, huge, ops::Slide{4, R, 7, 262144 - 25, 4, 0}, ops::Slide{4, R + 0x900000, 5, 1000, 4, 0},
                  ops::Write{1, R + 0x800000, 9}});
    EXPECT_EQ(partial.word(R + 0x900000 + 96), 5u);
    EXPECT_EQ(partial.word(R + 0x900000 + 100), 0u);
    EXPECT_EQ(partial.at(R + 0x800000), 0);

    // A count of 0 writes nothing; a width of 0 writes one value of the 4-byte default width.
    FakeCore zero;
    run(zero, {ops::Slide{4, R, 1, 0, 4, 0}});
    EXPECT_EQ(zero.pokes, 0u);
    // The width-0 slide makes four pokes and the write after it still runs, giving 5 pokes in all.
    run(zero, {ops::Slide{0, R, 0x11223344, 1000, 4, 1}, ops::Write{1, R + 0x10, 1}});
    EXPECT_EQ(zero.word(R), 0x11223344u);
    EXPECT_EQ(zero.pokes, 5u);
}

TEST(ActionReplayMachine, ConditionsOnTheKeypad) {
    for (uint16_t keys : {0x0000, 0x0100, 0x00FF}) {
        FakeCore core;
        core.at(0x04000130) = uint8_t(keys);
        core.at(0x04000131) = uint8_t(keys >> 8);
        // The 94 code's upper half 0xFCFF leaves only bits 0x0300 of the keypad to decide, and
        // they must be clear: 0x0100 fails, while 0x0000 and 0x00FF pass. The write after D0 is
        // outside the condition and always happens.
        run_ar(core, {{0x94000130, 0xFCFF0000}, {0x22000000, 0x01}, {0xD0000000, 0}, {0x22000001, 0x02}});
        bool held = (keys & 0x0300) == 0;
        EXPECT_EQ(core.at(R), held ? 1 : 0) << keys;
        EXPECT_EQ(core.at(R + 1), 2) << keys;
    }
}

TEST(ActionReplayMachine, Codes) {
    // A C0 count of n runs the loop body n+1 times, so 2 gives 3 and 9 gives 10. E codes read 8
    // bytes per data line and take only what the count needs from the last one, while an E code
    // short of lines writes nothing.
    struct Case {
        const char* name;
        std::vector<ArdsPair> pairs;
        uint32_t address;
        uint32_t expect;
    } cases[] = {
        {"32-bit write rounds down", {{0x02000013, 0xAABBCCDD}}, R + 0x10, 0xAABBCCDD},
        {"16-bit write with offset", {{0xD3000000, 0x10}, {0x12000003, 0xFFFF1234}}, R + 0x12, 0x1234},
        {"byte write", {{0x22000011, 0x1FF}}, R + 0x10, 0xFF00},
        {"condition passes", {{0x52000100, 0x5E5F345E}, {0x22000010, 7}, {0xD0000000, 0}}, R + 0x10, 7},
        {"condition fails", {{0x52000100, 1}, {0x22000010, 7}, {0xD0000000, 0}}, R + 0x10, 0},
        {"offset condition", {{0xD3000000, R + 0x100}, {0x50000000, 0x5E5F345E}, {0xD3000000, 0}, {0x22000010, 7}}, R + 0x10, 7},
        {"unreadable condition fails", {{0x60000010, 0}, {0x22000010, 7}}, R + 0x10, 0},
        {"flag comes back after D0", {{0x52000100, 1}, {0xD0000000, 0}, {0x22000010, 7}}, R + 0x10, 7},
        {"nested false block stays balanced",
         {{0x52000100, 1}, {0x52000100, 0x5E5F345E}, {0x22000010, 7}, {0xD0000000, 0}, {0x22000011, 8}, {0xD0000000, 0}, {0x22000012, 9}},
         R + 0x10, 0x090000},
        {"D2 resets offset and data", {{0xD3000000, 0x10}, {0xD5000000, 0xAA}, {0xD2000000, 0}, {0xD6000000, R}, {0xD6000000, R}},
         R + 0x4, 0},
        {"loop of 3", {{0xC0000000, 2}, {0xD4000000, 1}, {0xD1000000, 0}, {0xD6000000, R + 0x10}}, R + 0x10, 3},
        {"loop of 10", {{0xC0000000, 9}, {0xD4000000, 1}, {0xD1000000, 0}, {0xD6000000, R + 0x10}}, R + 0x10, 10},
        {"loops with D2", {{0xC0000000, 2}, {0xD4000000, 2}, {0xD2000000, 0}, {0xD6000000, R + 0x10}}, R + 0x10, 0},
        {"loads and stores", {{0xD9000000, R + 0x100}, {0xD4000000, 1}, {0xD6000000, R + 0x10}, {0xDB000000, R + 0x101},
                              {0xD8000000, R + 0x10}}, R + 0x10, 0x5E5F345F},
        {"16-bit load", {{0xDA000000, R + 0x102}, {0xD7000000, R + 0x10}}, R + 0x10, 0x5E5F},
        {"unreadable loads give 0", {{0xD5000000, 9}, {0xD9000000, 0x10}, {0xD6000000, R + 0x10}}, R + 0x10, 0},
        {"B loads the offset", {{0xB2000104, 0}, {0x20000000, 0x66}}, R + 0x200, 0x66},
        {"B from nowhere clears it", {{0xD3000000, 0x10}, {0xB0000000, 0}, {0x22000010, 0x66}}, R + 0x10, 0x66},
        {"DC adds to the offset", {{0xD3000000, 0x10}, {0xDC000000, 0x4}, {0x02000000, 0x77}}, R + 0x14, 0x77},
        {"E copies 20 bytes from 3 lines",
         {{0xE2000010, 20}, {0x44332211, 0x88776655}, {0x44332211, 0x88776655}, {0xCCBBAA99, 0xFFEEDDCC}, {0x22000000, 1}},
         R + 0x20, 0xCCBBAA99},
        {"E copy leaves the rest", {{0xE2000010, 20}, {0x11111111, 0x11111111}, {0x11111111, 0x11111111}, {0xCCBBAA99, 0xFFEEDDCC}},
         R + 0x24, 0},
        {"E data past the end writes nothing", {{0xE2000010, 20}, {0x11111111, 0x11111111}}, R + 0x10, 0},
        {"F copies memory", {{0xD3000000, R + 0x100}, {0xF2000010, 4}}, R + 0x10, 0x5E5F345E},
        {"skipped E data", {{0x52000100, 1}, {0xE2000010, 8}, {0x02000010, 0x55}, {0xD0000000, 0}, {0x02000014, 0x66}}, R + 0x10, 0},
    };
    // Every case starts with 0x5E5F345E at R+0x100 and the pointer R+0x200 at R+0x104, then checks
    // one word. 32- and 16-bit writes round their address down (0x02000013 writes at R+0x10;
    // 0x12000003 with offset 0x10 writes at R+0x12), a byte write keeps only the low byte (0xFF of
    // 0x1FF), and B reads the offset from memory, R+0x200 from R+0x104.
    for (const auto& c : cases) {
        FakeCore core;
        core.set_word(R + 0x100, 0x5E5F345E);
        core.set_word(R + 0x104, R + 0x200);
        run_ar(core, c.pairs);
        EXPECT_EQ(core.word(c.address), c.expect) << c.name;
    }
    // 32-bit comparisons with the word at 0x02000000, and with the word at the offset.
    FakeCore core;
    core.set_word(R, 0x08);
    core.set_word(R + 0x40, 0x20);
    // D2 closes the first condition before the offset is set, so the second write depends only on
    // the test against the word at R+0x40.
    run_ar(core, {{0x32000000, 0x10}, {0x22000010, 1}, {0xD2000000, 0}, {0xD3000000, R + 0x40}, {0x30000000, 0x10}, {0x22000011, 1}});
    EXPECT_EQ(core.at(R + 0x10), 1);  // 0x10 > 8
    EXPECT_EQ(core.at(R + 0x11), 0);  // not 0x10 > 0x20
}

TEST(ActionReplayMachine, Limits) {
    // An F copy of 0x500000 bytes copies 4,194,304 of them; that empties the budget, so the
    // next copy stops the cheat, while plain codes before it still run.
    FakeCore core(1, FakeCore::kBig);
    // 0xF2800000 copies from the offset R to R+0x800000; the pokes are the 0x400000 copied bytes
    // plus the one plain write before the second F code.
    core.set_word(R, 0xA1A2A3A4);
    run_ar(core, {{0xD3000000, R}, {0xF2800000, 0x500000}, {0xD2000000, 0}, {0x22000010, 1}, {0xF2000020, 1},
                  {0x22000011, 1}});
    EXPECT_EQ(core.word(R + 0x800000), 0xA1A2A3A4u);
    EXPECT_EQ(core.pokes, 0x400000u + 1);
    EXPECT_EQ(core.at(R + 0x10), 1);
    EXPECT_EQ(core.at(R + 0x11), 0);

    // The budget is shared: a later E code gets only what is left.
    FakeCore shared(1, FakeCore::kBig);
    // The first copy spends 0x3FFFFC bytes, leaving 4, so the E code writes only 0x44332211 and
    // then stops the cheat before the byte write at R+0x20.
    run_ar(shared, {{0xF2800000, 0x3FFFFC}, {0xE2000010, 8}, {0x44332211, 0x88776655}, {0x22000020, 1}});
    EXPECT_EQ(shared.word(R + 0x10), 0x44332211u);
    EXPECT_EQ(shared.word(R + 0x14), 0u);
    EXPECT_EQ(shared.at(R + 0x20), 0);

    // A loop that never ends stops after 1,048,576 codes.
    FakeCore looping;
    run_ar(looping, {{0xC0000000, 0xFFFFFFFF}, {0xD8000000, R}, {0xD1000000, 0}});
    EXPECT_EQ(looping.pokes, 524288u);

    // More than 32 nested conditions keep working, but the outermost saved flags are lost:
    // inside a false block, 32 D0 codes pop only false flags and the next one resumes.
    std::vector<ArdsPair> pairs;
    pairs.push_back({0x52000100, 1});  // false
    for (int i = 0; i < 40; ++i) pairs.push_back({0x52000100, 0x5E5F345E});
    for (int i = 0; i < 32; ++i) pairs.push_back({0xD0000000, 0});
    pairs.push_back({0x22000010, 1});
    pairs.push_back({0xD0000000, 0});
    pairs.push_back({0x22000011, 1});
    FakeCore deep;
    deep.set_word(R + 0x100, 0x5E5F345E);
    // If all 41 flags were kept, the final write would stay skipped; with 32 kept, the 33rd D0
    // finds no saved false flag and turns writing back on.
    run_ar(deep, pairs);
    EXPECT_EQ(deep.at(R + 0x10), 0);
    EXPECT_EQ(deep.at(R + 0x11), 1);
}

TEST(FrameCheats, SetAndApply) {
    // Two consoles, so console 2 is out of range below.
    FakeCore core(2);
    emu_cheats::FrameCheats frame;
    // Four Game Boy cheats: a raw write, a raw write tagged off, a Game Genie patch, and a Game
    // Genie patch tagged off.
    auto cheats = parsed(System::Gb, "[write]\n02000000:01\n[off] off\n02000001:01\n[gg] gg\n01A-B2C\n[gg off] gg off\n0FF-13E-2A2\n");
    ASSERT_EQ(cheats.size(), 4u);
    // Setting console 1 sends only the enabled cheats' ROM patches to that console, and console 0
    // gets no call.
    frame.set(core, 1, cheats);
    EXPECT_EQ(core.rom[1], (std::vector<RomPatch>{{0x3AB2, 0x01, std::nullopt}}));
    EXPECT_EQ(core.rom.count(0), 0u);

    // apply(core, n) runs consoles 0 to n−1, as the last checks show with 0 and 1; here only
    // console 1 has cheats, so R is written there and the off cheat writes nothing.
    frame.apply(core, 2);
    EXPECT_EQ(core.at(R, 1), 1);
    EXPECT_EQ(core.at(R + 1, 1), 0);
    EXPECT_EQ(core.at(R, 0), 0);
    EXPECT_EQ(core.last_console, 1u);

    // Re-sending the list with the disabled cheat on hands over its patches too.
    cheats[3].enabled = true;
    frame.set(core, 1, cheats);
    EXPECT_EQ(core.rom[1].size(), 2u);
    // An empty list sends an empty patch list to console 1 and leaves no cheats held for any
    // console.
    frame.set(core, 1, {});
    EXPECT_TRUE(core.rom[1].empty());
    EXPECT_TRUE(frame.empty());

    // A console the core does not have is dropped; apply only runs the consoles asked for.
    frame.set(core, 2, cheats);
    EXPECT_EQ(core.rom.count(2), 0u);
    frame.set(core, 0, parsed(System::Nds, "[ar]\n22000020 00000005\n"));
    frame.apply(core, 0);
    EXPECT_EQ(core.at(R + 0x20, 0), 0);
    frame.apply(core, 1);
    EXPECT_EQ(core.at(R + 0x20, 0), 5);
}
