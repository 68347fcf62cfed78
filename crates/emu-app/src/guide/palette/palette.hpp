#pragma once
// The Guide panel's colours, derived in OKLab from the game's accent so that they harmonise with
// it and stay readable on the panel's dark background.

namespace kivrel::guide::palette {

// sRGB, each component 0..1.
struct Color {
    float r = 0, g = 0, b = 0;
    bool operator==(const Color&) const = default;
};

struct Lab {
    float l = 0, a = 0, b = 0;
};

struct Palette {
    Color background;
    Color accent;
    Color text;
    Color secondary;
    Color muted;
    Color alert;

    static Palette from_parts(Color background, Color accent);
    bool operator==(const Palette&) const = default;
};

Lab to_oklab(Color c);
// Chroma and hue (degrees in [0, 360)) of an OKLab colour.
float chroma(Lab lab);
float hue(Lab lab);
// The colour of lightness L and hue h with the largest chroma not above C that fits in sRGB.
Color in_gamut(float L, float C, float h);
// The colour lightened, with its chroma and hue, until its contrast with the background is 4.5.
Color readable(Color c, Color background);
// The WCAG 2 contrast ratio.
float contrast(Color a, Color b);

}  // namespace kivrel::guide::palette
