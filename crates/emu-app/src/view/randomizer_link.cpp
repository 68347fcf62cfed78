// The main window's side of the Randomize window: opening it on a game, or bringing the open one
// to the front.
#include <cstdlib>

#include <fmt/format.h>

#include "actions/actions.hpp"
#include "app/run.hpp"
#include "library_view/library_view.hpp"
#include "randomize_window/randomize_window.hpp"
#include "randomizer/randomizer.hpp"
#include "view/emulator_view.hpp"

namespace kivrel::view {

namespace rw = kivrel::randomize_window;

void EmulatorView::show_randomizer(std::optional<std::filesystem::path> path, Cx& cx) {
    if (randomize_window) {
        // When `update` returns a falsy result, a new window is opened below instead, just as when
        // none was recorded.
        auto front = randomize_window->update(cx.app(), [&](rw::RandomizeWindow& w, uifw::Window& window, auto& wcx) {
            window.activate();
            // A window still at work keeps its state. Only a finished window, or a ready one that
            // holds text, is reset to ready and refreshed for the new `path`.
            bool outcome = w.state.kind == rw::State::Kind::Done ||
                           (w.state.kind == rw::State::Kind::Ready && w.state.text);
            if (!outcome) return;
            w.state = rw::State::ready();
            w.refresh(path, wcx);
        });
        if (front) return;
    }
    // This flag stops a second background task from starting while the candidate list is still
    // being built. The completion callback clears it first thing.
    if (opening_randomizer) return;
    opening_randomizer = true;
    // The library's games are read on the calling thread and copied into the background closure.
    // The completion callback only gets a downgraded handle to the library view.
    auto games = rw::library_games(library_view(cx).read(cx.app()).library.games());
    auto library = library_view(cx).downgrade();
    cx.spawn_background<std::vector<rw::Candidate>>(
          [games] { return rw::candidates(games); },
          [path, library](EmulatorView& v, std::vector<rw::Candidate> list, Cx& cx) {
              v.opening_randomizer = false;
              std::optional<uifw::Bounds> screen;
              if (auto d = cx.app().primary_display()) screen = d->bounds;
              // The fixed 520×560 window is centred on the primary display: a 1920×1080 display at
              // (0, 0) gives the origin (700, 260). With no display it stays at (0, 0).
              uifw::Bounds bounds{{0, 0}, {520, 560}};
              if (screen)
                  bounds.origin = {screen->origin.x + (screen->size.width - 520) / 2,
                                   screen->origin.y + (screen->size.height - 560) / 2};
              uifw::WindowOptions o;
              o.bounds = uifw::WindowBounds::windowed(bounds);
              o.title = "Randomize";
              o.titlebar = uifw::TitlebarOptions{true, uifw::Point{16, 13}};
              o.app_id = "kivrel";
              o.resizable = false;
              o.minimizable = false;
              std::optional<std::string> decorations;
              // An unset `KIVREL_DECORATIONS` passes no value to `decorations_from`.
              if (const char* d = std::getenv("KIVREL_DECORATIONS")) decorations = std::string(d);
              o.decorations = kivrel::app::decorations_from(decorations);
              auto main = cx.weak_entity();
              auto main_entity = cx.entity();
              uint64_t main_window = v.window_id;
              // `list` and `path` are captured by reference. The window entity is built inside
              // this call, which is where `list` is moved into `make`.
              auto handle = cx.app().open_window<rw::RandomizeWindow>(o, [&](uifw::Window& window, uifw::App& app) {
                  return app.new_entity<rw::RandomizeWindow>([&](rw::RandomizeWindow::Cx& wcx) {
                      rw::RandomizeWindow w = rw::RandomizeWindow::make(std::move(list), path);
                      w.focus = wcx.focus_handle();
                      w.focus.focus(window);
                      w.view = main;
                      w.window = main_window;
                      w.own_window = window.id();
                      w.library = library;
                      uint64_t own = window.id();
                      // When the main view's entity is released, the Randomize window's own window
                      // is removed on a deferred call. It is looked up again by id, so nothing
                      // happens if it is already gone.
                      wcx.observe_release(main_entity, [own](rw::RandomizeWindow&, uifw::App& app) {
                             app.defer([own](uifw::App& app) {
                                 if (uifw::Window* w = app.window(own)) w->remove();
                             });
                         })
                          .detach();
                      return w;
                  });
              });
              // The error text is the message followed by each cause joined with ": ".
              // `randomize_window` stays unset, so the next call tries to open the window again.
              if (!handle) {
                  std::string text = handle.error().message();
                  for (const auto& cause : handle.error().causes) text += ": " + cause;
                  v.show_timed_failure(fmt::format("Cannot open the randomizer: {}", text), cx);
                  return;
              }
              v.randomize_window = *handle;
          })
        .detach();
}

uifw::Div EmulatorView::with_randomizer_actions(uifw::Div root, Cx& cx) {
    // The library view's test is set only if nothing has set it yet: a path is accepted when
    // `randomizer::kind` recognises it.
    if (!kivrel::library_view::LibraryView::randomizer_takes)
        kivrel::library_view::LibraryView::randomizer_takes = [](const std::filesystem::path& p) {
            return kivrel::randomizer::kind(p).has_value();
        };
    // The Randomize action opens the window without a preselected game.
    return std::move(root).on_action<kivrel::actions::Randomize>(cx.listener(
        [](EmulatorView& v, const kivrel::actions::Randomize&, uifw::Window&, Cx& cx) { v.show_randomizer(std::nullopt, cx); }));
}

}  // namespace kivrel::view
