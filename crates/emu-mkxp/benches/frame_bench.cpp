// One RPG Maker frame as the core sees it: the STEP, a 640x480 picture read from the link and its
// conversion into the frame, against a player stand-in that answers at once.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "emu_mkxp/mkxp.hpp"

namespace fs = std::filesystem;

static void BM_Frame640x480(benchmark::State& state) {
    fs::path root = fs::temp_directory_path() / ("mkxp-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::path app = root / "Game/Player.app/Contents";
    fs::create_directories(app / "MacOS");
    std::ofstream(root / "Game/Game.ini") << "[Game]\nTitle=Bench\n";
    std::ofstream(app / "Info.plist") << "<plist><dict><key>CFBundleExecutable</key><string>player</string></dict></plist>";
    std::ofstream(app / "MacOS/player") << "#!/bin/sh\nexec '" << MKXP_FAKE_BRIDGE << "'\n";
    fs::permissions(app / "MacOS/player", fs::perms::owner_all);
    {
        auto core = emu_mkxp::Mkxp::open(root / "Game", root / "RPG Maker");
        if (!core) {
            state.SkipWithError(core.error().message().c_str());
            return;
        }
        emu_core::core::Samples audio;
        emu_core::PlayerInput input;
        for (auto _ : state) {
            (*core)->run_frame({&input, 1}, audio);
            benchmark::DoNotOptimize(audio.data());
        }
        if ((*core)->ended()) state.SkipWithError(core.value()->ended()->c_str());
    }
    fs::remove_all(root);
}
BENCHMARK(BM_Frame640x480)->Unit(benchmark::kMicrosecond);
