// The main window's side of the Debugger window: the target it draws, and the debugger actions.

#include <fmt/format.h>

#include "actions/actions.hpp"
#include "emulator/command.hpp"
#include "view/emulator_view.hpp"
#include "view/input/wiring.hpp"

namespace kivrel::view {

using kivrel::debugger_window::DebuggerWindow;
namespace dbg = kivrel::debugger;

// None without a session. The snapshot comes from the running emulator's latest state when there
// is an emulator. Otherwise it comes from snapshot_tap when that is set, and else it keeps its
// default. The console is the current player, or 0 without input state.
std::optional<kivrel::debugger_window::DebugTarget> EmulatorView::debug_target() {
    Session* s = game.session();
    if (!s) return std::nullopt;
    kivrel::debugger_window::DebugTarget t;
    t.session = starts;
    t.console = input ? input->in.player : 0;
    if (s->emulator) {
        t.snapshot = s->emulator->latest()->take_snapshot();
    } else if (snapshot_tap) {
        t.snapshot = snapshot_tap();
    }
    t.system = s->info.system;
    return t;
}

void EmulatorView::send_debug(dbg::Command command) {
    if (!game.session()) return;
    send(kivrel::emulator::Command::Debug{std::move(command)});
}

// Each step needs the CPU the debugger window has selected. So nothing is sent when there is no
// window, and a window that has closed is dropped here instead.
void EmulatorView::step_in_debugger(const std::function<dbg::Command(size_t)>& step, uifw::App& app) {
    if (!debugger_window) return;
    if (!debugger_window->is_alive(app)) {
        debugger_window.reset();
        return;
    }
    size_t cpu = 0;
    // cpu is read inside the window's update and only used after it returns.
    debugger_window->root().update(app, [&](DebuggerWindow& d, DebuggerWindow::Cx&) { cpu = d.view.cpu; });
    send_debug(step(cpu));
}

// An open debugger window is brought to the front instead of opening a second one. Otherwise the
// stale handle is dropped and the opening is deferred. The deferred work holds a weak handle, so
// it stops if the view is gone by then.
void EmulatorView::show_debugger(Cx& cx) {
    if (debugger_window && debugger_window->is_alive(cx.app())) {
        if (uifw::Window* w = cx.app().window(debugger_window->id())) w->activate();
        return;
    }
    debugger_window.reset();
    auto weak = cx.weak_entity();
    cx.defer([weak](uifw::App& app) {
        auto main = weak.upgrade();
        if (!main) return;
        auto opened = DebuggerWindow::open(*main, app);
        main->update(app, [&](EmulatorView& v, Cx& cx) {
            if (opened) {
                v.debugger_window = std::move(*opened);
            } else {
                // The message and each cause are joined with ": ", as in "Cannot open the
                // debugger: no adapter: device lost".
                std::string why = opened.error().message();
                for (const auto& cause : opened.error().causes) why += ": " + cause;
                v.show_timed_failure(fmt::format("Cannot open the debugger: {}", why), cx);
            }
        });
    });
}

uifw::Div EmulatorView::with_debugger_listeners(uifw::Div root, Cx& cx) {
    namespace a = kivrel::actions;
    auto weak = cx.weak_entity();
    // A generic lambda that registers handler f for action A through a weak handle. It is called
    // through template operator() because A cannot be deduced from the arguments.
    auto on = [&]<class A>(uifw::Div r, auto f) {
        return std::move(r).on_action<A>([weak, f](const A&, uifw::Window&, uifw::App& app) {
            weak.update(app, [&](EmulatorView& v, Cx& cx) { f(v, cx); });
        });
    };
    root = on.template operator()<a::ShowDebugger>(std::move(root), [](EmulatorView& v, Cx& cx) { v.show_debugger(cx); });
    root = on.template operator()<a::DebugStep>(std::move(root), [](EmulatorView& v, Cx& cx) {
        v.step_in_debugger([](size_t cpu) -> dbg::Command { return dbg::Command::Step{cpu}; }, cx.app());
    });
    root = on.template operator()<a::DebugStepOver>(std::move(root), [](EmulatorView& v, Cx& cx) {
        v.step_in_debugger([](size_t cpu) -> dbg::Command { return dbg::Command::StepOver{cpu}; }, cx.app());
    });
    root = on.template operator()<a::DebugNextFrame>(std::move(root), [](EmulatorView& v, Cx& cx) {
        // NextFrame ignores the CPU number.
        v.step_in_debugger([](size_t) -> dbg::Command { return dbg::Command::NextFrame{}; }, cx.app());
    });
    return root;
}

}  // namespace kivrel::view
