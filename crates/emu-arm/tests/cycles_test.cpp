// Accesses and internal cycles of single steps, against the costs of each instruction class.
#include "flat_bus.hpp"

namespace {

using test::Counts;

// Each row is one instruction class. slot picks the block that boot enters at 0x100 + slot × 0x40
// in the cycles program. The two Counts give the expected cost of the measured step on the ARMv4T
// and ARMv5TE models.
struct CycleCase {
    const char* name;
    uint32_t slot;
    uint32_t operand;  // preset r2
    Counts v4;         // the measured step
    Counts v5;
    bool sequential_after_v4;  // kind of the following fetch
    bool sequential_after_v5;
};

// {code N, code S, data N, data S, idle}
const CycleCase CASES[] = {
    {"data processing", 0, 0, {0, 1, 0, 0, 0}, {0, 1, 0, 0, 0}, true, true},
    {"register shift", 1, 0, {0, 1, 0, 0, 1}, {0, 1, 0, 0, 1}, false, false},
    {"MUL m=1", 2, 0xFF, {0, 1, 0, 0, 1}, {0, 1, 0, 0, 1}, false, false},
    {"MUL m=1 all ones", 2, 0xFFFFFF80, {0, 1, 0, 0, 1}, {0, 1, 0, 0, 1}, false, false},
    {"MUL m=4", 2, 0x12345678, {0, 1, 0, 0, 4}, {0, 1, 0, 0, 4}, false, false},
    {"MLA m=3", 3, 0x00123456, {0, 1, 0, 0, 4}, {0, 1, 0, 0, 4}, false, false},
    {"UMULL m=4 for all ones", 4, 0xFFFFFF80, {0, 1, 0, 0, 5}, {0, 1, 0, 0, 5}, false, false},
    {"UMULL m=2", 4, 0x1234, {0, 1, 0, 0, 3}, {0, 1, 0, 0, 3}, false, false},
    {"SMLAL m=1", 5, 0xFFFFFF80, {0, 1, 0, 0, 3}, {0, 1, 0, 0, 3}, false, false},
    {"LDR", 6, 0, {0, 1, 1, 0, 1}, {0, 1, 1, 0, 1}, false, false},
    {"STR", 7, 0, {0, 1, 1, 0, 0}, {0, 1, 1, 0, 0}, false, false},
    {"LDM of three", 8, 0, {0, 1, 1, 2, 1}, {0, 1, 1, 2, 1}, false, false},
    {"STM of three", 9, 0, {0, 1, 1, 2, 0}, {0, 1, 1, 2, 0}, false, false},
    {"SWP", 10, 0, {0, 1, 2, 0, 1}, {0, 1, 2, 0, 1}, false, false},
    {"B", 11, 0, {1, 2, 0, 0, 0}, {1, 2, 0, 0, 0}, true, true},
    {"MSR", 12, 0, {0, 1, 0, 0, 0}, {0, 1, 0, 0, 0}, true, true},
    {"condition fails", 13, 0, {0, 1, 0, 0, 0}, {0, 1, 0, 0, 0}, true, true},
    {"LDRH", 14, 0, {0, 1, 1, 0, 1}, {0, 1, 1, 0, 1}, false, false},
    {"LDR into PC", 15, 0, {1, 2, 1, 0, 1}, {1, 2, 1, 0, 1}, true, true},
    {"CLZ (v4: CMN, register shift)", 16, 0, {0, 1, 0, 0, 1}, {0, 1, 0, 0, 0}, false, true},
    {"LDRD (v4: STRH)", 17, 0, {0, 1, 1, 0, 0}, {0, 1, 1, 1, 1}, false, false},
    {"SMLALBB (v4: data processing)", 18, 0, {0, 1, 0, 0, 0}, {0, 1, 0, 0, 1}, true, false},
    {"MRC (v4: undefined)", 19, 0, {1, 2, 0, 0, 1}, {0, 1, 0, 0, 1}, true, true},
    {"Thumb shift", 20, 0, {0, 1, 0, 0, 0}, {0, 1, 0, 0, 0}, true, true},
    {"Thumb shift by register", 21, 0, {0, 1, 0, 0, 1}, {0, 1, 0, 0, 1}, false, false},
    {"Thumb MUL m=2", 22, 0x1234, {0, 1, 0, 0, 2}, {0, 1, 0, 0, 2}, false, false},
    {"Thumb LDR", 23, 0, {0, 1, 1, 0, 1}, {0, 1, 1, 0, 1}, false, false},
    {"Thumb PUSH of three", 24, 0, {0, 1, 1, 2, 0}, {0, 1, 1, 2, 0}, false, false},
    {"Thumb BL prefix", 25, 0, {0, 1, 0, 0, 0}, {0, 1, 0, 0, 0}, true, true},
    {"Thumb branch not taken", 26, 0, {0, 1, 0, 0, 0}, {0, 1, 0, 0, 0}, true, true},
    {"Thumb B", 27, 0, {1, 2, 0, 0, 0}, {1, 2, 0, 0, 0}, true, true},
};

// Runs until the program writes the mark port, steps over the nop after the mark, and takes one
// step's cost as the difference of two counter snapshots. It then logs one more step to learn
// whether that step's first access was sequential.
template <class P>
void measure(const CycleCase& c, const Counts& expected, bool sequential_after) {
    test::Machine<P> m;
    std::vector<uint8_t> image = test::program("cycles", P::V5);
    ASSERT_FALSE(image.empty());
    m.load(image);
    // The word at r1 + 0x10 is the address an LDR into PC loads; it points at three nops, so the
    // jump lands on code that does nothing.
    m.bus.template store<4>(0x00100010, 0x00100100 + 0);  // LDR PC target
    m.bus.template store<4>(0x00100100, 0xE1A00000);      // a nop there
    m.bus.template store<4>(0x00100104, 0xE1A00000);
    m.bus.template store<4>(0x00100108, 0xE1A00000);
    m.boot(0x100 + c.slot * 0x40);
    // r1 points at data in memory, r4 and r9 at the mark port and r13 at a stack. r3 is 1 and r2
    // holds the case's operand.
    m.cpu.registers[1] = 0x00100000;
    m.cpu.registers[2] = c.operand;
    m.cpu.registers[3] = 1;
    m.cpu.registers[4] = test::FlatBus::PORT + 8;
    m.cpu.registers[9] = test::FlatBus::PORT + 8;
    m.cpu.registers[13] = 0x00100800;
    m.cpu.cpsr &= ~emu_arm::psr::Z;
    // Z is cleared for every case and set only for slot 13, whose condition then fails.
    if (c.slot == 13) m.cpu.cpsr |= emu_arm::psr::Z;
    // The 40-step cap stops a program that never marks. Exactly one mark must have been written
    // before measuring.
    for (int i = 0; i < 40 && m.bus.marks.empty(); ++i) m.step();
    ASSERT_EQ(m.bus.marks.size(), 1u) << c.name;
    m.step();  // the nop after the mark
    Counts before = m.bus.counts;
    m.step();
    // For example, an LDM of three expects one sequential fetch, one non-sequential and two
    // sequential data accesses, and one internal cycle.
    Counts measured = m.bus.counts - before;
    EXPECT_EQ(measured, expected) << c.name << (P::V5 ? " (ARMv5TE)" : " (ARMv4T)");
    m.bus.logging = true;
    m.step();
    ASSERT_FALSE(m.bus.log.empty());
    // The first access logged in the following step shows whether the measured instruction left
    // the next fetch in sequence.
    bool was_sequential = m.bus.log.front().kind & emu_arm::access::SEQUENTIAL;
    EXPECT_EQ(was_sequential, sequential_after) << c.name << (P::V5 ? " (ARMv5TE)" : " (ARMv4T)");
}

// REQUIRE_PROGRAMS guards against missing assembled programs. Each case runs on a fresh machine
// for both models.
TEST(Cycles, StepCostsOfEachClass) {
    REQUIRE_PROGRAMS();
    for (const auto& c : CASES) {
        measure<test::Arm7>(c, c.v4, c.sequential_after_v4);
        measure<test::Arm9>(c, c.v5, c.sequential_after_v5);
    }
}

}  // namespace
