// The main window's side of the in-game menu: opening it on Escape, and carrying out what the
// menu asks for (resume, cheats, start over, back to the library, the randomized copy).

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "actions/actions.hpp"
#include "emu_os/process.hpp"
#include "emulator/command.hpp"
#include "key_guide/key_guide.hpp"
#include "library/library.hpp"
#include "persist/persist.hpp"
#include "randomize_window/randomize_window.hpp"
#include "randomizer/randomizer.hpp"
#include "view/emulator_view.hpp"
#include "view/input/wiring.hpp"
#include "view/start_over.hpp"

namespace kivrel::view {

namespace fs = std::filesystem;
using kivrel::emulator::Command;
using kivrel::game_menu::GameMenu;
using kivrel::game_menu::GameMenuEvent;

namespace {

// Deletes a file that may be missing; the error text otherwise.
std::optional<std::string> remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    // A missing file counts as success, since the resume point, its saves record or its picture
    // may never have been written. Any other failure becomes the text "path: message", and the
    // error_code overload keeps it from throwing.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fmt::format("{}: {}", kivrel::persist::text(p), ec.message());
    return std::nullopt;
}

// Picks the console path of the local player and clamps the player index to the last path. For
// example, player 3 with two console paths reads index 1. It returns null only when the session
// has no console paths.
const fs::path* played_path(const EmulatorView& v, const Session& s) {
    if (s.console_paths.empty()) return nullptr;
    // Without input wiring the player counts as player 0.
    size_t player = v.input ? v.input->in.player : 0;
    return &s.console_paths[std::min(player, s.console_paths.size() - 1)];
}

// The library screen's library is preferred whenever a library screen exists; otherwise the view's
// own library is read.
const std::vector<kivrel::library::Game>& library_games(EmulatorView& v, uifw::App& app) {
    if (v.library_screen) return v.library_screen->read(app).library.games();
    return v.library.games();
}

// The library game of the played path: the same path first, else the game it belongs to.
const kivrel::library::Game* library_game(const std::vector<kivrel::library::Game>& games, const fs::path& played) {
    // An exact path match is looked for across all games before any game whose is_at accepts the
    // path, so an entry naming the file itself wins.
    for (const auto& g : games)
        if (kivrel::library::same_path(g.path, played)) return &g;
    for (const auto& g : games)
        if (g.is_at(played)) return &g;
    return nullptr;
}

// May return null when no window with this id exists any more; callers check before use.
uifw::Window* window_of(EmulatorView& v, uifw::App& app) { return app.window(v.window_id); }

void drop_menu(EmulatorView& v, EmulatorView::Cx& cx) { v.drop_game_menu(cx); }

}  // namespace

// Returns a failure text starting "Cannot erase progress", a note on where the old save was set
// aside, or nullopt when nothing was kept. It stops at the first failure, so the files after it
// stay untouched.
std::optional<std::string> erase_progress(const Progress& p) {
    auto failed = [](const std::string& why) { return fmt::format("Cannot erase progress: {}", why); };
    // The resume point, asked for twice: a named state and the default-named one it stands for.
    for (int round = 0; round < 2; ++round) {
        fs::path state = p.states.to_read(0);
        // Each resume state goes together with its saves record and its picture, and all three are
        // removed.
        for (const fs::path& f : {state, kivrel::persist::saves_record_path(state),
                                  kivrel::persist::state_picture_path(state)})
            if (auto e = remove_quietly(f)) return failed(*e);
    }
    // set_aside gives an error, an empty optional when there was nothing to move, or the new path
    // of the moved file.
    auto save = kivrel::persist::set_aside(p.save);
    if (!save) return failed(save.error().message());
    std::vector<fs::path> kept;
    for (const auto& own : p.own_saves) {
        auto aside = kivrel::persist::set_aside(own);
        if (!aside) return failed(aside.error().message());
        // Only saves that were actually moved are listed for the message.
        if (*aside) kept.push_back(**aside);
    }
    // The main save's message wins over any own saves that were also moved.
    if (*save) return fmt::format("Your old save is kept as {}", kivrel::persist::file_name(**save));
    if (kept.empty()) return std::nullopt;
    // On N3ds the note names the SD card folders, whatever the number kept.
    if (p.system == emu_core::System::N3ds)
        return std::string("Your old save is kept on the 3DS's SD card, in folders renamed to end in .bak");
    if (kept.size() == 1) return fmt::format("Your old save is kept as {}", kivrel::persist::file_name(kept[0]));
    // For example, three kept saves give "Your 3 old saves are kept beside the game's, renamed to
    // end in .bak".
    return fmt::format("Your {} old saves are kept beside the game's, renamed to end in .bak", kept.size());
}

// Does nothing without a session or input wiring, or while a menu is already open. Held inputs are
// released and the debugger paused first, then the menu is built, and a checkpoint is saved last.
void EmulatorView::open_game_menu(uifw::Window& window, Cx& cx) {
    Session* s = game.session();
    if (!s || menu_open() || !input) return;
    auto guide = kivrel::key_guide::rows(input->in.bindings, s->info.system);

    // The release commands and the Pause go out in one batch, releases first, so no button stays
    // pressed while the game is paused.
    std::vector<Command> commands = input->in.release_all(input_context());
    commands.emplace_back(Command::Debug{kivrel::debugger::Command::Pause{}});
    send_all(std::move(commands));

    auto rows = menu_cheats();
    std::string title;
    std::optional<kivrel::game_menu::RandomizerRow> row;
    // With no console paths the title stays empty and no randomizer row is offered.
    if (const fs::path* played = played_path(*this, *s)) {
        const auto* g = library_game(library_games(*this, cx.app()), *played);
        if (g)
            title = g->title;
        else
            title = kivrel::persist::file_name(*played);
        // Passing false, false means only an existing randomized copy yields a row for now;
        // read_menu_randomizer refines it once the background check is done.
        row = randomizer_row(g, false, false);
    }

    auto menu = cx.app().new_entity<GameMenu>([&](GameMenu::Cx&) {
        GameMenu m;
        m.title = std::move(title);
        m.cheats = std::move(rows);
        m.controls = {std::move(guide.first), std::move(guide.second)};
        m.randomizer = row;
        return m;
    });
    auto subscription =
        cx.subscribe(menu, [](EmulatorView& v, uifw::Entity<GameMenu>, const GameMenuEvent& e, Cx& cx) {
            if (uifw::Window* w = window_of(v, cx.app())) v.menu_event(e, *w, cx);
        });
    // The subscription is kept in the slot with the menu, so both go away together when the slot
    // is dropped.
    game_menu.emplace(MenuSlot{std::move(menu), std::move(subscription)});
    // This must come after the emplace, because read_menu_randomizer returns early while game_menu
    // is empty.
    read_menu_randomizer(cx);

    std::vector<Command> checkpoint;
    checkpoint.emplace_back(Command::SaveCheckpoint{0});
    send_all(std::move(checkpoint));
    (void)window;
    cx.notify();
}

// Without a library game or a randomized copy, an empty default row is given only when the file
// can be randomized. With a copy, the row carries its on state, the spoiler flag and a label. For
// example, settings matching the Classic preset give "Classic · Seed 42", and no settings give
// "Seed 42".
std::optional<kivrel::game_menu::RandomizerRow> EmulatorView::randomizer_row(const kivrel::library::Game* g,
                                                                             bool randomizable, bool spoiler) {
    if (!g || !g->randomized) {
        if (!randomizable) return std::nullopt;
        return kivrel::game_menu::RandomizerRow{};
    }
    const auto& r = *g->randomized;
    kivrel::game_menu::RandomizerRow row;
    row.on = r.on;
    row.spoiler = spoiler;
    if (!r.settings) {
        row.says = fmt::format("Seed {}", r.seed);
    } else {
        namespace rw = kivrel::randomize_window;
        std::string name = "Custom settings";
        // The older "essentials:" names and the current preset strings map to the same label.
        if (*r.settings == "essentials:wild" || *r.settings == rw::settings_string(rw::Preset::WildPokemon))
            name = "Wild Pokémon";
        else if (*r.settings == "essentials:classic" || *r.settings == rw::settings_string(rw::Preset::Classic))
            name = "Classic";
        else if (*r.settings == rw::settings_string(rw::Preset::Everything))
            name = "Everything";
        row.says = fmt::format("{} · Seed {}", name, r.seed);
    }
    return row;
}

// Opens the randomizer for the library game's path when there is one, else for the played file
// itself.
void EmulatorView::set_up_randomizer(Cx& cx) {
    Session* s = game.session();
    if (!s || !game_menu) return;
    const fs::path* played = played_path(*this, *s);
    if (!played) return;
    const auto* g = library_game(library_games(*this, cx.app()), *played);
    show_randomizer(g ? g->path : *played, cx);
}

// The played path and randomized info are copied so the background task needs nothing from the
// view. Its result is used only if a menu is still open and the same path is still played.
void EmulatorView::read_menu_randomizer(Cx& cx) {
    Session* s = game.session();
    if (!s || !game_menu) return;
    const fs::path* played_ptr = played_path(*this, *s);
    if (!played_ptr) return;
    fs::path played = *played_ptr;
    std::optional<kivrel::library::Randomized> copy;
    if (const auto* g = library_game(library_games(*this, cx.app()), played)) copy = g->randomized;
    struct Facts {
        bool randomizable = false;
        bool spoiler = false;
    };
    cx.spawn_background<Facts>(
          [played, copy] {
              Facts f;
              f.randomizable = kivrel::randomizer::kind(played).has_value();
              std::error_code ec;
              // Any error while checking counts as no spoiler log.
              f.spoiler = copy && fs::exists(kivrel::randomizer::log_path(copy->image), ec);
              return f;
          },
          [played](EmulatorView& v, Facts f, Cx& cx) {
              Session* s = v.game.session();
              if (!s || !v.game_menu) return;
              const fs::path* now = played_path(v, *s);
              // Drops a stale result when the menu closed or another file is played now.
              if (!now || !kivrel::library::same_path(*now, played)) return;
              // The row is built from the library as it is now, not from the copy taken before the
              // task.
              auto row = randomizer_row(library_game(library_games(v, cx.app()), played), f.randomizable, f.spoiler);
              v.game_menu->menu.update(cx.app(), [&](kivrel::game_menu::GameMenu& m, auto& mcx) {
                  using kivrel::game_menu::MenuPage;
                  using kivrel::game_menu::MenuPart;
                  using kivrel::game_menu::MenuTile;
                  m.randomizer = row;
                  bool on_page = m.focus.page == MenuPage::Randomizer;
                  bool on_tile = m.focus == MenuPart::tile(MenuTile::Randomizer);
                  // When the row disappears while focused, focus moves to the Resume tile and the
                  // list scrolls to the top, so nothing points at a missing item.
                  if (!row && (on_page || on_tile)) {
                      m.focus = MenuPart::tile(MenuTile::Resume);
                      m.scroll.scroll_to_item(0);
                  } else if (row && on_page) {
                      size_t old = m.focus.index;
                      // The last valid index is 2 with a spoiler log and 1 without. For example,
                      // index 2 becomes 1 when the log is gone. Index 0 scrolls to item 0, and any
                      // other index scrolls to item 2.
                      m.focus.index = std::min(old, size_t(row->spoiler ? 2 : 1));
                      m.scroll.scroll_to_item(old == 0 ? 0 : 2);
                  }
                  mcx.notify();
              });
              cx.notify();
          })
        .detach();
}

void EmulatorView::drop_game_menu(Cx& cx) {
    if (!game_menu) return;
    // Dropped once the current event delivery is over.
    auto slot = std::make_shared<MenuSlot>(std::move(*game_menu));
    // The field is cleared at once, so menu_open() turns false right away even though the slot
    // lives until the deferred reset.
    game_menu.reset();
    cx.defer([slot](uifw::App&) mutable { slot.reset(); });
    cx.notify();
}

// Returns false when no menu is open. Otherwise it drops the menu and sends Continue to undo the
// pause that opening the menu sent.
bool EmulatorView::close_game_menu(Cx& cx) {
    if (!game_menu) return false;
    drop_menu(*this, cx);
    std::vector<Command> commands;
    commands.emplace_back(Command::Debug{kivrel::debugger::Command::Continue{}});
    send_all(std::move(commands));
    cx.notify();
    return true;
}

void EmulatorView::menu_event(const GameMenuEvent& e, uifw::Window& window, Cx& cx) {
    using K = GameMenuEvent::Kind;
    switch (e.kind) {
        case K::Close: close_game_menu(cx); return;
        case K::ToggleCheat: toggle_cheat(e.index, cx); return;
        case K::EditCheats: edit_cheats(cx); return;
        case K::CloseGame: close_game(window, cx); return;
        case K::SetUpRandomizer: set_up_randomizer(cx); return;
        // Acts only for a library game with a randomized copy; a failure to open the log shows as
        // a timed failure.
        case K::OpenSpoilerLog: {
            Session* s = game.session();
            if (!s || !game_menu) return;
            const fs::path* played = played_path(*this, *s);
            const auto* g = played ? library_game(library_games(*this, cx.app()), *played) : nullptr;
            if (!g || !g->randomized) return;
            if (auto r = emu_os::process::open_in_text_editor(kivrel::randomizer::log_path(g->randomized->image)); !r)
                show_timed_failure(fmt::format("Cannot open the spoiler log: {}", r.error().message()), cx);
            return;
        }
        case K::SwitchRandomized: {
            Session* s = game.session();
            if (!s || !game_menu) return;
            const fs::path* played = played_path(*this, *s);
            if (!played) return;
            const auto* g = library_game(library_games(*this, cx.app()), *played);
            // With no copy or no library screen, this falls back to setting up the randomizer.
            if (!g || !g->randomized || !library_screen) {
                set_up_randomizer(cx);
                return;
            }
            fs::path game_path = g->path;
            bool on = !g->randomized->on;
            fs::path was = *played;
            auto now = library_screen->update(cx.app(), [&](kivrel::library_view::LibraryView& lv,
                                                            kivrel::library_view::LibraryView::Cx& lcx) {
                return lv.switch_randomized(game_path, on, lcx);
            });
            // The session is fetched again after the library update. Nothing is reopened when no
            // path came back, there is no session, or the new path equals the old one.
            s = game.session();
            if (!now || !s || kivrel::library::same_path(*now, was)) return;
            std::vector<std::string> paths;
            for (const auto& p : s->paths)
                paths.push_back(kivrel::library::same_path(p, was) ? now->string() : p.string());
            open(std::move(paths), window, cx);
            return;
        }
        case K::EraseProgress: {
            Session* s = game.session();
            if (!s) return;
            std::vector<std::string> paths;
            // The paths and progress facts are copied out before the game is stopped. Then the
            // menu is dropped, the game stopped, progress erased and the same paths reopened.
            for (const auto& p : s->paths) paths.push_back(p.string());
            Progress progress;
            progress.states = s->states;
            progress.system = s->info.system;
            size_t player = input ? input->in.player : 0;
            if (!s->files.empty())
                progress.save = kivrel::persist::GameFiles::named(s->files[std::min(player, s->files.size() - 1)].base,
                                                                  "sav");
            if (s->own_saves)
                progress.own_saves = s->own_saves.folders ? s->own_saves.folders() : s->own_saves.files();
            drop_menu(*this, cx);
            keep_for_start(stop(window, cx));
            keep_for_start(erase_progress(progress));
            open(std::move(paths), window, cx);
            cx.notify();
            return;
        }
    }
}

}  // namespace kivrel::view
