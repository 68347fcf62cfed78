#pragma once
// Application start: the handlers, key map and menu bar, then the one main window.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.hpp"
#include "uifw/app.hpp"

namespace kivrel::app {

// Creates the application with the embedded icons, runs it and returns when it quits.
void run(std::vector<std::string> paths, std::optional<std::string> script);

// The set-up run once the application has launched; `decorations` is KIVREL_DECORATIONS.
void set_up(uifw::App& app, std::vector<std::string> paths, std::optional<std::string> script,
            std::optional<std::string> decorations);

// Registers the application-wide handlers of quitting, About, hiding and the window actions.
void register_app_handlers(uifw::App& app);

// The default main-window size for the primary display's bounds (512 × 768 without one).
uifw::Size default_size(const std::optional<uifw::Bounds>& primary);
// A rectangle of that size centred on the primary display.
uifw::Bounds default_bounds(const std::optional<uifw::Bounds>& primary);

struct Placement {
    uifw::WindowBounds bounds;
    std::optional<uint32_t> display;
};
// Where the main window opens, from the remembered placement and the displays.
Placement choose_placement(const std::optional<kivrel::settings::WindowPlace>& place,
                           const std::vector<uifw::Display>& displays, const std::optional<uifw::Display>& primary,
                           uifw::Bounds defaults);

// "client" and "server", compared exactly; anything else keeps the framework's default.
uifw::WindowDecorations decorations_from(const std::optional<std::string>& value);

// The options of the main window.
uifw::WindowOptions main_window_options(const Placement& placement, uifw::WindowDecorations decorations);

// A display's identity as the settings keep it (the 16 bytes read big-endian).
using kivrel::settings::display_id;

}  // namespace kivrel::app
