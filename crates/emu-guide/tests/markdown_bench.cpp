// Streaming a long answer: the cost of one push must not grow with the answer's length.

#include <benchmark/benchmark.h>

#include "emu_guide/markdown.hpp"

using emu_guide::markdown::Document;

namespace {

std::string answer() {
    const char* chunk =
        "## Route 210\n\nHead north from **Solaceon Town** through the _fog_; you need [Defog](https://bulbapedia."
        "bulbagarden.net/wiki/Defog) first. [Bulbapedia](https://bulbapedia.bulbagarden.net/wiki/Route_210)\n\n"
        "- Scyther in the tall grass, `5%`\n- Chansey, morning only\n  - needs the *Poké Radar*\n\n"
        "| Pokémon | Level | Rate |\n|---|:-:|--:|\n| Scyther | 20 | 5% |\n| Chansey | 22 | 1% |\n\n"
        "![Route 210](wiki:Route_210)\n\n> Tip: use ~~Repel~~ Max Repel.\n\n";
    std::string out;
    while (out.size() < 30000) out += chunk;
    out.resize(30000);
    return out;
}

// Pushes 20-byte pieces starting at the offset given as the argument.
void push_at(benchmark::State& state) {
    static const std::string text = answer();
    size_t at = static_cast<size_t>(state.range(0));
    Document d;  // built and dropped outside the timed part
    for (auto _ : state) {
        state.PauseTiming();
        d = Document{};
        d.source = text.substr(0, at);
        d.reparse(0, true);
        state.ResumeTiming();
        for (size_t k = 0; k < 10; ++k) d.push(std::string_view(text).substr(at + k * 20, 20));
        benchmark::DoNotOptimize(d.blocks.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10);
}

}  // namespace

BENCHMARK(push_at)->Arg(1000)->Arg(15000)->Arg(29700)->Unit(benchmark::kMicrosecond);
