// Cutting an answer stream into lines: the cost of one block of a long unfinished line must not
// grow with what of that line has already arrived.

#include <benchmark/benchmark.h>

#include "emu_guide/chat.hpp"

using emu_guide::chat::LineBuffer;

namespace {

// One 8 KiB block after as much of the same line as the argument says.
void block_after(benchmark::State& state) {
    const std::string block(8192, 'x');
    const size_t before = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        LineBuffer lines;
        for (size_t n = 0; n < before; n += block.size()) lines.add(block, [](std::string_view) {});
        state.ResumeTiming();
        benchmark::DoNotOptimize(lines.add(block, [](std::string_view) {}));
    }
}
BENCHMARK(block_after)->Arg(0)->Arg(1 << 20)->Arg(4 << 20);

}  // namespace
