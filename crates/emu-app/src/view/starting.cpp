// Starting a loaded game from the window: the previous game stops, the sound opens, the emulation
// thread starts, the session (described by game::describe) goes into the slot with the game's
// bindings, and the start notice (game::start_notice) tells what runs. The session's events then
// come back through a loop on the UI thread.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "audio/output.hpp"
#include "emulator/saves.hpp"
#include "keys/keys.hpp"
#include "layout/layout.hpp"
#include "library_view/library_view.hpp"
#include "game/starting.hpp"
#include "persist/persist.hpp"
#include "view/emulator_view.hpp"
#include "view/input/input.hpp"
#include "view/input/wiring.hpp"
#include "view/opening/names.hpp"
#include "view/screens/picture.hpp"

namespace kivrel::view {

namespace fs = std::filesystem;
using kivrel::emulator::Command;
using kivrel::emulator::Event;
using LibraryCx = kivrel::library_view::LibraryView::Cx;

namespace {

// What the session's waker and the UI thread share: the receiving end, whether a drain is
// already posted, and the flag the session's `event_loop` task sets when it is dropped.
struct EventLoop {
    std::shared_ptr<emu_core::Receiver<Event>> events;
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
    std::atomic<bool> posted{false};
};

void drain(const std::shared_ptr<EventLoop>& loop, EmulatorView& v, EmulatorView::Cx& cx) {
    while (!*loop->cancelled) {
        auto event = loop->events->try_recv();
        if (!event) break;
        v.handle_event(*event, cx);
    }
}

}  // namespace

void EmulatorView::start(kivrel::emulator::Opened opened, std::string name, uifw::Window& window, Cx& cx) {
    const bool from_command_line = std::exchange(command_line_game, false);
    // The previous game saves its resume point and stops.
    std::optional<std::string> stopped_note;
    if (game.has_session()) {
        send(Command::SaveCheckpoint{0});
        stopped_note = stop(window, cx);
    }

    // The core's description and the sound.
    auto& loaded = opened.loaded;
    emu_core::core::CoreInfo info = loaded.core->info();
    kivrel::audio::device::Backend* devices = &kivrel::audio::device::system();
    if (cx.app().has_global<SoundDevices>() && cx.app().global<SoundDevices>().backend)
        devices = cx.app().global<SoundDevices>().backend;
    std::optional<std::string> sound_note;
    std::unique_ptr<kivrel::audio::AudioSink> sink;
    std::optional<kivrel::audio::AudioOutput> output;
    {
        auto playing = kivrel::audio::play(info.sample_rate, *devices);
        if (playing) {
            sink = std::move(playing.value().sink);
            output.emplace(std::move(playing.value().output));
        } else {
            sound_note = kivrel::audio::no_sound(playing.error());
        }
    }

    // The event channel.
    auto [events_tx, events_rx] = emu_core::channel<Event>();
    auto loop = std::make_shared<EventLoop>();
    loop->events = std::make_shared<emu_core::Receiver<Event>>(std::move(events_rx));

    // The library learns what is played, and takes in games it does not hold yet.
    std::vector<fs::path> paths = loaded.paths;
    library_view(cx).update(cx.app(), [&](kivrel::library_view::LibraryView& l, LibraryCx& lcx) {
        l.played(paths, lcx);
        l.add_paths(paths, false, lcx);  // quietly: the start notice tells what runs
    });

    // The session's record of the game.
    auto session = std::make_unique<Session>();
    kivrel::game::describe(*session, loaded, info);
    size_t players = kivrel::game::players_of(info);

    // The emulation thread.
    kivrel::emulator::Services services;
    services.audio = std::move(sink);
    {
        auto poster = cx.app().poster();
        auto weak = cx.weak_entity();
        // The emulation thread keeps the loop's shared part for as long as it runs.
        services.waker = [poster, weak, loop] {
            if (loop->posted.exchange(true)) return;
            poster.post([weak, loop](uifw::App& app) {
                loop->posted = false;
                if (*loop->cancelled) return;
                weak.update(app, [&](EmulatorView& v, Cx& cx) { drain(loop, v, cx); });
            });
        };
    }
    auto started = kivrel::emulator::Emulator::start(std::move(loaded), std::move(events_tx), std::move(services));
    if (!started) {
        std::string text = fmt::format("Could not start {}: {}", name, started.error().message());
        if (stopped_note) text += " · " + *stopped_note;
        refuse(std::move(text), true, from_command_line, cx);
        set_window_title(window, "Corvane Emulator");
        library_view(cx).update(cx.app(),
                                [&](kivrel::library_view::LibraryView& l, LibraryCx& lcx) { l.refresh_played(paths, lcx); });
        return;
    }
    session->emulator.emplace(std::move(started.value()));

    // Render scale, texture upscaling and the resume point.
    {
        uint32_t consoles = info.screens.size() > players ? static_cast<uint32_t>(players) : 1;
        kivrel::layout::Layout layout = settings.layout;
        if (fixed_layout) layout.arrangement = kivrel::layout::Arrangement::Horizontal;
        uifw::Size area = window.viewport_size();
        auto placed = kivrel::layout::place_consoles(layout, info.screens, consoles, area.width, area.height);
        session->render_scale =
            kivrel::view::render_scale(settings.resolution_3d, info.system, info.screens, placed, window.scale_factor());
    }
    session->emulator->send(Command::RenderScale{session->render_scale});
    session->emulator->send(Command::TextureUpscaling{kivrel::game::texture_upscaling(settings.picture)});
    session->emulator->send(Command::LoadCheckpoint{0});

    // A save beside the game that the session does not use.
    std::vector<std::string> save_notes = kivrel::game::unused_save_notes(session->paths, session->files);

    // The event loop and the session in the slot.
    session->events = loop->events;
    session->event_loop = uifw::Task(loop->cancelled);
    if (info.system == emu_core::System::Gb) session->colours = kivrel::color::build(kivrel::color::Profile::GameBoy);
    if (info.system == emu_core::System::Gba) session->colours = kivrel::color::build(kivrel::color::Profile::Gba);
    session->locks = std::move(opened.locks);
    session->audio = std::move(output);
    game.run(std::move(session));
    Session& s = *game.session();

    // Input starts afresh with the game's bindings.
    std::vector<std::string> binding_notes;
    auto global = kivrel::bindings::load_global();
    opening_bindings_note.reset();
    if (global.problem) binding_notes.push_back(*global.problem);
    bindings = global.bindings;
    for (size_t i = 0; i < players; ++i) {
        if (i < s.files.size()) {
            auto own = kivrel::bindings::overlay_game(
                global.bindings, kivrel::persist::GameFiles::named(s.files[i].base, "bindings.toml"));
            if (own.problem) binding_notes.push_back(*own.problem);
            s.bindings.push_back(std::move(own.bindings));
        } else {
            s.bindings.push_back(global.bindings);
        }
    }
    if (input) {
        auto& in = input->in;
        input::GameInput fresh;
        fresh.fast_forward_on = in.fast_forward_on;
        fresh.slow_motion_on = in.slow_motion_on;
        fresh.bindings = s.bindings.empty() ? bindings : s.bindings.front();
        in = std::move(fresh);

        // The session catches up with the input state (a speed toggle left on, say).
        input::InputContext ic;
        ic.fast_forward = settings.fast_forward;
        ic.slow_motion = settings.slow_motion;
        ic.touch_screen = input::touch_screen_of(info.touch_screen, info.screens, players, 0);
        input::Commands commands;
        in.sync(ic, commands);
        send_all(std::move(commands));
    }
    ++starts;
    tell_guide_game(cx);

    // Title and notice.
    if (players >= 2) {
        set_window_title(window, fmt::format("{} — {} link", name, kivrel::game::system_long_name(info.system)));
        if (info.screens.size() <= players) fixed_layout = true;
    } else {
        set_window_title(window, fmt::format("{} — {}", name, kivrel::game::system_long_name(info.system)));
    }
    std::optional<std::string> speed_note;
    if (input && input->in.fast_forward_on)
        speed_note = fmt::format("fast-forward on ({})", kivrel::keys::shortcut("secondary-f"));
    else if (input && input->in.slow_motion_on)
        speed_note = fmt::format("slow motion on ({})", kivrel::keys::shortcut("secondary-shift-f"));
    std::optional<std::string> cheats_note = reload_cheats(cx);

    kivrel::game::StartNotes notes;
    notes.warning = std::move(opened.warning);
    notes.name = name;
    notes.sound = std::move(sound_note);
    notes.speed = std::move(speed_note);
    notes.bindings = std::move(binding_notes);
    notes.cheats = std::move(cheats_note);
    notes.saves = std::move(save_notes);
    notes.stopped = std::move(stopped_note);
    notes.earlier = std::move(start_note);
    start_note.reset();
    auto started_notice = kivrel::game::start_notice(std::move(notes));
    start_told = show_for(std::move(started_notice.text), started_notice.long_notice, cx, NoticeKeep::Hold);

    // The script named on the command line runs with the first game only: at once when it was read with the
    // game, so that its run comes before whatever the player asks of the game.
    auto read = std::exchange(script_read, std::nullopt);
    if (script) {
        fs::path path = *script;
        script.reset();
        if (!read)
            run_script_file(path, cx, true);
        else if (!*read)
            refuse(std::move(read->error()), false, true, cx);
        else
            send(std::move(read->value()));
    }
    cx.notify();
}

void EmulatorView::handle_event(const Event& event, Cx& cx) {
    using K = Event::Kind;
    Session* s = game.session();
    // The session's notices are told in the order it sent them.
    auto tell = [&](std::string text, NoticeKind kind, bool long_notice, uint64_t completes = 0) {
        const uint64_t id =
            post_notice({std::move(text), kind, NoticeKeep::Timed, long_notice, NoticeSource::Game, 0, completes}, cx);
        if (kind == NoticeKind::Answer) game_told = id;
    };
    switch (event.kind) {
        case K::Frame: {
            if (s) {
                auto now = std::chrono::steady_clock::now();
                if (s->playing_since) {
                    auto gap = now - *s->playing_since;
                    if (gap < std::chrono::steady_clock::duration::zero()) gap = {};
                    s->played += std::min<std::chrono::nanoseconds>(gap, std::chrono::milliseconds(500));
                }
                s->playing_since = now;
            }
            forward_microphone();
            cx.notify();
            break;
        }
        case K::Snapshot: cx.notify(); break;
        // What a running script asked for is its doing, told as its lines are: it never takes the place of
        // the player's answers.
        case K::StateSaved:
            if (event.value != 0)
                tell(fmt::format("Saved state {}", event.value),
                     event.by_script ? NoticeKind::Output : NoticeKind::Answer, false);
            break;
        case K::StateLoaded:
            tell(event.value == 0 ? std::string("Picked up where you left off")
                                  : fmt::format("Loaded state {}", event.value),
                 event.by_script ? NoticeKind::Output : NoticeKind::Answer, false);
            break;
        // A failure of what the session's last notice told (a script that fails as it starts) completes it.
        case K::Failed: tell(event.text, NoticeKind::Failure, false, event.value != 0 ? game_told : 0); break;
        case K::Notice: tell(event.text, NoticeKind::Answer, false); break;
        case K::Output: tell(event.text, NoticeKind::Output, false); break;
        case K::Warning: tell(event.text, NoticeKind::Failure, true); break;
        case K::Recording:
            if (s) s->recording = event.value != 0;
            cx.notify();
            break;
        case K::Resumed: {
            std::string text = kivrel::game::resumed_text(
                event.value != 0, s ? s->info.system : emu_core::System::Gb);
            // Told as part of the game's start notice while that is shown or waits in its own words.
            if (const auto* joined = notices.saying(start_told))
                post_notice({fmt::format("{} · {}", joined->text, text), joined->kind, joined->keep,
                             joined->long_notice, joined->source, start_told},
                            cx);
            else
                tell(std::move(text), NoticeKind::Answer, false);
            break;
        }
        case K::Ended:
            game.mark_ended();
            // Stays until another notice.
            post_notice({event.text, NoticeKind::Answer, NoticeKeep::UntilReplaced, false, NoticeSource::Game}, cx);
            {
                std::vector<fs::path> played;
                if (s) played = s->console_paths;
                library_view(cx).update(cx.app(), [&](kivrel::library_view::LibraryView& l, LibraryCx& lcx) {
                    l.refresh_played(played, lcx);
                });
            }
            break;
    }
}

}  // namespace kivrel::view
