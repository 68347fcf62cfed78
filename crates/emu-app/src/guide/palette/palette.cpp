/*
 * Derives the Guide panel's colours from a background and the game's accent. Colours go into
 * OKLab, where lightness, chroma and hue can be changed separately, then come back to sRGB. They
 * are pulled into gamut by lowering chroma and lightened until they reach a WCAG contrast ratio
 * against the background. from_parts makes the accent readable first and tints the three greys
 * with that readable accent, so the greys depend on it. The alert colour starts from a fixed coral
 * and is turned away from the accent's hue when the two would look alike.
 */
#include "guide/palette/palette.hpp"

#include <algorithm>
#include <cmath>

namespace kivrel::guide::palette {

namespace {

constexpr float PI = 3.14159265358979f;

// The sRGB transfer function, decoding a 0..1 component to linear light.
float linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

float encode(float x) {
    // A negative input would make pow give NaN. Passing it through keeps it below zero, so
    // in_gamut's range check still sees it as out of gamut.
    if (x < 0) return x;
    return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.f / 2.4f) - 0.055f;
}

// Relative luminance as WCAG 2 defines it, weighted over the linear components.
float luminance(Color c) { return 0.2126f * linear(c.r) + 0.7152f * linear(c.g) + 0.0722f * linear(c.b); }

Color oklab_to_srgb(float L, float a, float b) {
    float l_ = L + 0.3963377774f * a + 0.2158037573f * b;
    float m_ = L - 0.1055613458f * a - 0.0638541728f * b;
    float s_ = L - 0.0894841775f * a - 1.2914855480f * b;
    float l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
    float r = 4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s;
    float g = -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s;
    float bl = -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s;
    return {encode(r), encode(g), encode(bl)};
}

Color tinted(Color grey, Color accent) {
    return {grey.r + (accent.r - grey.r) * 0.04f, grey.g + (accent.g - grey.g) * 0.04f, grey.b + (accent.b - grey.b) * 0.04f};
}

Color bytes(int r, int g, int b) { return {r / 255.f, g / 255.f, b / 255.f}; }

}  // namespace

Lab to_oklab(Color c) {
    float r = linear(c.r), g = linear(c.g), b = linear(c.b);
    float l = 0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b;
    float m = 0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b;
    float s = 0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b;
    float l_ = std::cbrt(l), m_ = std::cbrt(m), s_ = std::cbrt(s);
    return {0.2104542553f * l_ + 0.7936177850f * m_ - 0.0040720468f * s_,
            1.9779984951f * l_ - 2.4285922050f * m_ + 0.4505937099f * s_,
            0.0259040371f * l_ + 0.7827717662f * m_ - 0.8086757660f * s_};
}

float chroma(Lab lab) { return std::hypot(lab.a, lab.b); }

float hue(Lab lab) {
    float h = std::fmod(std::atan2(lab.b, lab.a) * 180.f / PI, 360.f);
    return h < 0 ? h + 360.f : h;
}

// Lowers chroma in steps of 0.005 until all three components fit, or until chroma reaches 0. From
// C = 0.2 that is at most 40 steps. The 0.001 tolerance either side absorbs float error, and the
// final clamp removes what is left.
Color in_gamut(float L, float C, float h) {
    Color c;
    for (;;) {
        float rad = h * PI / 180.f;
        c = oklab_to_srgb(L, C * std::cos(rad), C * std::sin(rad));
        auto inside = [](float v) { return v >= -0.001f && v <= 1.001f; };
        if ((inside(c.r) && inside(c.g) && inside(c.b)) || C <= 0) break;
        C -= 0.005f;
    }
    return {std::clamp(c.r, 0.f, 1.f), std::clamp(c.g, 0.f, 1.f), std::clamp(c.b, 0.f, 1.f)};
}

// The brighter luminance over the darker, each plus 0.05, so the order of the arguments does not
// matter and the result lies between 1 and 21.
float contrast(Color a, Color b) {
    float la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05f) / (std::min(la, lb) + 0.05f);
}

Color readable(Color c, Color background) {
    Lab lab = to_oklab(c);
    float C = chroma(lab), h = hue(lab);
    // Lightness starts no lower than 0.55 and rises by 0.02 while contrast is under 4.5. From 0.55
    // that takes at most 23 steps. If full lightness still falls short, the colour at L = 1 is
    // returned below 4.5.
    float L = std::max(lab.l, 0.55f);
    Color out = in_gamut(L, C, h);
    while (contrast(out, background) < 4.5f && L < 1.f) {
        L = std::min(L + 0.02f, 1.f);
        out = in_gamut(L, C, h);
    }
    return out;
}

Palette Palette::from_parts(Color background, Color accent) {
    Palette p;
    p.background = background;
    p.accent = readable(accent, background);
    struct Grey {
        Color base;
        float threshold;
        Color Palette::*field;
    } const greys[] = {{bytes(237, 237, 240), 7.0f, &Palette::text},
                       {bytes(161, 161, 170), 4.5f, &Palette::secondary},
                       {bytes(113, 113, 122), 3.0f, &Palette::muted}};
    for (const auto& g : greys) {
        Color t = tinted(g.base, p.accent);
        // Each grey keeps its tint only when the tinted colour still clears that grey's own
        // threshold (7, 4.5 or 3). Otherwise the plain grey is used.
        p.*(g.field) = contrast(t, background) >= g.threshold ? t : g.base;
    }
    Color coral = bytes(252, 97, 70);
    Lab r = to_oklab(coral), a = to_oklab(accent);
    // Hue distance on a circle, so 350° and 10° are 20° apart. When the accent is within 30° of
    // coral and has chroma above 0.05, coral is rotated to 30° past the accent's hue, keeping
    // coral's lightness and chroma. The 0.05 test skips near-greys, whose hue says little. The
    // result is then made readable like the accent.
    float delta = std::fmod(hue(r) - hue(a), 360.f);
    if (delta < 0) delta += 360.f;
    float d = std::min(delta, 360.f - delta);
    Color moved = d < 30.f && chroma(a) > 0.05f ? in_gamut(r.l, chroma(r), hue(a) + 30.f) : coral;
    p.alert = readable(moved, background);
    return p;
}

}  // namespace kivrel::guide::palette
