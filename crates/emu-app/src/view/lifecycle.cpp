// Ending a game: stopping it (a new game replaces it, the player closes it), quitting, and the
// main window's release. The session is always asked for its resume point first, and the play
// time counted so far goes to the library.

#include <cstdio>

#include <fmt/format.h>

#include "game/unsaved.hpp"
#include "library/library.hpp"
#include "library_view/library_view.hpp"
#include "view/emulator_view.hpp"
#include "view/input/wiring.hpp"
#include "view/opening/names.hpp"

namespace kivrel::view {

using kivrel::emulator::Command;

namespace {

// Writes a waiting placement save; the failure's text, if it failed.
std::optional<std::string> write_waiting_save(EmulatorView& v) {
    if (!v.save_waiting) return std::nullopt;
    v.save_waiting = false;
    v.save_task = uifw::Task();
    if (!v.settings_path) return std::nullopt;
    auto saved = v.settings.save(*v.settings_path);
    if (saved) return std::nullopt;
    std::fprintf(stderr, "kivrel: Cannot save settings to %s: %s\n", v.settings_path->string().c_str(),
                 saved.error().message().c_str());
    return fmt::format("Cannot save settings: {}", saved.error().message());
}

// The emulation thread writes the resume point and the battery saves, ends and is joined. No
// window is left to show what could not be saved: it is said on the way out and kept for the
// next start, with `unsaved` (what failed before).
void end_emulation_at_exit(Session* s, std::vector<std::string> unsaved) {
    if (s) {
        s->event_loop = uifw::Task();
        s->emulator.reset();
        if (s->events)
            while (auto e = s->events->try_recv())
                if (e->kind == emulator::Event::Kind::Warning || e->kind == emulator::Event::Kind::Failed) {
                    std::fprintf(stderr, "kivrel: %s\n", e->text.c_str());
                    unsaved.push_back(e->text);
                }
    }
    (void)kivrel::game::keep_unsaved(unsaved);
}

}  // namespace

std::optional<std::string> EmulatorView::stop(uifw::Window& window, Cx& cx) {
    // The slot read and the fixed layout go; the in-game menu closes.
    slot_task = uifw::Task();
    fixed_layout = false;
    drop_game_menu(cx);
    // The play time goes to the library.
    record_play_time(cx.app());
    guide_game_ended(window, cx);
    // The session comes out of the slot and ends.
    if (!game.has_session()) return std::nullopt;
    auto note = game.end_session(
        [&](Session& s) {
            // No more events are handled for it.
            s.event_loop = uifw::Task();
            // Its screen images leave the window's image store, its upscaled pictures go back to
            // the upscaler.
            for (const auto& t : s.drawing.slots.take_textures()) upscaler->recycle(t);
            for (const auto& image : s.drawing.take_images()) window.drop_image(image);
        },
        // The emulation thread has handled what was sent (the resume point), ended and been
        // joined; then the sound stops.
        [](Session& s) { s.audio.reset(); });
    if (input) input->in.bindings = bindings;
    cx.notify();
    return note;
}

void EmulatorView::record_play_time(uifw::App& app) {
    Session* s = game.session();
    if (!s) return;
    s->playing_since.reset();
    auto played = s->played;
    s->played = std::chrono::nanoseconds(0);
    if (played <= std::chrono::nanoseconds(0) || !library_screen) return;
    auto paths = s->console_paths;
    library_screen->update(app, [&](kivrel::library_view::LibraryView& l, kivrel::library_view::LibraryView::Cx& lcx) {
        l.add_play_time(paths, played, lcx);
    });
}

void EmulatorView::close_game(uifw::Window& window, Cx& cx) {
    if (!game.has_session()) return;
    send(Command::SaveCheckpoint{0});
    // The played games' resume points changed.
    std::vector<std::filesystem::path> played;
    if (Session* s = game.session()) played = s->console_paths;
    if (auto note = stop(window, cx)) show_for(std::move(*note), false, cx);
    library_view(cx).update(cx.app(), [&](kivrel::library_view::LibraryView& l, kivrel::library_view::LibraryView::Cx& lcx) {
        l.refresh_played(played, lcx);
    });
    set_window_title(window, "Corvane Emulator");
    cx.notify();
}

void EmulatorView::on_quit(uifw::App& app) {
    std::vector<std::string> unsaved;
    if (auto failed = write_waiting_save(*this)) unsaved.push_back(std::move(*failed));
    send(Command::SaveCheckpoint{0});
    record_play_time(app);
    // The game ends; then the sound stops and the lock files close.
    std::unique_ptr<Session> s = game.end();
    end_emulation_at_exit(s.get(), std::move(unsaved));
}

void EmulatorView::on_released(uifw::App& app) {
    (void)write_waiting_save(*this);  // no window is left to show it, and the placement is minor
    send(Command::SaveCheckpoint{0});
    record_play_time(app);
    // The rest of the session ends with the view's other members.
    end_emulation_at_exit(game.session(), {});
}

}  // namespace kivrel::view
