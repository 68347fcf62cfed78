/*
 * Checks the colours that Palette::from_parts derives from a background and an accent. The accent
 * is lifted to 4.5:1 contrast in small steps, the alert hue turns away from an accent that is too
 * close to it, grey text keeps its contrast levels, and OKLab gamut mapping stays within 0..1. The
 * helpers take 0..255 bytes, read hues through OKLab and measure hue distance around the circle.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "guide/palette/palette.hpp"

using namespace kivrel::guide::palette;

namespace {

Color bytes(int r, int g, int b) { return {r / 255.f, g / 255.f, b / 255.f}; }
const Color DARK = bytes(18, 18, 18);

float hue_of(Color c) { return hue(to_oklab(c)); }

// The shorter way round the circle: 350 and 10 are 340 apart directly, so the distance is 360 −
// 340 = 20.
float hue_distance(float a, float b) {
    float d = std::fmod(std::fabs(a - b), 360.f);
    return std::min(d, 360.f - d);
}

void in_range(Color c) {
    for (float v : {c.r, c.g, c.b}) {
        EXPECT_GE(v, 0.f);
        EXPECT_LE(v, 1.f);
    }
}

}  // namespace

TEST(GuidePalette, Accents) {
    Palette black = Palette::from_parts(DARK, bytes(0, 0, 0));
    // A black accent is lifted just past 4.5:1, staying under 4.9, and stays grey.
    EXPECT_GE(contrast(black.accent, DARK), 4.5f);
    EXPECT_LT(contrast(black.accent, DARK), 4.9f);  // lifted in small steps, not further
    EXPECT_NEAR(black.accent.r, black.accent.g, 0.01f);
    EXPECT_NEAR(black.accent.g, black.accent.b, 0.01f);

    Color sky = bytes(120, 190, 255);
    ASSERT_GE(to_oklab(sky).l, 0.55f);
    ASSERT_GE(contrast(sky, DARK), 4.5f);
    // An accent that is light and contrasting enough already is kept as it is.
    Palette same = Palette::from_parts(DARK, sky);
    EXPECT_NEAR(same.accent.r, sky.r, 0.01f);
    EXPECT_NEAR(same.accent.g, sky.g, 0.01f);
    EXPECT_NEAR(same.accent.b, sky.b, 0.01f);
    EXPECT_EQ(same.background, DARK);
}

TEST(GuidePalette, AlertTurnsAwayFromANearAccent) {
    Color coral = bytes(252, 97, 70);
    struct Case {
        Color accent;
        bool moves;
    } cases[] = {{bytes(236, 74, 46), true}, {bytes(224, 133, 6), false}};
    for (const auto& c : cases) {
        Palette p = Palette::from_parts(DARK, c.accent);
        EXPECT_GE(contrast(p.alert, DARK), 4.5f);
        // An accent close to the alert's coral pushes the alert 30 degrees further round; the
        // orange case is far enough off that the alert stays coral.
        if (c.moves) EXPECT_NEAR(hue_distance(hue_of(p.alert), hue_of(c.accent) + 30.f), 0.f, 4.f);
        else EXPECT_NEAR(hue_distance(hue_of(p.alert), hue_of(coral)), 0.f, 2.f);
    }
    Palette grey = Palette::from_parts(DARK, bytes(128, 128, 132));
    EXPECT_NEAR(hue_distance(hue_of(grey.alert), hue_of(coral)), 0.f, 2.f);
}

TEST(GuidePalette, GreysKeepTheirContrast) {
    Palette dark = Palette::from_parts(DARK, bytes(87, 87, 96));
    EXPECT_GE(contrast(dark.text, DARK), 7.0f);
    EXPECT_GE(contrast(dark.secondary, DARK), 4.5f);
    EXPECT_GE(contrast(dark.muted, DARK), 3.0f);
    EXPECT_NE(dark.text, bytes(237, 237, 240));  // tinted

    Color white{1, 1, 1};
    Palette light = Palette::from_parts(white, bytes(250, 200, 60));
    // On a white background, text and secondary take fixed greys, while muted is changed to reach
    // 3:1.
    EXPECT_EQ(light.text, bytes(237, 237, 240));
    EXPECT_EQ(light.secondary, bytes(161, 161, 170));
    EXPECT_NE(light.muted, bytes(113, 113, 122));
    EXPECT_GE(contrast(light.muted, white), 3.0f);
    EXPECT_NEAR(to_oklab(light.accent).l, 1.f, 0.02f);  // lightened to the top and stopped
}

TEST(GuidePalette, GamutAndHue) {
    // Even at high chroma each channel is kept within 0..1, for every hue tried.
    for (float h : {0.f, 60.f, 150.f, 265.f, 330.f}) in_range(in_gamut(0.7f, 0.4f, h));
    Color grey = in_gamut(0.6f, 0.f, 0.f);
    EXPECT_NEAR(grey.r, grey.b, 0.001f);
    // Lab a = 0 and b = −0.1 lies straight down the b axis, which is 270 degrees.
    EXPECT_FLOAT_EQ(hue(Lab{0.5f, 0.f, -0.1f}), 270.f);
    EXPECT_NEAR(hue_of(bytes(236, 74, 46)), 32.f, 3.f);
}
