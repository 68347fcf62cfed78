// One render of the Debugger window (headless: element tree, layout and painting) drawing a DS
// snapshot with the I/O registers tab open, as happens on every notification of the main view.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/actions.hpp"
#include "debugger_window/debugger_window.hpp"
#include "emu_cores/emu_cores.hpp"
#include "library_view/library_view.hpp"
#include "uifw/test.hpp"
#include "view/emulator_view.hpp"
#include "../tests/support/bare_session.hpp"

namespace {

namespace fs = std::filesystem;
using kivrel::debugger_window::DebuggerWindow;
using kivrel::view::EmulatorView;

// Builds one DS snapshot from the test ROM and renders the Debugger window on it. It skips when
// the ROM is missing or the core can't be made.
void BM_DebuggerWindowRenderDsIo(benchmark::State& state) {
    const fs::path rom = fs::path(KIVREL_SHARED_DIR) / "testroms/nds/armwrestler-fixed/armwrestler.nds";
    std::ifstream f(rom, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
    emu_core::Media media;
    media.rom = bytes;
    auto core = emu_cores::create(emu_core::System::Nds, media);
    if (bytes.empty() || !core) {
        state.SkipWithError("the DS test ROM is missing");
        return;
    }
    kivrel::debugger::View view;
    view.code = kivrel::debugger::CodeMode::Follow;
    view.memory_address = 0x02000000;
    view.panel = kivrel::debugger::Panel::Io;
    kivrel::debugger::Outcome paused;
    paused.kind = 5;
    // Built once and shared. `snapshot_tap` returns the same snapshot on every call, so each
    // render draws identical data.
    auto snapshot = std::make_shared<const kivrel::debugger::Snapshot>(
        kivrel::debugger::build_snapshot(*(*core)->debugger(), view, paused));

    // A per-process home directory, so the app's state stays out of the user's. It is removed at
    // the end.
    const fs::path dir = fs::temp_directory_path() / ("kivrel-debugger-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "home");
    setenv("KIVREL_HOME", (dir / "home").c_str(), 1);
    uifw::test::TestApp t;
    kivrel::library_view::LibraryView::Options library;
    // A no-op lookup, so the library view starts no work during the benchmark.
    library.look_up_job = [](const auto&, const auto&, auto&, const auto&) {};
    t.app().set_global(std::move(library));
    auto h = t.open_window<EmulatorView>({800, 600}, 1, [](uifw::Window& w, uifw::App& app) {
        return app.new_entity<EmulatorView>([&](EmulatorView::Cx& cx) { return EmulatorView::create({}, std::nullopt, w, cx); });
    });
    (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
        // Starts a bare DS session in the view so the debugger has a running game to show.
        v.game.run(kivrel_test::bare_session(emu_core::System::Nds, dir));
        ++v.starts;
        v.snapshot_tap = [snapshot] { return snapshot; };
        cx.notify();
    });
    // Opens the Debugger window, then runs until nothing is pending, so the window exists before
    // it is read from the view.
    t.dispatch_action(*t.app().window(h.id()), kivrel::app::ShowDebugger{});
    t.run_until_parked();
    auto debugger = *h.root().read(t.app()).debugger_window;
    (void)debugger.update(t.app(), [](DebuggerWindow& d, uifw::Window&, DebuggerWindow::Cx& cx) {
        // Switches to the I/O registers tab. `notify` makes the next draw lay it out.
        d.view.tab = kivrel::debugger_window::LowerTab::IoRegisters;
        cx.notify();
    });
    // The first full layout is drawn before the loop, so it isn't timed.
    t.draw();
    for (auto _ : state) {
        (void)debugger.update(t.app(), [](DebuggerWindow&, uifw::Window&, DebuggerWindow::Cx& cx) { cx.notify(); });
        t.draw();
    }
    // Reports how many I/O rows the snapshot holds next to the timing.
    state.counters["io_rows"] = double(snapshot->io.size());
    unsetenv("KIVREL_HOME");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_DebuggerWindowRenderDsIo)->Unit(benchmark::kMillisecond);
