// Reading JSON: a line nested far past the cap must be refused in a time that does not depend on
// how much of it the parser would have walked; a large ordinary document, and the depth scan's
// share of reading it, for comparison.

#include <benchmark/benchmark.h>

#include "emu_guide/json.hpp"
#include "kivrel_test/text.hpp"

using emu_guide::parse_strict;

namespace {

using kivrel_test::repeat;

constexpr size_t LINE = size_t{8} << 20;

// One 8 MiB line of open arrays (0) or open objects (1).
void deep_line(benchmark::State& state) {
    const std::string text = state.range(0) == 0 ? repeat("[", LINE) : repeat("{\"a\":", LINE / 5);
    for (auto _ : state) benchmark::DoNotOptimize(parse_strict(text));
}
BENCHMARK(deep_line)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// About 8 MiB of ordinary JSON: read whole (0), or only looked through for its depth (1).
void ordinary(benchmark::State& state) {
    const std::string item = R"({"type":"reasoning.text","text":"a step \"quoted\" [1] {x}","index":3,"extra":[1,2.5,null,true]},)";
    const std::string text = "[" + repeat(item, LINE / item.size()) + "{}]";
    for (auto _ : state) {
        if (state.range(0) == 0) benchmark::DoNotOptimize(parse_strict(text));
        else benchmark::DoNotOptimize(emu_core::json_depth::exceeds(text, emu_guide::MAX_DEPTH));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ordinary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// An object of many members (0: each a small object in an array; 1: one object of that many keys),
// whose reading must grow with the text, not with its square.
void wide(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(1));
    std::string text = state.range(0) == 0 ? "[" : "{";
    for (size_t i = 0; i < n; ++i) {
        if (i) text += ',';
        text += state.range(0) == 0 ? "{\"k\":" + std::to_string(i) + "}" : "\"k" + std::to_string(i) + "\":1";
    }
    text += state.range(0) == 0 ? "]" : "}";
    for (auto _ : state) benchmark::DoNotOptimize(parse_strict(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(wide)->Args({0, 20000})->Args({0, 80000})->Args({1, 20000})->Args({1, 80000})->Unit(benchmark::kMillisecond);

}  // namespace
