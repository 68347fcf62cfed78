// Frames of two linked consoles: each frame alone while their Wi-Fi units sleep, and in
// 512-cycle lockstep once the programs have powered them and send every frame.
#include <benchmark/benchmark.h>

#include "emu_nds/link.hpp"
#include "emu_nds/machine.hpp"
#include "fixture.hpp"

namespace {

void linked_frames(benchmark::State& state, const char* arm7) {
    auto rom = nds_test::make_rom(nds_test::read_program("debug9"), nds_test::read_program(arm7));
    emu_core::Media m[2];
    m[0].rom = m[1].rom = rom;
    auto pair = std::move(emu_nds::link::Linked::create(m)).value();
    emu_core::core::Samples audio;
    for (int f = 0; f < 5; ++f) pair->run_frame({}, audio);
    for (auto _ : state) {
        audio.clear();
        pair->run_frame({}, audio);
        benchmark::DoNotOptimize(audio.data());
    }
}

void BM_LinkedAsleep(benchmark::State& state) { linked_frames(state, "idle7"); }
void BM_LinkedOverTheAir(benchmark::State& state) { linked_frames(state, "wifi7"); }
BENCHMARK(BM_LinkedAsleep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkedOverTheAir)->Unit(benchmark::kMillisecond);

}  // namespace
