#pragma once
// The display choices' steps and the notices that announce them.

#include <optional>
#include <string>

#include "emu_core/system.hpp"
#include "settings/vocab.hpp"

namespace kivrel::view::screens {

// "Auto", "Sharp Pixels", "Smooth", "Rounded Pixels", "LCD Grid", "Scanlines".
std::string picture_label(settings::PictureStyle p);
std::string picture_notice(settings::PictureStyle p);

// `system` is that of the running game, none when no game runs.
std::string resolution_notice(picture::Resolution3d choice, std::optional<emu_core::System> system);

layout::Rotation turned_clockwise(layout::Rotation r);
layout::Rotation turned_anticlockwise(layout::Rotation r);
std::string rotation_notice(layout::Rotation r);

struct GapStep {
    float gap = 0.0f;
    std::string notice;
};
// 0 → 16 → 48 → 90 → 0; a gap between steps moves to the next step above it.
GapStep next_gap(float gap);

std::string color_correction_notice(bool on);
std::string dmg_colors_notice(const settings::DmgColors& colors);

}  // namespace kivrel::view::screens
