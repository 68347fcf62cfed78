// Colour conversions between RGB and HSL.

#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "uifw/color.hpp"

namespace {

using uifw::Hsla;
using uifw::Rgba;

TEST(Color, HslToRgbMatchesKnownColours) {
    struct Case {
        Hsla hsla;
        int r, g, b;
    };
    // Hue is a fraction of a full turn (1/3 green, 2/3 blue), and saturation and lightness run
    // from 0 to 1.
    const Case cases[] = {
        {{0, 0, 0, 1}, 0, 0, 0},
        {{0, 0, 1, 1}, 255, 255, 255},
        {{0, 1, 0.5f, 1}, 255, 0, 0},
        {{1.f / 3, 1, 0.5f, 1}, 0, 255, 0},
        {{2.f / 3, 1, 0.5f, 1}, 0, 0, 255},
        {{0.66667f, 0.09091f, 0.93529f, 1}, 237, 237, 240},
        {{0.66667f, 0.08654f, 0.59216f, 1}, 142, 142, 160},
        {{0.60801f, 0.85646f, 0.5902f, 0.4f}, 61, 124, 240},
    };
    for (const auto& c : cases) {
        Rgba v = c.hsla.to_rgba();
        // Channels come back in 0..1; scaling by 255 and rounding lets each one be compared as a
        // whole byte.
        EXPECT_EQ(static_cast<int>(std::lround(v.r * 255)), c.r) << c.hsla.h << " " << c.hsla.s << " " << c.hsla.l;
        EXPECT_EQ(static_cast<int>(std::lround(v.g * 255)), c.g) << c.hsla.h << " " << c.hsla.s << " " << c.hsla.l;
        EXPECT_EQ(static_cast<int>(std::lround(v.b * 255)), c.b) << c.hsla.h << " " << c.hsla.s << " " << c.hsla.l;
        // Alpha passes through the conversion unchanged.
        EXPECT_FLOAT_EQ(v.a, c.hsla.a);
    }
}

TEST(Color, RgbToHslRoundTrips) {
    for (uint32_t hex : {0x000000u, 0xffffffu, 0x3d7cf0u, 0x8e8ea0u, 0x6d4ad6u, 0x0070b5u, 0x18181bu, 0xff8800u}) {
        // Alpha 0.5 checks that the round trip keeps alpha as well as colour.
        Rgba c = uifw::rgb(hex).alpha(0.5f);
        Rgba back = c.to_hsla().to_rgba();
        // The 1e-4 tolerance is far below one byte step (1/255, about 0.0039).
        EXPECT_NEAR(back.r, c.r, 1e-4) << std::hex << hex;
        EXPECT_NEAR(back.g, c.g, 1e-4) << std::hex << hex;
        EXPECT_NEAR(back.b, c.b, 1e-4) << std::hex << hex;
        EXPECT_FLOAT_EQ(back.a, 0.5f);
    }
}

}  // namespace
