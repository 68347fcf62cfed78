// Costs of reading the store's catalogs and of filtering the offers while the player types.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "store/store.hpp"
#include "store_view/store_view.hpp"

namespace {

namespace st = kivrel::store;
using Json = nlohmann::ordered_json;

// About 2 MB of Universal-DB entries, DS and 3DS with several downloads each.
std::string universal_db_text() {
    // Entries are added until the dump passes 2,000,000 bytes. The list is re-dumped on every
    // step, but only during setup, outside the timed loop.
    Json list = Json::array();
    for (int i = 0; list.dump().size() < 2'000'000; ++i) {
        std::string s = "game-" + std::to_string(i);
        Json downloads = Json::object();
        // Five download entries per game, each with its own URL and size.
        for (const char* n : {".3dsx", ".cia", "-3ds.zip", ".nds", "-pc.7z"})
            downloads[s + n] = {{"url", "https://files.test/" + s + n}, {"size", 123456}};
        list.push_back({{"slug", s},
                        {"title", "Game number " + std::to_string(i)},
                        {"author", "Someone"},
                        {"categories", {"game"}},
                        {"systems", i % 2 ? Json{"DS"} : Json{"3DS"}},
                        {"description", "A game."},
                        {"long_description", std::string(400, 'x')},
                        {"created", "2020-01-01T00:00:00Z"},
                        {"screenshots", {{{"url", "https://pics.test/" + s + ".png"}}}},
                        {"image", "https://pics.test/" + s + "-icon.png"},
                        {"downloads", downloads}});
    }
    return list.dump();
}

// n entries in the HomebrewHub shape, wrapped in an object under "entries".
std::string homebrew_hub_text(int n) {
    Json entries = Json::array();
    for (int i = 0; i < n; ++i) {
        std::string s = "hh-" + std::to_string(i);
        entries.push_back({{"slug", s},
                           {"basepath", "entries"},
                           {"title", "Homebrew " + std::to_string(i)},
                           {"developer", {{{"name", "Dev"}}}},
                           {"tags", {"Puzzle", "Action", "GB Jam 2020", "Open Source"}},
                           {"typetag", "game"},
                           {"firstadded_date", "2021-02-03"},
                           {"screenshots", {"a.png", "b.png"}},
                           {"files", {{{"filename", s + ".gb"}, {"playable", true}, {"default", true}}}}});
    }
    return Json{{"entries", entries}}.dump();
}

// Each iteration parses both catalogs in full from the same text. The bytes counter reports how
// much text one iteration reads.
void BM_ParseCatalogs(benchmark::State& state) {
    std::string udb = universal_db_text();
    std::string hh = homebrew_hub_text(1700);
    for (auto _ : state) {
        auto a = st::parse(udb, st::Source::UniversalDb, "https://hub.test");
        auto b = st::parse(hh, st::Source::HomebrewHub, "https://hub.test");
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    state.counters["bytes"] = static_cast<double>(udb.size() + hh.size());
}
BENCHMARK(BM_ParseCatalogs)->Unit(benchmark::kMillisecond);

void BM_Refilter3000(benchmark::State& state) {
    // Parsed once, outside the timing. The dereference assumes the parse succeeds.
    auto offers = *st::parse(homebrew_hub_text(3000), st::Source::HomebrewHub, "https://hub.test");
    for (auto _ : state) {
        // Only the filter is timed. The query holds part of the Puzzle tag, which every entry
        // carries, and digits that appear in only some titles.
        auto shown = kivrel::store_view::filter(offers, st::Kind::Game, std::nullopt, "uzzle 29");
        benchmark::DoNotOptimize(shown);
    }
}
BENCHMARK(BM_Refilter3000)->Unit(benchmark::kMicrosecond);

}  // namespace

