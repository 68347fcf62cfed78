/*
 * Turns display choices into the short notices shown after a change, and steps the cyclic choices.
 * Rotation moves by quarter turns modulo four, and the screen gap climbs through fixed sizes back
 * to zero. Each function depends only on its arguments.
 */
#include "view/screens/choices.hpp"

#include <fmt/format.h>

namespace kivrel::view::screens {

std::string picture_label(settings::PictureStyle p) {
    using P = settings::PictureStyle;
    switch (p) {
        case P::Auto: return "Auto";
        case P::SharpPixels: return "Sharp Pixels";
        case P::Smooth: return "Smooth";
        case P::RoundedPixels: return "Rounded Pixels";
        case P::LcdGrid: return "LCD Grid";
        // Any style not named above, Scanlines included, is labelled "Scanlines".
        default: return "Scanlines";
    }
}

std::string picture_notice(settings::PictureStyle p) { return fmt::format("Picture: {}", picture_label(p)); }

std::string resolution_notice(picture::Resolution3d choice, std::optional<emu_core::System> system) {
    // Only DS and 3DS games render 3D. A fixed factor chosen while another system runs gets a note
    // that it applies to those games.
    const bool three_d = system && (*system == emu_core::System::Nds || *system == emu_core::System::N3ds);
    if (!choice.is_fixed()) {
        // With a 3D game running, the notice gives that system's cap (2 for DS, 4 for 3DS).
        // Otherwise it gives both caps.
        if (three_d)
            return fmt::format("3D resolution matches the display, up to {}\u00d7",
                               *system == emu_core::System::Nds ? 2 : 4);
        return fmt::format("3D resolution matches the display, up to {}\u00d7 for DS games and {}\u00d7 for 3DS games",
                           2, 4);
    }
    std::string text = choice.factor == 1 ? std::string("3D at the native resolution")
                                          : fmt::format("3D at {}\u00d7 resolution", choice.factor);
    if (system && !three_d) text += ", for DS and 3DS games";
    return text;
}

layout::Rotation turned_clockwise(layout::Rotation r) {
    // Adds one modulo 4, so the fourth turn wraps back to the starting value. Turning
    // anticlockwise adds 3, which equals subtracting one without going below zero.
    return static_cast<layout::Rotation>((static_cast<uint8_t>(r) + 1) % 4);
}

layout::Rotation turned_anticlockwise(layout::Rotation r) {
    return static_cast<layout::Rotation>((static_cast<uint8_t>(r) + 3) % 4);
}

std::string rotation_notice(layout::Rotation r) {
    if (r == layout::Rotation::Upright) return "Screens upright";
    return fmt::format("Screens turned {}\u00b0 clockwise", layout::degrees(r));
}

GapStep next_gap(float g) {
    // Each test also requires g ≥ 0, so a negative or NaN gap falls through to 0. For example, 20
    // becomes 48, and 90 or more becomes 0.
    if (g >= 0.0f && g < 16.0f) return {16.0f, "Screen gap 16 px"};
    if (g >= 0.0f && g < 48.0f) return {48.0f, "Screen gap 48 px"};
    if (g >= 0.0f && g < 90.0f) return {90.0f, "Screen gap 90 px, as across the DS hinge"};
    return {0.0f, "No gap between screens"};
}

std::string color_correction_notice(bool on) { return on ? "Colour correction on" : "Colour correction off"; }

std::string dmg_colors_notice(const settings::DmgColors& colors) {
    return fmt::format("Original Game Boy games: {}, from the next game opened",
                       colors.kind == settings::DmgColors::Kind::Grey ? "in grey, as on a Game Boy"
                                                                      : "in colour, as on a Game Boy Color");
}

}  // namespace kivrel::view::screens
