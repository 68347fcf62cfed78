// The main window's side of the Settings window: opening or bringing it to the front, and
// applying a choice picked there.

#include "actions/actions.hpp"
#include "settings_window/settings_window.hpp"
#include "view/emulator_view.hpp"

namespace kivrel::view {

// An existing Settings window is brought to the front; only when that update gives a falsy result,
// as when the window is gone, is a new one opened.
void EmulatorView::show_settings_at(Cx& cx) {
    if (settings_window) {
        auto front = settings_window->update(
            cx.app(), [](settings_window::SettingsWindow&, uifw::Window& w, auto&) { w.activate(); });
        if (front) return;
    }
    auto weak = cx.weak_entity();
    // The open runs later through the app's deferred queue and gets a weak handle to this view, so
    // the window can reach the view without holding it alive.
    cx.app().defer([weak](uifw::App& app) { settings_window::SettingsWindow::open(weak, app); });
}

// The picked change is found by applying `set` to a copy of the shown settings and comparing; only
// the first changed group in this chain is applied and saved, so if `set` changed both picture and
// backdrop, only the picture would be applied.
void EmulatorView::apply_picked(const std::function<void(kivrel::settings::Settings&)>& set, Cx& cx) {
    const kivrel::settings::Settings current = settings_window::as_shown(settings, fixed_layout);
    kivrel::settings::Settings wanted = current;
    set(wanted);
    if (wanted.layout != current.layout) {
        // Choosing an arrangement clears fixed_layout so the choice is no longer overridden; a
        // change to gap, rotation or swap alone leaves the stored arrangement as it was.
        if (wanted.layout.arrangement != current.layout.arrangement) {
            fixed_layout = false;
            settings.layout.arrangement = wanted.layout.arrangement;
        }
        settings.layout.gap = wanted.layout.gap;
        settings.layout.rotation = wanted.layout.rotation;
        settings.layout.swapped = wanted.layout.swapped;
        cx.notify();
        save_settings(cx);
    } else if (!(wanted.resolution_3d == current.resolution_3d)) {
        set_resolution_3d(wanted.resolution_3d, cx);
    } else if (wanted.picture != current.picture) {
        set_picture(wanted.picture, cx);
    } else if (wanted.backdrop != current.backdrop) {
        set_backdrop(wanted.backdrop, cx);
    } else if (wanted.controls != current.controls) {
        settings.controls = wanted.controls;
        cx.notify();
        save_settings(cx);
    } else if (wanted.accent != current.accent || wanted.app_icon != current.app_icon) {
        settings.accent = wanted.accent;
        settings.app_icon = wanted.app_icon;
        apply_look(settings.accent, settings.app_icon, cx.app());
        save_settings(cx);
    } else if (wanted.thinking != current.thinking || wanted.lookups != current.lookups) {
        settings.thinking = wanted.thinking;
        settings.lookups = wanted.lookups;
        tell_guide_settings(cx);
        save_settings(cx);
    }
}

// Binds the OpenSettings action on `root` to show_settings_at through a listener on this view.
uifw::Div EmulatorView::with_settings_actions(uifw::Div root, Cx& cx) {
    return std::move(root).on_action<kivrel::actions::OpenSettings>(
        cx.listener([](EmulatorView& v, const kivrel::actions::OpenSettings&, uifw::Window&, Cx& cx) {
            v.show_settings_at(cx);
        }));
}

}  // namespace kivrel::view
