// Fetches from code pages and data accesses from data pages the bus hands out against the same
// accesses through the bus: the same programs run in lockstep on two buses that differ only in
// serving pages must agree after every instruction, in every register, in the status and in the
// cycles spent, and in every byte at the end. Quiet runs through served pages against single
// steps: the same programs, run in stretches of every length, agree at each stretch's end.

#include <bit>

#include "flat_bus.hpp"

namespace {

using emu_arm::CodePage;
using emu_arm::DataPage;

// The flat memory with costs that do not depend on the access kind (two cycles an access on even
// pages, three on odd ones, one an internal cycle), so that a served page can state its cost and
// a pair of fetches charged to one page shows when it spans two. `PAGES` makes it serve code and
// data pages everywhere but the port page.
template <bool PAGES>
struct ClockBus : test::FlatBus {
    uint64_t clock = 0;
    uint32_t pages_served = 0;
    uint32_t data_pages_served = 0;
    uint64_t noted = 0;  // accesses served from TCMs or data pages
    bool steady = true;  // cleared by every access the bus serves itself

    static uint32_t cost(uint32_t a) { return 2 + ((a >> 12) & 1); }
    uint32_t read_8(uint32_t a, uint8_t k) { return steady = false, clock += cost(a), read<1>(a, k); }
    uint32_t read_16(uint32_t a, uint8_t k) { return steady = false, clock += cost(a), read<2>(a, k); }
    uint32_t read_32(uint32_t a, uint8_t k) { return steady = false, clock += cost(a), read<4>(a, k); }
    void write_8(uint32_t a, uint32_t v, uint8_t k) { steady = false, clock += cost(a), write<1>(a, v, k); }
    void write_16(uint32_t a, uint32_t v, uint8_t k) { steady = false, clock += cost(a), write<2>(a, v, k); }
    void write_32(uint32_t a, uint32_t v, uint8_t k) { steady = false, clock += cost(a), write<4>(a, v, k); }
    void idle() { clock += 1; }

    void charge(uint32_t cycles)
        requires PAGES
    {
        clock += cycles;
    }
    CodePage code_page(uint32_t address)
        requires PAGES
    {
        if ((address >> 24) == 0x0F) return {};
        ++pages_served;
        return {memory.data() + (address & (SIZE - 1) & ~0xFFFu), cost(address)};
    }
    DataPage data_page(uint32_t address)
        requires PAGES
    {
        if ((address >> 24) == 0x0F) return {};
        ++data_pages_served;
        return {memory.data() + (address & (SIZE - 1) & ~0xFFFu), cost(address)};
    }
    void note_data(uint32_t, uint32_t, uint32_t, bool) { ++noted; }
};

static_assert(emu_arm::ServesCodePages<ClockBus<true>> && emu_arm::ServesDataPages<ClockBus<true>>);
static_assert(!emu_arm::ServesCodePages<ClockBus<false>> && !emu_arm::ServesDataPages<ClockBus<false>>);

// Two processors on their buses, given one image and booted alike (Supervisor mode, low vectors).
template <class BA, class BB>
void load_both(BA& a, BB& b, const std::vector<uint8_t>& image, uint32_t at) {
    std::memcpy(a.memory.data() + at, image.data(), image.size());
    std::memcpy(b.memory.data() + at, image.data(), image.size());
}
template <class P, class BA, class BB>
void boot_both(P& a, BA& bus_a, P& b, BB& bus_b, uint32_t entry) {
    for (P* cpu : {&a, &b}) {
        if constexpr (P::V5) cpu->model.cp15.control &= ~(1u << 13);
        cpu->set_cpsr(emu_arm::mode::SUPERVISOR | emu_arm::psr::I | emu_arm::psr::F);
        cpu->registers[15] = entry;
    }
    a.reload_pipeline(bus_a);
    b.reload_pipeline(bus_b);
}

template <class P>
struct Twins {
    P paged_cpu, plain_cpu;
    ClockBus<true> paged;
    ClockBus<false> plain;
    uint64_t steps = 0;

    void load(const std::vector<uint8_t>& image, uint32_t at = 0) { load_both(paged, plain, image, at); }
    void boot(uint32_t entry) { boot_both(paged_cpu, paged, plain_cpu, plain, entry); }
    // Steps both; false (with a failure recorded) at the first difference.
    bool step() {
        for (auto* bus : {static_cast<test::FlatBus*>(&paged), static_cast<test::FlatBus*>(&plain)})
            if (bus->irq_delay && --bus->irq_delay == 0) bus->irq = true;
        uint32_t pc = plain_cpu.pc();
        paged_cpu.irq_line = paged.irq;
        plain_cpu.irq_line = plain.irq;
        paged_cpu.step(paged);
        plain_cpu.step(plain);
        ++steps;
        bool same = paged_cpu.registers == plain_cpu.registers && paged_cpu.cpsr == plain_cpu.cpsr &&
                    paged_cpu.pipeline == plain_cpu.pipeline && paged.clock == plain.clock;
        EXPECT_TRUE(same) << "after step " << steps << " at 0x" << std::hex << pc << ": R15 " << paged_cpu.registers[15]
                          << " / " << plain_cpu.registers[15] << ", CPSR " << paged_cpu.cpsr << " / "
                          << plain_cpu.cpsr << ", clock " << std::dec << paged.clock << " / " << plain.clock;
        return same;
    }
    void run(uint64_t budget) {
        while (!plain.finished && steps < budget)
            if (!step()) return;
    }
    // The memories alike at the end: the bus's and, on the ARM9, both TCMs.
    bool same_memory() const {
        if constexpr (P::V5)
            if (paged_cpu.model.itcm != plain_cpu.model.itcm || paged_cpu.model.dtcm != plain_cpu.model.dtcm)
                return false;
        return paged.memory == plain.memory;
    }
};

template <class P>
void lockstep_program(const char* name, bool v5) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> image = test::program(name, v5);
    ASSERT_FALSE(image.empty()) << "missing program " << name;
    Twins<P> t;
    t.load(image);
    t.boot(0);
    t.run(2'000'000);
    EXPECT_TRUE(t.plain.finished && t.paged.finished);
    EXPECT_EQ(t.plain.result, 0u);
    EXPECT_EQ(t.paged.result, 0u);
    EXPECT_GT(t.paged.pages_served, 0u);
    EXPECT_TRUE(t.same_memory());
    // Only the ARM9 model serves data accesses from pages (the smoke test makes none).
    if (!P::V5) {
        EXPECT_EQ(t.paged.data_pages_served, 0u);
    } else if (std::string(name) != "smoke") {
        EXPECT_GT(t.paged.data_pages_served, 0u);
    }
}

TEST(CodePages, ProgramsRunAlikeWithAndWithoutServedPages) {
    REQUIRE_PROGRAMS();
    for (const char* name : {"smoke", "arm_alu", "arm_memory", "thumb", "exceptions", "page_hops"}) {
        lockstep_program<test::Arm7>(name, false);
        lockstep_program<test::Arm9>(name, true);
    }
    // Tightly coupled memories, the protection unit, prefetch and data aborts and user mode.
    lockstep_program<test::Arm9>("armv5", true);
    // Blocks and single accesses across page, window and region edges, with the data TCM window
    // and the permissions changed between them, and user accesses from privileged modes.
    lockstep_program<test::Arm9>("data_pages", true);
}

// A loop that straddles a page boundary and rewrites an instruction in the second page each
// round: fetches see the store at once, and both processors cross the edge alike.
template <class P>
void straddling_loop(bool thumb) {
    Twins<P> t;
    std::vector<uint8_t> code;
    auto word = [&](uint32_t w) {
        for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(w >> (8 * i)));
    };
    auto half = [&](uint16_t h) {
        code.push_back(static_cast<uint8_t>(h));
        code.push_back(static_cast<uint8_t>(h >> 8));
    };
    const uint32_t at = 0x1FF0;  // the loop runs from 0x1FF0 over the edge at 0x2000
    // Each round stores r5 over the instruction at 0x2000 and flips r5 between the two forms
    // "add r2" and "add r7" (r6 holds their difference).
    uint32_t a_form, b_form;
    if (!thumb) {
        word(0xE2800001);  // 1FF0 add r0, r0, #1
        word(0xE2800001);  // 1FF4 add r0, r0, #1
        word(0xE2800001);  // 1FF8 add r0, r0, #1
        word(0xE2811001);  // 1FFC add r1, r1, #1
        word(0xE2822001);  // 2000 add r2, r2, #1   (rewritten)
        word(0xE5845000);  // 2004 str r5, [r4]
        word(0xE0255006);  // 2008 eor r5, r5, r6
        word(0xE3510C01);  // 200C cmp r1, #0x100
        word(0x1AFFFFF6);  // 2010 bne 1FF0
        word(0xEAFFFFFE);  // 2014 b .
        a_form = 0xE2822001;
        b_form = 0xE2877001;
    } else {
        for (int i = 0; i < 7; ++i) half(0x3001);  // 1FF0-1FFC adds r0, #1
        half(0x3101);  // 1FFE adds r1, #1
        half(0x3201);  // 2000 adds r2, #1   (rewritten)
        half(0x8025);  // 2002 strh r5, [r4]
        half(0x4075);  // 2004 eors r5, r6
        half(0x29F0);  // 2006 cmp r1, #0xF0
        half(0xD1F2);  // 2008 bne 1FF0
        half(0xE7FE);  // 200A b .
        a_form = 0x3201;
        b_form = 0x3701;
    }
    t.load(code, at);
    t.boot(at);
    for (P* cpu : {&t.paged_cpu, &t.plain_cpu}) {
        cpu->registers[4] = 0x2000;
        cpu->registers[5] = b_form;
        cpu->registers[6] = a_form ^ b_form;
        if (thumb) cpu->set_cpsr(cpu->cpsr | emu_arm::psr::T);
    }
    if (thumb) {
        t.paged_cpu.reload_pipeline(t.paged);
        t.plain_cpu.reload_pipeline(t.plain);
    }
    for (int i = 0; i < 4000 && !::testing::Test::HasFailure(); ++i) t.step();
    EXPECT_EQ(t.plain_cpu.registers[1], thumb ? 0xF0u : 0x100u);
    // Both forms of the rewritten instruction ran, half the rounds each.
    EXPECT_EQ(t.plain_cpu.registers[2], (thumb ? 0xF0u : 0x100u) / 2);
    EXPECT_EQ(t.plain_cpu.registers[7], (thumb ? 0xF0u : 0x100u) / 2);
    EXPECT_GT(t.paged.pages_served, 1u);
    EXPECT_TRUE(t.same_memory());
}

TEST(CodePages, LoopOverAPageEdgeSeesItsOwnStores) {
    straddling_loop<test::Arm7>(false);
    straddling_loop<test::Arm9>(false);
    straddling_loop<test::Arm7>(true);
    straddling_loop<test::Arm9>(true);
}

// Single block transfers on the ARM9, each run once with served pages and once through the bus:
// blocks inside one page and across its edge, every addressing mode, the base in the list, R15
// loaded (switching state or not), user-bank and user-mode blocks, unaligned bases and Thumb
// PUSH, POP, LDMIA and STMIA. Both runs must agree in registers, status, cycles and memory, and
// every word served from a page is noted.
TEST(CodePages, BlockTransfersAgreeWithAndWithoutServedPages) {
    constexpr uint32_t EDGE = 0x00101000;
    auto arm = [](bool p, bool u, bool s, bool w, bool l, uint32_t rn, uint32_t list) {
        return 0xE8000000u | uint32_t{p} << 24 | uint32_t{u} << 23 | uint32_t{s} << 22 | uint32_t{w} << 21 |
               uint32_t{l} << 20 | rn << 16 | list;
    };
    struct Case {
        const char* name;
        bool thumb;
        uint32_t op;
        uint32_t base_register;
        uint32_t base;
        uint32_t mode;
        uint32_t pc_word;  // the word R15 loads, put where the block reads it (0: none)
        uint32_t words;    // each noted once: the bus serves pages everywhere here
    };
    const Case cases[] = {
        {"stmia within a page", false, arm(0, 1, 0, 1, 0, 4, 0x000F), 4, EDGE - 16, 0x13, 0, 4},
        {"stmdb push ending at the edge", false, arm(1, 0, 0, 1, 0, 13, 0x4FF0), 13, EDGE, 0x13, 0, 9},
        {"stmia across the edge", false, arm(0, 1, 0, 1, 0, 4, 0x000F), 4, EDGE - 8, 0x13, 0, 4},
        {"stmib from the last word", false, arm(1, 1, 0, 0, 0, 4, 0x0003), 4, EDGE - 4, 0x13, 0, 2},
        {"stmda within a page", false, arm(0, 0, 0, 1, 0, 4, 0x00F0), 4, EDGE + 12, 0x13, 0, 4},
        {"stmia with the base lowest", false, arm(0, 1, 0, 1, 0, 4, 0x0030), 4, EDGE + 64, 0x13, 0, 2},
        {"stmia with the base not lowest", false, arm(0, 1, 0, 1, 0, 5, 0x0030), 5, EDGE + 64, 0x13, 0, 2},
        {"stmia of every register", false, arm(0, 1, 0, 0, 0, 0, 0xFFFF), 0, EDGE + 128, 0x13, 0, 16},
        {"ldmia within a page", false, arm(0, 1, 0, 1, 1, 4, 0x00EF), 4, EDGE + 32, 0x13, 0, 7},
        {"ldmia across the edge", false, arm(0, 1, 0, 1, 1, 4, 0x00EF), 4, EDGE - 12, 0x13, 0, 7},
        {"ldmdb from the edge", false, arm(1, 0, 0, 1, 1, 4, 0x0006), 4, EDGE, 0x13, 0, 2},
        {"ldmda within a page", false, arm(0, 0, 0, 1, 1, 4, 0x0006), 4, EDGE + 8, 0x13, 0, 2},
        {"ldmib within a page", false, arm(1, 1, 0, 1, 1, 4, 0x0006), 4, EDGE + 8, 0x13, 0, 2},
        {"ldmia with the base in the middle", false, arm(0, 1, 0, 1, 1, 4, 0x0031), 4, EDGE + 64, 0x13, 0, 3},
        {"ldmia with the base highest", false, arm(0, 1, 0, 1, 1, 4, 0x0013), 4, EDGE + 64, 0x13, 0, 3},
        {"ldmia of the base alone", false, arm(0, 1, 0, 1, 1, 4, 0x0010), 4, EDGE + 64, 0x13, 0, 1},
        {"ldmia into R15, to Thumb", false, arm(0, 1, 0, 1, 1, 13, 0x800F), 13, EDGE + 64, 0x13, 0x00002001, 5},
        {"ldmia into R15, staying ARM", false, arm(0, 1, 0, 0, 1, 4, 0x8003), 4, EDGE + 64, 0x13, 0x00002000, 3},
        {"ldmia into R15 across the edge", false, arm(0, 1, 0, 0, 1, 4, 0x8003), 4, EDGE - 8, 0x13, 0x2001, 3},
        {"ldmia at an unaligned base", false, arm(0, 1, 0, 1, 1, 4, 0x0003), 4, EDGE + 66, 0x13, 0, 2},
        {"stmia of the user bank", false, arm(0, 1, 1, 0, 0, 4, 0x6000), 4, EDGE + 64, 0x13, 0, 2},
        {"ldmia of the user bank", false, arm(0, 1, 1, 0, 1, 4, 0x6000), 4, EDGE + 64, 0x13, 0, 2},
        {"ldmia in System mode with S", false, arm(0, 1, 1, 1, 1, 4, 0x0003), 4, EDGE + 64, 0x1F, 0, 2},
        {"stmia in User mode", false, arm(0, 1, 0, 1, 0, 4, 0x000F), 4, EDGE + 64, 0x10, 0, 4},
        {"ldmia in User mode", false, arm(0, 1, 0, 1, 1, 4, 0x000F), 4, EDGE + 64, 0x10, 0, 4},
        {"ldmia of no register", false, arm(0, 1, 0, 1, 1, 4, 0x0000), 4, EDGE + 64, 0x13, 0, 0},
        {"push within a page", true, 0xB5F0, 13, EDGE + 64, 0x13, 0, 5},
        {"push across the edge", true, 0xB5F0, 13, EDGE + 8, 0x13, 0, 5},
        {"pop into R15, to ARM", true, 0xBD0F, 13, EDGE + 64, 0x13, 0x00002000, 5},
        {"pop into R15, staying Thumb", true, 0xBD01, 13, EDGE + 64, 0x13, 0x00002001, 2},
        {"pop across the edge", true, 0xBC0F, 13, EDGE - 8, 0x13, 0, 4},
        {"ldmia with the base in the list", true, 0xC803, 0, EDGE + 64, 0x13, 0, 2},
        {"ldmia with the base not in the list", true, 0xC806, 0, EDGE + 64, 0x13, 0, 2},
        {"stmia with the base in the list", true, 0xC103, 1, EDGE + 64, 0x13, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Twins<test::Arm9> t;
        for (test::FlatBus* bus : {static_cast<test::FlatBus*>(&t.paged), static_cast<test::FlatBus*>(&t.plain)}) {
            for (uint32_t i = 0; i < 0x4000; ++i) bus->memory[EDGE - 0x2000 + i] = static_cast<uint8_t>(i * 7 + 3);
            bus->store<4>(0x1000, c.op);
            bus->store<4>(0x2000, 0xE1A00000);  // a landing place for R15 in either state
        }
        t.boot(0x1000);
        for (test::Arm9* cpu : {&t.paged_cpu, &t.plain_cpu}) {
            cpu->set_cpsr(c.mode | emu_arm::psr::I | emu_arm::psr::F | (c.thumb ? emu_arm::psr::T : 0));
            for (uint32_t r = 0; r < 15; ++r) cpu->registers[r] = 0xA0000000u + r * 0x01010101u;
            cpu->registers[c.base_register] = c.base;
            cpu->registers[15] = 0x1000;
        }
        if (c.pc_word) {
            // R15 is the last word of the block, wherever it starts.
            const uint32_t list = c.thumb ? (c.op & 0xFF) | 0x8000 : c.op & 0xFFFF;
            const bool up = c.thumb || (c.op >> 23) & 1, before = !c.thumb && (c.op >> 24) & 1;
            const uint32_t count = 4 * static_cast<uint32_t>(std::popcount(list));
            const uint32_t first = up ? (before ? c.base + 4 : c.base) : (before ? c.base - count : c.base - count + 4);
            t.paged.store<4>(first + count - 4, c.pc_word);
            t.plain.store<4>(first + count - 4, c.pc_word);
        }
        t.paged_cpu.reload_pipeline(t.paged);
        t.plain_cpu.reload_pipeline(t.plain);
        const uint64_t noted_before = t.paged.noted;
        ASSERT_TRUE(t.step());
        EXPECT_EQ(t.paged_cpu.registers[15], t.plain_cpu.registers[15]);
        EXPECT_TRUE(t.same_memory());
        EXPECT_EQ(t.paged.noted - noted_before, c.words);
        // The next instruction runs alike in the state the block left.
        ASSERT_TRUE(t.step());
    }
}

// Two data pages whose numbers share the low bits, read in turn (a literal pool's and the stack's,
// say): after the first round each is found again without asking the bus, and the run agrees
// with the one through the bus.
TEST(CodePages, DataPagesSharingASlotTakeTurns) {
    Twins<test::Arm9> t;
    const uint32_t words[] = {
        0xE5940000,  // 1000 ldr r0, [r4]
        0xE5851000,  // 1004 str r1, [r5]
        0xE5952000,  // 1008 ldr r2, [r5]
        0xE0811000 | 2,  // 100C add r1, r1, r2
        0xE2566001,  // 1010 subs r6, r6, #1
        0x1AFFFFF9,  // 1014 bne 1000
        0xEAFFFFFE,  // 1018 b .
    };
    std::vector<uint8_t> code;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(w >> (8 * i)));
    t.load(code, 0x1000);
    t.paged.store<4>(0x00100000, 7);
    t.plain.store<4>(0x00100000, 7);
    t.boot(0x1000);
    for (test::Arm9* cpu : {&t.paged_cpu, &t.plain_cpu}) {
        cpu->registers[1] = 1;
        cpu->registers[4] = 0x00100000;  // page 0x100
        cpu->registers[5] = 0x00120000;  // page 0x120: the same low bits
        cpu->registers[6] = 100;
    }
    for (int i = 0; i < 6 * 100 + 2 && !::testing::Test::HasFailure(); ++i) t.step();
    EXPECT_EQ(t.plain_cpu.registers[6], 0u);
    EXPECT_EQ(t.paged_cpu.registers[0], 7u);
    EXPECT_TRUE(t.same_memory());
    // One lookup for each page and direction, not one for each access.
    EXPECT_LE(t.paged.data_pages_served, 3u);
}

// A processor driven by `run_quiet_while` in stretches against one stepped, both on a serving bus.
// The run's `go()` hands an instruction to a plain step whenever a quiet one would not do (the IRQ
// line high, or a wait for interrupt), as the machines' slice loops do. With SPLIT it also ends the
// run at every access the bus serves itself, and tells `in_time()`, which leaves that out and must
// only be asked while no such access came after the last `go()`.
template <class P, bool SPLIT>
struct Runs {
    P run_cpu, step_cpu;
    ClockBus<true> run_bus, step_bus;
    uint64_t steps = 0;  // instructions, or stretches of a timed run

    void load(const std::vector<uint8_t>& image, uint32_t at = 0) { load_both(run_bus, step_bus, image, at); }
    void boot(uint32_t entry) { boot_both(run_cpu, run_bus, step_cpu, step_bus, entry); }
    static bool waiting(const P& cpu) {
        if constexpr (P::V5) return cpu.model.waiting_for_interrupt;
        else return false;
    }
    static void tick(ClockBus<true>& bus) {
        if (bus.irq_delay && --bus.irq_delay == 0) bus.irq = true;
    }

    struct Go {
        Runs* t;
        uint64_t* left;
        bool* plain;
        bool admit() const {
            if (!*left || t->run_bus.finished) return false;
            tick(t->run_bus);
            if (t->run_bus.irq || waiting(t->run_cpu)) {
                *plain = true;
                return false;
            }
            --*left;
            return true;
        }
        bool operator()() const { return (!SPLIT || t->run_bus.steady) && admit(); }
        bool in_time() const
            requires SPLIT
        {
            EXPECT_TRUE(t->run_bus.steady) << "asked in time only after an access the bus served";
            return admit();
        }
    };

    // Up to `n` more instructions on both; false (with a failure recorded) when they differ after.
    bool stretch(uint64_t n) {
        uint64_t left = n;
        while (left && !run_bus.finished) {
            bool plain = false;
            run_bus.steady = true;
            run_cpu.run_quiet_while(run_bus, Go{this, &left, &plain});
            if (plain) {
                run_cpu.irq_line = run_bus.irq;
                run_cpu.step(run_bus);
                --left;
            }
        }
        const uint64_t done = n - left;
        for (uint64_t i = 0; i < done; ++i) {
            tick(step_bus);
            step_cpu.irq_line = step_bus.irq;
            step_cpu.step(step_bus);
        }
        steps += done;
        return same_state("after step " + std::to_string(steps) + " (a stretch of " + std::to_string(done) + ")");
    }
    // Both processors, their clocks and their programs' ends alike.
    bool same_state(const std::string& where) const {
        const P& a = run_cpu;
        const P& b = step_cpu;
        bool same = a.registers == b.registers && a.cpsr == b.cpsr && a.spsr == b.spsr &&
                    a.banked_r8_r12 == b.banked_r8_r12 && a.banked_r13_r14 == b.banked_r13_r14 &&
                    a.pipeline == b.pipeline && a.sequential == b.sequential && run_bus.clock == step_bus.clock &&
                    run_bus.finished == step_bus.finished;
        EXPECT_TRUE(same) << where << ": R15 0x" << std::hex
                          << a.registers[15] << " / 0x" << b.registers[15] << ", CPSR 0x" << a.cpsr << " / 0x"
                          << b.cpsr << ", pipeline 0x" << a.pipeline[0] << ",0x" << a.pipeline[1] << " / 0x"
                          << b.pipeline[0] << ",0x" << b.pipeline[1] << ", clock " << std::dec << run_bus.clock
                          << " / " << step_bus.clock;
        return same;
    }
    // Stretches of 1 to 40 instructions in turn, then of thousands, until the program reports.
    void run(uint64_t budget) {
        for (uint64_t i = 0; !run_bus.finished && steps < budget; ++i)
            if (!stretch(i < 2000 ? 1 + (i * 7) % 40 : 5000)) return;
    }

    // A run that names its clock and the limit below which it is in time, as the machines' quiet
    // runs do; past the limit `in_time()` may move it on (by `step` cycles) up to `end`.
    struct Timed {
        Runs* t;
        uint64_t* limit;
        uint64_t end;
        uint64_t step;
        bool* plain;
        uint64_t& clock() const { return t->run_bus.clock; }
        uint64_t time_limit() const { return *limit; }
        bool in_time() const {
            EXPECT_TRUE(t->run_bus.steady) << "asked in time only after an access the bus served";
            if (clock() < *limit) return true;
            if (clock() >= end) return false;
            *limit = std::min(clock() + step, end);
            return true;
        }
        bool operator()() const {
            if (!t->run_bus.steady || t->run_bus.finished || !in_time()) return false;
            if (t->run_bus.irq || waiting(t->run_cpu)) {
                *plain = true;
                return false;
            }
            return true;
        }
    };
    // `cycles` more on both (the IRQ delay counted once a stretch): every instruction that begins
    // before the end; false (with a failure recorded) when they differ after.
    bool timed_stretch(uint64_t cycles, uint64_t step) {
        tick(run_bus);
        tick(step_bus);
        const uint64_t end = run_bus.clock + cycles;
        uint64_t limit = run_bus.clock + cycles / 3;
        while (!run_bus.finished && run_bus.clock < end) {
            bool plain = false;
            run_bus.steady = true;
            run_cpu.run_quiet_while(run_bus, Timed{this, &limit, end, step, &plain});
            if (plain) {
                run_cpu.irq_line = run_bus.irq;
                run_cpu.step(run_bus);
            }
        }
        while (!step_bus.finished && step_bus.clock < end) {
            step_cpu.irq_line = step_bus.irq;
            step_cpu.step(step_bus);
        }
        ++steps;
        return same_state("after timed stretch " + std::to_string(steps) + " of " + std::to_string(cycles) + " cycles");
    }
    // Stretches of 1 to 100 cycles in turn, then of thousands, until the program reports.
    void run_timed(uint64_t budget) {
        for (uint64_t i = 0; !run_bus.finished && steps < budget; ++i)
            if (!timed_stretch(i < 4000 ? 1 + (i * 7) % 100 : 20000, 1 + i % 17)) return;
    }
    bool same_memory() const {
        if constexpr (P::V5)
            if (run_cpu.model.itcm != step_cpu.model.itcm || run_cpu.model.dtcm != step_cpu.model.dtcm) return false;
        return run_bus.memory == step_bus.memory;
    }
};

template <class P, bool SPLIT = false, bool TIMED = false>
void runs_program(const char* name, bool v5) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> image = test::program(name, v5);
    ASSERT_FALSE(image.empty()) << "missing program " << name;
    Runs<P, SPLIT> t;
    t.load(image);
    t.boot(0);
    if constexpr (TIMED) t.run_timed(200'000);
    else t.run(2'000'000);
    EXPECT_TRUE(t.run_bus.finished && t.step_bus.finished);
    EXPECT_EQ(t.run_bus.result, 0u);
    EXPECT_TRUE(t.same_memory());
}

// Branches within and across pages, state and mode changes, exceptions, aborts, the IRQ taken
// between runs, and stores over the instructions being fetched across a page edge.
TEST(CodePages, QuietRunsAgreeWithSingleSteps) {
    REQUIRE_PROGRAMS();
    for (const char* name : {"smoke", "arm_alu", "arm_memory", "thumb", "exceptions", "prefetch", "page_hops", "state_switch"}) {
        runs_program<test::Arm7>(name, false);
        runs_program<test::Arm9>(name, true);
    }
    runs_program<test::Arm9>("armv5", true);
    runs_program<test::Arm9>("data_pages", true);
}

// Runs that ask `in_time()` within pages end at every access the pages do not serve: the port,
// the TCMs through the model, refused accesses, coprocessor writes.
TEST(CodePages, QuietRunsEndAtAccessesBeyondThePages) {
    REQUIRE_PROGRAMS();
    for (const char* name : {"smoke", "arm_alu", "arm_memory", "thumb", "exceptions", "prefetch", "page_hops", "state_switch", "armv5", "data_pages"})
        runs_program<test::Arm9, true>(name, true);
}

// Runs that name their clock and time limit stop before the first instruction that would begin at
// or past the limit, ask `in_time()` only there (which may move the limit on), and still end at
// every access the pages do not serve and at every refill that leaves the page or the state.
TEST(CodePages, TimedRunsStopWhereSingleStepsWould) {
    REQUIRE_PROGRAMS();
    for (const char* name : {"smoke", "arm_alu", "arm_memory", "thumb", "exceptions", "prefetch", "page_hops", "state_switch", "armv5", "data_pages"})
        runs_program<test::Arm9, true, true>(name, true);
}

}  // namespace
