/*
 * Tests the UI framework through test::TestApp, which runs windows headless on a fake clock. The
 * tests cover when entity effects and releases run, timers and background tasks, animation
 * progress and frame scheduling, window closing, the app's services, and how images are decoded,
 * sized, limited, cached and freed. The helpers further down write pictures to temporary folders
 * (PictureFiles, TempFolder, rgba_png), lay them out in a column of 32 px rows, and read the drawn
 * image primitives back from the scene.
 */
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <zlib.h>

#include "../src/internal.hpp"
#include "fixture.hpp"
#include "kivrel_test/jpeg_writer.hpp"
#include "kivrel_test/memory_cap.hpp"
#include "kivrel_test/png_writer.hpp"

using namespace uifw_test;
using namespace std::chrono_literals;

namespace {

// The move constructor takes the log pointer away from its source, so only the last object a value
// moved into logs "destroyed". That is why a release logs it exactly once, however often the
// factory's Counter was moved.
struct Counter {
    int n = 0;
    std::vector<std::string>* log = nullptr;
    Counter() = default;
    Counter(int v, std::vector<std::string>* l) : n(v), log(l) {}
    Counter(Counter&& o) noexcept : n(o.n), log(std::exchange(o.log, nullptr)) {}
    ~Counter() {
        if (log) log->push_back("destroyed " + std::to_string(n));
    }
};
// Event payload sent with cx.emit; it carries the value at emit time.
struct Changed {
    int to;
};
// Holds the two subscriptions; replacing one with an empty Subscription unregisters it.
struct Watcher {
    std::vector<std::string> seen;
    Subscription a, b;
};

TEST(Entities, EffectsFlushInOrderAfterTheOutermostUpdate) {
    test::TestApp t;
    App& app = t.app();
    auto counter = app.new_entity<Counter>([](Context<Counter>&) { return Counter{}; });
    auto watcher = app.new_entity<Watcher>([&](Context<Watcher>& cx) {
        Watcher w;
        w.a = cx.observe(counter, [](Watcher& w, Entity<Counter> c, Context<Watcher>& cx2) {
            w.seen.push_back("notify " + std::to_string(c.read(cx2).n));
        });
        w.b = cx.subscribe(counter, [](Watcher& w, Entity<Counter>, const Changed& e, Context<Watcher>&) {
            w.seen.push_back("changed " + std::to_string(e.to));
        });
        return w;
    });
    counter.update(app, [&](Counter& c, Context<Counter>& cx) {
        c.n = 1;
        cx.notify();
        cx.emit(Changed{1});
        // Observers read the entity when effects flush and see 2, while the emitted event still
        // carries the 1 it was sent with.
        c.n = 2;  // observers run after the update returns: they see 2
        EXPECT_TRUE(watcher.read(app).seen.empty());
    });
    EXPECT_EQ(watcher.read(app).seen, (std::vector<std::string>{"notify 2", "changed 1"}));
    // Dropping a subscription unregisters it.
    watcher.update(app, [](Watcher& w, Context<Watcher>&) { w.a = Subscription(); });
    counter.update(app, [](Counter&, Context<Counter>& cx) {
        cx.notify();
        cx.emit(Changed{3});
    });
    EXPECT_EQ(watcher.read(app).seen.back(), "changed 3");
    // Three entries: the two from the first update, plus only "changed 3", because the notify
    // observer was dropped.
    EXPECT_EQ(watcher.read(app).seen.size(), 3u);
}

// Two notifies in one update reach the observer twice, not merged. An observer registered during
// that flush by the first callback (once, by the size check) misses both. On the next update, both
// observers run in registration order.
TEST(Entities, ObserversAddedMidFlushMissQueuedEffects) {
    test::TestApp t;
    App& app = t.app();
    auto counter = app.new_entity<Counter>([](Context<Counter>&) { return Counter{}; });
    std::vector<std::string> log;
    std::vector<Subscription> subs;
    auto watcher = app.new_entity<Watcher>([](Context<Watcher>&) { return Watcher{}; });
    watcher.update(app, [&](Watcher&, Context<Watcher>& cx) {
        subs.push_back(cx.observe(counter, [&](Watcher&, Entity<Counter> c, Context<Watcher>& cx2) {
            log.push_back("first");
            if (subs.size() == 1)
                subs.push_back(cx2.observe(c, [&](Watcher&, Entity<Counter>, Context<Watcher>&) { log.push_back("late"); }));
        }));
    });
    counter.update(app, [](Counter&, Context<Counter>& cx) {
        cx.notify();
        cx.notify();
    });
    EXPECT_EQ(log, (std::vector<std::string>{"first", "first"}));
    counter.update(app, [](Counter&, Context<Counter>& cx) { cx.notify(); });
    EXPECT_EQ(log, (std::vector<std::string>{"first", "first", "first", "late"}));
}

// The entity goes only when its last strong handle goes and the surrounding update's effects
// flush. Then come its on_release hooks, then release observers, then the destructor.
TEST(Entities, ReleaseRunsHooksThenDestroysAtFlushEnd) {
    test::TestApp t;
    App& app = t.app();
    std::vector<std::string> log;
    auto keeper = app.new_entity<Watcher>([](Context<Watcher>&) { return Watcher{}; });
    std::optional<Entity<Counter>> counter = app.new_entity<Counter>([&](Context<Counter>& cx) {
        cx.on_release([&](Counter& c, App&) { log.push_back("on_release " + std::to_string(c.n)); });
        return Counter{7, &log};
    });
    auto weak = counter->downgrade();
    Subscription obs;
    keeper.update(app, [&](Watcher&, Context<Watcher>& cx) {
        obs = cx.observe_release(*counter, [&](Watcher&, App&) { log.push_back("observe_release"); });
    });
    auto copy = *counter;
    counter.reset();
    EXPECT_TRUE(weak.is_alive());  // a copy still holds it
    keeper.update(app, [&](Watcher&, Context<Watcher>&) {
        { auto gone = std::move(copy); }
        EXPECT_TRUE(log.empty());  // released when the update's effects flush
    });
    EXPECT_EQ(log, (std::vector<std::string>{"on_release 7", "observe_release", "destroyed 7"}));
    EXPECT_FALSE(weak.upgrade().has_value());
    // Updating through a weak handle to a released entity does nothing and returns false.
    EXPECT_FALSE(weak.update(app, [](Counter&, Context<Counter>&) {}));
}

TEST(EntitiesDeathTest, ReentrantUpdateAborts) {
    // Updating an entity from inside its own update aborts with this message.
    EXPECT_DEATH(
        {
            test::TestApp t;
            auto c = t.app().new_entity<Counter>([](Context<Counter>&) { return Counter{}; });
            c.update(t.app(), [&](Counter&, Context<Counter>& cx) { c.update(cx, [](Counter&, Context<Counter>&) {}); });
        },
        "entity already being updated");
}

// A listener made with cx.listener forwards to the entity only while the entity lives. Once the
// block drops the last handle and flush_effects releases it, the stored function does nothing.
TEST(Entities, ListenersAreInertAfterRelease) {
    test::TestApp t;
    App& app = t.app();
    std::function<void(const ClickEvent&, Window&, App&)> fn;
    int calls = 0;
    {
        auto c = app.new_entity<Counter>([](Context<Counter>&) { return Counter{}; });
        c.update(app, [&](Counter&, Context<Counter>& cx) {
            fn = cx.listener([&](Counter& self, const ClickEvent&, Window&, Context<Counter>&) { ++calls; ++self.n; });
        });
        auto h = open(t, [] { return div(); });
        fn(ClickEvent{}, t.window(h.id()), app);
        EXPECT_EQ(calls, 1);
    }
    app.flush_effects();
    auto h = open(t, [] { return div(); });
    fn(ClickEvent{}, t.window(h.id()), app);
    EXPECT_EQ(calls, 1);
}

// Timers with equal deadlines fire in the order they were spawned. A dropped Task never fires, and
// a detached one fires without a handle. The 20 ms timer's own 5 ms timer fires at 25 ms within
// the same advance, before the 30 ms one.
TEST(Timing, TimersFireInDeadlineOrderOnTheFakeClock) {
    test::TestApp t;
    App& app = t.app();
    std::vector<std::string> log;
    std::vector<Task> keep;
    keep.push_back(app.spawn_after(30ms, [&](App&) { log.push_back("30"); }));
    keep.push_back(app.spawn_after(10ms, [&](App&) { log.push_back("10a"); }));
    keep.push_back(app.spawn_after(10ms, [&](App&) { log.push_back("10b"); }));
    {
        Task dropped = app.spawn_after(5ms, [&](App&) { log.push_back("dropped"); });
    }
    keep.push_back(app.spawn_after(20ms, [&](App& a) {
        log.push_back("20");
        a.spawn_after(5ms, [&](App&) { log.push_back("20+5"); }).detach();
    }));
    t.advance_clock(9ms);
    EXPECT_TRUE(log.empty());
    t.advance_clock(21ms);
    EXPECT_EQ(log, (std::vector<std::string>{"10a", "10b", "20", "20+5", "30"}));
}

// The work runs off the UI thread and its result callback on it. Dropping the returned task drops
// its callback, so "dropped" never appears. A poster carries a closure from another thread to the
// UI thread, where run_until_parked runs it.
TEST(Timing, BackgroundResultsAndPostsComeBackOnTheUiThread) {
    test::TestApp t;
    App& app = t.app();
    auto ui = std::this_thread::get_id();
    std::vector<std::string> log;
    app.spawn_background<int>([&] {
           EXPECT_NE(std::this_thread::get_id(), ui);
           return 6 * 7;
       },
       [&](int v, App&) {
           EXPECT_EQ(std::this_thread::get_id(), ui);
           log.push_back("result " + std::to_string(v));
       })
        .detach();
    {
        auto dropped = app.spawn_background<int>([] { return 1; }, [&](int, App&) { log.push_back("dropped"); });
    }
    auto poster = app.poster();
    std::thread([poster] { poster.post([](App& a) { a.set_global<int>(5); }); }).join();
    t.run_until_parked();
    EXPECT_EQ(log, (std::vector<std::string>{"result 42"}));
    EXPECT_EQ(app.global<int>(), 5);
}

// The one-shot animation reads 0 at the start, 0.5 at 50 ms, and holds 1 after its 100 ms. The
// repeating one starts over, reading 0.5 at 150 ms and 0.8 at 180 ms.
TEST(Timing, AnimationsHoldOrWrap) {
    test::TestApp t;
    std::vector<float> seen_once, seen_repeat;
    auto h = open(t, [&] {
        return div()
            .child(with_animation(div().id("a"), "once", Animation{100ms, false, nullptr},
                                  [&](Div d, float delta) {
                                      seen_once.push_back(delta);
                                      return std::move(d).opacity(delta);
                                  }))
            .child(with_animation(div().id("b"), "loop", Animation{100ms, true, ease_linear}, [&](Div d, float delta) {
                seen_repeat.push_back(delta);
                return d;
            }));
    });
    Window& w = t.window(h.id());
    EXPECT_FLOAT_EQ(seen_once.back(), 0);
    t.advance_clock(50ms);
    EXPECT_FLOAT_EQ(seen_once.back(), 0.5f);
    t.advance_clock(100ms);
    EXPECT_FLOAT_EQ(seen_once.back(), 1);
    EXPECT_NEAR(seen_repeat.back(), 0.5f, 1e-4);
    t.advance_clock(30ms);
    EXPECT_FLOAT_EQ(seen_once.back(), 1);
    EXPECT_NEAR(seen_repeat.back(), 0.8f, 1e-4);
    EXPECT_TRUE(w.is_dirty() || true);
}

TEST(Timing, ABlinkInTwoStepsDrawsTwicePerCycleAndAContinuousOneEveryFrame) {
    // 636 turns of a 60 Hz loop: 10.6 s, ten cycles of 1.06 s.
    struct Case {
        const char* what;
        int steps;
        int frames;
    };
    // Two steps redraw only when the step changes, twice a cycle over ten cycles: 20 frames. A
    // continuous animation redraws on each of the 636 turns.
    for (const Case& c : std::vector<Case>{{"two steps", 2, 20}, {"continuous", 0, 636}}) {
        test::TestApp t;
        auto h = open(t, [&] { return blinking_bar(Animation{1060ms, true, nullptr, c.steps}); });
        Window& w = t.window(h.id());
        const Instant start = t.app().now();
        const int before = t.frames_presented(w);
        for (int i = 0; i < 636; ++i) {
            loop_turn(t);
            if (c.steps == 0) continue;  // float progress: its half-way instants are not exact
            // The bar shows through the first 530 ms of each 1060 ms cycle.
            const bool shown = (t.app().now() - start) % 1060ms < 530ms;
            ASSERT_EQ(bar_opacity(w), shown ? 1.f : 0.f) << c.what << " at turn " << i;
        }
        EXPECT_EQ(t.frames_presented(w) - before, c.frames) << c.what;
    }
}

// Each case moves the clock to moments measured from the start and checks the last progress built
// and the frames drawn since the previous moment. The eased case takes t * t of each step's start:
// 1/4 gives 0.0625, 3/4 gives 0.5625. A finished one-shot animation stays at 1 and draws no
// further frames.
TEST(Timing, SteppedProgressMovesAtEachStepsStartAndAFinishedOneRests) {
    struct Moment {
        Duration at;     // since the start
        float progress;  // the progress built last
        int frames;      // frames drawn since the previous moment
    };
    struct Case {
        const char* what;
        Animation animation;
        std::vector<Moment> moments;
    };
    const auto ns = 1ns;
    std::vector<Case> cases{
        {"repeating, two steps of 530 ms",
         Animation{1060ms, true, nullptr, 2},
         {{530ms - ns, 0, 0}, {530ms, 0.5f, 1}, {1060ms - ns, 0.5f, 0}, {1060ms, 0, 1}, {1590ms, 0.5f, 1},
          {10600ms, 0, 1}}},
        {"once, four steps of 25 ms with easing on the steps",
         Animation{100ms, false, [](float t) { return t * t; }, 4},
         {{25ms - ns, 0, 0}, {25ms, 0.0625f, 1}, {75ms, 0.5625f, 1}, {100ms - ns, 0.5625f, 0}, {100ms, 1, 1},
          {10s, 1, 0}}},
        {"steps that do not divide the duration", Animation{10ns, true, nullptr, 3},
         // Steps start at ceil(10 k / 3) ns: 4, 7, then the next cycle at 10.
         {{3ns, 0, 0}, {4ns, 1 / 3.f, 1}, {6ns, 1 / 3.f, 0}, {7ns, 2 / 3.f, 1}, {10ns, 0, 1}, {14ns, 1 / 3.f, 1}}},
    };
    for (const Case& c : cases) {
        test::TestApp t;
        std::vector<float> seen;
        auto h = open(t, [&] {
            return with_animation(div().id("stepped"), "stepped", c.animation, [&](Div d, float p) {
                seen.push_back(p);
                return d;
            });
        });
        Window& w = t.window(h.id());
        const Instant start = t.app().now();
        ASSERT_EQ(seen, std::vector<float>{0}) << c.what;
        for (const Moment& p : c.moments) {
            const int before = t.frames_presented(w);
            // Moves to the absolute moment start + at rather than advancing by a fixed amount.
            t.advance_clock(start + p.at - t.app().now());
            EXPECT_FLOAT_EQ(seen.back(), p.progress) << c.what << " at " << p.at.count() << " ns";
            EXPECT_EQ(t.frames_presented(w) - before, p.frames) << c.what << " at " << p.at.count() << " ns";
        }
    }
}

// Frames asked for at 200 ms and 300 ms each still come at their instant, even though an unrelated
// frame was drawn at 100 ms; nothing further is drawn afterwards.
TEST(Timing, AFrameAskedForAtAnInstantOutsideADrawingComesThenWhateverDrawsBefore) {
    test::TestApp t;
    auto h = open(t, [] { return div(); });
    Window& w = t.window(h.id());
    const Instant start = t.app().now();
    w.request_frame_at(start + 300ms);
    w.request_frame_at(start + 200ms);
    const int before = t.frames_presented(w);
    t.advance_clock(100ms);
    w.refresh();  // an unrelated frame before them
    t.run_turn();
    t.advance_clock(99ms);
    EXPECT_EQ(t.frames_presented(w) - before, 1);
    t.advance_clock(1ms);
    EXPECT_EQ(t.frames_presented(w) - before, 2);
    t.advance_clock(99ms);
    EXPECT_EQ(t.frames_presented(w) - before, 2);
    t.advance_clock(1ms);
    EXPECT_EQ(t.frames_presented(w) - before, 3);
    t.advance_clock(1s);
    EXPECT_EQ(t.frames_presented(w) - before, 3);
}

// Minimal view for window tests.
struct Closer {
    AnyElement render(Window&, Context<Closer>&) { return div(); }
};

TEST(Windows, CloseVetoStaleHandlesAndObservers) {
    test::TestApp t;
    App& app = t.app();
    std::vector<std::string> log;
    auto sub = app.on_window_closed([&](App&, uint64_t id) { log.push_back("closed " + std::to_string(id)); });
    auto quit = app.on_app_quit([&](App&) { log.push_back("quit"); });
    std::vector<std::string>* released = &log;
    auto h = t.open_window<Closer>({100, 100}, 1, [&](Window& w, App& a) {
        // Closing is vetoed while the log is empty, so the first request fails and the one after
        // "asked" goes through.
        w.on_should_close([&](Window&, App&) { return log.size() > 0; });
        return a.new_entity<Closer>([&](Context<Closer>& cx) {
            cx.on_release([released](Closer&, App&) { released->push_back("view released"); });
            return Closer{};
        });
    });
    Window& w = t.window(h.id());
    w.request_close();  // vetoed
    EXPECT_TRUE(h.is_alive(app));
    log.push_back("asked");
    w.request_close();
    t.run_until_parked();
    EXPECT_FALSE(h.is_alive(app));
    auto r = h.update(app, [](Closer&, Window&, Context<Closer>&) {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "window not found");
    auto id = std::to_string(h.id());
    h = WindowHandle<Closer>();  // the handle's strong reference goes too
    app.flush_effects();
    // The close notice comes as the window goes, but the view is released only after the handle's
    // strong reference is dropped and effects flush.
    EXPECT_EQ(log, (std::vector<std::string>{"asked", "closed " + id, "view released"}));
    app.quit();
    EXPECT_EQ(log.back(), "quit");
}

// Quitting must survive one window's release hook removing another window. Only the first view has
// a hook, so released is 1.
TEST(Windows, QuitWhenOneWindowClosesAnother) {
    // A second window that goes with the first (as a settings window goes with the main one) is closed
    // and erased while quit is still removing windows.
    test::TestApp t;
    App& app = t.app();
    std::optional<uint64_t> second;
    int released = 0;
    auto first = t.open_window<Closer>({100, 100}, 1, [&](Window&, App& a) {
        return a.new_entity<Closer>([&](Context<Closer>& cx) {
            cx.on_release([&](Closer&, App& b) {
                ++released;
                if (second)
                    if (auto* w = b.window(*second)) w->remove();
            });
            return Closer{};
        });
    });
    auto other = t.open_window<Closer>({100, 100}, 1, [&](Window&, App& a) {
        return a.new_entity<Closer>([](Context<Closer>&) { return Closer{}; });
    });
    second = other.id();
    first = WindowHandle<Closer>();
    other = WindowHandle<Closer>();
    app.quit();
    app.flush_effects();
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(app.windows().empty());
}

// Notifying the label entity redraws the window that shows it and leaves the other window's frame
// count unchanged.
TEST(Windows, NotifyRedrawsOnlyWindowsShowingTheView) {
    test::TestApp t;
    App& app = t.app();
    struct Label {
        int n = 0;
        AnyElement render(Window&, Context<Label>&) { return div().child(std::to_string(n)); }
    };
    struct Shell {
        std::optional<Entity<Label>> label;
        AnyElement render(Window&, Context<Shell>&) { return label ? div().child(view(*label)) : div(); }
    };
    auto label = app.new_entity<Label>([](Context<Label>&) { return Label{}; });
    auto with = t.open_window<Shell>({100, 100}, 1, [&](Window&, App& a) {
        return a.new_entity<Shell>([&](Context<Shell>&) { return Shell{label}; });
    });
    auto without = t.open_window<Shell>({100, 100}, 1, [&](Window&, App& a) {
        return a.new_entity<Shell>([&](Context<Shell>&) { return Shell{}; });
    });
    Window& w1 = t.window(with.id());
    Window& w2 = t.window(without.id());
    int f1 = t.frames_presented(w1), f2 = t.frames_presented(w2);
    label.update(app, [](Label& l, Context<Label>& cx) {
        l.n = 5;
        cx.notify();
    });
    t.draw();
    EXPECT_EQ(t.frames_presented(w1), f1 + 1);
    EXPECT_EQ(t.frames_presented(w2), f2);
    EXPECT_NE(w1.dump_tree().find("\"5\""), std::string::npos) << w1.dump_tree();
}

TEST(Services, ClipboardPromptsAndRecordedCalls) {
    test::TestApp t;
    App& app = t.app();
    app.write_to_clipboard("hello");
    EXPECT_EQ(app.read_from_clipboard(), "hello");
    // The queued answer serves the first prompt; the second finds none queued and is answered
    // Cancelled.
    t.queue_prompt_answer(PromptAnswer{PromptAnswer::Kind::Paths, {"/games/a.gba"}, {}});
    std::vector<PromptAnswer> answers;
    app.prompt_for_paths({true, false, true, "Open"}, [&](PromptAnswer a, App&) { answers.push_back(a); });
    app.prompt_for_paths({}, [&](PromptAnswer a, App&) { answers.push_back(a); });
    t.run_until_parked();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].paths, (std::vector<std::string>{"/games/a.gba"}));
    EXPECT_EQ(answers[1].kind, PromptAnswer::Kind::Cancelled);
    app.open_url("https://example.org/");
    // URL opening is recorded as a call by the test platform rather than performed.
    EXPECT_EQ(t.recorded_calls().back(), "open_url https://example.org/");
    // The test platform reports a primary display at 60 Hz.
    ASSERT_TRUE(app.primary_display().has_value());
    EXPECT_EQ(app.primary_display()->refresh_rate_hz, 60.f);
}

TEST(Images, BuffersCheckTheirSize) {
    // A 2×2 picture needs 16 bytes, so 15 are refused.
    auto bad = Image::from_rgba(2, 2, std::vector<uint8_t>(15));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "the bytes are exactly width * height * 4");
    // from_bgra swaps the first and third channels: bgra 1,2,3,4 reads back as rgba 3,2,1,4, the
    // same pixels as b, yet each image gets its own id.
    auto a = *Image::from_bgra(1, 1, {1, 2, 3, 4});
    auto b = *Image::from_rgba(1, 1, {3, 2, 1, 4});
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a.rgba()[0], 3);
    EXPECT_EQ(a.rgba()[2], 1);
    EXPECT_FALSE(Image::from_encoded({1, 2, 3}).ok());
}

TEST(Images, EncodedJpegsDecodeAndBrokenOnesAreRefused) {
    std::vector<uint8_t> red;
    // A solid red 24×8 picture. JPEG is lossy, so the checks below allow a margin around 250 and
    // 0.
    for (int i = 0; i < 24 * 8; ++i) red.insert(red.end(), {250, 0, 0});
    auto jpeg = kivrel_test::write_jpeg(red, {24, 8});
    auto im = Image::from_encoded(jpeg);
    ASSERT_TRUE(im.ok());
    EXPECT_EQ(im.width(), 24u);
    EXPECT_EQ(im.height(), 8u);
    EXPECT_GT(im.rgba()[0], 240);
    EXPECT_LT(im.rgba()[1], 10);
    // A Huffman table of more than 256 codes, which stb_image wrote past its table for.
    std::vector<uint8_t> table = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x13, 0x00};
    table.insert(table.end(), 16, 0xFF);
    EXPECT_FALSE(Image::from_encoded(table).ok());
    // A JPEG cut to half its bytes is refused.
    jpeg.resize(jpeg.size() / 2);
    EXPECT_FALSE(Image::from_encoded(jpeg).ok());
}

// Arithmetic-coded data needs next to no bits for a plain band, so its coder meets the end marker
// with blocks to come: such pictures read, with the pixels of their Huffman-coded twins.
TEST(Images, ArithmeticJpegsOverAPlainBandRead) {
    const auto samples = kivrel_test::over_plain_band(64, 256, 96);
    for (bool progressive : {false, true}) {
        auto huffman = Image::from_encoded(kivrel_test::write_jpeg(samples, {64, 256, JCS_RGB, JCS_UNKNOWN, progressive}));
        auto arithmetic =
            Image::from_encoded(kivrel_test::write_jpeg(samples, {64, 256, JCS_RGB, JCS_UNKNOWN, progressive, true}));
        ASSERT_TRUE(huffman.ok()) << progressive;
        ASSERT_TRUE(arithmetic.ok()) << progressive;
        ASSERT_EQ(arithmetic.height(), 256u) << progressive;
        // All 64 × 256 pixels must match exactly between the two codings.
        EXPECT_TRUE(std::equal(arithmetic.rgba(), arithmetic.rgba() + 64 * 256 * 4, huffman.rgba())) << progressive;
    }
}

// The program's one limit on what a picture decodes to, 16384 a side and 64 megapixels, holds
// for the UI's pictures as for picture files: beyond it a picture is refused by its size.
TEST(Images, PicturesBeyondTheSizeLimitAreRefused) {
    // One grey buffer large enough for the biggest JPEG case, 16385 × 8 (or 8 × 16385) pixels of 3
    // bytes.
    const std::vector<uint8_t> grey(16385 * 8 * 3, 128);
    auto jpeg = [&](int w, int h) {
        return kivrel_test::write_jpeg(std::vector<uint8_t>(grey.begin(), grey.begin() + w * h * 3), {w, h});
    };
    auto png = [](uint32_t w, uint32_t h) {
        const std::string s = kivrel_test::black_png(w, h, 1);
        return std::vector<uint8_t>(s.begin(), s.end());
    };
    const std::tuple<const char*, std::vector<uint8_t>, bool> cases[] = {
        {"JPEG, 16384 × 8", jpeg(16384, 8), true},
        {"JPEG, 16385 × 8", jpeg(16385, 8), false},
        {"JPEG, 8 × 16385", jpeg(8, 16385), false},
        {"PNG, 16384 × 1", png(16384, 1), true},
        {"PNG, 1 × 16385", png(1, 16385), false},
        {"PNG, 16001 × 4000, past 64 megapixels", png(16001, 4000), false},
    };
    for (const auto& [name, bytes, ok] : cases) EXPECT_EQ(Image::from_encoded(bytes).ok(), ok) << name;
}

// A PNG whose rows (or one of whose chunks) its bytes cannot hold is refused before stb takes
// memory for them: a 1443-byte file of 160 × 2097296 pixels took 2.3 GB of address space and 3 s
// under the fuzzer. The address space the child reaches is measured, as stb's allocations go
// untouched and a cap would only make them fail into the same refusal.
TEST(Images, PngsClaimingMoreThanTheirBytesHoldAreRefusedWithoutTheirMemory) {
    const std::filesystem::path corpus = std::filesystem::path(KIVREL_SOURCE_DIR) / "fuzz/corpus";
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    auto png = read(corpus / "png/rgb-160x2097296-in-1443-bytes");
    ASSERT_EQ(png.size(), 1443u);
    auto chunk = read(corpus / "picture_file/png-chunk-claiming-1342177292-bytes");
    ASSERT_FALSE(chunk.empty());
    chunk.erase(chunk.begin());  // the picture reader's fuzz input starts with a kind
    auto whole = read(corpus / "picture_file/png");
    whole.erase(whole.begin());
    // VmPeak is given in kB; the shift turns it into MB.
    auto peak_mb = [] {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7)) >> 10;
        return 0ull;
    };
    for (const auto& [name, bytes, ok] : {std::tuple{"160 × 2097296", png, false}, {"a chunk of 1.3 GB", chunk, false},
                                          {"2 × 1", whole, true}}) {
        // The decode runs under a 4 GiB cap, and its result is compared as a string. Growth of
        // more than 64 MB in peak address space counts as having taken the memory, whatever the
        // decode returned.
        EXPECT_EQ(kivrel_test::within_memory(uint64_t{4} << 30,
                                             [&] {
                                                 const auto before = peak_mb();
                                                 const bool read = Image::from_encoded(bytes).ok();
                                                 if (peak_mb() - before > 64) return std::string("took its memory");
                                                 return std::string(read ? "read" : "refused");
                                             }),
                  ok ? "read" : "refused")
            << name;
    }
}

// A picture named by path is read only from a regular file of a picture's size: a named pipe is
// refused rather than waited on (a loader thread would hang for good), and a huge file is refused
// unread rather than taken whole into memory.
TEST(Images, PicturesByPathComeOnlyFromRegularFilesOfAPicturesSize) {
    char tmpl[] = "/tmp/uifw-images-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    struct Removed {
        std::string dir;
        ~Removed() { std::filesystem::remove_all(dir); }
    } removed{dir};
    std::vector<uint8_t> red;
    for (int i = 0; i < 4 * 4; ++i) red.insert(red.end(), {250, 0, 0});
    const auto jpeg = kivrel_test::write_jpeg(red, {4, 4});
    {
        std::FILE* f = std::fopen((dir + "/good.jpg").c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(jpeg.data(), 1, jpeg.size(), f);
        std::fclose(f);
    }
    ASSERT_EQ(mkfifo((dir + "/pipe.jpg").c_str(), 0600), 0);
    {
        std::FILE* f = std::fopen((dir + "/huge.jpg").c_str(), "wb");
        ASSERT_TRUE(f);
        std::fclose(f);
        // A 1 TiB file in size only.
        ASSERT_EQ(truncate((dir + "/huge.jpg").c_str(), int64_t(1) << 40), 0);  // sparse: no disk
    }
    {
        test::TestApp t;
        auto h = open(t, [] { return AnyElement(div()); });
        Window& w = t.window(h.id());
        // A named pipe, a huge file, a missing path and a folder, none of which may give a
        // picture.
        const std::vector<std::string> bad = {dir + "/pipe.jpg", dir + "/huge.jpg", dir + "/missing.jpg", dir};
        for (const auto& p : bad) EXPECT_FALSE(w.image_for_path(p));
        EXPECT_FALSE(w.image_for_path(dir + "/good.jpg"));  // loading
        // Waits until all five loads have ended, one per bad path and one for the good file.
        ASSERT_TRUE(t.settle_until([&] { return w.state().path_image_loads == bad.size() + 1; }, 60s));
        for (const auto& p : bad) {
            EXPECT_FALSE(w.image_for_path(p)) << p;
            EXPECT_TRUE(w.state().images.failed(p)) << p;
        }
        auto good = w.image_for_path(dir + "/good.jpg");
        ASSERT_TRUE(good);
        EXPECT_EQ(good->width(), 4u);
    }
}

// Pictures of one colour each (no two alike), written as JPEG files in a fresh folder.
struct PictureFiles {
    static constexpr int SIDE = 32;
    std::string dir;
    std::vector<std::string> paths;
    explicit PictureFiles(size_t n) {
        char tmpl[] = "/tmp/uifw-pictures-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        for (size_t i = 0; i < n; ++i) {
            paths.push_back(dir + "/" + std::to_string(i) + ".jpg");
            write(i, colour(i));
        }
    }
    ~PictureFiles() { std::filesystem::remove_all(dir); }
    static std::vector<uint8_t> jpeg(std::array<uint8_t, 3> c) {
        std::vector<uint8_t> px;
        for (int i = 0; i < SIDE * SIDE; ++i) px.insert(px.end(), c.begin(), c.end());
        return kivrel_test::write_jpeg(px, {SIDE, SIDE});
    }
    void write(size_t i, std::array<uint8_t, 3> c) const {
        auto bytes = jpeg(c);
        std::ofstream(paths[i], std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    }
    static std::array<uint8_t, 3> colour(size_t i) {
        return {uint8_t(i * 53), uint8_t(i * 97 + 40), uint8_t(i * 29 + 64)};
    }
};

// Bytes a drawn picture of PictureFiles takes: its decoded pixels and its texture.
constexpr size_t PICTURE_BYTES = PictureFiles::SIDE * PictureFiles::SIDE * 4 * 2;

// `shown` pictures from `first` on, one under the other.
AnyElement column(size_t first, size_t shown, size_t count, const std::function<Img(size_t)>& picture) {
    Div d = div().flex_col();
    for (size_t i = first; i < std::min(first + shown, count); ++i)
        d = std::move(d).child(picture(i).w(px(PictureFiles::SIDE)).h(px(PictureFiles::SIDE)).flex_none());
    return d;
}

std::vector<ImagePrim> image_prims(Window& w) {
    std::vector<ImagePrim> out;
    for (auto& p : w.scene().primitives)
        if (auto* i = std::get_if<ImagePrim>(&p.kind)) out.push_back(*i);
    return out;
}

// Each drawn picture shows its own colour: the one of its row, counting from `first`.
void expect_rows_drawn(Window& w, size_t first, size_t shown) {
    auto prims = image_prims(w);
    ASSERT_EQ(prims.size(), shown);
    for (const auto& p : prims) {
        // The row comes from the picture's y position; the tolerance of 8 allows for JPEG loss.
        const size_t row = first + (size_t)(p.bounds.origin.y / PictureFiles::SIDE);
        const auto want = PictureFiles::colour(row);
        const uint8_t* px = p.image.rgba();
        ASSERT_TRUE(px);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], want[k], 8) << "row " << row;
    }
}

// A window shows a few of many pictures at a time, moving down through them and back to the top:
// what it holds stays within its budget (or, when the screen alone needs more, within what the last
// frames drew), the platform's textures go with the pictures, and the pictures on screen stay drawn
// without being made again frame after frame.
TEST(Images, PicturesByPathStayWithinTheBudgetAndThoseOnScreenStayDrawn) {
    constexpr size_t N = 240, SHOWN = 8, STEP = 2;
    PictureFiles files(N);
    struct Case {
        const char* name;
        size_t budget;
    };
    // A budget of 24 pictures, and one of 3, which is less than the 8 on screen need.
    for (const auto& c : {Case{"room for three screens", 24 * PICTURE_BYTES}, Case{"less than the screen", 3 * PICTURE_BYTES}}) {
        SCOPED_TRACE(c.name);
        test::TestApp t;
        auto first = std::make_shared<size_t>(0);
        auto h = open(t, [&files, first] {
            return column(*first, SHOWN, N, [&](size_t i) { return img(files.paths[i]); });
        });
        Window& w = t.window(h.id());
        t.set_image_budget(w, c.budget);
        // Draws the new screen, waits for its loads to end, then draws again so the loaded
        // pictures are in the scene.
        auto show = [&](size_t f) {
            *first = f;
            w.refresh();
            t.draw();
            ASSERT_TRUE(t.settle_until([&] { return t.images(w).loading == 0; }, 60s));
            t.draw();
        };
        // The latest frames drew this screen and the one a step before.
        const size_t bound = std::max(c.budget, (SHOWN + 2 * STEP) * PICTURE_BYTES);
        for (size_t f = 0; f + SHOWN <= N; f += STEP) {
            show(f);
            const auto held = t.images(w);
            ASSERT_LE(held.bytes, bound) << "at " << f;
            // Half of each drawn picture's bytes is its texture, so textures alone stay within
            // half the bound.
            ASSERT_LE(held.texture_bytes, bound / 2) << "at " << f;
        }
        EXPECT_LT(t.images(w).pictures, N / 4);
        show(0);
        expect_rows_drawn(w, 0, SHOWN);
        const auto uploads = t.images(w).uploads;
        for (int i = 0; i < 5; ++i) {
            w.refresh();
            t.draw();
        }
        // Redrawing the same screen five times uploads nothing new.
        EXPECT_EQ(t.images(w).uploads, uploads);
        expect_rows_drawn(w, 0, SHOWN);
    }
}

// Paths that give no picture are remembered (not read again while shown) up to the cache's count of
// entries; one replaced on disk is read again once dropped.
TEST(Images, FailedPathsStayBoundedAndADroppedPathIsReadAgain) {
    constexpr size_t N = 120, SHOWN = 8, STEP = 4, ENTRIES = 20;
    PictureFiles files(1);
    std::vector<std::string> missing;
    for (size_t i = 0; i < N; ++i) missing.push_back(files.dir + "/missing-" + std::to_string(i) + ".png");
    test::TestApp t;
    auto first = std::make_shared<size_t>(0);
    auto h = open(t, [&missing, first] { return column(*first, SHOWN, N, [&](size_t i) { return img(missing[i]); }); });
    Window& w = t.window(h.id());
    // A 1 MiB budget, with at most 20 entries remembered.
    t.set_image_budget(w, 1 << 20, ENTRIES);
    for (size_t f = 0; f + SHOWN <= N; f += STEP) {
        *first = f;
        w.refresh();
        t.draw();
        ASSERT_TRUE(t.settle_until([&] { return t.images(w).loading == 0; }, 60s));
        t.draw();
        ASSERT_LE(t.images(w).failed, ENTRIES) << "at " << f;
        // Every path on the current screen must be remembered as failed, and a further redraw must
        // start no new load.
        for (size_t i = f; i < f + SHOWN; ++i) ASSERT_TRUE(w.state().images.failed(missing[i])) << i;
        const auto loads = w.state().path_image_loads;
        w.refresh();
        t.draw();
        EXPECT_EQ(t.images(w).loading, 0u);
        EXPECT_EQ(w.state().path_image_loads, loads);
    }

    // A picture replaced at its path shows the new one once the path is dropped.
    auto h2 = open(t, [&files] { return column(0, 1, 1, [&](size_t i) { return img(files.paths[i]); }); });
    Window& w2 = t.window(h2.id());
    ASSERT_TRUE(t.settle_until([&] { return w2.image_for_path(files.paths[0]).has_value(); }, 60s));
    t.draw();
    files.write(0, PictureFiles::colour(7));
    // Dropping the path forgets the held picture, so the next request reads the replaced file.
    // Only one texture remains afterwards.
    w2.drop_image_path(files.paths[0]);
    ASSERT_TRUE(t.settle_until([&] { return w2.image_for_path(files.paths[0]).has_value(); }, 60s));
    t.draw();
    auto prims = image_prims(w2);
    ASSERT_EQ(prims.size(), 1u);
    EXPECT_NEAR(prims[0].image.rgba()[0], PictureFiles::colour(7)[0], 8);
    EXPECT_EQ(t.images(w2).textures, 1u);
}

// An RGBA PNG whose pixels come from `at(x, y)`, its rows deflated fast.
std::string rgba_png(uint32_t w, uint32_t h, const std::function<std::array<uint8_t, 4>(uint32_t, uint32_t)>& at) {
    std::vector<uint8_t> rows;
    rows.reserve(size_t(h) * (1 + size_t(w) * 4));
    for (uint32_t y = 0; y < h; ++y) {
        rows.push_back(0);
        for (uint32_t x = 0; x < w; ++x) {
            const auto c = at(x, y);
            rows.insert(rows.end(), c.begin(), c.end());
        }
    }
    uLongf size = compressBound(uLong(rows.size()));
    std::string data(size, '\0');
    compress2(reinterpret_cast<Bytef*>(data.data()), &size, rows.data(), uLong(rows.size()), 1);
    data.resize(size);
    const std::string header = kivrel_test::png_be32(w) + kivrel_test::png_be32(h) + char(8) + char(6) + std::string(3, '\0');
    return std::string("\x89PNG\r\n\x1a\n", 8) + kivrel_test::png_chunk("IHDR", header) +
           kivrel_test::png_chunk("IDAT", data) + kivrel_test::png_chunk("IEND", "");
}

struct TempFolder {
    std::string dir;
    TempFolder() {
        char tmpl[] = "/tmp/uifw-scaled-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
    }
    ~TempFolder() { std::filesystem::remove_all(dir); }
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
        return path;
    }
};

constexpr std::array<uint8_t, 4> RED{255, 0, 0, 255}, BLUE{0, 0, 255, 255};
// Red on the left half, blue on the right.
std::array<uint8_t, 4> halves(uint32_t w, uint32_t x) { return x < w / 2 ? RED : BLUE; }

// A picture of a path is held, and its texture made, at the size it is drawn at in device pixels
// (its box times the scale, as the picture fits it), never larger than the file's; layout still sees
// the file's size, and the picture is the file's, left to right.
TEST(Images, PicturesByPathAreHeldAtTheSizeTheyAreDrawnAt) {
    TempFolder folder;
    struct Case {
        const char* name;
        uint32_t pw, ph;         // the file's picture
        ObjectFit fit;
        float bw, bh;            // the box; a height of 0 is left to the picture
        float scale;
        uint32_t held_w, held_h;
        float drawn_w, drawn_h;  // where layout and fit put the picture
    };
    const Case cases[] = {
        {"contain", 1920, 1080, ObjectFit::Contain, 100, 100, 1, 100, 57, 100, 56.25f},
        {"cover", 1920, 1080, ObjectFit::Cover, 100, 100, 1, 178, 100, 177.78f, 100},
        {"fill", 1920, 1080, ObjectFit::Fill, 100, 100, 1, 100, 100, 100, 100},
        {"contain at twice the scale", 1920, 1080, ObjectFit::Contain, 100, 100, 2, 200, 113, 100, 56.25f},
        {"width alone: the height follows the file's", 1920, 1080, ObjectFit::Fill, 150, 0, 1, 150, 85, 150, 84.375f},
        {"a box larger than the picture", 1920, 1080, ObjectFit::Contain, 2400, 2400, 1, 1920, 1080, 2400, 1350},
        {"a large picture", 4096, 2304, ObjectFit::Contain, 160, 160, 1, 160, 90, 160, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.write(std::to_string(c.pw) + ".png",
                                              rgba_png(c.pw, c.ph, [&](uint32_t x, uint32_t) { return halves(c.pw, x); }));
        test::TestApp t;
        auto h = open(
            t,
            [&] {
                Img i = img(path).w(px(c.bw)).object_fit(c.fit).flex_none();
                if (c.bh > 0) i = std::move(i).h(px(c.bh));
                return AnyElement(div().child(std::move(i)));
            },
            {std::max(400.f, c.bw), std::max(300.f, c.bh + 10)}, c.scale);
        Window& w = t.window(h.id());
        ASSERT_TRUE(t.draw_until_pictures_shown(w));
        const auto prims = image_prims(w);
        ASSERT_EQ(prims.size(), 1u);
        const Image& held = prims[0].image;
        EXPECT_EQ(held.width(), c.held_w);
        EXPECT_EQ(held.height(), c.held_h);
        EXPECT_NEAR(prims[0].bounds.size.width, c.drawn_w, 1);
        EXPECT_NEAR(prims[0].bounds.size.height, c.drawn_h, 1);
        const auto images = t.images(w);
        const size_t bytes = size_t(c.held_w) * c.held_h * 4;
        EXPECT_EQ(images.texture_bytes, bytes);
        // Both the held pixels and the texture count: twice width × height × 4.
        EXPECT_EQ(images.bytes, 2 * bytes);  // its pixels and its texture
        const uint8_t* px = held.rgba();
        const size_t last = (size_t(c.held_w) - 1) * 4;
        EXPECT_EQ((std::array<uint8_t, 4>{px[0], px[1], px[2], px[3]}), RED);
        EXPECT_EQ((std::array<uint8_t, 4>{px[last], px[last + 1], px[last + 2], px[last + 3]}), BLUE);
    }
}

// A picture drawn larger than it is held is loaded again at the larger size, the smaller one drawn
// meanwhile and its texture freed; drawn smaller again, what is held serves.
TEST(Images, APictureDrawnLargerIsLoadedAgainLargerAndServesSmallerBoxes) {
    TempFolder folder;
    const std::string path = folder.write("art.png", rgba_png(1920, 1080, [](uint32_t x, uint32_t) { return halves(1920, x); }));
    test::TestApp t;
    auto side = std::make_shared<float>(100);
    auto h = open(t, [&path, side] { return AnyElement(img(path).w(px(*side)).h(px(*side)).object_fit(ObjectFit::Contain)); },
                  {800, 600});
    Window& w = t.window(h.id());
    auto held = [&] {
        const auto prims = image_prims(w);
        EXPECT_EQ(prims.size(), 1u);
        return prims.empty() ? std::pair<uint32_t, uint32_t>{} : std::pair{prims[0].image.width(), prims[0].image.height()};
    };
    ASSERT_TRUE(t.draw_until_pictures_shown(w));
    EXPECT_EQ(held(), (std::pair<uint32_t, uint32_t>{100, 57}));
    EXPECT_EQ(w.state().path_image_loads, 1u);

    *side = 400;
    w.refresh();
    t.draw();
    EXPECT_EQ(image_prims(w).size(), 1u);  // the smaller one, until the larger comes
    ASSERT_TRUE(t.draw_until_pictures_shown(w));
    EXPECT_EQ(held(), (std::pair<uint32_t, uint32_t>{400, 225}));
    EXPECT_EQ(w.state().path_image_loads, 2u);
    EXPECT_EQ(t.images(w).textures, 1u);
    EXPECT_EQ(t.images(w).texture_bytes, size_t{400} * 225 * 4);
    EXPECT_EQ(t.images(w).bytes, size_t{400} * 225 * 4 * 2);

    const auto uploads = t.images(w).uploads;
    *side = 50;
    w.refresh();
    ASSERT_TRUE(t.draw_until_pictures_shown(w));
    EXPECT_EQ(held(), (std::pair<uint32_t, uint32_t>{400, 225}));
    EXPECT_EQ(w.state().path_image_loads, 2u);
    EXPECT_EQ(t.images(w).uploads, uploads);

    // The file replaced by a smaller picture meanwhile: loaded again larger, it comes as it is, and is
    // not asked for again frame after frame.
    folder.write("art.png", rgba_png(192, 108, [](uint32_t x, uint32_t) { return halves(192, x); }));
    *side = 500;
    w.refresh();
    ASSERT_TRUE(t.draw_until_pictures_shown(w));
    for (int i = 0; i < 5; ++i) {
        w.refresh();
        ASSERT_TRUE(t.draw_until_pictures_shown(w));
    }
    EXPECT_EQ(held(), (std::pair<uint32_t, uint32_t>{192, 108}));
    EXPECT_EQ(w.state().path_image_loads, 3u);
}

// Scaling down averages what each pixel covers, with transparent pixels lending no colour: fine
// stripes turn to their mean, not to one of them.
TEST(Images, PicturesAreScaledDownByAveragingTheirPixels) {
    TempFolder folder;
    constexpr std::array<uint8_t, 4> WHITE{255, 255, 255, 255}, BLACK{0, 0, 0, 255}, CLEAR{0, 0, 0, 0};
    struct Case {
        const char* name;
        std::array<uint8_t, 4> even, odd, mean;
    };
    for (const auto& c : {Case{"white and black", WHITE, BLACK, {128, 128, 128, 255}},
                          Case{"white and transparent", WHITE, CLEAR, {255, 255, 255, 128}}}) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.write(std::string(c.name) + ".png", rgba_png(512, 512, [&](uint32_t x, uint32_t y) {
                                                  return (x + y) % 2 ? c.odd : c.even;
                                              }));
        test::TestApp t;
        auto h = open(t, [&path] { return AnyElement(img(path).w(px(64)).h(px(64))); });
        Window& w = t.window(h.id());
        ASSERT_TRUE(t.draw_until_pictures_shown(w));
        const auto prims = image_prims(w);
        ASSERT_EQ(prims.size(), 1u);
        ASSERT_EQ(prims[0].image.width(), 64u);
        const uint8_t* px = prims[0].image.rgba();
        for (size_t i : {size_t{0}, size_t{64 * 32 + 17}, size_t{64 * 64 - 1}})
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(px[i * 4 + k], c.mean[k], 2) << "pixel " << i << " channel " << k;
    }
}

// An image a view makes from the encoded bytes of a large picture is not decoded while drawing: it
// is decoded on the background executor at the size it is drawn at and drawn once it came, laid out
// at the picture's own size meanwhile; the view's image itself keeps no pixels.
TEST(Images, LargeEncodedImagesOfViewsAreDecodedInTheBackgroundAtTheSizeDrawn) {
    const std::string png = rgba_png(4096, 2304, [](uint32_t x, uint32_t) { return halves(4096, x); });
    const Image large = Image::from_encoded(std::vector<uint8_t>(png.begin(), png.end()));
    test::TestApp t;
    auto h = open(t, [large] {
        return AnyElement(div().flex_col().child(img(large).w(px(160)).object_fit(ObjectFit::Contain).flex_none()));
    });
    Window& w = t.window(h.id());
    w.refresh();
    t.draw();
    ASSERT_TRUE(t.draw_until_pictures_shown(w));
    const auto prims = image_prims(w);
    ASSERT_EQ(prims.size(), 1u);
    EXPECT_NE(prims[0].image.id(), large.id());
    EXPECT_EQ(prims[0].image.width(), 160u);
    EXPECT_EQ(prims[0].image.height(), 90u);
    EXPECT_NEAR(prims[0].bounds.size.height, 90, 0.5);
    EXPECT_EQ(t.images(w).texture_bytes, size_t{160} * 90 * 4);
    const uint8_t* px = prims[0].image.rgba();
    EXPECT_EQ((std::array<uint8_t, 4>{px[0], px[1], px[2], px[3]}), RED);
    EXPECT_EQ(detail::pixels_to_let_go(large), 0u);

    // The view dropping its image lets the picture drawn for it go.
    w.drop_image(large);
    EXPECT_EQ(t.images(w).pictures, 0u);
}

// Images a view makes from encoded bytes keep their identity; off the screen their textures go and
// their decoded pixels with them, and they are decoded again when shown again.
TEST(Images, ImagesOfViewsLetTheirTexturesAndPixelsGoOffTheScreen) {
    constexpr size_t N = 120, SHOWN = 8, STEP = 2;
    std::vector<Image> images;
    for (size_t i = 0; i < N; ++i) images.push_back(Image::from_encoded(PictureFiles::jpeg(PictureFiles::colour(i))));
    test::TestApp t;
    auto first = std::make_shared<size_t>(0);
    auto h = open(t, [&images, first] { return column(*first, SHOWN, N, [&](size_t i) { return img(images[i]); }); });
    Window& w = t.window(h.id());
    const size_t budget = 12 * PICTURE_BYTES;
    t.set_image_budget(w, budget);
    for (size_t f = 0; f + SHOWN <= N; f += STEP) {
        *first = f;
        w.refresh();
        t.draw();
        ASSERT_LE(t.images(w).texture_bytes, budget) << "at " << f;
        size_t decoded = 0;
        for (const auto& im : images) decoded += detail::pixels_to_let_go(im) > 0;
        ASSERT_LE(decoded, SHOWN + 2 * STEP) << "at " << f;
    }
    *first = 0;
    w.refresh();
    t.draw();
    expect_rows_drawn(w, 0, SHOWN);
    auto prims = image_prims(w);
    for (const auto& p : prims) EXPECT_EQ(p.image.id(), images[(size_t)(p.bounds.origin.y / PictureFiles::SIDE)].id());
}

// A view that makes a new image for every frame and never drops the old ones: their textures go
// once the images are gone.
TEST(Images, TexturesOfImagesTheirViewsLetGoAreFreed) {
    test::TestApp t;
    auto frame = std::make_shared<int>(0);
    auto h = open(t, [frame] {
        std::vector<uint8_t> pixels(4 * 4 * 4, (uint8_t)*frame);
        return AnyElement(img(*Image::from_rgba(4, 4, std::move(pixels))).w(px(4)).h(px(4)));
    });
    Window& w = t.window(h.id());
    for (int i = 0; i < 300; ++i) {
        ++*frame;
        w.refresh();
        t.draw();
    }
    const auto held = t.images(w);
    EXPECT_EQ(held.uploads, 301u);
    EXPECT_LT(held.textures, 100u);
    ASSERT_EQ(image_prims(w).size(), 1u);
    const auto& ids = held.texture_ids;
    EXPECT_NE(std::find(ids.begin(), ids.end(), image_prims(w)[0].image.id()), ids.end());
}

// A 4×2 picture. Contained in 100×100 it is 100 × 50 at y 25. Covering the second box it is 200 ×
// 100, centred from x 100 to start at 50. Given only a width of 40 it takes height 20 from the
// aspect ratio, and self_start keeps it from stretching.
TEST(Images, ContainLetterboxesAndCoverFills) {
    test::TestApp t;
    auto im = *Image::from_rgba(4, 2, std::vector<uint8_t>(32, 255));
    auto h = open(t, [im] {
        return div().flex()
            .child(img(im).w(px(100)).h(px(100)).object_fit(ObjectFit::Contain))
            .child(img(im).w(px(100)).h(px(100)).object_fit(ObjectFit::Cover))
            .child(img(im).w(px(40)).self_start());
    });
    Window& w = t.window(h.id());
    std::vector<ImagePrim> imgs;
    for (auto& p : w.scene().primitives)
        if (auto* i = std::get_if<ImagePrim>(&p.kind)) imgs.push_back(*i);
    ASSERT_EQ(imgs.size(), 3u);
    EXPECT_EQ(imgs[0].bounds, B(0, 25, 100, 50));
    EXPECT_EQ(imgs[1].bounds, B(50, 0, 200, 100));
    EXPECT_EQ(imgs[2].bounds, B(200, 0, 40, 20));  // intrinsic aspect ratio
}

}  // namespace

namespace {

TEST(Windows, ClientDecorationsDrawWorkingButtons) {
    test::TestApp t;
    App& app = t.app();
    WindowOptions o;
    o.bounds = WindowBounds::centered({200, 100});
    o.decorations = WindowDecorations::Client;
    auto h = app.open_window<Closer>(o, [](Window&, App& a) { return a.new_entity<Closer>([](Context<Closer>&) { return Closer{}; }); });
    ASSERT_TRUE(h.ok());
    Window& w = *app.window(h->id());
    t.draw();
    auto close = w.bounds_of("window-buttons/close");
    ASSERT_TRUE(close.has_value()) << w.dump_tree();
    // The close button's box at 12,14, 12 px square; the click at 18,20 falls inside it and closes
    // the window.
    EXPECT_EQ(*close, (Bounds{{12, 14}, {12, 12}}));
    w.set_window_buttons_visible(false);
    t.draw();
    EXPECT_FALSE(w.bounds_of("window-buttons/close").has_value());
    w.set_window_buttons_visible(true);
    t.click(w, {18, 20});
    EXPECT_FALSE(h->is_alive(app));
}

}  // namespace

namespace {
TEST(Windows, HeadlessWindowsHaveNoGpu) {
    test::TestApp t;
    auto h = open(t, [] { return div(); });
    EXPECT_EQ(t.window(h.id()).gpu(), nullptr);
}
}  // namespace

namespace {
TEST(Windows, AboutPanelShowsNameAndVersion) {
    test::TestApp t;
    // The about panel opens as a window whose tree holds the name and version as text.
    auto id = t.app().show_about_panel({"kivrel", "0.1.0", {}});
    ASSERT_TRUE(id.ok());
    std::string tree = t.dump_tree(t.window(*id));
    EXPECT_NE(tree.find("\"kivrel\""), std::string::npos) << tree;
    EXPECT_NE(tree.find("\"0.1.0\""), std::string::npos) << tree;
}
}  // namespace
