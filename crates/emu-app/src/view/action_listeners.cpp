// The main window's own action handlers: the session, speed, window and library commands.

#include <fmt/format.h>

#include "actions/actions.hpp"
#include "keys/keys.hpp"
#include "library_view/library_view.hpp"
#include "view/dialogs.hpp"
#include "view/emulator_view.hpp"
#include "view/input/input.hpp"
#include "view/input/wiring.hpp"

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
    // No value means no speed limit. Otherwise fmt prints the double in its shortest form, then
    // the × sign.
    if (!speed) return "Unlimited";
    return fmt::format("{}×", *speed);
}

// Flips either the fast-forward or the slow-motion switch, chosen by fast, in the held input. Both
// switches are then copied into the settings. The input's sync builds whatever commands the new
// state needs, and they are sent. Last, a notice shows and the settings are saved, with
// save_settings given the id that show_for returned. Without input state nothing changes.
void toggle_speed(EmulatorView& v, bool fast, Cx& cx) {
    if (!v.input) return;
    // This is a reference, so the flip lands in the input state itself; was keeps the old value
    // for the notice text.
    bool& on = fast ? v.input->in.fast_forward_on : v.input->in.slow_motion_on;
    bool was = on;
    on = !on;
    v.settings.fast_forward_on = v.input->in.fast_forward_on;
    v.settings.slow_motion_on = v.input->in.slow_motion_on;
    input::Commands commands;
    v.input->in.sync(v.input_context(), commands);
    v.send_all(std::move(commands));
    const uint64_t told = fast ? v.show_for(was ? "Fast-forward off" : "Fast-forward on", false, cx)
                               : v.show_for(was ? "Slow motion off" : "Slow motion on", false, cx);
    v.save_settings(cx, told);
}

// With the store or a context menu open, this only closes the menu, if there is one, and redraws.
// Otherwise it opens the menu for the chosen game. The menu is anchored half the cell's width to
// the right of and below the cell's origin, which is the centre of a square cell.
void game_info(LibraryView& l, LibraryView::Cx& lcx) {
    if (l.store_open || l.menu) {
        if (l.menu) {
            l.menu.reset();
            lcx.notify();
        }
        return;
    }
    const auto& shown = l.shown();
    size_t at = l.chosen_at(shown);
    // An index past the list, or missing bounds, ends the call with no menu opened.
    if (at >= shown.size()) return;
    const auto& bounds = *l.chosen_bounds;
    if (!bounds) return;
    float w = bounds->size.width;
    l.open_menu(shown[at]->path, uifw::Point{bounds->origin.x + w / 2, bounds->origin.y + w / 2}, lcx);
}

// Nothing is removed while the store is open. A game with an open context menu takes precedence
// over the chosen cell.
void remove_game(LibraryView& l, LibraryView::Cx& lcx) {
    if (l.store_open) return;
    if (l.menu) {
        // The path is copied out of the menu so that remove gets its own value rather than one
        // inside the menu it may change.
        auto path = l.menu->path;
        l.remove(path, lcx);
        return;
    }
    const auto& shown = l.shown();
    size_t at = l.chosen_at(shown);
    if (at >= shown.size()) return;
    auto path = shown[at]->path;
    l.remove(path, lcx);
}

}  // namespace

// Asks for several paths at once. Folders are always accepted and files only when folders is
// false, so Add to Library takes both while Add Game Folders takes folders alone. An error becomes
// a timed failure notice, and a cancel or an empty answer does nothing. The chosen paths go to the
// library view's add_paths.
void EmulatorView::add_chosen(bool folders, Cx& cx) {
    uifw::PathPromptOptions o;
    o.files = !folders;
    o.directories = true;
    o.multiple = true;
    o.button_label = "Add";
    o.filters = game_filters();
    auto weak = cx.weak_entity();
    cx.app().prompt_for_paths(o, [weak](uifw::PromptAnswer answer, uifw::App& app) {
        weak.update(app, [&](EmulatorView& v, Cx& cx) {
            switch (answer.kind) {
                case uifw::PromptAnswer::Kind::Error:
                    v.show_timed_failure(dialog_failed(answer.error), cx);
                    break;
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

// Adds one handler per action to the root, each through listen, so each holds only a weak handle
// to this view. The returned root carries all of them.
uifw::Div EmulatorView::with_action_listeners(uifw::Div root, Cx& cx) {
    namespace a = kivrel::actions;
    auto weak = cx.weak_entity();
    root = listen<a::TogglePause>(std::move(root), weak, [](EmulatorView& v, const a::TogglePause&, uifw::Window&, Cx& cx) {
        // When a game menu is open, pausing only closes it. The pause is toggled only when
        // close_game_menu returns false.
        if (!v.close_game_menu(cx)) v.send(Command::TogglePause{});
    });
    root = listen<a::Reset>(std::move(root), weak, [](EmulatorView& v, const a::Reset&, uifw::Window&, Cx& cx) {
        v.close_game_menu(cx);
        v.send(Command::Reset{});
    });
    root = listen<a::LoadState>(std::move(root), weak, [](EmulatorView& v, const a::LoadState&, uifw::Window&, Cx& cx) {
        v.close_game_menu(cx);
        // Loading and saving both use the slot currently held in the settings.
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
            // The new speed goes to the emulator right away only when the last speed sent equals
            // 1. Otherwise it is kept in the settings only.
            if (v.input && v.input->in.last_sent().speed == 1) v.send(Command::Speed{action.speed});
            v.refresh_menus(cx.app());
            // The notice id from show_for is passed on to save_settings.
            v.save_settings(cx, v.show_for(fmt::format("Fast-forward speed: {}", speed_text(action.speed)), false, cx));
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
        // Game info and removal act on the library, so they do nothing while a game session is
        // running.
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
    root = listen<a::OpenStore>(std::move(root), weak, [](EmulatorView& v, const a::OpenStore&, uifw::Window&, Cx& cx) {
        // While a game is open, the store is refused, and the notice names the close shortcut
        // given by keys::shortcut.
        if (v.game.has_session()) {
            v.show_for(fmt::format("Close the game with {} to open the store", kivrel::keys::shortcut("secondary-w")),
                       false, cx);
            return;
        }
        v.library_view(cx).update(cx.app(), [](LibraryView& l, LibraryView::Cx& lcx) { l.open_store(lcx); });
    });
    root = listen<a::CloseGame>(std::move(root), weak, [](EmulatorView& v, const a::CloseGame&, uifw::Window& w, Cx& cx) {
        v.close_game(w, cx);
    });
    return root;
}

}  // namespace kivrel::view
