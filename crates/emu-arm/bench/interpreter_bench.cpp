// Interpreter throughput on a flat bus: a tight ARM loop and a Thumb loop on both models.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "emu_arm/arm9.hpp"
#include "emu_arm/processor.hpp"

namespace {

struct BenchBus {
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x100000, 0);
    uint64_t cycles = 0;

    template <int N>
    uint32_t load(uint32_t a) {
        uint32_t v = 0;
        // Addresses wrap at 0xFFFFF and align down to the width: load<4>(0x100006) masks to
        // 0x00006, clears the low two bits and reads the four bytes at 0x00004.
        std::memcpy(&v, memory.data() + (a & 0xFFFFF & ~uint32_t{N - 1}), N);
        return v;
    }
    template <int N>
    void store(uint32_t a, uint32_t v) {
        std::memcpy(memory.data() + (a & 0xFFFFF & ~uint32_t{N - 1}), &v, N);
    }
    // Each access costs one cycle when bit 0 of the kind is set and two when it is clear.
    uint32_t read_8(uint32_t a, uint8_t k) { cycles += 1 + !(k & 1); return load<1>(a); }
    uint32_t read_16(uint32_t a, uint8_t k) { cycles += 1 + !(k & 1); return load<2>(a); }
    uint32_t read_32(uint32_t a, uint8_t k) { cycles += 1 + !(k & 1); return load<4>(a); }
    void write_8(uint32_t a, uint32_t v, uint8_t k) { cycles += 1 + !(k & 1); store<1>(a, v); }
    void write_16(uint32_t a, uint32_t v, uint8_t k) { cycles += 1 + !(k & 1); store<2>(a, v); }
    void write_32(uint32_t a, uint32_t v, uint8_t k) { cycles += 1 + !(k & 1); store<4>(a, v); }
    void idle() { ++cycles; }
};

// mov r0, #0; mov r1, #0x10000; loop: add, eor with shift, str, ldr, subs, addeq, tst, bne, b.
// Thumb loop at 0x2C: adds, lsls, eors, str, ldr, subs, cmp, bne, b.
constexpr uint32_t PROGRAM[] = {0xE3A00000, 0xE3A01801, 0xE2800001, 0xE0202180, 0xE5812004, 0xE5913004,
                                0xE0534002, 0x00855120, 0xE31000FF, 0x1AFFFFF7, 0xEAFFFFF6, 0x00C23001,
                                0x604A4042, 0x1A9C684B, 0xD1F72800, 0x46C0E7F6};

template <class M>
void run(benchmark::State& state, bool thumb) {
    BenchBus bus;
    std::memcpy(bus.memory.data(), PROGRAM, sizeof PROGRAM);
    emu_arm::Processor<M> cpu;
    // Only on models with ARMV5 set: clears bit 13 of the CP15 control register before the run.
    if constexpr (M::ARMV5) cpu.model.cp15.control &= ~(1u << 13);
    cpu.set_cpsr(emu_arm::mode::SYSTEM | emu_arm::psr::I | (thumb ? emu_arm::psr::T : 0));
    // Set here because the Thumb run starts at 0x2C and skips the ARM setup instructions at 0 and
    // 4 that load r1.
    cpu.registers[1] = 0x10000;
    cpu.registers[15] = thumb ? 0x2C : 0;
    cpu.reload_pipeline(bus);
    constexpr int BATCH = 10000;
    uint64_t steps = 0;
    for (auto _ : state) {
        for (int i = 0; i < BATCH; ++i) cpu.step(bus);
        steps += BATCH;
    }
    // Keeps the registers observable so the compiler cannot drop the stepping loop.
    benchmark::DoNotOptimize(cpu.registers);
    // kIsRate divides the step total by elapsed time, reporting instructions per second.
    state.counters["instructions/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}

// Each model, ARMv4T and ARMv5TE, runs the same program in both ARM and Thumb state.
void arm_loop_armv4t(benchmark::State& s) { run<emu_arm::model::Arm7tdmi>(s, false); }
void thumb_loop_armv4t(benchmark::State& s) { run<emu_arm::model::Arm7tdmi>(s, true); }
void arm_loop_armv5te(benchmark::State& s) { run<emu_arm::arm9::Arm946es>(s, false); }
void thumb_loop_armv5te(benchmark::State& s) { run<emu_arm::arm9::Arm946es>(s, true); }

BENCHMARK(arm_loop_armv4t);
BENCHMARK(thumb_loop_armv4t);
BENCHMARK(arm_loop_armv5te);
BENCHMARK(thumb_loop_armv5te);

}  // namespace
