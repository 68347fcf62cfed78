// Conversions between RGB and hue, saturation, lightness (all components 0..1, alpha carried over).

#include <algorithm>
#include <cmath>

#include "uifw/color.hpp"

namespace uifw {

namespace {

// Wraps t once into 0..1, then ramps from p to q over the first sixth, holds q up to one half, and
// ramps back to p by two thirds. For example, t = 0.1 gives p + (q − p)·0.6.
float hue_to_channel(float p, float q, float t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.f / 6) return p + (q - p) * 6 * t;
    if (t < 0.5f) return q;
    if (t < 2.f / 3) return p + (q - p) * (2.f / 3 - t) * 6;
    return p;
}

}  // namespace

Rgba Hsla::to_rgba() const {
    // The hue wraps by its floor, so 1.25 and −0.75 both become 0.25. Saturation and lightness are
    // clamped, and zero saturation returns grey at that lightness.
    float hh = h - std::floor(h);
    float ss = std::clamp(s, 0.f, 1.f), ll = std::clamp(l, 0.f, 1.f);
    if (ss == 0) return {ll, ll, ll, a};
    float q = ll < 0.5f ? ll * (1 + ss) : ll + ss - ll * ss;
    float p = 2 * ll - q;
    return {hue_to_channel(p, q, hh + 1.f / 3), hue_to_channel(p, q, hh), hue_to_channel(p, q, hh - 1.f / 3), a};
}

Hsla Rgba::to_hsla() const {
    float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    float l = (mx + mn) / 2;
    if (mx == mn) return {0, 0, l, a};
    float d = mx - mn;
    float s = l > 0.5f ? d / (2 - mx - mn) : d / (mx + mn);
    float h;
    if (mx == r) h = (g - b) / d + (g < b ? 6 : 0);
    else if (mx == g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    return {h / 6, s, l, a};
}

}  // namespace uifw
