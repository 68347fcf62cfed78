/*
 * FlatBus serves every access the processor makes from one byte array and counts each access as
 * code or data, sequential or not. Writes to the port page act as reports, setting finished,
 * result, actual, marks or the interrupt line. Machine pairs a processor model with such a bus:
 * load copies an image in, and boot enters supervisor mode with IRQ and FIQ masked at an entry
 * address. Each step feeds the interrupt line, records a trace entry and executes one instruction.
 * run repeats step until a report or a limit, and run_program chains program, load, boot and run
 * and expects result 0.
 */
#pragma once
// A flat test machine: 4 MiB of memory mirrored over the address space, a port page at
// 0x0F000000 through which test programs report, and counters of every kind of access.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emu_arm/arm9.hpp"
#include "emu_arm/disasm.hpp"
#include "emu_arm/processor.hpp"
#include "kivrel_test/tools.hpp"

namespace test {

// The five counters follow the {code N, code S, data N, data S, idle} order used by the cycle
// tests. Subtracting two snapshots gives the cost of the steps between them.
struct Counts {
    uint32_t code_n = 0, code_s = 0, data_n = 0, data_s = 0, idle = 0;
    bool operator==(const Counts&) const = default;
    Counts operator-(const Counts& o) const {
        return {code_n - o.code_n, code_s - o.code_s, data_n - o.data_n, data_s - o.data_s, idle - o.idle};
    }
    // A kind with the CODE bit counts as a fetch, otherwise as data; its SEQUENTIAL bit picks S
    // over N.
    void count(uint8_t kind) {
        if (kind & emu_arm::access::CODE) (kind & emu_arm::access::SEQUENTIAL ? code_s : code_n)++;
        else (kind & emu_arm::access::SEQUENTIAL ? data_s : data_n)++;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{code N " << c.code_n << ", code S " << c.code_s << ", data N " << c.data_n << ", data S "
              << c.data_s << ", idle " << c.idle << "}";
}

struct Access {
    uint32_t address;
    uint32_t size;
    uint32_t value;
    bool write;
    uint8_t kind;
    bool operator==(const Access&) const = default;
};

struct FlatBus {
    static constexpr uint32_t SIZE = 0x400000;
    static constexpr uint32_t PORT = 0x0F000000;
    std::vector<uint8_t> memory = std::vector<uint8_t>(SIZE, 0);
    Counts counts;
    bool finished = false;
    uint32_t result = 0, actual = 0;
    bool irq = false;
    uint32_t irq_delay = 0;  // steps until the line rises
    std::vector<Counts> marks;
    bool logging = false;
    std::vector<Access> log;

    // For example, a taken branch costing {1, 2, 0, 0, 0} gives 3 + 2 = 5 cycles.
    uint64_t cycles() const {
        // Non-sequential accesses cost 3, sequential ones and internal cycles 1.
        return 3ull * (counts.code_n + counts.data_n) + counts.code_s + counts.data_s + counts.idle;
    }

    void count(uint8_t kind) { counts.count(kind); }
    template <int N>
    uint32_t load(uint32_t address) const {
        // The address wraps into the 4 MiB array and is aligned down to the access size. So
        // load<4>(0x00400006) reads offset 4, and 0x02000004 reads the same bytes as 0x4.
        uint32_t off = address & (SIZE - 1) & ~static_cast<uint32_t>(N - 1);
        uint32_t v = 0;
        std::memcpy(&v, memory.data() + off, N);
        return v;
    }
    template <int N>
    void store(uint32_t address, uint32_t value) {
        uint32_t off = address & (SIZE - 1) & ~static_cast<uint32_t>(N - 1);
        std::memcpy(memory.data() + off, &value, N);
    }
    template <int N>
    uint32_t read(uint32_t address, uint8_t kind) {
        // Reads are counted and logged like writes but have no port behaviour: a read in the port
        // page returns mirrored memory.
        count(kind);
        uint32_t v = load<N>(address);
        if (logging) log.push_back({address, N, v, false, kind});
        return v;
    }
    template <int N>
    void write(uint32_t address, uint32_t value, uint8_t kind) {
        count(kind);
        if (logging) log.push_back({address, N, value, true, kind});
        // Any address whose top byte is 0x0F is the port page. The register is chosen by bits 2 to
        // 7, so the page repeats every 256 bytes. Port writes are counted and logged but never
        // stored. Offset 0x08 snapshots the counters, which is how a program marks the point where
        // measurement starts.
        if ((address >> 24) == 0x0F) {
            switch (address & 0xFC) {
                case 0x00: finished = true; result = value; break;
                case 0x04: actual = value; break;
                case 0x08: marks.push_back(counts); break;
                case 0x10: irq = value != 0; break;
                case 0x14: irq_delay = value; break;
                default: break;
            }
            return;
        }
        store<N>(address, value);
    }
    uint32_t read_8(uint32_t a, uint8_t k) { return read<1>(a, k); }
    uint32_t read_16(uint32_t a, uint8_t k) { return read<2>(a, k); }
    uint32_t read_32(uint32_t a, uint8_t k) { return read<4>(a, k); }
    void write_8(uint32_t a, uint32_t v, uint8_t k) { write<1>(a, v, k); }
    void write_16(uint32_t a, uint32_t v, uint8_t k) { write<2>(a, v, k); }
    void write_32(uint32_t a, uint32_t v, uint8_t k) { write<4>(a, v, k); }
    // Counts an internal cycle that makes no access.
    void idle() { counts.idle++; }
};

// Stops the build if FlatBus no longer meets the bus concept the processor is written against.
static_assert(emu_arm::Bus<FlatBus>);

using Arm7 = emu_arm::Processor<emu_arm::model::Arm7tdmi>;
using Arm9 = emu_arm::Processor<emu_arm::arm9::Arm946es>;

// The empty result when KIVREL_ARM_PROGRAMS is undefined is what REQUIRE_PROGRAMS checks for.
inline std::string program_dir() {
#ifdef KIVREL_ARM_PROGRAMS
    return KIVREL_ARM_PROGRAMS;
#else
    return "";
#endif
}

// The assembled program `name` for the model ("v4" or "v5"); empty when the toolchain is missing.
inline std::vector<uint8_t> program(const std::string& name, bool v5) {
    // A file that cannot be opened leaves the stream failed, so the iterator range is empty and
    // the caller gets an empty image.
    std::filesystem::path p = std::filesystem::path(program_dir()) / (name + (v5 ? "_v5.bin" : "_v4.bin"));
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The do-while wrapper lets the macro stand as one statement followed by a semicolon.
#define REQUIRE_PROGRAMS()                                                                     \
    do {                                                                                       \
        KIVREL_NEEDS_TOOL(!test::program_dir().empty(),                                        \
                          "arm-none-eabi binutils (looked for when the tests were configured)"); \
    } while (0)

template <class P>
struct Machine {
    P cpu;
    FlatBus bus;
    uint64_t steps = 0;

    void load(const std::vector<uint8_t>& image, uint32_t at = 0) {
        std::memcpy(bus.memory.data() + at, image.data(), image.size());
    }
    // Programs keep their vectors at 0: the ARM9 starts with low vectors here.
    void boot(uint32_t entry = 0) {
        // Clearing control bit 13 moves the ARM946E-S vector base from 0xFFFF0000 to 0. The ARMv4T
        // model has no such register and is skipped at compile time.
        if constexpr (P::V5) cpu.model.cp15.control &= ~(1u << 13);
        cpu.set_cpsr(emu_arm::mode::SUPERVISOR | emu_arm::psr::I | emu_arm::psr::F);
        cpu.registers[15] = entry;
        // The pipeline is refilled after r15 is set, so the first instructions come from entry.
        cpu.reload_pipeline(bus);
    }
    // The last instructions executed, for failure reports.
    std::array<std::pair<uint32_t, uint32_t>, 24> trace{};
    // The trace is a ring indexed by steps, so starting at steps % 24 prints the oldest entry
    // first. Thumb entries also pass the next halfword, so BL pairs decode whole.
    std::string history() const {
        std::string out;
        for (size_t i = 0; i < trace.size(); ++i) {
            auto [pc, cpsr] = trace[(steps + i) % trace.size()];
            bool t = cpsr & emu_arm::psr::T;
            auto d = t ? emu_arm::disasm::disassemble_thumb(pc, bus.load<2>(pc), bus.load<2>(pc + 2), P::V5)
                       : emu_arm::disasm::disassemble_arm(pc, bus.load<4>(pc), P::V5);
            char line[160];
            std::snprintf(line, sizeof line, "  %08X %08X %s\n", pc, cpsr, d.text.c_str());
            out += line;
        }
        return out;
    }
    void step() {
        // The entry is stored before the step, so it shows the PC and CPSR the instruction ran
        // with.
        trace[steps % trace.size()] = {cpu.pc(), cpu.cpsr};
        // A nonzero delay counts down once per step and raises the line on the step that reaches
        // 0; a delay of 3 raises it for the third step. The line then stays up until a program
        // writes 0 to port offset 0x10.
        if (bus.irq_delay && --bus.irq_delay == 0) bus.irq = true;
        cpu.irq_line = bus.irq;
        cpu.step(bus);
        ++steps;
    }
    // Runs until the program reports; false when it never did within the step budget.
    // Also stops when execution leaves the program image.
    uint32_t code_end = 0xFFFFFFFF;
    // outside counts consecutive steps whose PC is at or past code_end and resets on any step
    // inside. The run ends after 16 in a row, so a branch out of the image ends it early.
    bool run(uint64_t budget = 2'000'000) {
        uint32_t outside = 0;
        while (!bus.finished && steps < budget && outside < 16) {
            outside = cpu.pc() < code_end ? 0 : outside + 1;
            step();
        }
        return bus.finished;
    }
};

// Runs a program from address 0 and expects it to report a pass.
template <class P>
void run_program(Machine<P>& m, const std::string& name, bool v5) {
    // A nonzero result names the address of the failing check; the failure message shows it with
    // the value in actual and the recent trace.
    std::vector<uint8_t> image = program(name, v5);
    ASSERT_FALSE(image.empty()) << "missing program " << name;
    m.load(image);
    // code_end is the image size, so run can detect execution leaving the program.
    m.code_end = static_cast<uint32_t>(image.size());
    m.boot(0);
    ASSERT_TRUE(m.run()) << name << " did not finish; pc " << std::hex << m.cpu.pc() << "\n" << m.history();
    EXPECT_EQ(m.bus.result, 0u) << name << ": check at 0x" << std::hex << m.bus.result << " saw 0x" << m.bus.actual
                                << "\n" << m.history();
}

}  // namespace test
