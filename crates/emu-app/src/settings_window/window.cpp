/*
 * Opens and drives the settings window. open sizes and centers it on the primary display, then
 * builds a SettingsWindow that holds the main view's settings as shown. It subscribes to the
 * OpenRouter entity and the main view so the copy and the OpenRouter entry stay current, and so
 * the window closes when the main view is released. Each render and key press rebuilds the entry
 * list from the copy and the OpenRouter status. key_down maps a keystroke through key_outcome,
 * while pick and press hand choices on to the main view or to the OpenRouter entity.
 */
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "actions/actions.hpp"
#include "app/run.hpp"
#include "probe/probe.hpp"
#include "settings_window/settings_window.hpp"
#include "theme/theme.hpp"
#include "view/emulator_view.hpp"

namespace kivrel::settings_window {

using namespace uifw;
using kivrel::view::EmulatorView;

namespace {

constexpr uint32_t INK = 0x232327;
constexpr uint32_t MUTED = 0x6E6E78;
constexpr uint32_t TRACK = 0xF4F4F5;
constexpr uint32_t HOVER = 0xE4E4E7;
constexpr uint32_t WARNING = 0xC83314;

template <class D>
D part(D d, std::string name) {
    // The probe's bordered marker is added only when bordered_part yields one; otherwise the
    // element comes back as it was.
    if (auto p = kivrel::probe::bordered_part(std::move(name), 0)) d = std::move(d).child(std::move(*p));
    return d;
}

// The error's text followed by each of its causes.
std::string full_message(const uifw::Error& e) {
    std::string text = e.message();
    for (const auto& cause : e.causes) text += ": " + cause;
    return text;
}

// One choice or button: filled with `fill` (white text), else shaded while hovered.
template <class Click>
Div segment(const std::string& name, size_t index, const std::string& label, std::optional<Rgba> fill, Click click) {
    // The id name.index tells apart the segments of one entry, and the entry names in the shown
    // lists all differ.
    Div d = div()
                .id(fmt::format("{}.{}", name, index))
                .p_y(px(3))
                .p_x(px(12))
                .rounded(px(5))
                .cursor_pointer()
                .on_click(std::move(click))
                .child(label);
    // A filled segment gets no hover shade; an unfilled one is shaded while hovered.
    return fill ? std::move(d).bg(*fill).text_color(white()) : std::move(d).hover(style().bg(rgb(HOVER)));
}

void close_window(uint64_t id, App& app) {
    // Removal is deferred and the window is looked up again by its id, so a window that is already
    // gone is skipped.
    app.defer([id](App& app) {
        if (Window* w = app.window(id)) w->remove();
    });
}

}  // namespace

float text_width(std::string_view text, Window& window) {
    // Shaped at 14 px, the root's text size, so that measure's columns match the text as drawn.
    return window.text_system().shape_line(text, Font{}, 14.0f)->width;
}

AnyElement section(const char* text, float label_width) {
    // Indented by the name column plus the 12 px gap, so the heading starts over the track column.
    return part(div().pt(px(8)).pl(px(label_width + 12)).text_size(px(12)).text_color(rgb(MUTED)).child(std::string(text)),
                fmt::format("heading:{}", text));
}

void SettingsWindow::open(WeakEntity<EmulatorView> main, App& app) {
    auto upgraded = main.upgrade();
    // A main view that is already released opens nothing and reports nothing.
    if (!upgraded) return;
    Entity<EmulatorView> main_entity = *upgraded;
    std::optional<Bounds> screen;
    if (auto d = app.primary_display()) screen = d->bounds;
    const float height = window_height(screen ? std::optional<float>(screen->size.height) : std::nullopt);
    Bounds bounds{{0, 0}, {WINDOW_WIDTH, height}};
    // Centered on the primary display; a display 1440 wide puts x at its origin plus 360. Without
    // a display the window sits at 0,0.
    if (screen)
        bounds.origin = {screen->origin.x + (screen->size.width - WINDOW_WIDTH) / 2,
                         screen->origin.y + (screen->size.height - height) / 2};
    WindowOptions o;
    o.bounds = WindowBounds::windowed(bounds);
    o.title = "Settings";
    o.titlebar = TitlebarOptions{true, Point{16, 13}};
    o.app_id = "kivrel";
    std::optional<std::string> decorations;
    // An unset variable passes nullopt to decorations_from.
    if (const char* d = std::getenv("KIVREL_DECORATIONS")) decorations = std::string(d);
    o.decorations = kivrel::app::decorations_from(decorations);

    auto handle = app.open_window<SettingsWindow>(o, [main, main_entity](Window& window, App& app) {
        return app.new_entity<SettingsWindow>([&](Context<SettingsWindow>& cx) {
            SettingsWindow w;
            const EmulatorView& v = main_entity.read(app);
            // Copied as shown, so while the main view has a fixed layout the arrangement reads
            // Horizontal.
            w.settings = as_shown(v.settings, v.fixed_layout);
            w.focus = cx.focus_handle();
            // Focused at once so keystrokes reach key_down through track_focus.
            w.focus.focus(window);
            w.main = main;
            w.window_id = window.id();
            w.openrouter = kivrel::openrouter::OpenRouter::global(app);
            // An OpenRouter check starts when the window opens; the observer below repaints on
            // each change it reports.
            w.openrouter->update(app, [](kivrel::openrouter::OpenRouter& o, auto& ocx) { o.check(ocx); });
            w.subscriptions.push_back(cx.observe(
                *w.openrouter, [](SettingsWindow&, Entity<kivrel::openrouter::OpenRouter>, Context<SettingsWindow>& cx) {
                    cx.notify();
                }));
            w.subscriptions.push_back(
                cx.observe(main_entity, [](SettingsWindow& self, Entity<EmulatorView> main, Context<SettingsWindow>& cx) {
                    const EmulatorView& v = main.read(cx.app());
                    Settings now = as_shown(v.settings, v.fixed_layout);
                    if (now == self.settings) return;
                    self.settings = std::move(now);
                    cx.notify();
                }));
            // When the main view's entity is released, this window closes too.
            w.subscriptions.push_back(cx.observe_release(
                main_entity, [](SettingsWindow& self, App& app) { close_window(self.window_id, app); }));
            return w;
        });
    });
    // On failure the error and its causes become a timed notice in the main view, and no handle is
    // stored.
    if (!handle) {
        main.update(app, [&](EmulatorView& v, Context<EmulatorView>& cx) {
            v.show_timed_failure(fmt::format("Cannot open settings: {}", full_message(handle.error())), cx);
        });
        return;
    }
    // The main view keeps the handle to this window.
    main.update(app, [&](EmulatorView& v, Context<EmulatorView>&) { v.settings_window = *handle; });
}

std::vector<Entry> SettingsWindow::entries(App& app) const {
    // With no OpenRouter entity, the entry shows the not_connected status.
    return settings_window::entries(settings, openrouter ? openrouter->read(app).status()
                                                         : kivrel::openrouter::Status::not_connected());
}

void SettingsWindow::pick(size_t entry, size_t choice, Window&, Cx& cx) {
    // Focus follows the click even for an index out of range, and render clamps it later.
    focused = entry;
    auto list = entries(cx.app());
    if (entry < list.size()) {
        // Only rows act; a pick on a button entry just moves the focus and repaints.
        if (const Row* row = std::get_if<Row>(&list[entry])) {
            auto setter = row->setter;
            main.update(cx.app(), [&](EmulatorView& v, Context<EmulatorView>& mcx) {
                // The setter runs on the main view's settings inside apply_picked, not on this
                // copy.
                v.apply_picked([&](Settings& s) { setter(s, choice); }, mcx);
            });
            // Look and Guide picks do not notify the main window, so take the copy here too.
            if (auto m = main.upgrade()) {
                const EmulatorView& v = m->read(cx.app());
                settings = as_shown(v.settings, v.fixed_layout);
            }
        }
    }
    cx.notify();
}

// Presses are dropped while there is no OpenRouter entity.
void SettingsWindow::press(ConnectionButton button, Window&, Cx& cx) {
    if (!openrouter) return;
    openrouter->update(cx.app(), [&](kivrel::openrouter::OpenRouter& o, auto& ocx) { o.press(button, ocx); });
}

void SettingsWindow::key_down(const KeyDownEvent& event, Window& window, Cx& cx) {
    // Rebuilt from the current copy so that indices match the entries render last showed.
    auto list = entries(cx.app());
    const KeyOutcome out = key_outcome(list, focused, event.keystroke);
    using K = KeyOutcome::Kind;
    switch (out.kind) {
        // Nothing returns before stop_propagation, so unhandled or modified keys go on to other
        // handlers.
        case K::Nothing: return;
        case K::Close: close_window(window_id, cx.app()); break;
        case K::Press: press(out.button, window, cx); break;
        case K::Move:
            focused = out.index;
            scroll.scroll_to_item(focused);
            cx.notify();
            break;
        case K::Pick:
            // pick then moves the focus to the picked entry and repaints.
            scroll.scroll_to_item(out.index);
            pick(out.index, out.choice, window, cx);
            break;
    }
    cx.stop_propagation();
}

AnyElement SettingsWindow::render(Window& window, Cx& cx) {
    auto list = entries(cx.app());
    // Clamped so that a focus left past the end by a stale index still marks an entry.
    focused = list.empty() ? 0 : std::min(focused, list.size() - 1);
    const Columns cols =
        measure(list, [&](std::string_view t) { return text_width(t, window); }, window.viewport_size().width);
    const Rgba accent = rgb(kivrel::theme::ACCENT);

    Div body = div()
                   .id("settings")
                   .flex_1()
                   .min_h_0()
                   .overflow_y_scroll()
                   .track_scroll(scroll)
                   .flex_col()
                   .gap(px(8))
                   .p_x(px(cols.padding))
                   .pb(px(24));
    for (size_t i = 0; i < list.size(); ++i) {
        const Entry& e = list[i];
        const std::string name = entry_name(e);
        const bool is_focused = i == focused;
        Div entry = div().flex_col().gap(px(8));
        if (const char* heading = entry_heading(e)) entry = std::move(entry).child(section(heading, cols.name));
        Div track = div()
                        .flex_row()
                        .p(px(2))
                        .gap(px(2))
                        .rounded(px(8))
                        .bg(rgb(TRACK))
                        .border(px(1))
                        .border_color(is_focused ? rgba((kivrel::theme::ACCENT << 8) | 0xAA) : rgba(0x00000000));
        if (const Row* row = std::get_if<Row>(&e)) {
            for (size_t c = 0; c < row->labels.size(); ++c) {
                // A row with no current choice fills no segment.
                const bool current = row->has_current && row->current == c;
                Div seg = segment(name, c, row->labels[c], current ? std::optional<Rgba>(rgb(INK)) : std::nullopt,
                                  cx.listener([i, c](SettingsWindow& self, const ClickEvent&, Window& w,
                                                     Context<SettingsWindow>& cx) { self.pick(i, c, w, cx); }));
                track = std::move(track).child(part(std::move(seg), fmt::format("segment:{}.{}", name, c)));
            }
        } else {
            const auto& buttons = std::get<ButtonsEntry>(e).buttons;
            for (size_t b = 0; b < buttons.size(); ++b) {
                const ConnectionButton kind = buttons[b].kind;
                // Primary buttons are filled with the accent color; the others are shaded on
                // hover.
                Div btn = segment(name, b, buttons[b].label, buttons[b].primary ? std::optional<Rgba>(accent) : std::nullopt,
                                  cx.listener([kind](SettingsWindow& self, const ClickEvent&, Window& w,
                                                     Context<SettingsWindow>& cx) { self.press(kind, w, cx); }));
                track = std::move(track).child(part(std::move(btn), fmt::format("segment:{}.{}", name, b)));
            }
        }
        Div line = div()
                       .flex_row()
                       .items_center()
                       .gap(px(12))
                       .child(part(div().w(px(cols.name)).flex_none().text_color(rgb(is_focused ? INK : MUTED)).child(name),
                                   fmt::format("name:{}", name)))
                       .child(part(std::move(track), fmt::format("track:{}", name)));
        entry = std::move(entry).child(std::move(line));
        // The status caption lines up under the track and wraps within the track's width.
        if (const auto* buttons = std::get_if<ButtonsEntry>(&e)) {
            entry = std::move(entry).child(part(
                div().pl(px(cols.name + 12)).child(div().max_w(px(cols.track)).text_size(px(12))
                                                       .text_color(rgb(buttons->warning ? WARNING : MUTED))
                                                       .child(buttons->status)),
                fmt::format("caption:{}", name)));
        }
        body = std::move(body).child(std::move(entry));
    }

    Div root = div()
                   .size_full()
                   .flex_col()
                   .bg(white())
                   .text_color(rgb(INK))
                   .text_size(px(14))
                   .key_context("Settings")
                   .track_focus(focus)
                   .on_key_down(cx.listener([](SettingsWindow& self, const KeyDownEvent& e, Window& w,
                                               Context<SettingsWindow>& cx) { self.key_down(e, w, cx); }))
                   // Closes this window whichever window the system reports as active.
                   .on_action<kivrel::actions::CloseWindow>(cx.listener(
                       [](SettingsWindow& self, const kivrel::actions::CloseWindow&, Window&,
                          Context<SettingsWindow>& cx) { close_window(self.window_id, cx.app()); }));
    // The probe's begin and end markers bracket the header and body when they are provided.
    if (auto b = kivrel::probe::begin()) root = std::move(root).child(std::move(*b));
    root = std::move(root)
               .child(part(div().h(px(40)).flex_none().flex_row().items_center().justify_center()
                               .text_color(rgb(MUTED)).child("Settings"),
                           "header.title"))
               .child(std::move(body));
    if (auto e = kivrel::probe::end("settings")) root = std::move(root).child(std::move(*e));
    return root;
}

}  // namespace kivrel::settings_window
