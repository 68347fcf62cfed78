// A real Game Boy Advance program in a running session: the Debugger window pauses and steps it,
// a breakpoint typed into the Breakpoints tab stops it, and closing the window leaves it stopped.

#include <thread>

#include "../common/temp_dir.hpp"
#include "../support/real_sessions.hpp"
#include "fixture.hpp"
#include "view/session.hpp"

using namespace debugger_test;
using namespace std::chrono_literals;

namespace {

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        KIVREL_NEEDS_TESTROMS();
        ASSERT_TRUE(kivrel_test::prepare_real_sessions(t.app(), home.path(), sound));
        t.app().bind_keys(kivrel::app::default_key_map());
    }

    // Runs the loop, taking frames as the drawing would, until the Debugger window shows `text`.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            t.run_until_parked();
            (void)h->update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) {
                if (auto* s = v.game.session(); s && s->emulator) (void)s->emulator->latest()->take_frame(s->drawing.frames);
            });
            t.draw();
            if (auto d = debugger(); d && t.app().window(d->id()) &&
                                     t.dump_tree(*t.app().window(d->id())).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::optional<uifw::WindowHandle<DebuggerWindow>> debugger() { return h->root().read(t.app()).debugger_window; }
    uifw::Window& win() { return *t.app().window(debugger()->id()); }
    std::shared_ptr<const dbg::Snapshot> latest() {
        std::shared_ptr<const dbg::Snapshot> s;
        (void)h->update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) {
            if (auto target = v.debug_target()) s = target->snapshot;
        });
        return s;
    }

    kivrel_test::TempDir home, games;
    kivrel_test::ScopedEnv home_env{"KIVREL_HOME", home.path().string()};
    kivrel_test::QuietDevice sound;
    uifw::test::TestApp t;
    std::optional<uifw::WindowHandle<EmulatorView>> h;
};

}  // namespace

TEST_F(EndToEnd, PauseStepBreakAndClose) {
    const fs::path rom = games.path() / "arm.gba";
    fs::copy_file(kivrel_test::testroms_dir() / "gba/jsmolka-gba-tests/arm/arm.gba", rom);
    h = t.open_window<EmulatorView>({480, 320}, 1, [rom](uifw::Window& w, uifw::App& app) {
        return app.new_entity<EmulatorView>(
            [&](EmulatorView::Cx& cx) { return EmulatorView::create({rom.string()}, std::nullopt, w, cx); });
    });
    t.dispatch_action(*t.app().window(h->id()), app::ShowDebugger{});
    ASSERT_TRUE(wait_for("Running")) << (debugger() ? t.dump_tree(win()) : "no window");
    // The test program ends in a loop of its own; let it get there.
    std::this_thread::sleep_for(1500ms);
    t.simulate_keystrokes(win(), "secondary-p");
    ASSERT_TRUE(wait_for("Paused"));
    t.simulate_keystrokes(win(), "secondary-shift-i");
    ASSERT_TRUE(wait_for("stepped to"));
    auto s = latest();
    ASSERT_TRUE(s);
    const uint32_t at = s->pc;

    // A breakpoint typed in the Breakpoints tab, then Continue: the game stops there.
    auto add = t.bounds_of(win(), "lower/Breakpoint");
    ASSERT_TRUE(add);
    t.click(win(), add->center());
    t.run_until_parked();
    t.type_text(win(), fmt::format("{:X}", at));
    t.simulate_keystrokes(win(), "enter");
    t.run_until_parked();
    ASSERT_EQ(debugger()->root().read(t.app()).breakpoints.size(), 1u);
    t.simulate_keystrokes(win(), "secondary-p");  // Continue: the last drawing was not running
    const std::string stop = fmt::format("at breakpoint {:08X}", at);
    ASSERT_TRUE(wait_for(stop)) << t.dump_tree(win());
    EXPECT_TRUE(wait_for("Continue "));

    // Closing the window clears the stops and leaves the game stopped: a new window finds the same stop.
    t.app().window(debugger()->id())->remove();
    t.run_until_parked();
    std::this_thread::sleep_for(300ms);
    t.dispatch_action(*t.app().window(h->id()), app::ShowDebugger{});
    ASSERT_TRUE(wait_for(stop));
    EXPECT_TRUE(debugger()->root().read(t.app()).breakpoints.empty());
}
