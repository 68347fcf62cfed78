/*
 * CPU form of the sharp kernel. Taps are computed once per output column and once per output row.
 * Each output pixel then mixes, channel by channel in linear light, the four clamped input pixels
 * around its taps.
 */
#include "gpu_upscale/sharp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace kivrel::gpu_upscale {

// At scale 1.5, output pixel 1 gives t = 1, base = 0 and a = 0.5, an even mix of pixels 0 and 1.
// Below scale 1, max(s, 1) is 1, so a stays the plain bilinear fraction.
SharpTap sharp_tap(uint32_t out_index, uint32_t in_size, uint32_t out_size) {
    const float s = float(out_size) / float(in_size);
    const float t = (float(out_index) + 0.5f) / s;
    const float base = std::floor(t - 0.5f);
    float a = t - 0.5f - base;
    a = std::clamp((a - 0.5f) * std::max(s, 1.0f) + 0.5f, 0.0f, 1.0f);
    return {static_cast<int32_t>(base), a};
}

emu_core::video::Frame sharp(const emu_core::video::Frame& in, uint32_t out_width, uint32_t out_height) {
    // Sizes above 65535 are clamped to fit the frame's 16-bit dimensions.
    emu_core::video::Frame out(static_cast<uint16_t>(std::min<uint32_t>(out_width, 65535)),
                               static_cast<uint16_t>(std::min<uint32_t>(out_height, 65535)));
    // An empty input or output returns the sized frame with no pixels written.
    if (in.width == 0 || in.height == 0 || out.width == 0 || out.height == 0) return out;
    std::array<float, 256> linear{};
    for (int i = 0; i < 256; ++i) linear[i] = std::pow(float(i) / 255.0f, 2.2f);
    std::vector<SharpTap> xs(out.width), ys(out.height);
    for (uint32_t x = 0; x < out.width; ++x) xs[x] = sharp_tap(x, in.width, out.width);
    for (uint32_t y = 0; y < out.height; ++y) ys[y] = sharp_tap(y, in.height, out.height);
    const auto at = [&](int32_t x, int32_t y) {
        x = std::clamp<int32_t>(x, 0, in.width - 1);
        y = std::clamp<int32_t>(y, 0, in.height - 1);
        return in.pixels[size_t(y) * in.width + x];
    };
    for (uint32_t y = 0; y < out.height; ++y) {
        for (uint32_t x = 0; x < out.width; ++x) {
            const SharpTap tx = xs[x], ty = ys[y];
            const uint32_t p[4] = {at(tx.base, ty.base), at(tx.base + 1, ty.base), at(tx.base, ty.base + 1),
                                   at(tx.base + 1, ty.base + 1)};
            const float w[4] = {(1 - tx.a) * (1 - ty.a), tx.a * (1 - ty.a), (1 - tx.a) * ty.a, tx.a * ty.a};
            // Alpha is forced to 0xFF; shifts 16, 8 and 0 select the red, green and blue bytes.
            uint32_t result = 0xFF000000u;
            for (int shift : {16, 8, 0}) {
                float v = 0.0f;
                for (int k = 0; k < 4; ++k) v += w[k] * linear[(p[k] >> shift) & 0xFF];
                const float c = std::pow(std::clamp(v, 0.0f, 1.0f), 1.0f / 2.2f) * 255.0f;
                result |= uint32_t(std::lround(c)) << shift;
            }
            out.pixels[size_t(y) * out.width + x] = result;
        }
    }
    return out;
}

}  // namespace kivrel::gpu_upscale
