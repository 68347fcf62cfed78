// Processor behaviour at the edges: exception entry, banking, the pipeline, access kinds,
// waiting for interrupts and the watching bus.
#include "flat_bus.hpp"

namespace {

using emu_arm::access::CODE;
using emu_arm::access::LOCKED;
using emu_arm::access::SEQUENTIAL;
using test::Arm7;
using test::Arm9;
using test::Machine;

constexpr uint32_t NOP = 0xE1A00000;

template <class P>
void fill_nops(Machine<P>& m, uint32_t from, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) m.bus.template store<4>(from + 4 * i, NOP);
}

template <class P>
void irq_entry() {
    Machine<P> m;
    fill_nops(m, 0, 0x100);
    m.boot(0x80);
    m.step();  // executes 0x80
    m.cpu.set_cpsr(emu_arm::mode::SUPERVISOR | 0x60000000);  // I clear, Z C set
    m.cpu.irq_line = true;
    m.bus.irq = true;
    emu_arm::Processor<typename std::remove_cvref_t<decltype(m.cpu.model)>>& cpu = m.cpu;
    uint32_t next = cpu.pc();  // 0x84
    test::Counts before = m.bus.counts;
    m.step();
    test::Counts used = m.bus.counts - before;
    EXPECT_EQ(cpu.cpsr & 0x3F, emu_arm::mode::IRQ);
    EXPECT_TRUE(cpu.cpsr & emu_arm::psr::I);
    EXPECT_EQ(cpu.cpsr & 0xF0000000, 0x60000000u);
    EXPECT_EQ(cpu.spsr[3], emu_arm::mode::SUPERVISOR | 0x60000000);
    EXPECT_EQ(cpu.registers[14], next + 4);
    EXPECT_EQ(cpu.registers[15], 0x18u + 8);
    EXPECT_EQ(used, (test::Counts{1, 2, 0, 0, 0}));  // the discarded fetch, then the refill
}

TEST(Processor, IrqEntry) {
    irq_entry<Arm7>();
    irq_entry<Arm9>();
}

TEST(Processor, IrqMaskedExecutesNormally) {
    Machine<Arm7> m;
    fill_nops(m, 0, 0x100);
    m.boot(0x80);
    m.bus.irq = true;  // CPSR I is set after boot
    m.step();
    EXPECT_EQ(m.cpu.cpsr & 0x1F, emu_arm::mode::SUPERVISOR);
    EXPECT_EQ(m.cpu.pc(), 0x84u);
}

TEST(Processor, IrqFromThumbReturnsToNextInstruction) {
    Machine<Arm7> m;
    for (uint32_t a = 0; a < 0x200; a += 2) m.bus.template store<2>(a, 0x46C0);  // mov r8, r8
    m.cpu.set_cpsr(emu_arm::mode::SYSTEM | emu_arm::psr::T);
    m.cpu.registers[15] = 0x100;
    m.cpu.reload_pipeline(m.bus);
    m.step();
    uint32_t next = m.cpu.pc();
    m.bus.irq = true;
    m.step();
    EXPECT_EQ(m.cpu.registers[14], next + 4);
    EXPECT_FALSE(m.cpu.cpsr & emu_arm::psr::T);
    EXPECT_EQ(m.cpu.registers[15], 0x20u);  // ARM words fetched from the vector
}

TEST(Processor, BankSwitches) {
    Arm7 cpu;
    cpu.set_cpsr(emu_arm::mode::IRQ);
    for (uint32_t i = 0; i < 15; ++i) cpu.registers[i] = 0x100 + i;
    cpu.set_cpsr(emu_arm::mode::SUPERVISOR);
    EXPECT_EQ(cpu.registers[8], 0x108u);  // R8-R12 shared
    EXPECT_NE(cpu.registers[13], 0x10Du);
    cpu.registers[13] = 0x5D;
    cpu.set_cpsr(emu_arm::mode::FIQ);
    EXPECT_NE(cpu.registers[8], 0x108u);  // FIQ has its own R8-R12
    cpu.registers[8] = 0xF8;
    cpu.set_cpsr(emu_arm::mode::IRQ);
    EXPECT_EQ(cpu.registers[8], 0x108u);
    EXPECT_EQ(cpu.registers[13], 0x10Du);
    EXPECT_EQ(cpu.registers[14], 0x10Eu);
    cpu.set_cpsr(emu_arm::mode::USER);
    cpu.registers[13] = 0x1234;
    cpu.set_cpsr(emu_arm::mode::SYSTEM);  // shares the User slot
    EXPECT_EQ(cpu.registers[13], 0x1234u);
    cpu.set_cpsr(0x05);  // an invalid mode banks like User
    EXPECT_EQ(cpu.registers[13], 0x1234u);
    EXPECT_TRUE(cpu.unprivileged());
    EXPECT_EQ(cpu.current_spsr(), 0x05u);
}

TEST(Processor, ReturnFromException) {
    Machine<Arm7> m;
    fill_nops(m, 0, 0x100);
    m.cpu.set_cpsr(emu_arm::mode::SYSTEM | emu_arm::psr::T);
    m.cpu.registers[15] = 0x40;
    m.cpu.reload_pipeline(m.bus);
    m.cpu.enter_exception(m.bus, emu_arm::mode::SUPERVISOR, 0x08, 0x43);
    EXPECT_EQ(m.cpu.registers[15], 0x10u);  // R15 reads 0x10 right after the entry
    m.cpu.return_from_exception(m.bus);
    EXPECT_EQ(m.cpu.cpsr, emu_arm::mode::SYSTEM | emu_arm::psr::T);
    EXPECT_EQ(m.cpu.registers[15], 0x42u + 4);  // aligned to 2 in Thumb state
}

TEST(Processor, AccessKindsOfTransfers) {
    Machine<Arm7> m;
    m.bus.template store<4>(0x100, 0xE1010092);  // swp r0, r2, [r1]
    m.bus.template store<4>(0x104, 0xE8910070);  // ldmia r1, {r4-r6}
    fill_nops(m, 0x108, 4);
    m.boot(0x100);
    m.cpu.registers[1] = 0x1000;
    m.bus.logging = true;
    m.bus.log.clear();
    m.step();
    m.step();
    std::vector<test::Access> data;
    for (const auto& a : m.bus.log)
        if (!(a.kind & CODE)) data.push_back(a);
    ASSERT_EQ(data.size(), 5u);
    EXPECT_EQ(data[0].kind, 0);
    EXPECT_TRUE(data[1].write);
    EXPECT_EQ(data[1].kind, LOCKED);
    EXPECT_EQ(data[2].kind, 0);
    EXPECT_EQ(data[3].kind, SEQUENTIAL);
    EXPECT_EQ(data[4].kind, SEQUENTIAL);
}

TEST(Processor, WaitForInterrupt) {
    Machine<Arm9> m;
    m.bus.template store<4>(0x100, 0xEE070F90);  // mcr p15, 0, r0, c7, c0, 4
    fill_nops(m, 0x104, 8);
    m.boot(0x100);
    m.step();
    EXPECT_TRUE(m.cpu.model.waiting_for_interrupt);
    uint32_t pc = m.cpu.pc();
    test::Counts before = m.bus.counts;
    for (int i = 0; i < 10; ++i) m.step();
    EXPECT_EQ(m.bus.counts - before, (test::Counts{0, 0, 0, 0, 10}));
    EXPECT_EQ(m.cpu.pc(), pc);
    m.bus.irq = true;  // I is set: the wait ends without the exception
    m.step();
    EXPECT_FALSE(m.cpu.model.waiting_for_interrupt);
    EXPECT_EQ(m.cpu.pc(), pc + 4);
    EXPECT_EQ(m.cpu.cpsr & 0x1F, emu_arm::mode::SUPERVISOR);
}

TEST(Processor, HighVectorsForTheIrq) {
    Machine<Arm9> m;
    fill_nops(m, 0, 0x100);
    m.boot(0x80);
    m.cpu.model.cp15.control |= 1u << 13;
    m.cpu.set_cpsr(emu_arm::mode::SUPERVISOR);
    m.bus.irq = true;
    m.bus.logging = true;
    m.step();
    EXPECT_EQ(m.cpu.registers[15], 0xFFFF0018u + 8);
    ASSERT_GE(m.bus.log.size(), 3u);
    EXPECT_EQ(m.bus.log[1].address, 0xFFFF0018u);
}

// A refill whose second fetch is refused runs the first instruction and aborts on the second.
TEST(Processor, RefusedFetchBecomesPrefetchAbort) {
    Machine<Arm9> m;
    fill_nops(m, 0, 0x1000);
    auto& cp15 = m.cpu.model.cp15;
    cp15.control &= ~(1u << 13);
    cp15.regions[0] = 0x3F;                // 4 GiB
    cp15.regions[1] = 0x00001000 | (11 << 1) | 1;  // the page at 0x1000
    cp15.access_permissions = {0x03, 0x03};  // region 1: no access, no execution
    cp15.write(1, 0, 0, cp15.control | 1);
    m.cpu.set_cpsr(emu_arm::mode::SUPERVISOR | emu_arm::psr::I);
    m.cpu.registers[15] = 0xFFC;
    m.cpu.reload_pipeline(m.bus);
    EXPECT_EQ(m.cpu.pipeline[1], 0xE1200070u);  // the substitute breakpoint
    m.step();                                   // the nop at 0xFFC runs
    EXPECT_EQ(m.cpu.cpsr & 0x1F, emu_arm::mode::SUPERVISOR);
    m.step();  // the breakpoint from 0x1000
    EXPECT_EQ(m.cpu.cpsr & 0x1F, emu_arm::mode::ABORT);
    EXPECT_EQ(m.cpu.registers[14], 0x1004u);
    EXPECT_EQ(m.cpu.registers[15], 0x0Cu + 8);
}

TEST(Processor, NamedRegisters) {
    Arm7 cpu;
    cpu.set_cpsr(emu_arm::mode::IRQ);
    cpu.spsr[3] = 0x1F;
    auto rows = cpu.named_registers();
    ASSERT_EQ(rows.size(), 18u);
    EXPECT_EQ(rows[13].name, "SP");
    EXPECT_EQ(rows[15].name, "PC");
    EXPECT_EQ(rows[16].name, "CPSR");
    EXPECT_EQ(rows[17].name, "SPSR");
    EXPECT_EQ(rows[17].value, 0x1Fu);
    cpu.set_cpsr(emu_arm::mode::SYSTEM);
    EXPECT_EQ(cpu.named_registers().size(), 17u);
    cpu.registers[15] = 0x08000010;
    EXPECT_EQ(cpu.named_registers()[15].value, 0x08000010u);
    EXPECT_EQ(cpu.named_registers(true)[15].value, 0x08000008u);
}

// The checked step reports the first data access that hits a watchpoint, including accesses
// served by a tightly coupled memory, and never a fetch.
TEST(Processor, CheckedStepWatchesDataAccesses) {
    Machine<Arm9> m;
    m.bus.template store<4>(0x100, 0xE5810000);  // str r0, [r1]
    m.bus.template store<4>(0x104, 0xE5921000);  // ldr r1, [r2]
    m.bus.template store<4>(0x108, 0xE5930000);  // ldr r0, [r3]
    fill_nops(m, 0x10C, 4);
    m.boot(0x100);
    auto& cp15 = m.cpu.model.cp15;
    cp15.set_dtcm_region(0x0080000A);
    cp15.write(1, 0, 0, cp15.control | (1u << 16));
    m.cpu.registers[0] = 0xAABBCCDD;
    m.cpu.registers[1] = 0x2000;
    m.cpu.registers[2] = 0x00800004;
    m.cpu.registers[3] = 0x3000;
    emu_core::debug::Stops stops;
    stops.watchpoints.push_back({0, 0x2003, 0x2003, emu_core::debug::WatchKind::Write});
    stops.watchpoints.push_back({0, 0x00800004, 0x00800007, emu_core::debug::WatchKind::Read});
    stops.watchpoints.push_back({1, 0x3000, 0x3003, emu_core::debug::WatchKind::Access});
    stops.watchpoints.push_back({0, 0x100, 0x110, emu_core::debug::WatchKind::Access});

    auto hit = m.cpu.step_checked(m.bus, stops, 0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->hit, emu_core::debug::DebugStop::Hit::Watch);
    EXPECT_EQ(hit->access, (emu_core::debug::MemoryAccess{0x2000, 4, 0xAABBCCDD, true}));
    hit = m.cpu.step_checked(m.bus, stops, 0);  // the DTCM read
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->access, (emu_core::debug::MemoryAccess{0x00800004, 4, 0, false}));
    EXPECT_FALSE(m.cpu.step_checked(m.bus, stops, 0));  // another CPU's watchpoint
}

}  // namespace

namespace {

// Classes of encodings where the two architectures part ways.
TEST(Decode, ArchitectureDifferences) {
    struct Case {
        uint32_t word;
        uint8_t v4, v5;
    };
    using namespace emu_arm::arm;
    const Case cases[] = {
        {0xE16F0F11, DataProcessing, CountLeadingZeros},
        {0xE12FFF31, DataProcessing, BranchLinkExchange},
        {0xE1200070, DataProcessing, Breakpoint},
        {0xE1010052, DataProcessing, SaturatingArithmetic},
        {0xE1000281, DataProcessing, SignedHalfwordMultiply},
        {0xE1C000D0, HalfwordTransfer, DoublewordTransfer},
        {0xE1D000D0, HalfwordTransfer, HalfwordTransfer},  // L set: LDRSB on both
        {0xEE110F10, Undefined, CoprocessorRegisterTransfer},
        {0xEE012345, Undefined, Undefined},                  // CDP
        {0xE7F000F0, Undefined, Undefined},
        {0xE12FFF10, BranchExchange, BranchExchange},
        {0xE1200090, HalfwordTransfer, HalfwordTransfer},    // swap-like row outside SWP
        {0xE1000090, Swap, Swap},
        {0xE0800090, MultiplyLong, MultiplyLong},
        {0xE329F000, MoveToPsr, MoveToPsr},
        {0xE10F0000, MoveFromPsr, MoveFromPsr},
    };
    for (const auto& c : cases) {
        uint32_t index = decode_index(c.word);
        EXPECT_EQ(DECODE[index], c.v4) << std::hex << c.word;
        EXPECT_EQ(DECODE[4096 + index], c.v5) << std::hex << c.word;
    }
}

}  // namespace
