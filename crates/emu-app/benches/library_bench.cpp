// Costs of a library of 10,000 and 40,000 games (about 840 bytes a record, the larger one near the
// reader's 32 MiB): reading the file, a save after one change (the file not read back), adding a batch
// of 500 games, and the set of its paths an Add Games call checks the chosen paths against.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kivrel_test/temp_dir.hpp"
#include "library/file.hpp"
#include "library/library.hpp"
#include "library/saver.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = kivrel::library;

lib::Game record(size_t i, const std::string& folder) {
    lib::Game g;
    const std::string name = fmt::format(
        "Game Number {:06} - The Long Adventure of Somebody in Some Place (USA, Europe) (Rev {}) (En,Fr,De,Es,It)", i,
        i % 3);
    g.path = fmt::format("{}/GBA/Series {:02}/{}.gba", folder, i % 97, name);
    g.platform = kivrel::rom_info::Platform::Gba;
    g.crc32 = static_cast<uint32_t>(i * 2654435761u);
    g.serial = fmt::format("A{:03}", i % 1000);
    g.title = fmt::format("Game Number {:06}: The Long Adventure of Somebody", i);
    g.name = name;
    g.looked_up = i % 2 == 0;
    g.play_time = std::chrono::seconds(i * 7 % 100000 + 1);
    g.randomized = lib::Randomized{fmt::format("{}/Hacks/{} (Random {}).gba", folder, name, i),
                                   "1.0.0-speedy-randomizer-settings-string-0123456789abcdef", static_cast<uint32_t>(i),
                                   false};
    return g;
}

lib::Library library_of(size_t n) {
    std::vector<lib::Game> games;
    games.reserve(n);
    for (size_t i = 0; i < n; ++i) games.push_back(record(i, "/home/player/Games/My Very Big Collection"));
    return lib::Library(std::move(games));
}

// A library of the benchmark's number of games written to a file of its own, with the owner of its
// writes over it as read.
struct SavedLibrary {
    kivrel_test::TempDir dir;
    fs::path file = dir.path() / "library.toml";
    lib::Library library;
    std::unique_ptr<lib::Saver> saver;

    explicit SavedLibrary(benchmark::State& state) : library(library_of(static_cast<size_t>(state.range(0)))) {
        std::ofstream(file, std::ios::binary) << *lib::to_text(library.games());
        saver = std::make_unique<lib::Saver>(file, library, lib::stamp_of(file));
    }
};

void BM_LoadLibrary(benchmark::State& state) {
    const SavedLibrary saved(state);
    for (auto _ : state) benchmark::DoNotOptimize(lib::load(saved.file));
}
BENCHMARK(BM_LoadLibrary)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// A save after one change on the thread that made it, as at the quit: the change handed over and written.
void BM_SaveAfterOneChange(benchmark::State& state) {
    SavedLibrary saved(state);
    for (auto _ : state) {
        saved.library.edit(0, [](lib::Game& g) { g.play_time += std::chrono::seconds(1); });
        auto w = saved.saver->finish(saved.library);
        if (!w.report.written) state.SkipWithError("the library was not written");
    }
}
BENCHMARK(BM_SaveAfterOneChange)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// The same as the library window saves: the saver's copy follows the change, then is written (on
// a background thread in the program; the UI thread only hands over the changed record).
void BM_WriterAfterOneChange(benchmark::State& state) {
    SavedLibrary saved(state);
    for (auto _ : state) {
        saved.library.edit(0, [](lib::Game& g) { g.play_time += std::chrono::seconds(1); });
        saved.saver->hand(saved.library);
        if (!saved.saver->begin()) state.SkipWithError("nothing to write");
        benchmark::DoNotOptimize(saved.saver->write());
        (void)saved.saver->ended();
    }
}
BENCHMARK(BM_WriterAfterOneChange)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// Reading the file a piece at a time, as the library window does at start: until the first piece,
// and whole.
void BM_LoadInPieces(benchmark::State& state) {
    const SavedLibrary saved(state);
    double first = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bool got = false;
        auto end = lib::load_in_pieces(saved.file, 512 * 1024, [&](std::vector<lib::Game> games) {
            if (!got) first += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            got = true;
            benchmark::DoNotOptimize(games);
            return true;
        });
        benchmark::DoNotOptimize(end);
    }
    state.counters["first_piece_s"] = first / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LoadInPieces)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_AddABatch(benchmark::State& state) {
    const lib::Library held = library_of(static_cast<size_t>(state.range(0)));
    std::vector<lib::Game> batch;
    for (size_t i = 0; i < 500; ++i) batch.push_back(record(i, "/home/player/Downloads"));
    for (auto _ : state) {
        state.PauseTiming();
        lib::Library l = held;
        state.ResumeTiming();
        benchmark::DoNotOptimize(l.add_all(batch));
    }
}
BENCHMARK(BM_AddABatch)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_PathsAnAdditionChecks(benchmark::State& state) {
    const lib::Library l = library_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        lib::PathSet taken;
        for (const auto& g : l.games()) {
            taken.insert(g.path);
            if (g.randomized) taken.insert(g.randomized->image);
        }
        benchmark::DoNotOptimize(taken.contains("/home/player/Downloads/new.gba"));
    }
}
BENCHMARK(BM_PathsAnAdditionChecks)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
