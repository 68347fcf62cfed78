// Frames per second of a headless machine running a busy program.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "emu_gba/gba.hpp"

static void BM_GbaFrame(benchmark::State& state) {
    std::vector<uint8_t> rom(0x400, 0);
    rom[0xB2] = 0x96;
    // A loop of ALU work and stores in ROM, with the display in mode 0 showing BG0.
    const uint32_t program[] = {0xE3A01301, 0xE3A02C01, 0xE1C120B0, 0xE3A03402, 0xE2800001,
                                0xE0811000, 0xE5830000, 0xEAFFFFFB};
    for (size_t i = 0; i < std::size(program); ++i)
        for (int k = 0; k < 4; ++k) rom[i * 4 + k] = static_cast<uint8_t>(program[i] >> (8 * k));
    emu_core::Media media;
    media.rom = rom;
    auto created = emu_gba::Gba::create(media);
    std::unique_ptr<emu_gba::Gba> gba = std::move(created).value();
    emu_core::core::Samples audio;
    for (auto _ : state) {
        audio.clear();
        gba->run_frame({}, audio);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GbaFrame)->Unit(benchmark::kMicrosecond);
