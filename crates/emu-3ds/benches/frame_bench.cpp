// One frame's round trip through the real helper with the fake core: the request, the core's frame,
// the picture cut into both screens in the shared block, and the answer read into the two frames.

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "emu_3ds/host.hpp"
#include "emu_3ds/shared_pixels.hpp"
#include "emu_3ds/three_ds.hpp"

namespace fs = std::filesystem;

namespace {

void round_trip(benchmark::State& state, bool vulkan) {
    std::signal(SIGPIPE, SIG_IGN);
    if (vulkan) ::unsetenv("KIVREL_3DS_RENDERER");
    else ::setenv("KIVREL_3DS_RENDERER", "software", 1);
    fs::path dir = fs::temp_directory_path() / ("kivrel-3ds-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "console");
    std::ofstream(dir / "Game.3ds") << "";
    auto opened = emu_3ds::ThreeDs::open_with(dir / "Game.3ds", dir / "data", dir / "console", HELPER,
                                              {FAKE_CORE, std::nullopt});
    if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return;
    }
    auto& core = **opened;
    core.set_render_scale(uint32_t(state.range(0)));
    emu_core::core::Samples audio;
    for (auto _ : state) {
        audio.clear();
        core.run_frame({}, audio);
    }
    if (core.ended()) state.SkipWithError(core.ended()->c_str());
    opened->reset();
    fs::remove_all(dir);
}

void BM_FrameSoftware(benchmark::State& state) { round_trip(state, false); }
void BM_FrameLavapipe(benchmark::State& state) { round_trip(state, true); }

// The helper's own share of a frame: both screens cut from the core's picture into the block.
void BM_CutScreens(benchmark::State& state) {
    uint32_t s = uint32_t(state.range(0));
    emu_3ds::host::Picture picture;
    picture.resize(400 * s, 480 * s);
    std::vector<uint8_t> block(emu_3ds::shared_pixels::SIZE);
    auto screens = emu_3ds::host::screens_of(picture);
    for (auto _ : state) {
        emu_3ds::host::cut_screens(picture, screens, block.data());
        benchmark::DoNotOptimize(block.data());
    }
}

}  // namespace

BENCHMARK(BM_CutScreens)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameSoftware)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameLavapipe)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
