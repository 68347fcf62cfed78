// The application-wide handlers: quitting, About, hiding and showing, and the window actions,
// which act on the window active when the action is dispatched.

#include "app/actions.hpp"
#include "app/run.hpp"
#include "theme/theme.hpp"
#include "version.hpp"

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
