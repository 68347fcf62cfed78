// The Debugger window with a main view whose session records the commands it is sent, drawing
// snapshots taken from a real Game Boy core.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/actions.hpp"
#include "debugger_window/debugger_window.hpp"
#include "emu_cores/emu_cores.hpp"
#include "../support/bare_session.hpp"
#include "kivrel_test/testroms.hpp"
#include "library_view/library_view.hpp"
#include "uifw/test.hpp"
#include "view/emulator_view.hpp"

using kivrel::debugger_window::DebuggerWindow;
using kivrel::emulator::Command;
using kivrel::view::EmulatorView;
namespace dbg = kivrel::debugger;
namespace fs = std::filesystem;
namespace app = kivrel::app;

namespace {

std::string describe(const Command& c) {
    const auto* d = std::get_if<Command::Debug>(&c.kind);
    if (!d) return "";
    return std::visit(
        [](const auto& k) -> std::string {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, dbg::Command::View>) {
                if (k.view.code == dbg::CodeMode::Closed) return "View closed";
                return fmt::format("View cpu {} memory {:X}", k.view.cpu, k.view.memory_address);
            }
            if constexpr (std::is_same_v<T, dbg::Command::SetStops>)
                return fmt::format("SetStops {} {}", k.breakpoints.size(), k.watchpoints.size());
            if constexpr (std::is_same_v<T, dbg::Command::Step>) return fmt::format("Step {}", k.cpu);
            if constexpr (std::is_same_v<T, dbg::Command::StepOver>) return fmt::format("StepOver {}", k.cpu);
            if constexpr (std::is_same_v<T, dbg::Command::NextFrame>) return "NextFrame";
            if constexpr (std::is_same_v<T, dbg::Command::Continue>) return "Continue";
            if constexpr (std::is_same_v<T, dbg::Command::Pause>) return "Pause";
            return "other";
        },
        d->request.kind);
}

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        KIVREL_NEEDS_TESTROMS();  // the snapshots come from a test ROM
        dir = fs::temp_directory_path() / ("kivrel-debugger-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "home");
        setenv("KIVREL_HOME", (dir / "home").c_str(), 1);
        kivrel::library_view::LibraryView::Options library;
        library.look_up_job = [](const auto&, const auto&, auto&, const auto&) {};
        t.app().set_global(std::move(library));
        h = t.open_window<EmulatorView>({800, 600}, 1, [](uifw::Window& w, uifw::App& app) {
            return app.new_entity<EmulatorView>(
                [&](EmulatorView::Cx& cx) { return EmulatorView::create({}, std::nullopt, w, cx); });
        });
        t.run_until_parked();
    }
    void TearDown() override {
        unsetenv("KIVREL_HOME");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    template <class F>
    void update(F f) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) { f(v, w, cx); });
        t.run_until_parked();
    }
    // A session without an emulation thread: commands recorded, snapshots from `snapshot`.
    void run(emu_core::System system) {
        update([&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
            v.game.run(kivrel_test::bare_session(system, dir));
            ++v.starts;
            v.command_tap = [this](const Command& c) {
                if (auto d = describe(c); !d.empty()) sent.push_back(d);
            };
            v.snapshot_tap = [this] { return snapshot; };
            cx.notify();
        });
        t.draw();
    }
    void act(const uifw::Action& a, uint64_t window) {
        t.dispatch_action(*t.app().window(window), a);
        t.run_until_parked();
    }
    std::optional<uifw::WindowHandle<DebuggerWindow>> debugger() {
        return h.root().read(t.app()).debugger_window;
    }
    DebuggerWindow& window_view() { return const_cast<DebuggerWindow&>(debugger()->root().read(t.app())); }
    std::string tree() { return t.dump_tree(*t.app().window(debugger()->id())); }
    void redraw() {
        update([](EmulatorView&, uifw::Window&, EmulatorView::Cx& cx) { cx.notify(); });
        t.draw();
    }

    fs::path dir;
    uifw::test::TestApp t;
    uifw::WindowHandle<EmulatorView> h;
    std::vector<std::string> sent;
    std::shared_ptr<const dbg::Snapshot> snapshot;
};

// A snapshot of the dmg-acid2 program after a few frames, through the core's own debugger.
std::shared_ptr<const dbg::Snapshot> game_boy_snapshot(const dbg::View& view, dbg::Outcome stop) {
    static const auto rom = read_file(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb");
    emu_core::Media media;
    media.rom = rom;
    auto core = emu_cores::create(emu_core::System::Gb, media);
    EXPECT_TRUE(core);
    if (!core) return nullptr;
    auto* d = (*core)->debugger();
    EXPECT_NE(d, nullptr);
    return std::make_shared<dbg::Snapshot>(dbg::build_snapshot(*d, view, stop));
}

}  // namespace

TEST_F(Window, WithoutAGameOnlyTheMessageAndNothingSent) {
    act(app::ShowDebugger{}, h.id());
    ASSERT_TRUE(debugger());
    EXPECT_NE(tree().find("Open a game to debug it."), std::string::npos);
    EXPECT_TRUE(sent.empty());
    // A second ShowDebugger keeps the one window.
    const uint64_t first = debugger()->id();
    act(app::ShowDebugger{}, h.id());
    EXPECT_EQ(debugger()->id(), first);
    EXPECT_EQ(t.app().windows().size(), 2u);
}

TEST_F(Window, AttachSendsViewThenEmptyStopsAndRetitles) {
    run(emu_core::System::Gb);
    act(app::ShowDebugger{}, h.id());
    t.draw();
    ASSERT_TRUE(debugger());
    EXPECT_EQ((std::vector<std::string>{"View cpu 0 memory C000", "SetStops 0 0"}), sent);
    EXPECT_NE(tree().find("Waiting for the game"), std::string::npos);
    EXPECT_EQ(window_view().view.graphics.base, 0u);

    // A second game (a new session) empties the lists and takes the GBA defaults.
    window_view().breakpoints.push_back({0, 0x150});
    sent.clear();
    run(emu_core::System::Gba);
    redraw();
    EXPECT_EQ((std::vector<std::string>{"View cpu 0 memory 2000000", "SetStops 0 0"}), sent);
    EXPECT_TRUE(window_view().breakpoints.empty());
    EXPECT_EQ(window_view().view.graphics.base, 0x06000000u);
}

TEST_F(Window, DrawsAGameBoySnapshot) {
    dbg::View v;
    v.code = dbg::CodeMode::Follow;
    v.memory_address = 0xFF00;
    dbg::Outcome paused;
    paused.kind = 5;
    snapshot = game_boy_snapshot(v, paused);
    ASSERT_TRUE(snapshot);
    run(emu_core::System::Gb);
    act(app::ShowDebugger{}, h.id());
    t.draw();
    const std::string dump = tree();
    EXPECT_NE(dump.find("Paused"), std::string::npos);
    EXPECT_NE(dump.find("Disassembly"), std::string::npos);
    EXPECT_NE(dump.find("FF00"), std::string::npos);
    EXPECT_NE(dump.find("FFF0"), std::string::npos);
    EXPECT_NE(dump.find(fmt::format("{:04X} ", snapshot->pc)), std::string::npos);
    EXPECT_NE(dump.find("Continue "), std::string::npos);  // not running: the run button continues
}

TEST_F(Window, ClosingClearsStopsAndSendsNoContinue) {
    run(emu_core::System::Gb);
    act(app::ShowDebugger{}, h.id());
    t.draw();
    sent.clear();
    t.app().window(debugger()->id())->remove();
    update([](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) { v.debugger_window.reset(); });
    EXPECT_EQ((std::vector<std::string>{"View closed", "SetStops 0 0"}), sent);
}

TEST_F(Window, StepsGoToTheShownCpuOrTheFirst) {
    run(emu_core::System::Gb);
    act(app::DebugStep{}, h.id());  // no window: the first CPU
    act(app::DebugStepOver{}, h.id());
    act(app::DebugNextFrame{}, h.id());
    EXPECT_EQ((std::vector<std::string>{"Step 0", "StepOver 0", "NextFrame"}), sent);
}

TEST(DebuggerTexts, InstructionBytesGrouping) {
    using kivrel::debugger_window::instruction_bytes;
    EXPECT_EQ(instruction_bytes({0xCD, 0x50, 0x01}, true, false), "CD 50 01");
    EXPECT_EQ(instruction_bytes({0x00, 0x00, 0xA0, 0xE3}, false, false), "E3A00000");
    EXPECT_EQ(instruction_bytes({0x00, 0xF0, 0x08, 0xF8}, false, true), "F000 F808");
    EXPECT_EQ(instruction_bytes({0x01, 0x02, 0x03}, false, false), "030201");
    EXPECT_EQ(instruction_bytes({}, false, false), "");
}

TEST_F(Window, ANewStopSwitchesTheCpuOnce) {
    // A two-CPU snapshot from the Game Boy's, with a second CPU of the same console added.
    dbg::View v;
    v.code = dbg::CodeMode::Follow;
    dbg::Outcome stop;
    stop.kind = 2;
    stop.cpu = 1;
    auto s = std::make_shared<dbg::Snapshot>(*game_boy_snapshot(v, stop));
    s->cpus.push_back({"Second", 0});
    snapshot = s;
    run(emu_core::System::Gb);
    act(app::ShowDebugger{}, h.id());
    t.draw();
    EXPECT_EQ(window_view().view.cpu, 1u);
    EXPECT_EQ(sent.back(), "View cpu 1 memory C000");
    // The user goes back to the first CPU: the same stop, and a later breakpoint of that CPU, keep it.
    window_view().view.cpu = 0;
    sent.clear();
    redraw();
    auto later = std::make_shared<dbg::Snapshot>(*s);
    later->stop.address = 0x1234;  // breakpoint stops of one CPU compare equal
    snapshot = later;
    redraw();
    EXPECT_EQ(window_view().view.cpu, 0u);
    EXPECT_TRUE(sent.empty());
    // Another console's CPU is replaced by the controlled console's first.
    auto linked = std::make_shared<dbg::Snapshot>(*s);
    linked->cpus = {{"ARM9", 0}, {"ARM7", 0}, {"ARM9", 1}, {"ARM7", 1}};
    linked->stop.kind = 5;
    snapshot = linked;
    window_view().view.cpu = 3;
    redraw();
    EXPECT_EQ(window_view().view.cpu, 0u);
    const std::string dump = tree();
    EXPECT_NE(dump.find("#cpu#0"), std::string::npos);
    EXPECT_NE(dump.find("#cpu#1"), std::string::npos);
    EXPECT_EQ(dump.find("#cpu#2"), std::string::npos);
}

TEST_F(Window, RunButtonDecidesFromTheLastDrawnStateAndStepsRepeat) {
    dbg::View v;
    v.code = dbg::CodeMode::Follow;
    dbg::Outcome running;
    running.kind = 4;
    snapshot = game_boy_snapshot(v, running);
    run(emu_core::System::Gb);
    act(app::ShowDebugger{}, h.id());
    t.draw();
    const uint64_t win = debugger()->id();
    sent.clear();
    act(app::TogglePause{}, win);
    dbg::Outcome paused;
    paused.kind = 5;
    snapshot = game_boy_snapshot(v, paused);
    act(app::TogglePause{}, win);  // not yet drawn: still Pause
    redraw();
    act(app::TogglePause{}, win);
    for (int i = 0; i < 3; ++i) act(app::DebugStep{}, win);
    act(app::DebugStep{}, h.id());  // from the main window: the window's CPU
    EXPECT_EQ((std::vector<std::string>{"Pause", "Pause", "Continue", "Step 0", "Step 0", "Step 0", "Step 0"}), sent);
}

TEST_F(Window, GutterTogglesTheBreakpoint) {
    dbg::View v;
    v.code = dbg::CodeMode::Follow;
    dbg::Outcome paused;
    paused.kind = 5;
    snapshot = game_boy_snapshot(v, paused);
    run(emu_core::System::Gb);
    act(app::ShowDebugger{}, h.id());
    t.draw();
    sent.clear();
    auto& w = *t.app().window(debugger()->id());
    auto gutter = t.bounds_of(w, "gutter#2");
    ASSERT_TRUE(gutter);
    t.click(w, gutter->center());
    t.run_until_parked();
    ASSERT_EQ(window_view().breakpoints.size(), 1u);
    EXPECT_EQ(window_view().breakpoints[0].address, snapshot->code[2].address);
    t.draw();
    EXPECT_NE(tree().find("●"), std::string::npos);
    t.advance_clock(std::chrono::seconds(2));
    t.click(w, gutter->center());
    t.run_until_parked();
    EXPECT_TRUE(window_view().breakpoints.empty());
    EXPECT_EQ((std::vector<std::string>{"SetStops 1 0", "SetStops 0 0"}), sent);
}
