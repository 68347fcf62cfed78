#pragma once
// Colours (straight alpha, sRGB components in 0..1) and linear gradients.

#include <cstdint>
#include <vector>

namespace uifw {

struct Hsla;

struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
    // The same colour with alpha n/255.
    Rgba a255(int n) const { return {r, g, b, n / 255.f}; }
    Rgba alpha(float v) const { return {r, g, b, v}; }
    Hsla to_hsla() const;
    bool operator==(const Rgba&) const = default;
};

struct Hsla {
    float h = 0, s = 0, l = 0, a = 1;  // all 0..1
    Rgba to_rgba() const;
};

inline Rgba rgb(uint32_t hex) {
    return {((hex >> 16) & 0xff) / 255.f, ((hex >> 8) & 0xff) / 255.f, (hex & 0xff) / 255.f, 1.f};
}
// 0xRRGGBBAA
inline Rgba rgba(uint32_t hex) {
    return {((hex >> 24) & 0xff) / 255.f, ((hex >> 16) & 0xff) / 255.f, ((hex >> 8) & 0xff) / 255.f, (hex & 0xff) / 255.f};
}
inline Rgba hsla(float h, float s, float l, float a) { return Hsla{h, s, l, a}.to_rgba(); }
inline Rgba transparent_black() { return {}; }
inline Rgba black() { return {0, 0, 0, 1}; }
inline Rgba white() { return {1, 1, 1, 1}; }

struct LinearColorStop {
    Rgba color;
    float percentage = 0;  // 0..1 along the gradient line
};

// A solid colour or a two-stop linear gradient (CSS angle in degrees: 0 points up, 90 right).
struct Background {
    Rgba solid{};
    bool gradient = false;
    float angle = 180;
    LinearColorStop from{}, to{};

    Background() = default;
    Background(Rgba c) : solid(c) {}
    bool is_transparent() const { return !gradient && solid.a <= 0; }
};

inline Background linear_gradient(float angle_deg, LinearColorStop from, LinearColorStop to) {
    Background b;
    b.gradient = true;
    b.angle = angle_deg;
    b.from = from;
    b.to = to;
    return b;
}

}  // namespace uifw
