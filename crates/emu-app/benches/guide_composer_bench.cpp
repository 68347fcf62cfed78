// One keystroke at the end of a 4 KB question: the command, then the field measured and laid out again with real
// shaping, as a frame after a key press does. The figure to watch is the time per keystroke.

#include <benchmark/benchmark.h>

#include <string>

#include "guide/composer/actions.hpp"
#include "guide/composer/composer.hpp"
#include "uifw/app.hpp"
#include "uifw/test.hpp"
#include "uifw/window.hpp"

namespace {

using kivrel::guide::composer::Composer;

struct Panel {
    uifw::Entity<Composer> composer;
    uifw::AnyElement render(uifw::Window&, uifw::Context<Panel>&) {
        return uifw::div().size_full().child(uifw::div().w(uifw::px(320)).child(uifw::view(composer)));
    }
};

std::string question(size_t bytes) {
    const std::string words = "Where do I find the silver key after the bridge in the second tower, and what opens it? ";
    std::string s;
    for (int i = 0; s.size() < bytes; ++i) {
        s += words;
        if (i % 8 == 7) s.back() = '\n';  // a paragraph every eight sentences
    }
    s.resize(bytes);
    return s;
}

void BM_KeystrokeAtTheEndOf4KB(benchmark::State& state) {
    uifw::test::TestApp t;
    auto h = t.open_window<Panel>({400, 300}, 1, [](uifw::Window& w, uifw::App& app) {
        return app.new_entity<Panel>([&](uifw::Context<Panel>&) {
            auto c = app.new_entity<Composer>([](uifw::Context<Composer>& cx) { return Composer(cx); });
            c.update(app, [&](Composer& c, uifw::Context<Composer>& cx) {
                c.set_text(question(4096), cx);
                c.focus_handle.focus(w);
            });
            return Panel{c};
        });
    });
    uifw::Window& w = t.window(h.id());
    auto composer = h.root().read(t.app()).composer;
    t.draw();
    for (auto _ : state) {
        // Type a character and lay out; then take it back so the question keeps its size.
        composer.update(t.app(), [](Composer& c, uifw::Context<Composer>& cx) { c.insert("x", cx); });
        t.draw();
        w.dispatch_action(kivrel::guide::composer::Backspace());
        t.draw();
    }
    if (!composer.read(t.app()).layout_current()) state.SkipWithError("the layout did not follow the edits");
    state.counters["per_keystroke"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 2, benchmark::Counter::kIsRate |
                                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_KeystrokeAtTheEndOf4KB)->Unit(benchmark::kMicrosecond);

}  // namespace
