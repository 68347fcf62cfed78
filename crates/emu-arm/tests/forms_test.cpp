// The per-form handlers against the generic decoder: two processors on two identical buses, one
// stepping through the form tables and one through `step_generic`, must agree after every
// instruction in every register, the banks, the status, the pipeline, the accesses made and the
// cycles spent: on every form with random operands, on the assembled programs, on code that
// rewrites itself and on public GBA test ROMs (on a bus that counts accesses by kind).

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "gba_bus.hpp"

namespace {

using emu_arm::psr::T;

template <class M>
std::string difference(const emu_arm::Processor<M>& a, const emu_arm::Processor<M>& b) {
    std::ostringstream out;
    out << std::hex;
    for (int i = 0; i < 16; ++i)
        if (a.registers[i] != b.registers[i])
            out << " R" << std::dec << i << std::hex << " 0x" << a.registers[i] << " / 0x" << b.registers[i];
    if (a.cpsr != b.cpsr) out << " CPSR 0x" << a.cpsr << " / 0x" << b.cpsr;
    if (a.spsr != b.spsr || a.banked_r8_r12 != b.banked_r8_r12 || a.banked_r13_r14 != b.banked_r13_r14)
        out << " banked registers";
    if (a.pipeline != b.pipeline)
        out << " pipeline 0x" << a.pipeline[0] << ",0x" << a.pipeline[1] << " / 0x" << b.pipeline[0] << ",0x"
            << b.pipeline[1];
    if (a.sequential != b.sequential) out << " sequential";
    return out.str();
}

std::string difference(const test::FlatBus& a, const test::FlatBus& b) {
    std::ostringstream out;
    if (!(a.counts == b.counts)) out << " accesses " << a.counts << " / " << b.counts;
    if (a.log != b.log) out << " access log (" << a.log.size() << " / " << b.log.size() << " entries)";
    if (a.finished != b.finished || a.result != b.result) out << " reported result";
    return out.str();
}

// The two processors and their buses; `step` steps both and reports the first difference.
template <class P>
struct Twins {
    P forms, generic;
    test::FlatBus forms_bus, generic_bus;
    uint64_t steps = 0;

    Twins() {
        forms_bus.logging = generic_bus.logging = true;
        for (P* cpu : {&forms, &generic})
            if constexpr (P::V5) cpu->model.cp15.control &= ~(1u << 13);  // low vectors
    }
    void load(const std::vector<uint8_t>& image, uint32_t at) {
        std::memcpy(forms_bus.memory.data() + at, image.data(), image.size());
        std::memcpy(generic_bus.memory.data() + at, image.data(), image.size());
    }
    void boot(uint32_t entry, uint32_t cpsr) {
        for (P* cpu : {&forms, &generic}) {
            cpu->set_cpsr(cpsr);
            cpu->registers[15] = entry;
        }
        forms.reload_pipeline(forms_bus);
        generic.reload_pipeline(generic_bus);
    }
    // False, with a failure recorded, at the first difference.
    bool step(const std::string& what = {}) {
        for (test::FlatBus* bus : {&forms_bus, &generic_bus})
            if (bus->irq_delay && --bus->irq_delay == 0) bus->irq = true;
        uint32_t pc = generic.pc(), op = generic.pipeline[0];
        bool thumb = generic.cpsr & T;
        forms.irq_line = forms_bus.irq;
        generic.irq_line = generic_bus.irq;
        forms_bus.log.clear();
        generic_bus.log.clear();
        forms.step(forms_bus);
        generic.step_generic(generic_bus);
        ++steps;
        std::string d = difference(forms, generic) + difference(forms_bus, generic_bus);
        if (d.empty()) return true;
        ADD_FAILURE() << what << " step " << steps << " at 0x" << std::hex << pc << (thumb ? " Thumb 0x" : " ARM 0x")
                      << op << ":" << d;
        return false;
    }
    bool run(uint64_t budget) {
        while (!generic_bus.finished && steps < budget)
            if (!step()) return false;
        return true;
    }
};

template <class P>
void random_forms(uint32_t seed) {
    std::mt19937 rng(seed);
    auto random = [&] { return static_cast<uint32_t>(rng()); };
    Twins<P> t;
    for (size_t i = 0; i < test::FlatBus::SIZE; i += 4) {
        uint32_t v = random();
        std::memcpy(t.forms_bus.memory.data() + i, &v, 4);
        std::memcpy(t.generic_bus.memory.data() + i, &v, 4);
    }
    static constexpr uint32_t MODES[] = {emu_arm::mode::USER,  emu_arm::mode::FIQ,      emu_arm::mode::IRQ,
                                         emu_arm::mode::SUPERVISOR, emu_arm::mode::ABORT, emu_arm::mode::UNDEFINED,
                                         emu_arm::mode::SYSTEM};
    // One instruction from a random state, in ARM or Thumb state.
    auto one = [&](bool thumb, uint32_t op) {
        const uint32_t at = 0x10000 + (random() & 0xFF0);
        uint32_t cpsr = (random() & 0xF0000000u) | MODES[random() % 7] | (thumb ? T : 0);
        std::vector<uint8_t> code(16);
        for (auto& b : code) b = static_cast<uint8_t>(random());
        if (thumb) std::memcpy(code.data(), &op, 2);
        else std::memcpy(code.data(), &op, 4);
        t.load(code, at);
        std::array<uint32_t, 16> regs;
        for (auto& r : regs) r = random();
        std::array<uint32_t, 5> spsr;
        for (auto& s : spsr) s = (random() & 0xF00000FFu) | MODES[random() % 7];
        t.boot(at, cpsr);
        for (P* cpu : {&t.forms, &t.generic}) {
            for (int r = 0; r < 15; ++r) cpu->registers[r] = regs[r];
            cpu->spsr = spsr;
        }
        std::ostringstream what;
        what << (thumb ? "Thumb" : "ARM") << " 0x" << std::hex << op;
        return t.step(what.str());
    };
    for (uint32_t index = 0; index < 4096; ++index) {
        for (int sample = 0; sample < 6; ++sample) {
            uint32_t rest = random() & ~0x0FF000F0u;
            if (sample < 3) rest = (rest & 0x0FFFFFFFu) | 0xE0000000u;  // AL, as most code runs
            uint32_t op = rest | ((index & 0xFF0) << 16) | ((index & 0xF) << 4);
            if (!one(false, op)) return;
        }
    }
    for (uint32_t index = 0; index < 1024; ++index)
        for (int sample = 0; sample < 6; ++sample)
            if (!one(true, (index << 6) | (random() & 0x3F))) return;
}

TEST(Forms, EveryFormAgreesWithTheGenericDecoder) {
    random_forms<test::Arm7>(1);
    random_forms<test::Arm9>(2);
}

template <class P>
void lockstep_program(const char* name) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> image = test::program(name, P::V5);
    ASSERT_FALSE(image.empty()) << "missing program " << name;
    Twins<P> t;
    t.forms_bus.logging = t.generic_bus.logging = false;  // the counts and the cycles still compare
    t.load(image, 0);
    t.boot(0, emu_arm::mode::SUPERVISOR | emu_arm::psr::I | emu_arm::psr::F);
    ASSERT_TRUE(t.run(2'000'000));
    EXPECT_TRUE(t.generic_bus.finished);
    EXPECT_EQ(t.generic_bus.result, 0u);
}

TEST(Forms, ProgramsRunAlikeThroughFormsAndTheGenericDecoder) {
    REQUIRE_PROGRAMS();
    for (const char* name : {"smoke", "arm_alu", "arm_memory", "thumb", "exceptions", "page_hops", "state_switch"}) {
        lockstep_program<test::Arm7>(name);
        lockstep_program<test::Arm9>(name);
    }
    lockstep_program<test::Arm9>("armv5");
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> list) {
    std::vector<uint8_t> out;
    for (uint32_t w : list)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}
std::vector<uint8_t> halves(std::initializer_list<uint16_t> list) {
    std::vector<uint8_t> out;
    for (uint16_t h : list) {
        out.push_back(static_cast<uint8_t>(h));
        out.push_back(static_cast<uint8_t>(h >> 8));
    }
    return out;
}

// A loop that rewrites an instruction it has already run with one of another form each round
// (the form tables are read from the instruction, so the new one takes effect at once).
template <class P>
void rewriting_loop(bool thumb) {
    Twins<P> t;
    const uint32_t at = 0x1000;
    uint32_t first, second, count;
    if (!thumb) {
        t.load(words({
                   0xE2822001,  // 1000 add r2, r2, #1   (rewritten)
                   0xE5845000,  // 1004 str r5, [r4]
                   0xE0255006,  // 1008 eor r5, r5, r6
                   0xE2811001,  // 100C add r1, r1, #1
                   0xE3510C01,  // 1010 cmp r1, #0x100
                   0x1AFFFFF9,  // 1014 bne 1000
                   0xE3A0040F,  // 1018 mov r0, #0x0F000000
                   0xE5800000,  // 101C str r0, [r0]: done
               }),
               at);
        first = 0xE2822001;
        second = 0xE1B07157;  // movs r7, r7, asr r1
        count = 0x100;
    } else {
        t.load(halves({
                   0x3201,  // 1000 adds r2, #1   (rewritten)
                   0x8025,  // 1002 strh r5, [r4]
                   0x4075,  // 1004 eors r5, r6
                   0x3101,  // 1006 adds r1, #1
                   0x29F0,  // 1008 cmp r1, #0xF0
                   0xD1F9,  // 100A bne 1000
                   0x200F,  // 100C movs r0, #0xF
                   0x0600,  // 100E lsls r0, r0, #24
                   0x6000,  // 1010 str r0, [r0]: done
               }),
               at);
        first = 0x3201;
        second = 0x4357;  // muls r7, r2
        count = 0xF0;
    }
    t.boot(at, emu_arm::mode::SUPERVISOR | emu_arm::psr::I | emu_arm::psr::F | (thumb ? T : 0));
    for (P* cpu : {&t.forms, &t.generic}) {
        cpu->registers[4] = at;
        cpu->registers[5] = second;
        cpu->registers[6] = first ^ second;
        cpu->registers[7] = 0x80000003;
    }
    t.forms_bus.logging = t.generic_bus.logging = false;
    ASSERT_TRUE(t.run(20'000));
    ASSERT_TRUE(t.generic_bus.finished);
    EXPECT_EQ(t.generic.registers[1], count);
    EXPECT_EQ(t.generic.registers[2], count / 2);  // the first form ran every other round
}

TEST(Forms, RewrittenInstructionsRunInTheirNewForm) {
    rewriting_loop<test::Arm7>(false);
    rewriting_loop<test::Arm9>(false);
    rewriting_loop<test::Arm7>(true);
    rewriting_loop<test::Arm9>(true);
}

// The same bytes run in ARM state and in Thumb state in turn: at 0x2000 the word 0x47703201 is
// "adds r2, #1; bx lr" in Thumb and a skipped LDRBMI in ARM, which then runs on to
// "add r3, r3, #1; bx lr".
template <class P>
void both_states_at_one_address() {
    Twins<P> t;
    t.load(words({
               0xE3A04A02,  // 1000 mov r4, #0x2000
               0xE2845001,  // 1004 add r5, r4, #1
               0xE3A01040,  // 1008 mov r1, #0x40
               0xE28FE004,  // 100C loop: add lr, pc, #4   (to 1018)
               0xE12FFF15,  // 1010 bx r5                  (Thumb at 0x2000)
               0xE1A00000,  // 1014 nop
               0xE28FE004,  // 1018 add lr, pc, #4         (to 1024)
               0xE12FFF14,  // 101C bx r4                  (ARM at 0x2000; N is clear)
               0xE1A00000,  // 1020 nop
               0xE2511001,  // 1024 subs r1, r1, #1
               0x1AFFFFF7,  // 1028 bne loop
               0xE3A0040F,  // 102C mov r0, #0x0F000000
               0xE5800000,  // 1030 str r0, [r0]: done
           }),
           0x1000);
    t.load(words({0x47703201, 0xE2833001, 0xE12FFF1E}), 0x2000);
    t.boot(0x1000, emu_arm::mode::SUPERVISOR | emu_arm::psr::I | emu_arm::psr::F);
    ASSERT_TRUE(t.run(20'000));
    ASSERT_TRUE(t.generic_bus.finished);
    EXPECT_EQ(t.generic.registers[1], 0u);
    EXPECT_EQ(t.generic.registers[2], 0x40u);
    EXPECT_EQ(t.generic.registers[3], 0x40u);
}

TEST(Forms, OneAddressRunsInBothStates) {
    both_states_at_one_address<test::Arm7>();
    both_states_at_one_address<test::Arm9>();
}

TEST(Forms, GbaTestRomsRunAlikeThroughFormsAndTheGenericDecoder) {
    namespace fs = std::filesystem;
    struct Case {
        const char* rom;
        int result_register;  // zero at the final loop when every test passed; -1: none
    };
    for (Case c : {Case{"jsmolka-gba-tests/arm/arm.gba", 12}, Case{"jsmolka-gba-tests/thumb/thumb.gba", 7},
                   Case{"fuzzarm/ARM_Any.gba", -1}, Case{"fuzzarm/THUMB_DataProcessing.gba", -1},
                   Case{"fuzzarm/FuzzARM.gba", -1}}) {
        const char* name = c.rom;
        fs::path path = fs::path(KIVREL_SHARED_DIR) / "testroms" / "gba" / name;
        if (!fs::exists(path)) GTEST_SKIP() << "test ROM missing: " << name;
        SCOPED_TRACE(name);
        test::Arm7 forms, generic;
        test::GbaBus forms_bus, generic_bus;
        std::ifstream in(path, std::ios::binary);
        forms_bus.rom.assign(std::istreambuf_iterator<char>(in), {});
        generic_bus.rom = forms_bus.rom;
        ASSERT_FALSE(forms_bus.rom.empty());
        for (test::Arm7* cpu : {&forms, &generic}) {
            cpu->set_cpsr(emu_arm::mode::SYSTEM);
            cpu->registers[13] = 0x03007F00;
            cpu->registers[15] = 0x08000000;
        }
        forms.reload_pipeline(forms_bus);
        generic.reload_pipeline(generic_bus);
        uint64_t steps = 0;
        for (; steps < 3'000'000; ++steps) {
            uint32_t pc = generic.pc();
            forms.step(forms_bus);
            generic.step_generic(generic_bus);
            std::string d = difference(forms, generic);
            if (!(forms_bus.counts == generic_bus.counts)) d += " accesses";
            ASSERT_TRUE(d.empty()) << "step " << steps << " at 0x" << std::hex << pc << ":" << d;
            if (generic.pc() == pc) break;  // the final loop
        }
        EXPECT_GT(steps, 5'000u);
        if (c.result_register >= 0) {
            EXPECT_LT(steps, 3'000'000u) << "never reached the final loop";
            EXPECT_EQ(generic.registers[c.result_register], 0u) << "failed test " << generic.registers[c.result_register];
        }
    }
}

}  // namespace
