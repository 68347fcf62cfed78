// The application-wide handlers (quitting, About, hiding and showing, and the window actions,
// which act on the window active when the action is dispatched), and the main window's own
// action handlers.

#include <fmt/format.h>

#include "app/actions.hpp"
#include "app/run.hpp"
#include "library_view/library_view.hpp"
#include "theme/theme.hpp"
#include "version.hpp"
#include "view/dialogs.hpp"
#include "view/emulator_view.hpp"
#include "view/input/input.hpp"
#include "view/input/wiring.hpp"

namespace kivrel::app {
namespace {

// The About panel: a small window of our own with the program's name and version.
struct AboutPanel {
    uifw::AnyElement render(uifw::Window&, uifw::Context<AboutPanel>&) {
        using namespace uifw;
        return div()
            .size_full()
            .flex_col()
            .items_center()
            .justify_center()
            .gap(px(6))
            .bg(rgb(0xFFFFFF))
            .text_color(rgb(kivrel::theme::INK))
            .key_context("About")
            .child(div().text_size(px(18)).font_weight(600).child("Corvane Emulator"))
            .child(div().text_size(px(12)).text_color(rgb(kivrel::theme::MUTED)).child(
                std::string("Version ") + kivrel::version()));
    }
};

void show_about(uifw::App& app) {
    app.defer([](uifw::App& app) {
        uifw::WindowOptions o;
        o.title = "About Corvane Emulator";
        o.app_id = "kivrel";
        o.resizable = false;
        o.minimizable = false;
        std::optional<uifw::Bounds> primary;
        if (auto d = app.primary_display()) primary = d->bounds;
        uifw::Size size{300, 160};
        uifw::Point at{0, 0};
        if (primary)
            at = {primary->origin.x + (primary->size.width - size.width) / 2,
                  primary->origin.y + (primary->size.height - size.height) / 3};
        o.bounds = uifw::WindowBounds::windowed({at, size});
        (void)app.open_window<AboutPanel>(o, [](uifw::Window&, uifw::App& app) {
            return app.new_entity<AboutPanel>([](uifw::Context<AboutPanel>&) { return AboutPanel{}; });
        });
    });
}

// Runs `act` on the active window once the current dispatch is over, if it still exists.
void with_active_window(uifw::App& app, void (*act)(uifw::Window&)) {
    uifw::Window* active = app.active_window();
    if (!active) return;
    uint64_t id = active->id();
    app.defer([id, act](uifw::App& app) {
        if (uifw::Window* w = app.window(id)) act(*w);
    });
}

}  // namespace

void register_app_handlers(uifw::App& app) {
    app.on_action<Quit>([](const Quit&, uifw::App& app) { app.quit(); });
    app.on_action<About>([](const About&, uifw::App& app) { show_about(app); });
    app.on_action<HideApp>([](const HideApp&, uifw::App& app) { app.hide_app(); });
    app.on_action<HideOtherApps>([](const HideOtherApps&, uifw::App& app) { app.hide_other_apps(); });
    app.on_action<ShowAllApps>([](const ShowAllApps&, uifw::App& app) { app.unhide_all(); });
    app.on_action<CloseWindow>([](const CloseWindow&, uifw::App& app) {
        with_active_window(app, [](uifw::Window& w) { w.remove(); });
    });
    app.on_action<Minimize>([](const Minimize&, uifw::App& app) {
        with_active_window(app, [](uifw::Window& w) { w.minimize(); });
    });
    app.on_action<Zoom>([](const Zoom&, uifw::App& app) {
        with_active_window(app, [](uifw::Window& w) { w.zoom(); });
    });
}

}  // namespace kivrel::app

// ---- The main window's action handlers ------------------------------------------------------

namespace kivrel::view {

namespace {

using Cx = EmulatorView::Cx;
using kivrel::emulator::Command;
using LibraryView = kivrel::library_view::LibraryView;

template <class A, class F>
uifw::Div listen(uifw::Div root, const uifw::WeakEntity<EmulatorView>& weak, F f) {
    return std::move(root).on_action<A>([weak, f](const A& a, uifw::Window& w, uifw::App& app) {
        weak.update(app, [&](EmulatorView& v, Cx& cx) { f(v, a, w, cx); });
    });
}

// "2×", "2.5×", or "Unlimited".
std::string speed_text(std::optional<double> speed) {
    if (!speed) return "Unlimited";
    return fmt::format("{}×", *speed);
}

void toggle_speed(EmulatorView& v, bool fast, Cx& cx) {
    if (!v.input) return;
    bool& on = fast ? v.input->in.fast_forward_on : v.input->in.slow_motion_on;
    bool was = on;
    on = !on;
    v.settings.fast_forward_on = v.input->in.fast_forward_on;
    v.settings.slow_motion_on = v.input->in.slow_motion_on;
    input::Commands commands;
    v.input->in.sync(v.input_context(), commands);
    v.send_all(std::move(commands));
    if (fast)
        v.show_for(was ? "Fast-forward off" : "Fast-forward on", false, cx);
    else
        v.show_for(was ? "Slow motion off" : "Slow motion on", false, cx);
    v.save_settings(cx);
}

void game_info(LibraryView& l, LibraryView::Cx& lcx) {
    if (l.store_open || l.menu) {
        if (l.menu) {
            l.menu.reset();
            lcx.notify();
        }
        return;
    }
    auto shown = l.shown();
    size_t at = l.chosen_at(shown);
    if (at >= shown.size()) return;
    const auto& bounds = *l.chosen_bounds;
    if (!bounds) return;
    float w = bounds->size.width;
    l.open_menu(shown[at]->path, uifw::Point{bounds->origin.x + w / 2, bounds->origin.y + w / 2}, lcx);
}

void remove_game(LibraryView& l, LibraryView::Cx& lcx) {
    if (l.store_open) return;
    if (l.menu) {
        auto path = l.menu->path;
        l.remove(path, lcx);
        return;
    }
    auto shown = l.shown();
    size_t at = l.chosen_at(shown);
    if (at >= shown.size()) return;
    auto path = shown[at]->path;
    l.remove(path, lcx);
}

}  // namespace

void EmulatorView::add_chosen(bool folders, Cx& cx) {
    uifw::PathPromptOptions o;
    o.files = !folders;
    o.directories = true;
    o.multiple = true;
    o.button_label = "Add";
    auto weak = cx.weak_entity();
    cx.app().prompt_for_paths(o, [weak](uifw::PromptAnswer answer, uifw::App& app) {
        weak.update(app, [&](EmulatorView& v, Cx& cx) {
            switch (answer.kind) {
                case uifw::PromptAnswer::Kind::Error: v.show_for(dialog_failed(answer.error), false, cx); break;
                case uifw::PromptAnswer::Kind::Paths: {
                    std::vector<std::filesystem::path> paths(answer.paths.begin(), answer.paths.end());
                    if (paths.empty()) break;
                    v.library_view(cx).update(cx.app(), [&](LibraryView& l, LibraryView::Cx& lcx) {
                        l.add_paths(paths, lcx);
                    });
                    break;
                }
                case uifw::PromptAnswer::Kind::Cancelled: break;
            }
        });
    });
}

uifw::Div EmulatorView::with_action_listeners(uifw::Div root, Cx& cx) {
    namespace a = kivrel::app;
    auto weak = cx.weak_entity();
    root = listen<a::TogglePause>(std::move(root), weak, [](EmulatorView& v, const a::TogglePause&, uifw::Window&, Cx& cx) {
        if (!v.close_game_menu(cx)) v.send(Command::TogglePause{});
    });
    root = listen<a::Reset>(std::move(root), weak, [](EmulatorView& v, const a::Reset&, uifw::Window&, Cx& cx) {
        v.close_game_menu(cx);
        v.send(Command::Reset{});
    });
    root = listen<a::LoadState>(std::move(root), weak, [](EmulatorView& v, const a::LoadState&, uifw::Window&, Cx& cx) {
        v.close_game_menu(cx);
        v.send(Command::LoadState{v.settings.slot});
    });
    root = listen<a::SaveState>(std::move(root), weak, [](EmulatorView& v, const a::SaveState&, uifw::Window&, Cx&) {
        v.send(Command::SaveState{v.settings.slot});
    });
    root = listen<a::SaveScreenshot>(std::move(root), weak,
                                     [](EmulatorView& v, const a::SaveScreenshot&, uifw::Window&, Cx&) {
                                         v.send(Command::Screenshot{});
                                     });
    root = listen<a::ToggleRecording>(std::move(root), weak,
                                      [](EmulatorView& v, const a::ToggleRecording&, uifw::Window&, Cx&) {
                                          v.send(Command::ToggleRecording{});
                                      });
    root = listen<a::NextStateSlot>(std::move(root), weak,
                                    [](EmulatorView& v, const a::NextStateSlot&, uifw::Window&, Cx& cx) {
                                        v.change_state_slot(true, cx);
                                    });
    root = listen<a::PreviousStateSlot>(std::move(root), weak,
                                        [](EmulatorView& v, const a::PreviousStateSlot&, uifw::Window&, Cx& cx) {
                                            v.change_state_slot(false, cx);
                                        });
    root = listen<a::SetFastForward>(
        std::move(root), weak, [](EmulatorView& v, const a::SetFastForward& action, uifw::Window&, Cx& cx) {
            v.settings.fast_forward = action.speed;
            if (v.input && v.input->in.last_sent().speed == 1) v.send(Command::Speed{action.speed});
            v.refresh_menus(cx.app());
            v.show_for(fmt::format("Fast-forward speed: {}", speed_text(action.speed)), false, cx);
            v.save_settings(cx);
        });
    root = listen<a::ToggleFastForward>(std::move(root), weak,
                                        [](EmulatorView& v, const a::ToggleFastForward&, uifw::Window&, Cx& cx) {
                                            toggle_speed(v, true, cx);
                                        });
    root = listen<a::ToggleSlowMotion>(std::move(root), weak,
                                       [](EmulatorView& v, const a::ToggleSlowMotion&, uifw::Window&, Cx& cx) {
                                           toggle_speed(v, false, cx);
                                       });
    root = listen<a::ToggleWindowControls>(std::move(root), weak,
                                           [](EmulatorView& v, const a::ToggleWindowControls&, uifw::Window&, Cx& cx) {
                                               v.settings.controls = !v.settings.controls;
                                               cx.notify();
                                               v.save_settings(cx);
                                           });
    root = listen<a::ToggleFullScreen>(std::move(root), weak,
                                       [](EmulatorView&, const a::ToggleFullScreen&, uifw::Window& w, Cx&) {
                                           w.toggle_fullscreen();
                                       });
    root = listen<a::AddToLibrary>(std::move(root), weak,
                                   [](EmulatorView& v, const a::AddToLibrary&, uifw::Window&, Cx& cx) {
                                       v.add_chosen(false, cx);
                                   });
    root = listen<a::AddGameFolders>(std::move(root), weak,
                                     [](EmulatorView& v, const a::AddGameFolders&, uifw::Window&, Cx& cx) {
                                         v.add_chosen(true, cx);
                                     });
    root = listen<a::GameInfo>(std::move(root), weak, [](EmulatorView& v, const a::GameInfo&, uifw::Window&, Cx& cx) {
        if (v.game.has_session()) return;
        v.library_view(cx).update(cx.app(), [](LibraryView& l, LibraryView::Cx& lcx) { game_info(l, lcx); });
    });
    root = listen<a::RemoveFromLibrary>(std::move(root), weak,
                                        [](EmulatorView& v, const a::RemoveFromLibrary&, uifw::Window&, Cx& cx) {
                                            if (v.game.has_session()) return;
                                            v.library_view(cx).update(cx.app(), [](LibraryView& l,
                                                                                   LibraryView::Cx& lcx) {
                                                remove_game(l, lcx);
                                            });
                                        });
    root = listen<a::CloseGame>(std::move(root), weak, [](EmulatorView& v, const a::CloseGame&, uifw::Window& w, Cx& cx) {
        v.close_game(w, cx);
    });
    return root;
}

}  // namespace kivrel::view
