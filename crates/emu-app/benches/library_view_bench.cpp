// The library screen with 100 and 10,000 games: one frame of the view (render, layout, prepaint and
// paint in the headless window), an arrow key with the frame after it, a wheel step with its frame,
// and the heap the view holds once drawn. A frame, a key and a wheel step should cost about the same
// at both sizes, and the heap should grow by little more than the games' records.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "library_view/library_view.hpp"
#include "uifw/test.hpp"

namespace {

namespace lv = kivrel::library_view;
using kivrel::library::Game;
using kivrel::rom_info::Platform;

size_t heap_in_use() { return mallinfo2().uordblks; }

std::vector<Game> games(size_t n) {
    static const char* const words[] = {"Legend", "Quest", "Shadow", "Crystal", "Dragon", "Island", "Star", "Knight"};
    static const Platform platforms[] = {Platform::Gb, Platform::Gbc, Platform::Gba, Platform::Nds};
    std::vector<Game> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Game g;
        g.title = std::string(words[i % 8]) + " of the " + words[(i / 8) % 8] + " " + std::to_string(i);
        g.platform = platforms[i % 4];
        g.path = "/games/library/" + std::to_string(i) + ".gba";
        g.crc32 = static_cast<uint32_t>(i * 2654435761u);
        out.push_back(std::move(g));
    }
    return out;
}

// A 1280x800 window showing the library view over `n` games, drawn once.
struct Screen {
    uifw::test::TestApp t;
    uifw::WindowHandle<lv::LibraryView> h;
    size_t held = 0;  // heap bytes the library and its window hold after a frame

    explicit Screen(size_t n) {
        size_t before = heap_in_use();
        kivrel::library::Library lib(games(n));
        h = t.open_window<lv::LibraryView>({1280, 800}, 1, [&](uifw::Window&, uifw::App& app) {
            return app.new_entity<lv::LibraryView>([&](lv::LibraryView::Cx& cx) {
                return lv::LibraryView::create(std::move(lib), std::nullopt, std::nullopt,
                                               lv::LibraryView::Options{.housekeeping = false}, cx);
            });
        });
        t.run_until_parked();
        t.draw();
        redraw();
        held = heap_in_use() - before;
    }
    uifw::Window& window() { return t.window(h.id()); }
    void redraw() {
        window().refresh();
        t.draw();
    }
    void wheel(float dy) {
        t.scroll(window(), {640, 500}, uifw::ScrollDelta{false, 0, dy});
        t.draw();
    }
    void key(const char* name) {
        (void)h.update(t.app(), [&](lv::LibraryView& v, uifw::Window&, lv::LibraryView::Cx& cx) {
            uifw::KeyDownEvent e;
            e.keystroke.key = name;
            v.key_down(e, cx);
        });
        t.draw();
    }
};

void count(benchmark::State& state, const Screen& s) {
    state.counters["heap_bytes"] = static_cast<double>(s.held);
    state.counters["heap_bytes_per_game"] = static_cast<double>(s.held) / static_cast<double>(state.range(0));
}

void BM_LibraryFrame(benchmark::State& state) {
    Screen s(static_cast<size_t>(state.range(0)));
    for (auto _ : state) s.redraw();
    count(state, s);
}
BENCHMARK(BM_LibraryFrame)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// Down and up in turn, each with the frame it causes, from the middle of the grid: the sixth of the
// twelve rows 100 games fill at this width, so both sizes draw rows above and below the chosen one.
void BM_LibraryKey(benchmark::State& state) {
    Screen s(static_cast<size_t>(state.range(0)));
    for (int i = 0; i < 6; ++i) s.key("down");
    bool down = true;
    for (auto _ : state) {
        s.key(down ? "down" : "up");
        down = !down;
    }
    count(state, s);
}
BENCHMARK(BM_LibraryKey)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// A wheel step down and one back up in turn, each with the frame it causes, below the first rows.
void BM_LibraryScroll(benchmark::State& state) {
    Screen s(static_cast<size_t>(state.range(0)));
    for (int i = 0; i < 3; ++i) s.wheel(-200);
    bool down = true;
    for (auto _ : state) {
        s.wheel(down ? -100 : 100);
        down = !down;
    }
    count(state, s);
}
BENCHMARK(BM_LibraryScroll)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// The first frame of a new library screen.
void BM_LibraryFirstFrame(benchmark::State& state) {
    for (auto _ : state) {
        Screen s(static_cast<size_t>(state.range(0)));
        benchmark::DoNotOptimize(s.held);
    }
}
BENCHMARK(BM_LibraryFirstFrame)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
