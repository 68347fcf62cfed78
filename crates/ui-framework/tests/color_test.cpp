#include <gtest/gtest.h>

#include "uifw/color.hpp"

TEST(Color, HslaRoundTrip) {
    struct Case {
        uifw::Rgba rgb;
        uifw::Hsla hsl;
    } cases[] = {
        {{1, 0, 0, 1}, {0, 1, 0.5f, 1}},
        {{0, 1, 0, 0.5f}, {1 / 3.f, 1, 0.5f, 0.5f}},
        {{0, 0, 1, 1}, {2 / 3.f, 1, 0.5f, 1}},
        {{1, 1, 1, 0.08f}, {0, 0, 1, 0.08f}},
        {{0.5f, 0.25f, 0.75f, 1}, {0.75f, 0.5f, 0.5f, 1}},
        {{0.2f, 0.2f, 0.2f, 1}, {0, 0, 0.2f, 1}},
    };
    for (const auto& c : cases) {
        uifw::Hsla h = c.rgb.to_hsla();
        EXPECT_NEAR(h.h, c.hsl.h, 1e-5);
        EXPECT_NEAR(h.s, c.hsl.s, 1e-5);
        EXPECT_NEAR(h.l, c.hsl.l, 1e-5);
        EXPECT_FLOAT_EQ(h.a, c.hsl.a);
        uifw::Rgba back = c.hsl.to_rgba();
        EXPECT_NEAR(back.r, c.rgb.r, 1e-5);
        EXPECT_NEAR(back.g, c.rgb.g, 1e-5);
        EXPECT_NEAR(back.b, c.rgb.b, 1e-5);
        EXPECT_FLOAT_EQ(back.a, c.rgb.a);
    }
}
