#include "uifw/color.hpp"

#include <algorithm>
#include <cmath>

namespace uifw {

Hsla Rgba::to_hsla() const {
    float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    float l = (mx + mn) / 2, d = mx - mn;
    float s = (l <= 0 || l >= 1) ? 0 : l < 0.5f ? d / (2 * l) : d / (2 - 2 * l);
    float h = 0;
    if (d > 0) {
        if (mx == r) h = std::fmod((g - b) / d + 6, 6.f) / 6;
        else if (mx == g) h = ((b - r) / d + 2) / 6;
        else h = ((r - g) / d + 4) / 6;
    }
    return {h, s, l, a};
}

Rgba Hsla::to_rgba() const {
    float c = (1 - std::fabs(2 * l - 1)) * s;
    float hp = std::fmod(h, 1.f) * 6;
    if (hp < 0) hp += 6;
    float x = c * (1 - std::fabs(std::fmod(hp, 2.f) - 1));
    float r1 = 0, g1 = 0, b1 = 0;
    if (hp < 1) r1 = c, g1 = x;
    else if (hp < 2) r1 = x, g1 = c;
    else if (hp < 3) g1 = c, b1 = x;
    else if (hp < 4) g1 = x, b1 = c;
    else if (hp < 5) r1 = x, b1 = c;
    else r1 = c, b1 = x;
    float m = l - c / 2;
    return {r1 + m, g1 + m, b1 + m, a};
}

}  // namespace uifw
