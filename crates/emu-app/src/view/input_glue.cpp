// Gamepads and the main view's focus: the "gamepad" thread posts a wake-up to the UI thread after
// each event it sends, and the pump drains the channel inside an update of the view. Focus coming
// back to the view lets go of everything held.

#include <SDL.h>

#include <algorithm>
#include <span>
#include <thread>

#include "actions/actions.hpp"
#include "gamepad/gamepad.hpp"
#include "view/emulator_view.hpp"
#include "view/input/input.hpp"
#include "view/input/keys.hpp"
#include "view/input/touch.hpp"
#include "view/input/wiring.hpp"

namespace kivrel::view {

namespace {

using Cx = EmulatorView::Cx;

// Each hotkey action from a pad becomes the matching window action. The window's handlers, not
// this view, carry them out.
void dispatch(uifw::Window& window, bindings::HotkeyAction a) {
    using H = bindings::HotkeyAction;
    switch (a) {
        case H::SaveState: window.dispatch_action(actions::SaveState{}); break;
        case H::LoadState: window.dispatch_action(actions::LoadState{}); break;
        case H::NextSlot: window.dispatch_action(actions::NextStateSlot{}); break;
        case H::PreviousSlot: window.dispatch_action(actions::PreviousStateSlot{}); break;
        case H::Pause: window.dispatch_action(actions::TogglePause{}); break;
        case H::Reset: window.dispatch_action(actions::Reset{}); break;
        case H::ToggleFastForward: window.dispatch_action(actions::ToggleFastForward{}); break;
        case H::ToggleSlowMotion: window.dispatch_action(actions::ToggleSlowMotion{}); break;
        case H::SwapScreens: window.dispatch_action(actions::SwapScreens{}); break;
        case H::SwitchPlayer: window.dispatch_action(actions::SwitchPlayer{}); break;
        case H::FullScreen: window.dispatch_action(actions::ToggleFullScreen{}); break;
    }
}

// Drains every event waiting on the channel in one update. The gate is rebuilt for each event
// because an action dispatched for the previous event, such as opening the menu, can change what
// the next one may do.
void pump(EmulatorView& v, Cx& cx) {
    if (!v.input || !v.input->pads) return;
    uifw::Window* window = cx.app().window(v.window_id);
    while (auto event = v.input->pads->try_recv()) {
        input::PadGate gate;
        gate.active = window && window->is_window_active();
        gate.menu_open = v.menu_open();
        gate.rotation = static_cast<uint8_t>(v.settings.layout.rotation);
        auto before = v.input->in.look();
        input::Commands commands;
        auto actions = v.input->in.pad_event(*event, gate, v.input_context(), commands);
        // The event's commands go to the session before its hotkey actions are dispatched.
        v.send_all(std::move(commands));
        if (window)
            for (auto a : actions) dispatch(*window, a);
        // A redraw is asked for only when the visible input state changed.
        if (v.input->in.look() != before) cx.notify();
    }
}

}  // namespace

// Commands reach the session, in order, while one is present; otherwise they are dropped.
void EmulatorView::send_all(std::vector<kivrel::emulator::Command> commands) {
    // With no session, nothing reaches `command_tap` either. With a session but no emulator, the
    // tap still sees each command.
    Session* s = game.session();
    if (!s) return;
    for (auto& c : commands) {
        if (command_tap) command_tap(c);
        if (s->emulator) s->emulator->send(std::move(c));
    }
}

input::InputContext EmulatorView::input_context() const {
    input::InputContext cx;
    cx.fast_forward = settings.fast_forward;
    cx.slow_motion = settings.slow_motion;
    // The touch screen is the one of the current player, or of player 0 while no input wiring
    // exists.
    if (const Session* s = game.session())
        cx.touch_screen = input::touch_screen_of(s->info.touch_screen, s->info.screens, s->info.players,
                                                 input ? input->in.player : 0);
    return cx;
}

// Each call replaces the whole input wiring. Destroying the old wiring closes its channel and
// joins its thread. The view's bindings are copied in.
void EmulatorView::start_gamepads(Cx& cx) {
    input = std::make_shared<InputWiring>();
    input->in.bindings = bindings;
    auto& app = cx.app();
    app.enable_gamepads();
    // With SDL's windows in use, a game controller subsystem that did not start is the reason
    // the thread reports; headless runs have a sink that never fills.
    std::optional<std::string> init_error;
    // The error text is captured only when SDL's video is up but its game controller subsystem is
    // not; otherwise `init_error` stays empty.
    if (SDL_WasInit(SDL_INIT_VIDEO) && !SDL_WasInit(SDL_INIT_GAMECONTROLLER)) init_error = SDL_GetError();
    // The receiving end stays with the view in `pads`; the sending end moves to the thread.
    auto [tx, rx] = emu_core::channel<gamepad::PadEvent>();
    input->pads.emplace(std::move(rx));
    auto weak = cx.weak_entity();
    auto poster = app.poster();
    // The wake-up runs on the UI thread through the poster. The weak handle keeps a released view
    // from being pumped.
    auto wake = [poster, weak] {
        poster.post([weak](uifw::App& app) { weak.update(app, [](EmulatorView& v, Cx& cx) { pump(v, cx); }); });
    };
    // When spawning fails, no thread is stored, so nothing ever arrives on `pads`.
    if (auto thread = gamepad::spawn(std::move(tx), gamepad::sdl_opener(app.gamepads(), init_error), wake))
        input->thread = std::move(*thread);
}

void EmulatorView::focus_in(uifw::Window&, Cx& cx) {
    // Anything pressed while the view lacked focus could have missed its release, so all held
    // controls are let go.
    if (input) send_all(input->in.release_all(input_context()));
    cx.notify();
}

void EmulatorView::switch_player(uint32_t player, Cx& cx) {
    if (!input) return;
    Session* s = game.session();
    // With no session, the player count is 1 and the per-console bindings are empty.
    size_t players = s ? std::max<size_t>(s->info.players, 1) : 1;
    std::span<const bindings::Bindings> per_console;
    if (s) per_console = s->bindings;
    auto commands = input->in.switch_player(player, players, menu_open(), input_context(), per_console);
    // When `switch_player` gives no commands, no notice is shown either.
    if (!commands) return;
    send_all(std::move(*commands));
    show_for(input::player_notice(player), false, cx);
}

void EmulatorView::forward_microphone() {
    if (!microphone || !input) return;
    // `take` consumes the loudness measured since the last call; a command is sent only when
    // `microphone` returns one.
    if (auto c = input->in.microphone(microphone->loudness.take())) send_all({std::move(*c)});
}

void EmulatorView::toggle_microphone(Cx& cx) {
    if (microphone) {
        microphone.reset();
        if (input) {
            // The level is zeroed before `resend`, so the session's last input carries silence,
            // not the final loudness.
            input->in.mic_level = 0;
            send_all({input->in.resend()});
        }
        show_for("Microphone off", false, cx);
        return;
    }
    auto opened = kivrel::microphone::open();
    if (!opened) {
        show_timed_failure(opened.error().message(), cx);
        return;
    }
    microphone.emplace(std::move(*opened));
    show_for("Microphone on: DS games hear how loud it is", false, cx);
}

}  // namespace kivrel::view

namespace kivrel::view {

namespace {

// `app_menu_open` is not set here and stays false.
input::KeyScene key_scene(const EmulatorView& v, const uifw::Window& window, uifw::App& app) {
    input::KeyScene s;
    s.running = v.game.has_session();
    s.game_menu_open = v.menu_open();
    s.guide_focused = v.guide_focused(window, app);
    return s;
}

// The framework's platform modifier fills `command`.
input::Modifiers modifiers_of(const uifw::Modifiers& m) {
    return input::Modifiers{m.control, m.alt, m.shift, m.platform, m.function};
}

// A key for the open in-game menu: Return and Space choose, Escape goes back (neither on a
// repeat), every other key moves the focus.
void menu_key(EmulatorView& v, const std::string& key, bool repeat, Cx& cx) {
    if (!v.game_menu) return;
    auto menu = v.game_menu->menu;
    bool choose = key == "enter" || key == "space";
    if ((choose || key == "escape") && repeat) return;
    menu.update(cx.app(), [&](game_menu::GameMenu& m, game_menu::GameMenu::Cx& mcx) {
        if (choose)
            m.choose(m.focus, mcx);
        else if (key == "escape")
            m.back(mcx);
        else {
            m.navigate(key);
            mcx.notify();
        }
    });
    cx.notify();
}

// What the pointer handlers know of the running game.
struct PointerWorld {
    // `scene.placements` points into `placed`, so the scene is only used together with this
    // record.
    std::vector<input::Placed> placed;
    input::PointerScene scene;
};

PointerWorld pointer_world(const EmulatorView& v) {
    PointerWorld w;
    // The placements are rebuilt for each pointer event from the view's last drawing.
    for (const auto& p : v.placements) w.placed.push_back(input::placed(p));
    if (const Session* s = v.game.session()) {
        w.scene.running = true;
        w.scene.players = std::max<size_t>(s->info.players, 1);
        w.scene.screens = s->info.screens.size();
    }
    w.scene.placements = w.placed;
    return w;
}

}  // namespace

uifw::Div EmulatorView::with_key_listeners(uifw::Div root, Cx& cx) {
    auto weak = cx.weak_entity();
    return std::move(root)
        .on_key_down([weak](const uifw::KeyDownEvent& e, uifw::Window& window, uifw::App& app) {
            weak.update(app, [&](EmulatorView& v, Cx& cx) {
                if (!v.input) return;
                // Each listener compares the look before and after and asks for a redraw only when
                // it changed.
                auto before = v.input->in.look();
                input::KeyStroke stroke{e.keystroke.key, modifiers_of(e.keystroke.modifiers), e.is_held};
                auto d = v.input->keys.key_down(stroke, key_scene(v, window, app), v.input->in, v.input_context());
                using R = input::KeyDown::Route;
                switch (d.route) {
                    case R::Swallow: break;
                    // The router decided the question field must not receive this key.
                    case R::SwallowStop: cx.stop_propagation(); break;
                    // No action here; the event continues to the Guide's question field.
                    case R::Guide: break;
                    case R::Library: {
                        // The library receives the router's repeat flag in place of the
                        // framework's.
                        uifw::KeyDownEvent copy = e;
                        copy.is_held = d.repeat;
                        v.library_key_down(copy, cx);
                        break;
                    }
                    case R::Menu: menu_key(v, e.keystroke.key, d.repeat, cx); break;
                    case R::OpenMenu: v.open_game_menu(window, cx); break;
                    case R::Game: v.send_all(std::move(d.commands)); break;
                }
                if (v.input->in.look() != before) cx.notify();
            });
        })
        .on_key_up([weak](const uifw::KeyUpEvent& e, uifw::Window&, uifw::App& app) {
            weak.update(app, [&](EmulatorView& v, Cx& cx) {
                if (!v.input) return;
                auto before = v.input->in.look();
                v.send_all(v.input->keys.key_up(e.keystroke.key, v.input->in, v.input_context()));
                if (v.input->in.look() != before) cx.notify();
            });
        })
        .on_modifiers_changed([weak](const uifw::ModifiersChangedEvent& e, uifw::Window& window, uifw::App& app) {
            weak.update(app, [&](EmulatorView& v, Cx& cx) {
                if (!v.input) return;
                auto before = v.input->in.look();
                v.send_all(v.input->keys.modifiers(modifiers_of(e.modifiers), key_scene(v, window, app), v.input->in,
                                                    v.input_context()));
                if (v.input->in.look() != before) cx.notify();
            });
        });
}

uifw::Div EmulatorView::with_pointer_listeners(uifw::Div game_area, Cx& cx) {
    auto weak = cx.weak_entity();
    // One handler serves releases inside and outside the game area, so a release anywhere ends a
    // touch or a held A.
    auto up = [weak](const uifw::MouseUpEvent&, uifw::Window&, uifw::App& app) {
        weak.update(app, [&](EmulatorView& v, Cx&) {
            if (!v.input) return;
            input::Commands out;
            input::pointer_up(v.input->in, v.input_context(), out);
            v.send_all(std::move(out));
        });
    };
    return std::move(game_area)
        .on_mouse_down(uifw::MouseButton::Left,
                       [weak](const uifw::MouseDownEvent& e, uifw::Window& window, uifw::App& app) {
                           weak.update(app, [&](EmulatorView& v, Cx& cx) {
                               // Any left press on the game area leaves the Guide field, even one
                               // the checks below ignore.
                               v.leave_guide_field(window, cx);
                               // A click that only activates the window, and presses while a menu
                               // is open, do not reach the game.
                               if (!v.input || e.first_mouse || v.menu_open()) return;
                               auto world = pointer_world(v);
                               input::Commands out;
                               // `choose` may switch the player before `context` runs, so the
                               // context and its touch screen belong to the player the press
                               // picked.
                               input::pointer_down(
                                   v.input->in, world.scene, e.position.x, e.position.y,
                                   [&](size_t console) { v.switch_player(static_cast<uint32_t>(console), cx); },
                                   [&] { return v.input_context(); }, out);
                               v.send_all(std::move(out));
                               cx.notify();
                           });
                       })
        .on_mouse_move([weak](const uifw::MouseMoveEvent& e, uifw::Window&, uifw::App& app) {
            weak.update(app, [&](EmulatorView& v, Cx& cx) {
                // The pill check runs on every move, even with no input wiring or touch.
                v.reveal_guide_pill(e.position.x, cx);
                if (!v.input || !v.input->in.pointer_touch) return;
                auto world = pointer_world(v);
                input::Commands out;
                input::pointer_move(v.input->in, world.scene, v.input_context(), e.position.x, e.position.y, out);
                v.send_all(std::move(out));
            });
        })
        .on_mouse_up(uifw::MouseButton::Left, up)
        .on_mouse_up_out(uifw::MouseButton::Left, up);
}

void EmulatorView::window_activation(uifw::Window& window, Cx& cx) {
    // On deactivation, held controls are released. On activation, the cheats are reloaded from
    // disk and the menu's cheat list is refreshed.
    if (!window.is_window_active()) {
        // Nothing stays held while another window has the keys.
        if (input) send_all(input->in.release_all(input_context()));
        cx.notify();
        return;
    }
    if (auto note = reload_cheats(cx)) show_for(std::move(*note), false, cx);
    refresh_menu_cheats(cx);
}

}  // namespace kivrel::view
