/*
 * Starts the application. run fixes the character-type locale, reads KIVREL_DECORATIONS, creates
 * the SDL-backed app with the embedded icons and passes set_up as its launch callback. set_up
 * registers the handlers, binds the default keys and then the Guide composer's, installs the menu
 * bar, and makes the app quit when its last window closes. It then opens the single emulator
 * window. choose_placement weighs the placement remembered in the settings against the current
 * displays and otherwise uses default_bounds, a rectangle centred on the primary display. The
 * view's accent and icon settings are applied once the window exists.
 */
#include "app/run.hpp"

#include <cmath>
#include <cstdio>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "app/actions.hpp"
#include "app/key_map.hpp"
#include "app/menus.hpp"
#include "guide/composer/actions.hpp"
#include "icons/icons.hpp"
#include "view/emulator_view.hpp"

namespace kivrel::app {

// Scales the 256×384 shape to fit within 90% of the display's width and 90% of its height less
// 100, and takes the smaller scale. For example, 1920×1080 gives min(6.75, 2.296875), which floors
// to 588×882. A display under 100 high gives a negative scale, which is clamped to 0 and yields
// 0×0.
uifw::Size default_size(const std::optional<uifw::Bounds>& primary) {
    if (!primary) return {512, 768};
    double w = primary->size.width, h = primary->size.height;
    double scale = std::max(0.0, std::min(0.9 * w / 256.0, 0.9 * (h - 100.0) / 384.0));
    return {static_cast<float>(std::floor(256.0 * scale)), static_cast<float>(std::floor(384.0 * scale))};
}

// Centres the size on the display and floors each half of the slack. For example, a 1920×1080
// display at 0,0 with a 588×882 window gives the origin 666,99. With no display, the rectangle
// sits at 0,0.
uifw::Bounds default_bounds(const std::optional<uifw::Bounds>& primary) {
    uifw::Size size = default_size(primary);
    if (!primary) return {{0, 0}, size};
    return {{primary->origin.x + std::floor((primary->size.width - size.width) / 2),
             primary->origin.y + std::floor((primary->size.height - size.height) / 2)},
            size};
}

Placement choose_placement(const std::optional<kivrel::settings::WindowPlace>& place,
                           const std::vector<uifw::Display>& displays, const std::optional<uifw::Display>& primary,
                           uifw::Bounds defaults) {
    // With no primary display the default bounds have no place: the framework centres them.
    Placement fallback{uifw::WindowBounds{uifw::WindowBounds::Kind::Windowed, defaults, primary.has_value()},
                       std::nullopt};
    // Nothing remembered, so the default rectangle is used and no display is named.
    if (!place) return fallback;
    // NaN is tested first because std::max(NaN, 192) returns NaN. Any other height below 192 is
    // raised to 192.
    float height = std::isnan(place->height) ? 192.0f : std::max(place->height, 192.0f);
    std::optional<uifw::Display> found;
    // A remembered display is matched by its UUID as display_id renders it, so a display without a
    // UUID never matches. When no display is remembered, the primary display is used.
    if (place->display) {
        for (const auto& d : displays)
            if (d.uuid && display_id(*d.uuid) == *place->display) {
                found = d;
                break;
            }
    } else {
        found = primary;
    }
    // The remembered display is not attached, or there is no primary display.
    if (!found) return fallback;
    // The test point lies at the middle of the top edge, 20 below it: x=100, width=600, y=50 tests
    // the point 400,70. A NaN x, y or width makes every comparison below false, so such a place
    // falls back.
    float cx = place->x + place->width / 2, cy = place->y + 20;
    const auto& b = found->bounds;
    bool inside = cx >= b.origin.x && cx <= b.origin.x + b.size.width && cy >= b.origin.y &&
                  cy <= b.origin.y + b.size.height;
    if (!inside) return fallback;
    // Width gets the same NaN test, with a floor of 256, the window's minimum width.
    float width = std::isnan(place->width) ? 256.0f : std::max(place->width, 256.0f);
    uifw::Bounds bounds{{place->x, place->y}, {width, height}};
    // Full screen keeps the remembered rectangle and names the display it was found on.
    if (place->fullscreen) return {uifw::WindowBounds{uifw::WindowBounds::Kind::Fullscreen, bounds}, found->id};
    // A place exactly equal to the defaults opens windowed without naming a display.
    if (bounds.origin.x == defaults.origin.x && bounds.origin.y == defaults.origin.y &&
        bounds.size == defaults.size)
        return {uifw::WindowBounds::windowed(bounds), std::nullopt};
    return {uifw::WindowBounds::windowed(bounds), found->id};
}

// Exact, case-sensitive comparison. An unset value or any other text gives Default.
uifw::WindowDecorations decorations_from(const std::optional<std::string>& value) {
    if (value == "client") return uifw::WindowDecorations::Client;
    if (value == "server") return uifw::WindowDecorations::Server;
    return uifw::WindowDecorations::Default;
}

// The minimum size of 256×192 matches the floors that choose_placement puts on a remembered width
// and height.
uifw::WindowOptions main_window_options(const Placement& placement, uifw::WindowDecorations decorations) {
    uifw::WindowOptions o;
    o.bounds = placement.bounds;
    o.display = placement.display;
    o.title = "Corvane Emulator";
    o.titlebar = uifw::TitlebarOptions{true, uifw::Point{16, 13}};
    o.app_id = "kivrel";
    o.min_size = uifw::Size{256, 192};
    o.decorations = decorations;
    o.focus = o.show = o.movable = o.resizable = o.minimizable = true;
    o.kind = uifw::WindowKind::Normal;
    return o;
}

void set_up(uifw::App& app, std::vector<std::string> paths, std::optional<std::string> script,
            std::optional<std::string> decorations) {
    register_app_handlers(app);
    app.bind_keys(default_key_map());
    // The Guide composer's bindings come after the default key map, so they win the keystrokes both bind.
    app.bind_keys(guide::composer::bindings());
    app.set_menus(menus(MenuState{2.0, false}));
    // Quits once the window just closed was the last one open.
    app.on_window_closed([](uifw::App& app, uint64_t) {
           if (app.windows().empty()) app.quit();
       }).detach();

    auto primary = app.primary_display();
    std::optional<uifw::Bounds> primary_bounds;
    if (primary) primary_bounds = primary->bounds;
    uifw::Bounds defaults = default_bounds(primary_bounds);

    std::optional<kivrel::settings::WindowPlace> place;
    // A missing settings path and a file that fails to load both leave place empty, so the window
    // opens at the defaults.
    if (auto path = kivrel::settings::default_path()) {
        if (auto loaded = kivrel::settings::Settings::load(*path)) place = loaded->window;
    }
    Placement placement = choose_placement(place, app.displays(), primary, defaults);
    auto options = main_window_options(placement, decorations_from(decorations));
    // Set here, outside main_window_options, so the computed default size is passed even when the
    // bounds come from a remembered place.
    options.default_size = defaults.size;

    auto handle = kivrel::view::EmulatorView::open(app, std::move(options), std::move(paths), std::move(script));
    // Without the main window nothing runs: the error goes to stderr and the process exits with
    // status 1.
    if (!handle) {
        std::fprintf(stderr, "kivrel: opening the main window: %s\n", handle.error().message().c_str());
        std::exit(1);
    }
    (void)handle->update(app, [](kivrel::view::EmulatorView& v, uifw::Window&,
                                 uifw::Context<kivrel::view::EmulatorView>& cx) {
        kivrel::view::EmulatorView::apply_look(v.settings.accent, v.settings.app_icon, cx);
    });
    app.activate();
}

void run(std::vector<std::string> paths, std::optional<std::string> script) {
    actions_registered();
    // Window titles hold UTF-8 text ("GAME.gb — Game Boy"): X11 only takes it as such under a
    // UTF-8 character type.
    const char* ctype = std::setlocale(LC_CTYPE, "");
    // The environment's locale is tried first. If it is missing, or its name contains neither
    // UTF-8 nor utf8, C.UTF-8 is used. Only LC_CTYPE changes, so number formatting stays in the C
    // locale.
    if (!ctype || (!std::strstr(ctype, "UTF-8") && !std::strstr(ctype, "utf8"))) std::setlocale(LC_CTYPE, "C.UTF-8");
    std::optional<std::string> decorations;
    if (const char* d = std::getenv("KIVREL_DECORATIONS")) decorations = std::string(d);
    auto app = uifw::App::create(uifw::Backend::Sdl);
    app->with_assets(kivrel::icons::Icons::source());
    // The callback is mutable so that set_up can move the captured paths and script onward. run
    // returns once the app quits.
    app->run([paths = std::move(paths), script = std::move(script), decorations](uifw::App& app) mutable {
        set_up(app, std::move(paths), std::move(script), decorations);
    });
}

}  // namespace kivrel::app
