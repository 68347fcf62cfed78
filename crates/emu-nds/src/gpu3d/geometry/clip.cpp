/*
 * Clips a polygon in homogeneous coordinates against the planes ±w on z, then x, then y. Each
 * vertex carries nine components, and all of them are interpolated at every cut.
 */
#include "emu_nds/gpu3d/geometry/clip.hpp"

namespace emu_nds::gpu3d::geometry::clip {

// Interpolates all nine components from the inside vertex by d_in/(d_in−d_out). The denominator is
// positive because callers pass d_in ≥ 0 > d_out. For example, d_in 30 and d_out −10 move 30/40 of
// the way. The clipped axis is then set exactly to sign·w, so rounding cannot leave it outside.
ClipVertex intersect(const ClipVertex& inside, const ClipVertex& outside, int64_t d_in, int64_t d_out,
                     int axis, int sign) {
    ClipVertex r;
    int64_t denominator = d_in - d_out;
    for (size_t i = 0; i < 9; ++i) {
        int64_t a = inside.v[i];
        int64_t delta = int64_t{outside.v[i]} - a;
        r.v[i] = static_cast<int32_t>(a + (delta * d_in) / denominator);
    }
    r.v[axis] = sign * r.w();
    return r;
}

namespace {

// Gives the signed distance to the plane where axis·sign equals w; a negative value is outside.
int64_t distance(const ClipVertex& v, int axis, int sign) {
    return int64_t{v.w()} - sign * int64_t{v.v[axis]};
}

}  // namespace

// Returns true if any plane needed cutting, and planes the polygon lies wholly inside are skipped.
// A polygon wholly outside ends with count 0. Output beyond CAPACITY vertices is dropped.
bool clip(ClipPolygon& polygon) {
    static constexpr int PLANES[6][2] = {{2, 1}, {2, -1}, {0, 1}, {0, -1}, {1, 1}, {1, -1}};
    bool cut = false;
    for (const auto& plane : PLANES) {
        if (polygon.count == 0) break;
        int axis = plane[0], sign = plane[1];
        bool all_inside = true;
        for (size_t i = 0; i < polygon.count; ++i)
            if (distance(polygon.vertices[i], axis, sign) < 0) all_inside = false;
        if (all_inside) continue;
        ClipPolygon out;
        auto add = [&](const ClipVertex& v) {
            if (out.count < CAPACITY) out.vertices[out.count++] = v;
        };
        size_t previous = polygon.count - 1;
        for (size_t i = 0; i < polygon.count; ++i) {
            const ClipVertex& cur = polygon.vertices[i];
            const ClipVertex& prev = polygon.vertices[previous];
            int64_t d_cur = distance(cur, axis, sign), d_prev = distance(prev, axis, sign);
            if (d_cur >= 0) {
                if (d_prev < 0) add(intersect(cur, prev, d_cur, d_prev, axis, sign));
                add(cur);
            } else if (d_prev >= 0) {
                add(intersect(prev, cur, d_prev, d_cur, axis, sign));
            }
            previous = i;
        }
        polygon = out;
        cut = true;
    }
    return cut;
}

}  // namespace emu_nds::gpu3d::geometry::clip
