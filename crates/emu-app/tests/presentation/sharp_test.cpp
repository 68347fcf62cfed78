/*
 * Checks the processor form of the sharp upscaling kernel and the GPU error texts: whole-number
 * scales must equal plain enlargement, a fractional scale mixes only the output pixel that
 * straddles a source edge, and output sizes outside the allowed range are refused.
 */
#include "gpu_upscale/sharp.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "filter/filter.hpp"
#include "gpu_upscale/error.hpp"

using namespace kivrel;
using emu_core::video::Frame;

namespace {

// Each pixel's colour encodes its x in red and its y in green, so a misplaced pixel fails the
// equality check.
Frame pattern(uint16_t w, uint16_t h) {
    Frame f(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) f.at(x, y) = 0xFF000000u | (x * 37 & 0xFF) << 16 | (y * 53 & 0xFF) << 8 | 0x40;
    return f;
}

}  // namespace

TEST(SharpKernel, WholeScalesAreNearestNeighbour) {
    const Frame f = pattern(7, 5);
    EXPECT_EQ(gpu_upscale::sharp(f, 21, 15), filter::enlarge(f, 3));
    EXPECT_EQ(gpu_upscale::sharp(f, 7, 5), f);
}

// Going from 2 to 5 pixels each source pixel covers 2.5 outputs; the half-and-half mix of black
// and white is 0.5 in linear light, which re-encoded with gamma 2.2 is about 0.73 × 255, so 186
// per channel.
TEST(SharpKernel, OnlyTheStraddlingPixelMixes) {
    // 2 → 5 across: output pixel 2 straddles the edge and mixes half and half in linear light.
    Frame f(2, 1);
    f.pixels = {0xFF000000u, 0xFFFFFFFFu};
    const Frame out = gpu_upscale::sharp(f, 5, 1);
    EXPECT_EQ(out.at(0, 0), 0xFF000000u);
    EXPECT_EQ(out.at(1, 0), 0xFF000000u);
    EXPECT_EQ(out.at(3, 0), 0xFFFFFFFFu);
    EXPECT_EQ(out.at(4, 0), 0xFFFFFFFFu);
    const uint32_t mid = uint32_t(std::lround(std::pow(0.5f, 1.0f / 2.2f) * 255.0f));
    EXPECT_EQ(out.at(2, 0), 0xFF000000u | mid << 16 | mid << 8 | mid);
    // Below 1 the weights are plain bilinear ones.
    const auto t = gpu_upscale::sharp_tap(0, 4, 2);
    EXPECT_EQ(t.base, 0);
    EXPECT_FLOAT_EQ(t.a, 0.5f);
}

TEST(GpuErrors, MessagesAndSizeRange) {
    using gpu_upscale::GpuError;
    EXPECT_EQ(GpuError::output_size(0, 384).message(), "cannot upscale to 0\u00d7384");
    EXPECT_EQ(GpuError::set_up("no texture").message(), "cannot set up the GPU: no texture");
    EXPECT_EQ(GpuError::gpu("lost context").message(), "the GPU failed: lost context");
    // Each side of an upscaled output must lie between 1 and 16384.
    EXPECT_TRUE(gpu_upscale::output_size_ok(1, 16384));
    EXPECT_FALSE(gpu_upscale::output_size_ok(16385, 1));
    EXPECT_FALSE(gpu_upscale::output_size_ok(5, 0));
}
