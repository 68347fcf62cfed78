// Headless frames per second of the GBA core on public test programs: 600 frames per run.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "emu_core/media.hpp"
#include "emu_gba/gba.hpp"

namespace {

// Each benchmark iteration runs this many frames. The rate counter multiplies iterations by it.
constexpr int FRAMES = 600;

// A missing file yields an empty vector, which Gba::create rejects as shorter than the header.
// That rejection is the skip path below.
std::vector<uint8_t> read_rom(const char* relative) {
    std::ifstream in(std::filesystem::path(KIVREL_SHARED_DIR) / "testroms/gba" / relative, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void run_frames(benchmark::State& state, const char* relative) {
    std::vector<uint8_t> rom = read_rom(relative);
    emu_core::Media media;
    media.rom = rom;
    auto created = emu_gba::Gba::create(media);
    if (!created) {
        state.SkipWithError("the test program is missing");
        return;
    }
    auto gba = std::move(created).value();
    emu_core::core::Samples audio;
    for (auto _ : state) {
        for (int i = 0; i < FRAMES; ++i) {
            gba->run_frame({}, audio);
            // Clearing each frame keeps the sample buffer from growing across the 600-frame run.
            audio.clear();
        }
    }
    // kIsRate divides the total frame count by the measured time, giving frames per second.
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * FRAMES, benchmark::Counter::kIsRate);
}

void BM_ArmSuite(benchmark::State& state) { run_frames(state, "jsmolka-gba-tests/arm/arm.gba"); }
void BM_ThumbSuite(benchmark::State& state) { run_frames(state, "jsmolka-gba-tests/thumb/thumb.gba"); }
void BM_FuzzArm(benchmark::State& state) { run_frames(state, "fuzzarm/FuzzARM.gba"); }
void BM_WindowMidframe(benchmark::State& state) { run_frames(state, "destoer-gba-tests/window_midframe/window_midframe.gba"); }

BENCHMARK(BM_ArmSuite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbSuite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FuzzArm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowMidframe)->Unit(benchmark::kMillisecond);

}  // namespace
