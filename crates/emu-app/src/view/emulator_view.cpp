#include "view/emulator_view.hpp"

#include <algorithm>
#include <cstdio>

#include "emu_os/file.hpp"
#include "emu_os/folders.hpp"

#include <fmt/format.h>

#include "actions/menus.hpp"
#include "app_icon/app_icon.hpp"
#include "game/unsaved.hpp"
#include "library/file.hpp"
#include "openrouter/openrouter.hpp"
#include "probe/probe.hpp"
#include "theme/theme.hpp"
#include "trace/trace.hpp"
#include "view/input/wiring.hpp"
#include "window_chrome/window_chrome.hpp"

namespace kivrel::view {

std::string join_notes(const std::vector<std::string>& notes) {
    std::string out;
    for (const auto& n : notes) {
        if (!out.empty()) out += " · ";
        out += n;
    }
    return out;
}

uifw::Result<uifw::WindowHandle<EmulatorView>> EmulatorView::open(uifw::App& app, uifw::WindowOptions options,
                                                                  std::vector<std::string> paths,
                                                                  std::optional<std::string> script) {
    return app.open_window<EmulatorView>(
        std::move(options), [paths = std::move(paths), script = std::move(script)](uifw::Window& w, uifw::App& app) {
            return app.new_entity<EmulatorView>(
                [&](Cx& cx) { return EmulatorView::create(paths, script, w, cx); });
        });
}

EmulatorView EmulatorView::create(std::vector<std::string> paths, std::optional<std::string> script,
                                  uifw::Window& window, Cx& cx) {
    // Focus first of all.
    uifw::FocusHandle focus = cx.focus_handle();
    focus.focus(window);

    auto bindings = kivrel::bindings::load_global();
    // Told on standard error once at every start; the window tells it too, in its first notice or
    // the command-line game's start notice or refusal.
    if (bindings.problem) std::fprintf(stderr, "kivrel: %s\n", bindings.problem->c_str());
    auto stored = kivrel::settings::Stored::open();
    kivrel::openrouter::OpenRouter::global(cx.app());

    std::optional<std::string> library_problem;
    kivrel::library::Library library;
    std::optional<kivrel::library::FileStamp> library_stamp;
    std::optional<std::filesystem::path> library_path = kivrel::library::library_path();
    // A large library is read by the library view while the window shows what was read so far;
    // a small one is read here, its problem told in the start-up notice.
    constexpr uint64_t read_here = 1 << 20;
    auto size = library_path ? kivrel::library::stamp_of(*library_path) : std::nullopt;
    const bool read_later = size && size->size > read_here && size->size <= emu_os::kLibraryFileCap.bytes;
    if (library_path && !read_later) {
        auto loaded = kivrel::library::load_stamped(*library_path);
        if (loaded) {
            library = std::move(loaded->library);
            library_stamp = loaded->stamp;
        } else {
            library_problem = fmt::format("{}; the library is not saved", loaded.error().message());
            // Told on standard error as the bindings file's problem is; the window tells it too,
            // for a long failure's time: the library's games are gone from it for the whole run.
            std::fprintf(stderr, "kivrel: %s\n", library_problem->c_str());
            library_path.reset();
        }
    }

    // The registrations, in their fixed order; the Guide's and the library view's join them
    // when those views exist.
    std::vector<uifw::Subscription> subs;
    auto weak = cx.weak_entity();
    uint64_t window_id = window.id();
    subs.push_back(window.observe_activation([weak](uifw::Window& w, uifw::App& app) {
        weak.update(app, [&](EmulatorView& v, Cx& cx) { v.window_activation(w, cx); });
    }));
    subs.push_back(window.observe_bounds([weak](uifw::Window& w, uifw::App& app) {
        weak.update(app, [&](EmulatorView& v, Cx& cx) { v.remember_window_place(w, cx); });
    }));
    cx.on_release([](EmulatorView& v, uifw::App& app) { v.on_released(app); });
    subs.push_back(cx.app().on_app_quit([weak](uifw::App& app) {
        weak.update(app, [&](EmulatorView& v, Cx&) { v.on_quit(app); });
    }));

    EmulatorView v;
    v.focus = std::move(focus);
    v.script = std::move(script);
    v.subscriptions = std::move(subs);
    v.library = std::move(library);
    v.library_path = std::move(library_path);
    v.library_stamp = library_stamp;
    v.library_read_later = read_later;
    v.window_id = window_id;
    // Built now, not when first shown: its construction runs the start-up clean-up and registers
    // the quit clean-up even when the window starts with a game.
    v.library_view(cx);
    v.start_guide(window, cx);
    v.window_menus = uifw::WindowMenus::create(cx.app());
    v.start_gamepads(cx);
    v.subscriptions.push_back(cx.on_focus_in(
        v.focus, window, [](EmulatorView& v, uifw::Window& w, Cx& cx) { v.focus_in(w, cx); }));
    // A notice's time runs while frames showing it reach the screen: it starts with the first, stops when
    // the window is hidden or minimized, and goes on with the next frame seen.
    v.subscriptions.push_back(
        cx.on_presented(window, [](EmulatorView& v, uifw::Window&, Cx& cx) { v.count_notice_time(cx); }));
    v.subscriptions.push_back(
        cx.on_hidden(window, [](EmulatorView& v, uifw::Window&, Cx& cx) { v.pause_notice_time(cx); }));

    std::vector<std::string> notes;
    v.bindings = std::move(bindings.bindings);
    // A start with a game reads the global file again and tells its problem in the start notice.
    if (bindings.problem && paths.empty()) notes.push_back(*bindings.problem);
    if (!paths.empty()) v.opening_bindings_note = std::move(bindings.problem);
    if (stored.problem) {
        notes.push_back(*stored.problem);
    } else {
        v.settings = stored.settings;
        v.settings_path = stored.path;
        if (stored.path) emu_os::file::remove_stale_temporaries(stored.path->parent_path());
        kivrel::theme::ACCENT = kivrel::theme::accent_color(v.settings.accent);
        if (v.input) {
            v.input->in.fast_forward_on = v.settings.fast_forward_on;
            v.input->in.slow_motion_on = v.settings.slow_motion_on;
        }
        // The window may not open where the settings placed it (fitted to its display, its frame put on
        // it): they keep where it is.
        if (v.settings.window) v.remember_window_place(window, cx);
    }
    if (library_problem) notes.push_back(*library_problem);
    // What the last run could not save as it ended.
    std::optional<std::string> unsaved = kivrel::game::take_unsaved();
    if (unsaved) notes.push_back(*unsaved);

    if (!notes.empty()) {
        std::string joined = join_notes(notes);
        if (!paths.empty())
            v.start_note = std::move(joined);
        else
            (void)v.show_for(std::move(joined), unsaved.has_value() || library_problem.has_value(), cx,
                             unsaved ? NoticeKeep::Hold : NoticeKeep::Timed, NoticeKind::Failure);
    }
    v.tell_guide_settings(cx);
    v.refresh_menus(cx.app());
    if (v.settings.show_fps) v.start_readout(cx);
    v.start_upscaler(cx);
    if (!paths.empty()) {
        v.command_line_game = true;
        v.open(std::move(paths), window, cx);
    }
    return v;
}

void EmulatorView::show_failure(std::string text, Cx& cx) {
    (void)show_for(std::move(text), true, cx, NoticeKeep::Hold, NoticeKind::Failure);
}

void EmulatorView::refuse(std::string text, bool long_notice, bool from_command_line, Cx& cx) {
    if (!from_command_line) {
        (void)show_for(std::move(text), long_notice, cx, NoticeKeep::Timed, NoticeKind::Failure);
        return;
    }
    std::fprintf(stderr, "kivrel: %s\n", text.c_str());
    std::vector<std::string> parts{std::move(text)};
    if (opening_bindings_note) parts.push_back(std::move(*opening_bindings_note));
    opening_bindings_note.reset();
    show_failure(join_notes(parts), cx);
}

uint64_t EmulatorView::show_for(std::string text, bool long_notice, Cx& cx, NoticeKeep keep, NoticeKind kind) {
    return post_notice(kivrel::ui::Notice{std::move(text), kind, keep, long_notice, NoticeSource::Window}, cx);
}

uint64_t EmulatorView::post_notice(kivrel::ui::Notice notice, Cx& cx) {
    const uint64_t before = notices.generation();
    const auto* shown = notices.shown();
    const uint64_t told = shown ? shown->last : 0;
    const uint64_t id = notices.post(std::move(notice));
    if (notices.generation() != before) {
        notice_changed(cx);
    } else if (shown && notices.shown()->last != told) {
        cx.notify();  // a failure counted into the shown notice, whose time runs on
    }
    return id;
}

void EmulatorView::withdraw_notice(uint64_t id, Cx& cx) {
    const uint64_t before = notices.generation();
    notices.withdraw(id);
    if (notices.generation() != before) notice_changed(cx);
}

std::optional<std::string> EmulatorView::notice() const {
    if (const auto* shown = notices.shown()) return shown->display();
    return std::nullopt;
}

bool EmulatorView::notice_long() const {
    const auto* shown = notices.shown();
    return shown && shown->long_notice;
}

void EmulatorView::notice_changed(Cx& cx) {
    notice_task = uifw::Task();
    if (slot_picture && !notices.holds(slot_picture_notice)) {
        retired_images.push_back(std::move(*slot_picture));
        slot_picture.reset();
    }
    cx.notify();
}

// The time runs from the first presented frame that shows the notice, or goes on with the next one seen.
void EmulatorView::count_notice_time(Cx& cx) {
    auto time = notices.presented();
    if (!time) return;
    const uint64_t generation = notices.generation();
    const auto duration = std::chrono::duration_cast<uifw::Duration>(*time);
    notice_due = cx.app().now() + duration;
    notice_task = cx.spawn_after(duration, [generation](EmulatorView& v, Cx& cx) {
        if (!v.notices.elapsed(generation)) return;
        v.notice_changed(cx);
        // The same notice, on the screen, goes on with its next part.
        if (v.notices.goes_on()) v.count_notice_time(cx);
    });
}

void EmulatorView::pause_notice_time(Cx& cx) {
    const uint64_t before = notices.generation();
    notices.pause(std::chrono::ceil<std::chrono::milliseconds>(notice_due - cx.app().now()));
    if (notices.generation() != before) notice_task = uifw::Task();
}

void EmulatorView::save_settings(Cx& cx, uint64_t told) {
    if (!settings_path) return;
    auto saved = settings.save(*settings_path);
    if (!saved)
        (void)post_notice({fmt::format("Cannot save settings to {}: {}", settings_path->string(), saved.error().message()),
                           NoticeKind::Failure, NoticeKeep::Hold, true, NoticeSource::Window, 0, told},
                          cx);
}

void EmulatorView::remember_window_place(uifw::Window& window, Cx& cx) {
    // Until the window system has placed the window, what it tells of its place is no place anybody chose (a
    // window manager may frame it at the screen's corner before it moves it): the remembered one stands.
    if (!window.is_placed()) return;
    kivrel::settings::WindowPlace place;
    // Maximized or in full screen, the place kept is the plain window's, where it goes back to.
    const uifw::WindowBounds kept = window.window_bounds();
    const uifw::Bounds& b = kept.bounds;
    place.x = b.origin.x;
    place.y = b.origin.y;
    place.width = b.size.width;
    place.height = b.size.height;
    place.fullscreen = kept.kind == uifw::WindowBounds::Kind::Fullscreen;
    if (auto id = window.display()) {
        for (const auto& d : cx.app().displays())
            if (d.id == *id && d.uuid) place.display = kivrel::settings::display_id(*d.uuid);
    }
    note_window_place(place, cx);
}

void EmulatorView::note_window_place(const kivrel::settings::WindowPlace& place, Cx& cx) {
    if (settings.window && *settings.window == place) return;
    settings.window = place;
    save_waiting = true;
    save_task = cx.spawn_after(std::chrono::duration_cast<uifw::Duration>(SAVE_DELAY), [](EmulatorView& v, Cx& cx) {
        v.save_waiting = false;
        v.save_task.detach();
        v.save_settings(cx);
    });
}

void EmulatorView::apply_look(kivrel::theme::Accent accent, kivrel::settings::AppIcon icon, uifw::App& app) {
    kivrel::theme::ACCENT = kivrel::theme::accent_color(accent);
    const auto& png = kivrel::app_icon::picture(icon);
    if (!png.empty()) app.set_app_icon(png);
    for (uifw::Window* w : app.windows()) w->refresh();
}

void EmulatorView::refresh_menus(uifw::App& app) {
    app.set_menus(kivrel::actions::menus(kivrel::actions::MenuState{settings.fast_forward, settings.show_fps}));
}

uifw::AnyElement EmulatorView::render(uifw::Window& window, Cx& cx) {
    using namespace uifw;
    kivrel::trace::event("render");
    const bool fullscreen = window.is_fullscreen();
    const bool buttons = fullscreen || settings.controls;
    if (drawing_flag != buttons) {
        drawing_flag = buttons;
        kivrel::window_chrome::set_controls_visible(window, buttons);
    }
    const bool running = game.has_session();
    Div root = div()
                   .size_full()
                   .flex_col()
                   .key_context("Emulator")
                   .track_focus(focus)
                   .text_color(rgb(0xDDDDDD))
                   .bg(fullscreen ? rgb(0x000000) : running ? rgb(0x0B0B0D) : rgb(0xFFFFFF));
    root = with_key_listeners(std::move(root), cx);
    root = with_display_actions(std::move(root), cx);
    root = with_action_listeners(std::move(root), cx);
    root = with_ingame_listeners(std::move(root), cx);
    root = with_debugger_listeners(std::move(root), cx);
    root = with_settings_actions(std::move(root), cx);
    root = with_guide_listeners(std::move(root), cx);
    root = with_randomizer_actions(std::move(root), cx);
    if (auto b = kivrel::probe::begin()) root = std::move(root).child(std::move(*b));
    if (!running) {
        placements.clear();
        guide_column = 0.0f;
        root = std::move(root).child(library_element(window, cx));
    } else {
        root = std::move(root).child(with_pointer_listeners(
            div().id("game-area").flex_1().min_h_0().w_full().flex_col().child(game_element(window, cx)), cx));
    }
    if (game_menu) root = std::move(root).child(uifw::view(game_menu->menu));
    if (window_menus) {
        auto menus = *window_menus;
        root = std::move(root)
                   .capture_key_down([menus, f = focus](const KeyDownEvent& e, Window& w, App& app) {
                       const auto& m = e.keystroke.modifiers;
                       if (e.keystroke.key != "f10" || m.control || m.alt || m.shift || m.platform) return;
                       menus.update(app, [&](uifw::WindowMenus& wm, uifw::WindowMenus::Cx& c) { wm.toggle(w, c, f); });
                       app.stop_propagation();
                   })
                   // Left of the Guide column, whose header has its own buttons at the right.
                   .child(div().absolute().top(px(8)).right(px(8 + (running ? guide_column : 0.0f))).child(
                       uifw::window_menus_button(menus, focus)));
    }
    for (const auto& image : retired_images) window.drop_image(image);
    retired_images.clear();
    if (auto column = status_column(cx)) root = std::move(root).child(std::move(*column));
    if (window_menus) root = std::move(root).child(uifw::view(*window_menus));  // over everything
    if (auto e = kivrel::probe::end("main")) root = std::move(root).child(std::move(*e));
    return root;
}

}  // namespace kivrel::view
