// Gamepads and the main view's focus: the "gamepad" thread posts a wake-up to the UI thread after
// each event it sends, and the pump drains the channel inside an update of the view. Focus coming
// back to the view lets go of everything held.

#include <SDL.h>

#include <thread>

#include "app/actions.hpp"
#include "gamepad/gamepad.hpp"
#include "view/emulator_view.hpp"
#include "view/input/input.hpp"
#include "view/input/keys.hpp"
#include "view/input/wiring.hpp"

namespace kivrel::view {

namespace {

using Cx = EmulatorView::Cx;

// The context of the current player. No session runs in the view yet, so there is no touch
// screen; the factors come from the settings.
input::InputContext input_context(const EmulatorView& v) {
    input::InputContext cx;
    cx.fast_forward = v.settings.fast_forward;
    cx.slow_motion = v.settings.slow_motion;
    return cx;
}


void dispatch(uifw::Window& window, bindings::HotkeyAction a) {
    using H = bindings::HotkeyAction;
    switch (a) {
        case H::SaveState: window.dispatch_action(app::SaveState{}); break;
        case H::LoadState: window.dispatch_action(app::LoadState{}); break;
        case H::NextSlot: window.dispatch_action(app::NextStateSlot{}); break;
        case H::PreviousSlot: window.dispatch_action(app::PreviousStateSlot{}); break;
        case H::Pause: window.dispatch_action(app::TogglePause{}); break;
        case H::Reset: window.dispatch_action(app::Reset{}); break;
        case H::ToggleFastForward: window.dispatch_action(app::ToggleFastForward{}); break;
        case H::ToggleSlowMotion: window.dispatch_action(app::ToggleSlowMotion{}); break;
        case H::SwapScreens: window.dispatch_action(app::SwapScreens{}); break;
        case H::SwitchPlayer: window.dispatch_action(app::SwitchPlayer{}); break;
        case H::FullScreen: window.dispatch_action(app::ToggleFullScreen{}); break;
    }
}

void pump(EmulatorView& v, Cx& cx) {
    if (!v.input || !v.input->pads) return;
    uifw::Window* window = cx.app().window(v.window_id);
    while (auto event = v.input->pads->try_recv()) {
        input::PadGate gate;
        gate.active = window && window->is_window_active();
        gate.rotation = static_cast<uint8_t>(v.settings.layout.rotation);
        auto before = v.input->in.look();
        input::Commands commands;
        auto actions = v.input->in.pad_event(*event, gate, input_context(v), commands);
        v.send_all(std::move(commands));
        if (window)
            for (auto a : actions) dispatch(*window, a);
        if (v.input->in.look() != before) cx.notify();
    }
}

}  // namespace

// Commands reach the session, in order, while one is present; otherwise they are dropped.
void EmulatorView::send_all(std::vector<kivrel::emulator::Command> commands) {
    Session* s = game.session();
    if (!s || !s->emulator) return;
    for (auto& c : commands) s->emulator->send(std::move(c));
}

void EmulatorView::start_gamepads(Cx& cx) {
    input = std::make_shared<InputWiring>();
    input->in.bindings = bindings;
    auto& app = cx.app();
    app.enable_gamepads();
    // With SDL's windows in use, a game controller subsystem that did not start is the reason
    // the thread reports; headless runs have a sink that never fills.
    std::optional<std::string> init_error;
    if (SDL_WasInit(SDL_INIT_VIDEO) && !SDL_WasInit(SDL_INIT_GAMECONTROLLER)) init_error = SDL_GetError();
    auto [tx, rx] = emu_core::channel<gamepad::PadEvent>();
    input->pads.emplace(std::move(rx));
    auto weak = cx.weak_entity();
    auto poster = app.poster();
    auto wake = [poster, weak] {
        poster.post([weak](uifw::App& app) { weak.update(app, [](EmulatorView& v, Cx& cx) { pump(v, cx); }); });
    };
    if (auto thread = gamepad::spawn(std::move(tx), gamepad::sdl_opener(app.gamepads(), init_error), wake))
        input->thread = std::move(*thread);
}

void EmulatorView::focus_in(uifw::Window&, Cx& cx) {
    if (input) send_all(input->in.release_all(input_context(*this)));
    cx.notify();
}

}  // namespace kivrel::view

namespace kivrel::view {

namespace {

input::KeyScene key_scene(const EmulatorView& v) {
    input::KeyScene s;
    s.running = v.game.has_session();
    return s;
}

input::Modifiers modifiers_of(const uifw::Modifiers& m) {
    return input::Modifiers{m.control, m.alt, m.shift, m.platform, m.function};
}

}  // namespace

uifw::Div EmulatorView::with_key_listeners(uifw::Div root, Cx& cx) {
    auto weak = cx.weak_entity();
    return std::move(root)
        .on_key_down([weak](const uifw::KeyDownEvent& e, uifw::Window&, uifw::App& app) {
            weak.update(app, [&](EmulatorView& v, Cx& cx) {
                if (!v.input) return;
                auto before = v.input->in.look();
                input::KeyStroke stroke{e.keystroke.key, modifiers_of(e.keystroke.modifiers), e.is_held};
                auto d = v.input->keys.key_down(stroke, key_scene(v), v.input->in, input_context(v));
                using R = input::KeyDown::Route;
                if (d.route == R::SwallowStop) cx.stop_propagation();
                if (d.route == R::Game) v.send_all(std::move(d.commands));
                if (v.input->in.look() != before) cx.notify();
            });
        })
        .on_key_up([weak](const uifw::KeyUpEvent& e, uifw::Window&, uifw::App& app) {
            weak.update(app, [&](EmulatorView& v, Cx& cx) {
                if (!v.input) return;
                auto before = v.input->in.look();
                v.send_all(v.input->keys.key_up(e.keystroke.key, v.input->in, input_context(v)));
                if (v.input->in.look() != before) cx.notify();
            });
        })
        .on_modifiers_changed([weak](const uifw::ModifiersChangedEvent& e, uifw::Window&, uifw::App& app) {
            weak.update(app, [&](EmulatorView& v, Cx& cx) {
                if (!v.input) return;
                auto before = v.input->in.look();
                v.send_all(v.input->keys.modifiers(modifiers_of(e.modifiers), key_scene(v), v.input->in,
                                                    input_context(v)));
                if (v.input->in.look() != before) cx.notify();
            });
        });
}

}  // namespace kivrel::view
