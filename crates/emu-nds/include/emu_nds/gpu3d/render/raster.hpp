#pragma once
// Polygon rasterisation into one band: prepared points, row crossings, the plain span fill and
// outline points. Pixels go through a target's depth test and shading.

#include <array>
#include <cstddef>
#include <cstdint>

#include "emu_nds/gpu3d/polygon.hpp"

namespace emu_nds::gpu3d::render::raster {

struct RasterPoint {
    uint32_t z = 0;
    int64_t w = 1;
    int64_t r = 0, g = 0, b = 0;  // x 256
    int64_t s = 0, t = 0;         // x 256
    int32_t x = 0, y = 0;         // pixels at the band's scale
};

struct Crossing {
    int64_t x = 0;      // 16.16
    int64_t slope = 0;  // 16.16 run per row
    int64_t z = 0, w = 1, r = 0, g = 0, b = 0, s = 0, t = 0;
};

struct Band {
    int scale = 1;
    int first_row = 0;
    int rows = 0;
    int width() const { return 256 * scale; }
};

struct Fragment {
    uint32_t depth = 0;
    uint32_t colour = 0;  // r | g << 8 | b << 16, 6 bits each
    int32_t s = 0, t = 0;  // 1/16 texel
    bool edge = false;
    uint8_t coverage = 31;
};

class Target {
public:
    virtual ~Target() = default;
    // The depth and stencil test of a pixel; returns false to skip it, else may redirect the index.
    virtual bool test(size_t& index, uint32_t depth) = 0;
    virtual void shade(size_t index, const Fragment& fragment) = 0;
};

using Points = std::array<RasterPoint, 10>;

size_t prepare(const polygon::ScreenVertex* vertices, size_t count, int scale, Points& out);

Crossing crossing(const RasterPoint& upper, const RasterPoint& lower, int64_t slope, int y, bool depth_from_w);

// Fills the polygon of `count` prepared points, with edge coverage when anti-aliased.
void fill(const Points& points, size_t count, const Band& band, bool depth_from_w, Target& target,
          bool anti_aliased = false);

void line_point(const RasterPoint& a, const RasterPoint& b, int64_t j, int64_t n, bool depth_from_w,
                const Band& band, Target& target);

// The outline of a wireframe or zero-area polygon.
void outline(const Points& points, size_t count, const Band& band, bool depth_from_w, Target& target);

}  // namespace emu_nds::gpu3d::render::raster
