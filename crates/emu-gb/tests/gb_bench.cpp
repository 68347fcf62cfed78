// Headless frames per second of the Game Boy core on real programs.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "emu_core/media.hpp"
#include "emu_gb/gb.hpp"

namespace {

// A missing file leaves the stream failed and the vector empty, which Gb::create refuses as
// shorter than the header, so the benchmark is skipped.
std::vector<uint8_t> read_rom(const char* relative) {
    std::ifstream in(std::filesystem::path(KIVREL_SHARED_DIR) / "testroms/gb" / relative, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void run_frames(benchmark::State& state, const char* relative, uint8_t colours) {
    auto rom = read_rom(relative);
    emu_core::Media media;
    media.rom = rom;
    // Colour option 0 runs a monochrome program on the monochrome model.
    media.gb_colours[0] = colours;
    auto gb = emu_gb::Gb::create(media);
    if (!gb) {
        state.SkipWithError("the test program is missing");
        return;
    }
    emu_core::core::Samples audio;
    // Each iteration is one frame; the samples are cleared so the buffer does not grow across
    // iterations.
    for (auto _ : state) {
        gb.value()->run_frame({}, audio);
        audio.clear();
    }
    state.SetItemsProcessed(state.iterations());
    // kIsRate divides the iteration count by elapsed time, giving frames per second.
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ColourDemo(benchmark::State& state) { run_frames(state, "homebrew/back-to-color/demo.gbc", 0); }
void BM_CpuInstructions(benchmark::State& state) { run_frames(state, "blargg/cpu_instrs/cpu_instrs.gb", 0); }
void BM_MonochromeAcid(benchmark::State& state) { run_frames(state, "dmg-acid2/dmg-acid2.gb", 0); }

BENCHMARK(BM_ColourDemo)->MinTime(2.0);
BENCHMARK(BM_CpuInstructions)->MinTime(2.0);
BENCHMARK(BM_MonochromeAcid)->MinTime(1.0);

}  // namespace
