// Streaming a long answer: the cost of one push must not grow with the answer's length, and a
// long block must stream in time that grows with its new bytes.

#include <benchmark/benchmark.h>

#include <cstdlib>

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

// A whole answer of `size` bytes pushed in pieces of `piece` bytes, then closed.
void stream_whole(benchmark::State& state, const std::string& text, size_t piece) {
    for (auto _ : state) {
        Document d;
        for (size_t at = 0; at < text.size(); at += piece) d.push(std::string_view(text).substr(at, piece));
        d.reparse(d.has_definitions || d.starts.empty() ? 0 : emu_guide::markdown::line_start(d.source, d.starts.back()),
                  false);
        benchmark::DoNotOptimize(d.blocks.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// `text` parsed whole, as a closing or reopening parse does.
void parse_whole(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        Document d;
        d.source = text;
        d.reparse(0, false);
        benchmark::DoNotOptimize(d.blocks.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// KIVREL_BENCH_SCALE divides the sizes (for a run on slow code).
size_t scaled(size_t n) {
    const char* s = std::getenv("KIVREL_BENCH_SCALE");
    size_t k = s ? std::strtoul(s, nullptr, 10) : 1;
    return n / (k ? k : 1);
}

// One paragraph of words, 100 KB, in 20-byte pieces.
void long_paragraph(benchmark::State& state) {
    std::string text;
    const size_t size = scaled(100000);
    for (size_t i = 0; text.size() < size; ++i) text += (i % 7 == 0 ? "Route " : "north ");
    text.resize(size);
    stream_whole(state, text, 20);
}

// A paragraph of one word and 400 KB of "**", in 4 KiB pieces.
void emphasis_run(benchmark::State& state) {
    const size_t size = scaled(400000);
    std::string text = "Bold ";
    while (text.size() < size) text += "**";
    stream_whole(state, text, 4096);
}

// A paragraph of 4 MB (state.range(1): 0 plain words, 1 with emphasis, links and code) arriving in
// pieces of state.range(0) bytes: a fast server can hand a commit megabytes at once.
void big_pieces(benchmark::State& state) {
    std::string text;
    const size_t size = scaled(4 << 20);
    if (state.range(1) == 0)
        for (size_t i = 0; text.size() < size; ++i) text += (i % 7 == 0 ? "Route " : "north ");
    else
        while (text.size() < size)
            text += "Take the **lift** to the [second tower](https://wiki.example/Tower), press `A` and *wait*. ";
    text.resize(size);
    stream_whole(state, text, static_cast<size_t>(state.range(0)));
}

// 100,000 "[" then 100,000 of `close` (state.range(0): "](u)", or a whole link "[a](u)"), parsed whole.
void open_brackets(benchmark::State& state) {
    const size_t n = scaled(100000);
    std::string text(n, '[');
    for (size_t i = 0; i < n; ++i) text += state.range(0) ? "[a](u)" : "](u)";
    parse_whole(state, text);
}

// A whole text parsed at once, as a closing or reopening parse does: state.range(0) 0 is one
// paragraph of plain words (4 MB), 1 is 100,000 short paragraphs, 2 is a paragraph of lines with
// emphasis, links and code.
void whole_text(benchmark::State& state) {
    std::string text;
    const size_t size = scaled(4 << 20);
    if (state.range(0) == 0) {
        for (size_t i = 0; text.size() < size; ++i) text += (i % 7 == 0 ? "Route " : "north ");
    } else if (state.range(0) == 1) {
        for (int i = 0; i < static_cast<int>(scaled(100000)); ++i)
            text += "Paragraph " + std::to_string(i) + " tells where the key is.\n\n";
    } else {
        while (text.size() < size)
            text += "Take the **lift** to the [second tower](https://wiki.example/Tower), press `A` and *wait*.\n";
    }
    parse_whole(state, text);
}

}  // namespace

BENCHMARK(push_at)->Arg(1000)->Arg(15000)->Arg(29700)->Unit(benchmark::kMicrosecond);
BENCHMARK(long_paragraph)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(big_pieces)->Args({256 << 10, 0})->Args({1 << 20, 0})->Args({256 << 10, 1})->Args({1 << 20, 1})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(emphasis_run)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(whole_text)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(open_brackets)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
