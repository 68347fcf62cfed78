// The display choices of the main window: layout, rotation, gap, picture style, 3D resolution,
// colour correction, the original Game Boy's colours and the speed readout. Each change takes
// effect at the next drawing, is announced where it says something, and is saved at once.

#include "actions/actions.hpp"
#include "view/emulator_view.hpp"
#include "view/screens/choices.hpp"
#include "view/screens/picture.hpp"

namespace kivrel::view {

namespace {

using Cx = EmulatorView::Cx;

// The system of the running session, or none when no game runs; the 3D resolution notice is built
// from it.
std::optional<emu_core::System> running_system(const EmulatorView& v) {
    if (const Session* s = v.game.session()) return s->info.system;
    return std::nullopt;
}

}  // namespace

// Stores the style, then sends the matching upscaling level to the emulator only when a session
// with an emulator exists. It restarts the upscaler and rebuilds the screen images so the new
// style shows at the next drawing. The notice's id goes to save_settings, so a failed save
// completes that answer rather than standing alone.
void EmulatorView::set_picture(kivrel::settings::PictureStyle picture, Cx& cx) {
    settings.picture = picture;
    if (Session* s = game.session(); s && s->emulator)
        s->emulator->send(emulator::Command::TextureUpscaling{screens::texture_upscaling_level(picture)});
    start_upscaler(cx);
    rebuild_images(cx);
    save_settings(cx, show_for(screens::picture_notice(picture), false, cx));
}

void EmulatorView::set_resolution_3d(kivrel::picture::Resolution3d choice, Cx& cx) {
    settings.resolution_3d = choice;
    // The notice is posted before saving so its id can be passed on; the notify afterwards redraws
    // with the new resolution.
    save_settings(cx, show_for(screens::resolution_notice(choice, running_system(*this)), false, cx));
    cx.notify();
}

void EmulatorView::rotate(kivrel::layout::Rotation rotation, Cx& cx) {
    // The notice is posted before the rotation is stored, and its id is kept for the save that
    // follows.
    const uint64_t told = show_for(screens::rotation_notice(rotation), false, cx);
    settings.layout.rotation = rotation;
    cx.notify();
    save_settings(cx, told);
}

void EmulatorView::set_backdrop(bool ambient, Cx& cx) {
    // An unchanged choice returns here, so neither the backdrop is dropped nor the settings saved.
    if (settings.backdrop == ambient) return;
    settings.backdrop = ambient;
    if (Session* s = game.session(); s && s->drawing.ambient) {
        // The old ambient image goes to retired_images, which the next render releases from the
        // window; the ambient drawing itself is then discarded.
        if (s->drawing.ambient->image) retired_images.push_back(*s->drawing.ambient->image);
        s->drawing.ambient.reset();
    }
    cx.notify();
    save_settings(cx);
}

uifw::Div EmulatorView::with_display_actions(uifw::Div root, Cx& cx) {
    namespace a = kivrel::actions;
    return std::move(root)
        .on_action<a::SetPicture>(cx.listener([](EmulatorView& v, const a::SetPicture& e, uifw::Window&, Cx& cx) {
            v.set_picture(e.picture, cx);
        }))
        .on_action<a::SetResolution3d>(
            cx.listener([](EmulatorView& v, const a::SetResolution3d& e, uifw::Window&, Cx& cx) {
                v.set_resolution_3d(e.resolution, cx);
            }))
        .on_action<a::RotateClockwise>(
            cx.listener([](EmulatorView& v, const a::RotateClockwise&, uifw::Window&, Cx& cx) {
                // The new rotation is one step clockwise from the current one; the anticlockwise
                // handler below mirrors this.
                v.rotate(screens::turned_clockwise(v.settings.layout.rotation), cx);
            }))
        .on_action<a::RotateAnticlockwise>(
            cx.listener([](EmulatorView& v, const a::RotateAnticlockwise&, uifw::Window&, Cx& cx) {
                v.rotate(screens::turned_anticlockwise(v.settings.layout.rotation), cx);
            }))
        .on_action<a::NextScreenGap>(cx.listener([](EmulatorView& v, const a::NextScreenGap&, uifw::Window&, Cx& cx) {
            // next_gap gives both the next gap and its notice, so the text always matches the gap
            // stored.
            auto step = screens::next_gap(v.settings.layout.gap);
            const uint64_t told = v.show_for(step.notice, false, cx);
            v.settings.layout.gap = step.gap;
            cx.notify();
            v.save_settings(cx, told);
        }))
        .on_action<a::SwapScreens>(cx.listener([](EmulatorView& v, const a::SwapScreens&, uifw::Window&, Cx& cx) {
            // Swapping posts no notice, so a save failure is reported on its own (told is 0).
            v.settings.layout.swapped = !v.settings.layout.swapped;
            cx.notify();
            v.save_settings(cx);
        }))
        .on_action<a::Arrange>(cx.listener([](EmulatorView& v, const a::Arrange& e, uifw::Window&, Cx& cx) {
            // fixed_layout is cleared before the chosen arrangement is stored.
            v.fixed_layout = false;
            v.settings.layout.arrangement = e.arrangement;
            cx.notify();
            v.save_settings(cx);
        }))
        .on_action<a::SetDmgColors>(cx.listener([](EmulatorView& v, const a::SetDmgColors& e, uifw::Window&, Cx& cx) {
            v.settings.dmg_colors = e.colors;
            v.save_settings(cx, v.show_for(screens::dmg_colors_notice(e.colors), false, cx));
        }))
        .on_action<a::ToggleColorCorrection>(
            cx.listener([](EmulatorView& v, const a::ToggleColorCorrection&, uifw::Window&, Cx& cx) {
                // Toggled first so the notice and the rebuilt images both reflect the new state.
                v.settings.color_correction = !v.settings.color_correction;
                v.rebuild_images(cx);
                v.save_settings(cx, v.show_for(screens::color_correction_notice(v.settings.color_correction), false, cx));
            }))
        .on_action<a::ToggleFps>(cx.listener([](EmulatorView& v, const a::ToggleFps&, uifw::Window&, Cx& cx) {
            v.settings.show_fps = !v.settings.show_fps;
            // Turning on starts the readout; turning off stops it and clears what it shows.
            if (v.settings.show_fps)
                v.start_readout(cx);
            else
                v.stop_readout();
            // Menus are rebuilt because their state carries show_fps.
            v.refresh_menus(cx.app());
            cx.notify();
            v.save_settings(cx);
        }));
}

}  // namespace kivrel::view
