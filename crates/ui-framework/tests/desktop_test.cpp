// The loop stays responsive whatever drawing costs, termination requests end the app through its quit, a frame
// counts as seen only once the window can be seen (under a private Xvfb), and a start that cannot open a window
// tells why: no display, one that does not answer, or the video system's own error on one that does.

#include <gtest/gtest.h>

#include <SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crowded_x_server.hpp"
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

// The tests' own window manager (tools/test-support) with the given arguments, from its "ready" on; ended with
// this.
class StepwiseWindowManager {
public:
    explicit StepwiseWindowManager(std::vector<std::string> args) {
        args.insert(args.begin(), STEPWISE_WINDOW_MANAGER);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        std::string said;
        pollfd p{out[0], POLLIN, 0};
        char c;
        while (pid_ > 0 && said != "ready" && poll(&p, 1, 30000) == 1 && read(out[0], &c, 1) == 1 && c != '\n')
            said.push_back(c);
        close(out[0]);
        ready_ = said == "ready";
    }
    ~StepwiseWindowManager() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    // Ends the moment it holds a window in ("held").
    void go_on() const { kill(pid_, SIGUSR1); }

private:
    pid_t pid_ = 0;
    bool ready_ = false;
};

struct Counted {
    std::shared_ptr<int> draws;
    AnyElement render(Window&, Context<Counted>&) {
        ++*draws;
        return div().size_full();
    }
};

// SDL counts a window shown once it is mapped, while its window manager may keep the frame it put it in unmapped
// a while longer: frames drawn meanwhile are seen by nobody. Only once the frame is mapped does a frame count as
// seen, and one is drawn then without the view asking.
TEST(SdlWindow, FramesCountAsSeenOnlyOnceItsWindowManagerShowsTheWindow) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    const StepwiseWindowManager manager({"held"});
    ASSERT_TRUE(manager.ready());
    auto app = App::create(Backend::Sdl);
    auto draws = std::make_shared<int>(0);
    int drawn_while_held = 0, seen_while_held = 0, seen_after = 0;
    bool held = true;
    Subscription seen;
    std::function<void(App&)> draw_while_held;
    app->run([&](App& a) {
        WindowOptions o;
        o.bounds = WindowBounds::centered({120, 90});
        auto h = a.open_window<Counted>(o, [draws](Window&, App& b) {
            return b.new_entity<Counted>([draws](Context<Counted>&) { return Counted{draws}; });
        });
        if (!h) {
            ADD_FAILURE() << h.error().message();
            a.quit();
            return;
        }
        seen = a.window(h->id())->observe_presented([&](Window&, App& b) {
            ++(held ? seen_while_held : seen_after);
            if (!held) b.quit();
        });
        // A few frames while the frame is held unmapped, then the window manager maps it.
        draw_while_held = [&, root = h->root().downgrade()](App& b) {
            if (*draws < 3) {
                root.update(b, [](Counted&, Context<Counted>& cx) { cx.notify(); });
                b.spawn_after(std::chrono::milliseconds(50), draw_while_held).detach();
                return;
            }
            drawn_while_held = *draws;
            held = false;
            manager.go_on();
        };
        a.spawn_after(std::chrono::milliseconds(50), draw_while_held).detach();
        a.spawn_after(std::chrono::seconds(30), [](App& b) { b.quit(); }).detach();
    });
    EXPECT_GE(drawn_while_held, 3);
    EXPECT_EQ(seen_while_held, 0) << "of " << drawn_while_held << " frames drawn while the frame was unmapped";
    EXPECT_GE(seen_after, 1) << "no frame seen once the frame was mapped";
}

// A window manager may size a window for a state before it tells the state, and be busy in between: what the
// program asked last holds meanwhile. Zoom pressed again before the maximized state is told asks to leave it, the
// place kept is then the plain window's, and the window ends plain where it was.
TEST(SdlWindow, AZoomAskedAgainBeforeTheStateIsToldGivesBackThePlainWindow) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    const StepwiseWindowManager manager({"state-late", "held"});
    ASSERT_TRUE(manager.ready());
    const Bounds plain{{100, 80}, {300, 200}};
    auto app = App::create(Backend::Sdl);
    std::optional<WindowBounds> asked_once, asked_twice, at_last;
    std::function<void(App&)> step;
    app->run([&](App& a) {
        WindowOptions o;
        o.bounds = WindowBounds::windowed(plain);
        auto h = a.open_window<Idle>(o, [](Window&, App& b) {
            return b.new_entity<Idle>([](Context<Idle>&) { return Idle{}; });
        });
        if (!h) {
            ADD_FAILURE() << h.error().message();
            a.quit();
            return;
        }
        const uint64_t id = h->id();
        int ticks = 0;
        step = [&, id, ticks](App& b) mutable {
            Window* w = b.window(id);
            if (!w) return b.quit();
            ++ticks;
            if (!asked_once) {
                if (w->is_placed()) {
                    w->zoom();
                    asked_once = w->window_bounds();
                }
            } else if (!asked_twice) {
                w->zoom();  // the maximized state sized, not told
                asked_twice = w->window_bounds();
                manager.go_on();
            } else if (ticks % 10 == 0) {
                manager.go_on();  // the second zoom's request, held in its turn
            }
            if (asked_twice) {
                const WindowBounds now = w->window_bounds();
                if (now.kind == WindowBounds::Kind::Windowed && now.bounds == plain && w->bounds() == plain) {
                    at_last = now;
                    return b.quit();
                }
            }
            b.spawn_after(std::chrono::milliseconds(100), step).detach();
        };
        a.spawn_after(std::chrono::milliseconds(100), step).detach();
        a.spawn_after(std::chrono::seconds(30), [](App& b) { b.quit(); }).detach();
    });
    ASSERT_TRUE(asked_once && asked_twice);
    EXPECT_EQ(asked_once->kind, WindowBounds::Kind::Maximized);
    EXPECT_TRUE(asked_once->bounds == plain);
    EXPECT_EQ(asked_twice->kind, WindowBounds::Kind::Windowed);
    EXPECT_TRUE(asked_twice->bounds == plain);
    EXPECT_TRUE(at_last) << "the window did not end plain where it was";
}

// What opening a window on the current display tells: empty when it opened.
std::string window_error() {
    auto app = App::create(Backend::Sdl);
    std::string error;
    app->run([&](App& a) {
        auto h = a.open_window<Idle>({}, [](Window&, App& b) {
            return b.new_entity<Idle>([](Context<Idle>&) { return Idle{}; });
        });
        if (!h) error = h.error().message();
        a.quit();
    });
    return error;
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
        EXPECT_EQ(window_error(), c.message);
    }
    if (saved_display.empty()) unsetenv("DISPLAY"); else setenv("DISPLAY", saved_display.c_str(), 1);
    if (!saved_wayland.empty()) setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1);
}

// A display that answers while the video system cannot start on it (here: it takes one more client only, and the
// video system connects twice) is no display that does not answer: the video system's own error is told.
TEST(SdlLoop, AVideoSystemThatCannotStartOnADisplayThatAnswersTellsItsOwnError) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    uifw::test::CrowdedXServer server;
    ASSERT_FALSE(server.display().empty());
    ASSERT_GT(server.fill(1), 0u);
    const std::string saved_display = getenv("DISPLAY");
    setenv("DISPLAY", server.display().c_str(), 1);
    const std::string error = window_error();
    setenv("DISPLAY", saved_display.c_str(), 1);
    const std::string told = "cannot start the video system on DISPLAY=" + server.display() + ": ";
    EXPECT_EQ(error.rfind(told, 0), 0u) << error;
    EXPECT_GT(error.size(), told.size()) << error;
}

}  // namespace
