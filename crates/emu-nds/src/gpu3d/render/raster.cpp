/*
 * Turns screen vertices into raster points and finds where an edge crosses a row: prepare rescales
 * w, colours, texture coordinates and positions; crossing interpolates x and depth at the row's
 * centre.
 */
#include <algorithm>
#include <cstdlib>

#include "emu_nds/gpu3d/render/raster.hpp"

namespace emu_nds::gpu3d::render::raster {

using detail::floor_div;
using detail::fraction;

size_t prepare(const polygon::ScreenVertex* vertices, size_t count, int scale, Points& out) {
    int64_t max_w = 1;
    for (size_t i = 0; i < count; ++i) max_w = std::max<int64_t>(max_w, vertices[i].w);
    // shift is the smallest that brings max_w to 0xFFFF or below; max_w 0x30000 gives shift 2
    // (0xC000).
    int shift = 0;
    while ((max_w >> shift) > 0xFFFF) ++shift;
    // At most 10 vertices are prepared, and callers must use the returned n.
    size_t n = std::min<size_t>(count, 10);
    for (size_t i = 0; i < n; ++i) {
        const auto& v = vertices[i];
        RasterPoint& p = out[i];
        p.w = std::max<int64_t>(1, std::max<int64_t>(v.w, 1) >> shift);
        p.z = v.depth;
        p.r = int64_t{v.r} * 256;
        p.g = int64_t{v.g} * 256;
        p.b = int64_t{v.b} * 256;
        p.s = int64_t{v.s} * 256;
        p.t = int64_t{v.t} * 256;
        if (scale == 1) {
            p.x = v.x;
            p.y = v.y;
        } else if (v.subpixel) {
            // Sub-pixel positions carry 8 fraction bits: 0x180 (1.5) at scale 4 gives 6.
            p.x = static_cast<int32_t>((int64_t{v.subpixel->first} * scale) >> 8);
            p.y = static_cast<int32_t>((int64_t{v.subpixel->second} * scale) >> 8);
        } else {
            p.x = v.x * scale;
            p.y = v.y * scale;
        }
    }
    return n;
}

Crossing crossing(const RasterPoint& a, const RasterPoint& b, int64_t slope, int y, bool depth_from_w) {
    // Doubling measures to the row's centre: a.y 10, b.y 14, y 11 gives h 3 over c 8, i.e. 1.5 of
    // 4 rows.
    int64_t h = 2 * (int64_t{y} - a.y) + 1;
    int64_t c = 2 * (int64_t{b.y} - a.y);
    int64_t f = fraction(h, c, a.w, b.w);
    int64_t az = a.z, bz = b.z;
    int64_t z = depth_from_w ? az + ((f * (bz - az)) >> 16) : az + detail::divide(h * (bz - az), c);
    return detail::crossing_from(a, b, slope, f, floor_div(h * (int64_t{b.x} - a.x) * 65536, c), z);
}

}  // namespace emu_nds::gpu3d::render::raster
