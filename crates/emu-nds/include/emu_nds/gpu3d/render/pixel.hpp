#pragma once
// One band's drawing surface (two layers of colour, depth and attributes, and a shadow stencil)
// and the per-pixel work of a polygon on it: depth and stencil test, shading and blending.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "emu_nds/gpu3d/polygon.hpp"
#include "emu_nds/gpu3d/render/raster.hpp"
#include "emu_nds/gpu3d/render/scene.hpp"
#include "emu_nds/gpu3d/render/texture.hpp"

namespace emu_nds::gpu3d::render::pixel {

// Byte 0 fog flag, 1 opaque polygon ID, 2 last translucent ID (0xFF none), 3 edge coverage (0xFF none).
using Attributes = std::array<uint8_t, 4>;
inline constexpr Attributes FRESH_ATTRIBUTES = {0, 0, 0xFF, 0xFF};

struct Buffers {
    std::vector<uint32_t> colour;  // RGB666 with alpha in bits 18-22; top layer, then the one beneath
    std::vector<uint32_t> depth;   // 24 bits, same layering
    std::vector<Attributes> attributes;
    std::vector<uint8_t> stencil;  // one layer
    int scale = 1;
    int first_row = 0;
    int rows = 0;
    size_t pixels = 0;

    static Buffers make(int scale, int first_row, int rows);
};

// A colour word from 6-bit channels and a 5-bit alpha.
inline uint32_t colour_word(uint32_t r, uint32_t g, uint32_t b, uint32_t alpha) {
    return r | g << 6 | b << 12 | alpha << 18;
}

// One polygon's pixel operations on a band.
class PolygonTarget final : public raster::Target {
public:
    PolygonTarget(Buffers& buffers, const Scene& scene, const polygon::Polygon& polygon);

    [[gnu::always_inline]] bool test(size_t& index, uint32_t z) override {
        switch (shadow_) {
        case 0:
            if (passes(z, buffers_.depth[index])) return true;
            if (two_layers_ && buffers_.attributes[index][3] != 0xFF) {
                index += buffers_.pixels;
                return passes(z, buffers_.depth[index]);
            }
            return false;
        case 1:
            if (!passes(z, buffers_.depth[index])) buffers_.stencil[index] = 1;
            return false;
        default: {
            uint8_t s = buffers_.stencil[index];
            buffers_.stencil[index] = 0;
            return passes(z, buffers_.depth[index]) && s == 1 && buffers_.attributes[index][1] != id_;
        }
        }
    }

    void shade(size_t index, const raster::Fragment& f) override;
    void blend_into(size_t index, uint32_t colour, uint32_t alpha, uint32_t depth);

    // The colour (r | g << 8 | b << 16) and alpha of a fragment before the alpha test.
    uint32_t colour_of(const raster::Fragment& f, uint32_t& alpha) const;

private:
    bool passes(uint32_t z, uint32_t stored) const {
        if (depth_equal_) return (z > stored ? z - stored : stored - z) <= 0x200;
        return z < stored;
    }

    Buffers& buffers_;
    texture::Sampler sampler_;
    const std::array<std::array<uint8_t, 3>, 32>& toon_;
    bool textured_ = false;
    bool highlight_ = false;
    uint8_t mode_ = 0;
    uint8_t alpha_ = 31;
    uint8_t id_ = 0;
    uint8_t alpha_ref_ = 0;
    uint8_t shadow_ = 0;  // 0 none, 1 mask, 2 shadow
    bool depth_equal_ = false;
    bool translucent_depth_ = false;
    bool fog_ = false;
    bool blending_ = false;
    bool two_layers_ = false;
};

}  // namespace emu_nds::gpu3d::render::pixel
