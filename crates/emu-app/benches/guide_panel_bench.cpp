// A 30 KB answer streamed in 20-byte pieces through the Guide panel's pump: each piece crosses from
// the answer's thread, is committed into the answer document and the panel is drawn, as a frame
// after a commit is. The figures to watch are the times per commit early and late in the answer;
// they should be alike. Then a frame of the window with the finished answer open and idle, as each
// game picture draws one.
//
// Then the steps the UI thread takes with a huge answer (one paragraph of 16 MiB, or 100,000 short
// paragraphs; KIVREL_GUIDE_BIG_MB sets the paragraph's size): a commit and frame at its end, the
// finish, a frame while the answer is being closed and once it is, quitting right after the finish,
// and reopening the saved conversation with the frame after it. Each of them should take a few
// milliseconds whatever the answer's size.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <optional>
#include <string>

#include "guide/composer/composer.hpp"
#include "guide/mod.hpp"
#include "openrouter/openrouter.hpp"
#include "uifw/test.hpp"

namespace {

namespace chat = emu_guide::chat;
using kivrel::guide::GuidePanel;
using namespace std::chrono_literals;

constexpr size_t ANSWER_BYTES = 30 * 1024;
constexpr size_t PIECE = 20;
constexpr int COMMITS = 150;  // measured per run: 3 KB of the answer

// A Markdown answer of paragraphs, lists, headings and a code block now and then.
std::string answer_text(size_t bytes) {
    const std::string sentence = "The **silver key** lies past the bridge in the [second tower](https://wiki.example/Tower), behind a cracked wall. ";
    std::string s;
    for (int i = 0; s.size() < bytes; ++i) {
        switch (i % 6) {
            case 0: s += "## Part " + std::to_string(i / 6 + 1) + "\n\n"; break;
            case 3: s += "- Take the lift\n- Press the *blue* switch\n- Walk `north` twice\n\n"; break;
            case 5: s += "```\nA, B, A, Start\n```\n\n"; break;
            default:
                for (int k = 0; k < 3; ++k) s += sentence;
                s += "\n\n";
        }
    }
    s.resize(bytes);
    return s;
}

// The answer's events, handed to the question's thread as the benchmark feeds them.
struct Feed {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::optional<chat::Event>> queue;
    void push(std::optional<chat::Event> e) {
        std::lock_guard l(lock);
        queue.push_back(std::move(e));
        changed.notify_all();
    }
    void run(const chat::Stop& stop, const std::function<void(chat::Event)>& sink) {
        for (;;) {
            std::optional<chat::Event> next;
            {
                std::unique_lock l(lock);
                changed.wait_for(l, 50ms, [&] { return !queue.empty() || stop.stopped(); });
                if (stop.stopped()) return sink(chat::Event::stopped());
                if (queue.empty()) continue;
                next = std::move(queue.front());
                queue.pop_front();
            }
            if (!next) return;
            sink(std::move(*next));
        }
    }
};

struct Host {
    uifw::Entity<GuidePanel> panel;
    uifw::AnyElement render(uifw::Window&, uifw::Context<Host>&) {
        using namespace uifw;
        return div().size_full().child(cached_view(panel, style().w(px(380)).h(px(700)).flex_col()));
    }
};

struct Stream {
    std::filesystem::path dir;
    std::shared_ptr<Feed> feed = std::make_shared<Feed>();
    std::optional<uifw::test::TestApp> t;
    uifw::WindowHandle<Host> h;
    std::string text;
    size_t sent = 0;

    explicit Stream(std::string answer = answer_text(ANSWER_BYTES)) : text(std::move(answer)) {
        char tmpl[] = "/tmp/kivrel-guide-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::setenv("KIVREL_HOME", (dir / "home").c_str(), 1);
        ::unsetenv("OPENROUTER_API_KEY");
        t.emplace();
        emu_guide::key::KeyStore keys{dir / "OpenRouter"};
        (void)keys.save("sk-or-v1-bench");
        kivrel::openrouter::OpenRouter::install(t->app(), keys, emu_guide::api::Endpoints{"https://127.0.0.1:9"});
        kivrel::guide::Options o;
        auto f = feed;
        o.ask = [f](std::string_view, std::string_view, const chat::Request&, const chat::Stop& stop,
                    const std::function<void(chat::Event)>& sink) { f->run(stop, sink); };
        o.reduce_motion = [] { return false; };
        t->app().set_global(std::move(o));
        h = t->open_window<Host>({380, 700}, 1, [](uifw::Window&, uifw::App& app) {
            auto composer = app.new_entity<kivrel::guide::composer::Composer>(
                [](uifw::Context<kivrel::guide::composer::Composer>& c) { return kivrel::guide::composer::Composer(c); });
            auto panel = app.new_entity<GuidePanel>([&](GuidePanel::Cx& cx) { return GuidePanel(composer, cx); });
            return app.new_entity<Host>([&](uifw::Context<Host>&) { return Host{panel}; });
        });
        update([](GuidePanel& p, GuidePanel::Cx& cx) {
            kivrel::guide::GuideGame g;
            g.key = "nintendo-ds-bench";
            g.context.title = "Golden Sun";
            g.context.system = emu_guide::game::GameSystem::Nds;
            p.set_game(g, cx);
            p.send(std::string("Where is the silver key?"), nullptr, cx);
        });
        feed->push(chat::Event::started("openai/gpt-6-luna", "Fake"));
        t->draw();
    }
    ~Stream() {
        feed->push(std::nullopt);
        t.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    template <class F>
    void update(F f) {
        panel().update(t->app(), [&](GuidePanel& p, GuidePanel::Cx& cx) { f(p, cx); });
    }
    uifw::Entity<GuidePanel> panel() { return h.root().read(t->app()).panel; }
    const GuidePanel& p() { return panel().read(t->app()); }

    // One piece in, committed and drawn; `ui_ms` gets the milliseconds of the commit and the frame
    // (the piece's way from the answer's thread left out).
    bool step(size_t piece = PIECE, bool draw = true, double* ui_ms = nullptr) {
        if (sent >= text.size()) return false;
        const size_t n = std::min(piece, text.size() - sent);
        feed->push(chat::Event::text_piece(text.substr(sent, n)));
        sent += n;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (p().chat.turns[0].answer.text.size() < sent) {
            if (std::chrono::steady_clock::now() > until) return false;
            t->run_until_parked();
        }
        const auto t0 = std::chrono::steady_clock::now();
        t->advance_clock(120ms);  // the commit timer's wait
        if (draw) t->draw();
        else t->run_until_parked();
        if (ui_ms) *ui_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        return p().live && p().live->committed == sent;
    }
};

void stream_commits(benchmark::State& state, size_t start) {
    Stream s;
    while (s.sent < start)
        if (!s.step()) return state.SkipWithError("the answer did not stream");
    for (auto _ : state)
        if (!s.step()) return state.SkipWithError("a piece was not committed");
    state.counters["answer_kb"] = double(s.sent) / 1024.0;
    state.counters["blocks"] = double(s.p().documents[0].blocks.size());
    state.counters["per_commit"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CommitEarly(benchmark::State& state) { stream_commits(state, 0); }
void BM_CommitMiddle(benchmark::State& state) { stream_commits(state, ANSWER_BYTES / 2 - COMMITS * PIECE); }
void BM_CommitLate(benchmark::State& state) { stream_commits(state, ANSWER_BYTES - COMMITS * PIECE); }

void BM_IdleFrameBesideTheAnswer(benchmark::State& state) {
    Stream s;
    while (s.sent < s.text.size())
        if (!s.step()) return state.SkipWithError("the answer did not stream");
    s.feed->push(chat::Event::finished(chat::Finish{}));
    for (int spins = 0; s.p().live; ++spins) {
        if (spins > 200000) return state.SkipWithError("the answer did not finish");
        s.t->run_until_parked();
    }
    s.t->advance_clock(1s);
    s.t->draw();
    const uint64_t rows = s.p().rows_built;
    for (auto _ : state) {
        s.h.root().update(s.t->app(), [](Host&, uifw::Context<Host>& cx) { cx.notify(); });
        s.t->draw();
    }
    state.counters["rows_built_per_frame"] = double(s.p().rows_built - rows) / double(state.iterations());
}

// ---- huge answers

size_t big_bytes() {
    const char* mb = std::getenv("KIVREL_GUIDE_BIG_MB");
    size_t n = mb ? std::strtoul(mb, nullptr, 10) : 16;
    return (n ? n : 16) << 20;
}

// state.range(0): 0, one paragraph of plain words; 1, 100,000 short paragraphs.
std::string big_text(int64_t kind) {
    std::string s;
    if (kind == 0) {
        const size_t size = big_bytes();
        const char* words[] = {"north ", "of ", "the ", "bridge ", "lies ", "a ", "cracked ", "wall. "};
        for (size_t i = 0; s.size() < size; ++i) s += words[i % 8];
        s.resize(size - 1);
        s += '.';
    } else {
        for (int i = 0; i < 100000; ++i) s += "Paragraph " + std::to_string(i) + " tells where the key is.\n\n";
    }
    return s;
}

// The huge answer streamed in large pieces, drawn once at its end.
std::unique_ptr<Stream> streamed(benchmark::State& state) {
    auto s = std::make_unique<Stream>(big_text(state.range(0)));
    while (s->sent < s->text.size())
        if (!s->step(256 * 1024, false)) {
            state.SkipWithError("the answer did not stream");
            return nullptr;
        }
    s->t->draw();
    state.counters["answer_mb"] = double(s->text.size()) / double(1 << 20);
    return s;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A frame that draws the panel again: the milliseconds its layout and paint take (the work the
// loop had waiting, background saves included, done before).
double redraw(Stream& s) {
    s.h.root().update(s.t->app(), [](Host&, uifw::Context<Host>& cx) { cx.notify(); });
    s.update([](GuidePanel&, GuidePanel::Cx& cx) { cx.notify(); });
    s.t->run_until_parked();
    auto t0 = std::chrono::steady_clock::now();
    s.t->app().draw_dirty_windows();
    double ms = ms_since(t0);
    s.t->run_until_parked();
    return ms;
}

// The answer ends as the Finished event ends it (its ending set, then finish).
void finish(Stream& s) {
    s.update([](GuidePanel& p, GuidePanel::Cx& cx) {
        p.chat.turns[0].answer.ending = {emu_guide::conversation::Ending::Kind::Done, {}};
        p.finish(cx);
    });
}

// Lets the loop run until the answer's closing parse is in place (or 120 s pass).
bool closed(Stream& s) {
    auto until = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        s.t->run_until_parked();
        if (!s.p().parsing()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
}

void BM_BigCommit(benchmark::State& state) {
    auto s = streamed(state);
    if (!s) return;
    for (int i = 0; i < 200; ++i) s->text += " north of the bridge";
    for (auto _ : state) {
        double ms = 0;
        if (!s->step(PIECE, true, &ms)) return state.SkipWithError("a piece was not committed");
        state.SetIterationTime(ms / 1000.0);
    }
}

void BM_BigFinish(benchmark::State& state) {
    auto s = streamed(state);
    if (!s) return;
    for (auto _ : state) finish(*s);
    auto t0 = std::chrono::steady_clock::now();
    state.counters["frame_while_closing_ms"] = redraw(*s);
    if (!closed(*s)) return state.SkipWithError("the closing parse did not end");
    state.counters["closing_wall_ms"] = ms_since(t0);
    state.counters["frame_after_ms"] = redraw(*s);
    state.counters["idle_frame_ms"] = redraw(*s);
}

// Quitting right after the answer ended: the window and the app go while the closing parse runs.
void BM_BigQuitAfterFinish(benchmark::State& state) {
    auto s = streamed(state);
    if (!s) return;
    for (auto _ : state) {
        s->update([](GuidePanel& p, GuidePanel::Cx& cx) { p.stop_answer(cx); });
        s->t.reset();
    }
}

void BM_BigReopen(benchmark::State& state) {
    auto s = streamed(state);
    if (!s) return;
    finish(*s);
    if (!closed(*s)) return state.SkipWithError("the closing parse did not end");
    const std::string id = s->p().chat.id;
    std::optional<emu_guide::conversation::Chat> saved;
    for (int tries = 0; tries < 6000; ++tries) {
        s->t->run_until_parked();
        saved = s->p().store.latest(s->p().game->key);
        if (saved && saved->id == id && saved->turns.size() == 1 &&
            saved->turns[0].answer.ending.kind == emu_guide::conversation::Ending::Kind::Done)
            break;
        saved.reset();
        std::this_thread::sleep_for(10ms);
    }
    if (!saved) return state.SkipWithError("the conversation was not saved");
    for (auto _ : state) s->update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.load_chat(*saved, cx); });
    auto t0 = std::chrono::steady_clock::now();
    state.counters["first_frame_ms"] = redraw(*s);
    if (!closed(*s)) return state.SkipWithError("the reopening parse did not end");
    state.counters["parse_wall_ms"] = ms_since(t0);
    state.counters["frame_after_ms"] = redraw(*s);
}

BENCHMARK(BM_BigCommit)->Arg(0)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigFinish)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigQuitAfterFinish)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigReopen)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_CommitEarly)->Iterations(COMMITS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitMiddle)->Iterations(COMMITS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitLate)->Iterations(COMMITS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleFrameBesideTheAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
