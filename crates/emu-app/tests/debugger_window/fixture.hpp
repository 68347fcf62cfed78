/*
 * Sets up a Debugger window test on a main EmulatorView whose session has no emulation thread:
 * each debugger command sent to it becomes a short string in `sent`, and the snapshot it draws is
 * whatever `snapshot` holds. Snapshots are built by loading a test ROM into a core from the core
 * registry and asking that core's own debugger for one. SetUp gives each test its own home folder
 * and opens the main window with no game. open_on then starts a bare session, opens the Debugger
 * window and empties `sent`, so a test sees only the commands its own input causes. The input
 * helpers run the app until parked and draw afterwards, so the dumped tree matches the last input.
 */
#pragma once
// The Debugger window with a main view whose session records the commands it is sent, drawing
// snapshots taken from real cores.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/actions.hpp"
#include "app/key_map.hpp"
#include "debugger_window/debugger_window.hpp"
#include "emu_cores/emu_cores.hpp"
#include "../common/temp_dir.hpp"
#include "../support/bare_session.hpp"
#include "kivrel_test/testroms.hpp"
#include "library_view/library_view.hpp"
#include "uifw/test.hpp"
#include "view/emulator_view.hpp"
#include "view/input/wiring.hpp"

namespace debugger_test {

using kivrel::debugger_window::DebuggerWindow;
using kivrel::emulator::Command;
using kivrel::view::EmulatorView;
namespace dbg = kivrel::debugger;
namespace fs = std::filesystem;
namespace app = kivrel::app;

// Non-debug commands give an empty string, which the tap in run() skips, so `sent` holds only
// debugger requests; a debug request not matched below becomes "other".
inline std::string describe(const Command& c) {
    const auto* d = std::get_if<Command::Debug>(&c.kind);
    if (!d) return "";
    return std::visit(
        [](const auto& k) -> std::string {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, dbg::Command::View>) {
                if (k.view.code == dbg::CodeMode::Closed) return "View closed";
                // Picked by the view's panel as an int; the empty first entry adds nothing, while
                // the others give lines such as "View cpu 0 memory C000 io".
                static constexpr const char* panels[] = {"", " graphics", " io", " scheduler"};
                return fmt::format("View cpu {} memory {:X}{}", k.view.cpu, k.view.memory_address,
                                   panels[static_cast<int>(k.view.panel)]);
            }
            if constexpr (std::is_same_v<T, dbg::Command::SetStops>)
                return fmt::format("SetStops {} {}", k.breakpoints.size(), k.watchpoints.size());
            if constexpr (std::is_same_v<T, dbg::Command::Step>) return fmt::format("Step {}", k.cpu);
            if constexpr (std::is_same_v<T, dbg::Command::StepOver>) return fmt::format("StepOver {}", k.cpu);
            if constexpr (std::is_same_v<T, dbg::Command::NextFrame>) return "NextFrame";
            if constexpr (std::is_same_v<T, dbg::Command::Continue>) return "Continue";
            if constexpr (std::is_same_v<T, dbg::Command::Pause>) return "Pause";
            if constexpr (std::is_same_v<T, dbg::Command::Write>)
                return fmt::format("Write {} {:X} {:02X}", k.cpu, k.address, k.value);
            return "other";
        },
        d->request.kind);
}

// The whole file as raw bytes; a file that cannot be opened gives an empty vector.
inline std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// A console of a test ROM, built by the core registry; two linked ones when asked.
inline emu_cores::CoreBox make_core(emu_core::System system, const std::string& rom, bool linked = false) {
    // Media holds a view of the bytes: they are kept for the whole test program.
    static std::map<std::string, std::vector<uint8_t>> files;
    // Kept per ROM path for the whole program, since the media only points at these bytes.
    auto& bytes = files[rom];
    // Read once per path; a path that gave no bytes is read again on the next call.
    if (bytes.empty()) bytes = read_file(kivrel_test::testroms_dir() / rom);
    emu_core::Media media;
    media.rom = bytes;
    // Both consoles of a linked pair get the same media.
    std::vector<emu_core::Media> pair{media, media};
    auto core = linked ? emu_cores::create_linked(system, pair) : emu_cores::create(system, media);
    // A failed creation fails the current test but still returns null, so callers can stop early.
    EXPECT_TRUE(core);
    if (!core) return nullptr;
    return std::move(*core);
}

// A snapshot of a core through its own debugger.
inline std::shared_ptr<const dbg::Snapshot> snapshot_of(emu_core::core::Core& core, const dbg::View& view,
                                                        dbg::Outcome stop) {
    // A core without a debugger fails the test and yields a null snapshot.
    auto* d = core.debugger();
    EXPECT_NE(d, nullptr);
    if (!d) return nullptr;
    return std::make_shared<dbg::Snapshot>(dbg::build_snapshot(*d, view, stop));
}

// Only the kind is set; every other field keeps its default.
inline dbg::Outcome run_state(uint8_t kind) {
    dbg::Outcome o;
    o.kind = kind;
    return o;
}

inline dbg::View follow_view(uint32_t memory = 0) {
    dbg::View v;
    v.code = dbg::CodeMode::Follow;
    v.memory_address = memory;
    return v;
}

// A snapshot of the dmg-acid2 program after a few frames, through the core's own debugger.
inline std::shared_ptr<const dbg::Snapshot> game_boy_snapshot(const dbg::View& view, dbg::Outcome stop) {
    auto core = make_core(emu_core::System::Gb, "gb/dmg-acid2/dmg-acid2.gb");
    if (!core) return nullptr;
    return snapshot_of(*core, view, stop);
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        KIVREL_NEEDS_TESTROMS();  // the snapshots come from test ROMs
        // The process id and test name keep each test's folder apart; any folder left under that
        // name is removed first.
        dir = fs::temp_directory_path() / ("kivrel-debugger-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "home");
        // Reset in TearDown before the folder is deleted, so the variable is restored first.
        home_env.emplace("KIVREL_HOME", (dir / "home").string());
        kivrel::library_view::LibraryView::Options library;
        // A look-up job that does nothing.
        library.look_up_job = [](const auto&, const auto&, auto&, const auto&) {};
        t.app().set_global(std::move(library));
        t.app().bind_keys(kivrel::app::default_key_map());
        h = t.open_window<EmulatorView>({800, 600}, 1, [](uifw::Window& w, uifw::App& app) {
            return app.new_entity<EmulatorView>(
                [&](EmulatorView::Cx& cx) { return EmulatorView::create({}, std::nullopt, w, cx); });
        });
        t.run_until_parked();
    }
    void TearDown() override {
        home_env.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The run until parked lets the effects of a notify inside `f` settle before the test checks
    // anything.
    template <class F>
    void update(F f) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) { f(v, w, cx); });
        t.run_until_parked();
    }
    // A session without an emulation thread: commands recorded, snapshots from `snapshot`.
    void run(emu_core::System system, uint32_t player = 0) {
        update([&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
            v.game.run(kivrel_test::bare_session(system, dir));
            ++v.starts;
            if (v.input) v.input->in.player = player;
            // Only non-empty descriptions are kept, in the order they were sent.
            v.command_tap = [this](const Command& c) {
                if (auto d = describe(c); !d.empty()) sent.push_back(d);
            };
            // Read at each call, so a test changes the picture by assigning `snapshot` and calling
            // redraw().
            v.snapshot_tap = [this] { return snapshot; };
            cx.notify();
        });
        t.draw();
    }
    // Runs a game of `system` drawing `s`, with the Debugger window open and the sent list empty.
    void open_on(emu_core::System system, std::shared_ptr<const dbg::Snapshot> s) {
        snapshot = std::move(s);
        run(system);
        act(app::ShowDebugger{}, h.id());
        t.draw();
        // Emptied last, so commands caused by opening the window are not counted.
        sent.clear();
    }
    void act(const uifw::Action& a, uint64_t window) {
        t.dispatch_action(*t.app().window(window), a);
        t.run_until_parked();
    }
    std::optional<uifw::WindowHandle<DebuggerWindow>> debugger() {
        return h.root().read(t.app()).debugger_window;
    }
    // The const_cast lets tests set fields directly, as they do with the cursor and the graphics
    // base.
    DebuggerWindow& window_view() { return const_cast<DebuggerWindow&>(debugger()->root().read(t.app())); }
    uifw::Window& win() { return *t.app().window(debugger()->id()); }
    std::string tree() { return t.dump_tree(win()); }
    bool shows(const std::string& text) { return tree().find(text) != std::string::npos; }
    // Notifying the main view and drawing again is how a newly assigned `snapshot` reaches the
    // window.
    void redraw() {
        update([](EmulatorView&, uifw::Window&, EmulatorView::Cx& cx) { cx.notify(); });
        t.draw();
    }
    // Clicks the element with this global id in the Debugger window; false when it is not drawn.
    bool click(const std::string& id) {
        t.draw();
        auto b = t.bounds_of(win(), id);
        if (!b) return false;
        // One second between clicks keeps two clicks on the same spot from counting as a double
        // click.
        t.advance_clock(std::chrono::seconds(1));  // no double clicks
        t.click(win(), b->center());
        t.run_until_parked();
        t.draw();
        return true;
    }
    void keys(const std::string& sequence) {
        t.simulate_keystrokes(win(), sequence);
        t.run_until_parked();
        t.draw();
    }
    void type(const std::string& text) {
        t.type_text(win(), text);
        t.run_until_parked();
        t.draw();
    }

    fs::path dir;
    std::optional<kivrel_test::ScopedEnv> home_env;
    uifw::test::TestApp t;
    uifw::WindowHandle<EmulatorView> h;
    // Descriptions from describe(), oldest first, since the last clear.
    std::vector<std::string> sent;
    // Handed out by the session's snapshot tap; null means no snapshot.
    std::shared_ptr<const dbg::Snapshot> snapshot;
};

}  // namespace debugger_test
