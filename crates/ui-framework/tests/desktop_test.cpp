// The loop stays responsive whatever drawing costs, and termination requests end the app through its quit
// (under a private Xvfb).

#include <gtest/gtest.h>

#include <SDL.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "uifw/app.hpp"
#include "uifw/xvfb.hpp"
#include "kivrel_test/tools.hpp"

using namespace uifw;

namespace {

SDL_Event escape_down() {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = SDLK_ESCAPE;
    return e;
}

// A view whose every draw takes longer than a frame; a game thread notifies it more often than it can draw.
struct SlowPainter {
    struct Shared {
        std::atomic<int> draws{0};
        std::atomic<int> seen_at{-1};
        std::atomic<bool> done{false};
    };
    std::shared_ptr<Shared> shared;
    AnyElement render(Window&, Context<SlowPainter>&) {
        ++shared->draws;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        auto s = shared;
        return div().size_full().on_key_down([s](const KeyDownEvent& e, Window&, App& app) {
            if (e.keystroke.key == "escape" && s->seen_at < 0) {
                s->seen_at = s->draws.load();
                app.quit();
            }
        });
    }
};

TEST(SdlEvents, KeysArriveWhileEveryDrawIsSlowerThanAFrame) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    auto app = App::create(Backend::Sdl);
    auto shared = std::make_shared<SlowPainter::Shared>();
    int pushed_at = -1;
    std::thread game;
    app->run([&](App& a) {
        WindowOptions o;
        o.bounds = WindowBounds::centered({120, 90});
        auto h = a.open_window<SlowPainter>(o, [shared](Window&, App& b) {
            return b.new_entity<SlowPainter>([shared](Context<SlowPainter>&) { return SlowPainter{shared}; });
        });
        ASSERT_TRUE(h.ok());
        game = std::thread([poster = a.poster(), weak = h->root().downgrade(), shared] {
            while (!shared->done) {
                poster.post([weak](App& b) { weak.update(b, [](SlowPainter&, Context<SlowPainter>& cx) { cx.notify(); }); });
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        a.spawn_after(std::chrono::milliseconds(150), [&](App&) {
             pushed_at = shared->draws;
             SDL_Event e = escape_down();
             SDL_PushEvent(&e);
         }).detach();
        // Timers run on every turn of the loop, so this ends the test even when input is never read.
        a.spawn_after(std::chrono::seconds(3), [](App& b) { b.quit(); }).detach();
    });
    shared->done = true;
    if (game.joinable()) game.join();
    ASSERT_GE(pushed_at, 1);
    ASSERT_GE(shared->seen_at, 0) << "the key never arrived in " << shared->draws << " draws";
    EXPECT_LE(shared->seen_at - pushed_at, 1) << "the key waited for more than one draw";
}

struct Idle {
    AnyElement render(Window&, Context<Idle>&) { return div().size_full(); }
};

TEST(SdlLoop, TerminationRequestsQuitTheAppOnce) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    // As from a terminal, even when this test was started with them ignored (the layer keeps an ignored one).
    // Only an ignored one is reset: an earlier test of this process may have had the layer take them already.
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        if (now.sa_handler == SIG_IGN) signal(sig, SIG_DFL);
    }
    for (int sig : {SIGTERM, SIGINT}) {
        auto app = App::create(Backend::Sdl);
        int quits = 0;
        bool watchdog = false;
        app->run([&](App& a) {
            a.on_app_quit([&](App&) { ++quits; }).detach();
            WindowOptions o;
            o.bounds = WindowBounds::centered({80, 60});
            auto opened = a.open_window<Idle>(o, [](Window&, App& b) {
                return b.new_entity<Idle>([](Context<Idle>&) { return Idle{}; });
            });
            if (!opened) {
                // Without a window nothing would end the loop.
                ADD_FAILURE() << "signal " << sig << ", no window: " << opened.error().message();
                a.quit();
                return;
            }
            // From another thread while the loop sleeps in its wait, as a signal from outside arrives.
            std::thread([sig] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                kill(getpid(), sig);
            }).detach();
            a.spawn_after(std::chrono::seconds(5), [&](App& b) {
                watchdog = true;
                b.quit();
            }).detach();
        });
        EXPECT_FALSE(watchdog) << "signal " << sig << " did not end the app";
        EXPECT_EQ(quits, 1);
    }
}

TEST(SdlLoop, NoDisplayIsOneClearError) {
    std::string saved_display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    std::string saved_wayland = getenv("WAYLAND_DISPLAY") ? getenv("WAYLAND_DISPLAY") : "";
    struct Case {
        const char* display;
        std::string message;
    };
    for (const Case& c : {Case{nullptr, "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
                          Case{":4242", "no display: DISPLAY=:4242 does not answer"}}) {
        if (c.display) setenv("DISPLAY", c.display, 1); else unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        auto app = App::create(Backend::Sdl);
        std::string error;
        app->run([&](App& a) {
            auto h = a.open_window<Idle>({}, [](Window&, App& b) {
                return b.new_entity<Idle>([](Context<Idle>&) { return Idle{}; });
            });
            if (!h) error = h.error().message();
            a.quit();
        });
        EXPECT_EQ(error, c.message);
    }
    if (saved_display.empty()) unsetenv("DISPLAY"); else setenv("DISPLAY", saved_display.c_str(), 1);
    if (!saved_wayland.empty()) setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1);
}

}  // namespace
