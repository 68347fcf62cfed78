/*
 * Provides the Panel fixture for guide panel tests. It points KIVREL_HOME at a temporary folder,
 * unsets OPENROUTER_API_KEY and saves a test key in a private store. It then replaces the panel's
 * question runner with a Script that the test feeds by hand. Each request the panel makes runs
 * Script::run on the answer's thread, which hands out queued events until one ends the request or
 * the request is stopped. A Host entity draws the panel in a fixed column, and every GuideEvent
 * the panel emits is collected in events; helpers drive the panel through the app's update and
 * drawing calls and wait for background work with settle.
 */
#pragma once
// A Guide panel in a headless window with a scripted question runner, a key in a private key
// store and KIVREL_HOME in a temporary folder.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "../common/temp_dir.hpp"
#include "guide/composer/composer.hpp"
#include "guide/mod.hpp"
#include "openrouter/openrouter.hpp"
#include "probe/probe.hpp"
#include "uifw/test.hpp"

namespace guide_panel_test {

using namespace std::chrono_literals;
namespace chat = emu_guide::chat;
namespace conv = emu_guide::conversation;
using kivrel::guide::GuideEvent;
using kivrel::guide::GuideGame;
using kivrel::guide::GuidePanel;
using kivrel::guide::Row;

// The answers the scripted runner gives: events are handed out as the test feeds them; an
// empty optional ends the request without a final event.
struct Script {
    // Guards queue, requests, keys and running, which the test thread and the answer threads
    // share; changed is signalled on every feed.
    std::mutex lock;
    std::condition_variable changed;
    // An empty optional in the queue ends the current run call without a final event.
    std::deque<std::optional<chat::Event>> queue;
    std::vector<chat::Request> requests;
    std::vector<std::string> keys;
    // The number of run calls that have started and not yet returned.
    int running = 0;

    void feed(std::optional<chat::Event> e) {
        std::lock_guard l(lock);
        queue.push_back(std::move(e));
        changed.notify_all();
    }
    // Queues a complete answer of a start, one text piece and a finish, so the next run returns
    // after delivering it.
    void answer(const std::string& text) {
        feed(chat::Event::started("openai/gpt-6-luna", "Fake"));
        feed(chat::Event::text_piece(text));
        feed(chat::Event::finished(chat::Finish{}));
    }
    // Records the request and key, then passes queued events to sink one at a time. It stops after
    // it has passed on a finish or failure, after it takes an empty optional, or once stop is set.
    // Only the stop path sends a closing stopped event.
    void run(std::string_view, std::string_view key, const chat::Request& r, const chat::Stop& stop,
             const std::function<void(chat::Event)>& sink) {
        {
            std::lock_guard l(lock);
            requests.push_back(r);
            keys.emplace_back(key);
            ++running;
        }
        for (;;) {
            std::optional<chat::Event> next;
            {
                std::unique_lock l(lock);
                // The five-second wait is only a re-check interval: on a timeout with nothing
                // queued the loop waits again, so a run ends only through the queue or through
                // stop.
                changed.wait_for(l, 5s, [&] { return !queue.empty() || stop.stopped(); });
                if (stop.stopped()) {
                    --running;
                    break;
                }
                if (queue.empty()) continue;
                next = std::move(queue.front());
                queue.pop_front();
            }
            if (!next) {
                std::lock_guard l(lock);
                --running;
                return;
            }
            // This is decided before sink takes the event by move.
            const bool last = next->kind == chat::Event::Kind::Finished || next->kind == chat::Event::Kind::Failed;
            // sink is called with the lock released, so the panel's handling never runs while the
            // script is locked.
            sink(std::move(*next));
            if (last) {
                std::lock_guard l(lock);
                --running;
                return;
            }
        }
        sink(chat::Event::stopped());
    }
};

// The panel drawn the way the main window draws it: a cached view in a fixed column, its parts
// recorded in "main.tsv" when the probe is on.
struct Host {
    uifw::Entity<GuidePanel> panel;
    float width = 380, height = 700;
    // Wraps the panel in the probe's begin and end markers when the probe is on. It places the
    // panel at the top right at width by height, and gives the cached view the same size so its
    // layout matches the column.
    uifw::AnyElement render(uifw::Window&, uifw::Context<Host>&) {
        using namespace uifw;
        Div root = div().size_full();
        if (auto b = kivrel::probe::begin()) root = std::move(root).child(std::move(*b));
        root = std::move(root).child(div().absolute().top(px(0)).right(px(0)).w(px(width)).h(px(height)).child(
            cached_view(panel, style().w(px(width)).h(px(height)).flex_col())));
        if (auto e = kivrel::probe::end("main")) root = std::move(root).child(std::move(*e));
        return root;
    }
};

// Members are built in declaration order. dir comes first because home and keys use its path, and
// the environment is changed before the test app and window are made.
class Panel : public ::testing::Test {
protected:
    kivrel_test::TempDir dir;
    kivrel_test::ScopedEnv home{"KIVREL_HOME", (dir / "home").string()};
    kivrel_test::ScopedEnv no_env_key{"OPENROUTER_API_KEY", std::nullopt};
    std::shared_ptr<Script> script = std::make_shared<Script>();
    uifw::test::TestApp t;
    uifw::WindowHandle<Host> h;
    std::vector<GuideEvent> events;
    std::vector<uifw::Subscription> subs;
    emu_guide::key::KeyStore keys{dir / "OpenRouter"};

    void SetUp() override {
        ASSERT_TRUE(keys.save("sk-or-v1-test"));
        kivrel::openrouter::OpenRouter::install(t.app(), keys, emu_guide::api::Endpoints{"https://127.0.0.1:9"});
        kivrel::guide::Options o;
        // The lambda holds its own shared pointer to the script, so a run still going on an answer
        // thread keeps the script alive.
        auto s = script;
        o.ask = [s](std::string_view base, std::string_view key, const chat::Request& r, const chat::Stop& stop,
                    const std::function<void(chat::Event)>& sink) { s->run(base, key, r, stop, sink); };
        // Motion is left on so fades and transitions run under the test clock.
        o.reduce_motion = [] { return false; };
        t.app().set_global(std::move(o));
        open();
    }
    void TearDown() override {
        // Each empty optional ends one run call that is still waiting, so an unanswered request
        // returns instead of waiting for a stop.
        script->feed(std::nullopt);
        script->feed(std::nullopt);
    }

    void open() {
        // The composer entity is made first and handed to the panel; the Host subscribes to the
        // panel so that each GuideEvent lands in events.
        h = t.open_window<Host>({420, 720}, 1, [&](uifw::Window&, uifw::App& app) {
            auto composer = app.new_entity<kivrel::guide::composer::Composer>(
                [](uifw::Context<kivrel::guide::composer::Composer>& c) { return kivrel::guide::composer::Composer(c); });
            auto panel = app.new_entity<GuidePanel>([&](GuidePanel::Cx& cx) { return GuidePanel(composer, cx); });
            return app.new_entity<Host>([&](uifw::Context<Host>& cx) {
                subs.push_back(cx.subscribe(panel, [this](Host&, uifw::Entity<GuidePanel>, const GuideEvent& e,
                                                          uifw::Context<Host>&) { events.push_back(e); }));
                return Host{panel};
            });
        });
        t.draw();
    }
    uifw::Window& win() { return t.window(h.id()); }
    uifw::Entity<GuidePanel> panel() { return h.root().read(t.app()).panel; }
    const GuidePanel& p() { return panel().read(t.app()); }
    template <class F>
    auto update(F f) {
        // Runs f inside the panel's update with its context and returns whatever f returns.
        return panel().update(t.app(), [&](GuidePanel& p, GuidePanel::Cx& cx) { return f(p, cx); });
    }
    void set_game(std::optional<GuideGame> g) {
        update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.set_game(std::move(g), cx); });
        t.draw();
    }
    static GuideGame game(std::string key, std::string title = "Pokemon Platinum Version") {
        GuideGame g;
        g.key = std::move(key);
        g.context.title = std::move(title);
        g.context.system = emu_guide::game::GameSystem::Nds;
        g.accent = 0x3366CC;
        return g;
    }
    void send(std::optional<std::string> q) {
        update([&](GuidePanel& p, GuidePanel::Cx& cx) { p.send(std::move(q), &win(), cx); });
    }
    void type(const std::string& text) {
        auto c = p().composer;
        c.update(t.app(), [&](kivrel::guide::composer::Composer& comp, uifw::Context<kivrel::guide::composer::Composer>& cx) {
            comp.set_text(text, cx);
        });
    }
    // Lets the answer's thread and the UI loop run until the condition holds.
    bool settle(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
        // Alternates running the UI until idle with a 5 ms sleep so the answer's thread can
        // deliver. The condition is checked after each run, and false is returned only when it
        // still fails after limit has passed.
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            t.run_until_parked();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    // An answer counts as finished once the panel holds no live answer.
    bool answered() { return !p().live; }
    std::string tree() { return t.dump_tree(win()); }
    bool has(const std::string& id) { return tree().find(id) != std::string::npos; }
    // The chat store in the Guide folder under the temporary home, where tests save chats for the
    // panel to open.
    conv::ChatStore store() { return conv::ChatStore(dir / "home/Library/Application Support/kivrel/Guide"); }
};

}  // namespace guide_panel_test
