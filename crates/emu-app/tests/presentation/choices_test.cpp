/*
 * Checks the pure helpers behind the display choices. next_gap walks 0, 16, 48, 90 and back to no
 * gap: a value between steps goes to the next step, and anything at or past 90, or negative, goes
 * to 0. The rotation helpers wrap at both ends, and each choice has its own notice text.
 */
#include "view/screens/choices.hpp"

#include <gtest/gtest.h>

using namespace kivrel;
using namespace kivrel::view::screens;
using emu_core::System;

TEST(Choices, GapStepsAndRotations) {
    struct G {
        float from, to;
        const char* notice;
    };
    for (const auto& c : std::vector<G>{{0, 16, "Screen gap 16 px"}, {20, 48, "Screen gap 48 px"},
                                        {48, 90, "Screen gap 90 px, as across the DS hinge"},
                                        {90, 0, "No gap between screens"}, {100, 0, "No gap between screens"},
                                        {-5, 0, "No gap between screens"}}) {
        // next_gap returns both the new gap and the notice announcing it; on failure the starting
        // gap is printed.
        const auto step = next_gap(c.from);
        EXPECT_EQ(step.gap, c.to) << c.from;
        EXPECT_EQ(step.notice, c.notice) << c.from;
    }
    EXPECT_EQ(turned_anticlockwise(layout::Rotation::Upright), layout::Rotation::Cw270);
    EXPECT_EQ(turned_clockwise(layout::Rotation::Cw270), layout::Rotation::Upright);
    EXPECT_EQ(rotation_notice(layout::Rotation::Cw270), "Screens turned 270\u00b0 clockwise");
    EXPECT_EQ(rotation_notice(layout::Rotation::Upright), "Screens upright");
}

TEST(Choices, Notices) {
    using picture::Resolution3d;
    // The same fixed scale reads differently by system: with a GBA running, the notice adds that
    // it applies to DS and 3DS games; with no system it leaves that out; a fixed 1 on a DS is
    // called the native resolution.
    EXPECT_EQ(resolution_notice(Resolution3d::fixed(2), System::Gba), "3D at 2\u00d7 resolution, for DS and 3DS games");
    EXPECT_EQ(resolution_notice(Resolution3d::fixed(2), std::nullopt), "3D at 2\u00d7 resolution");
    EXPECT_EQ(resolution_notice(Resolution3d::fixed(1), System::Nds), "3D at the native resolution");
    EXPECT_EQ(resolution_notice(Resolution3d::match_display(), System::N3ds),
              "3D resolution matches the display, up to 4\u00d7");
    // Matching the display with a Game Boy running names both caps, 2× for DS and 4× for 3DS,
    // while a 3DS session names only its own cap.
    EXPECT_EQ(resolution_notice(Resolution3d::match_display(), System::Gb),
              "3D resolution matches the display, up to 2\u00d7 for DS games and 4\u00d7 for 3DS games");
    EXPECT_EQ(picture_notice(settings::PictureStyle::RoundedPixels), "Picture: Rounded Pixels");
    EXPECT_EQ(color_correction_notice(false), "Colour correction off");
    // The Game Boy colour notices tell that the change applies from the next game opened.
    EXPECT_EQ(dmg_colors_notice(settings::DmgColors::grey()),
              "Original Game Boy games: in grey, as on a Game Boy, from the next game opened");
    EXPECT_EQ(dmg_colors_notice(settings::DmgColors::of_palette(3)),
              "Original Game Boy games: in colour, as on a Game Boy Color, from the next game opened");
}
