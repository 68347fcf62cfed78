#pragma once
// Clipping of polygons against the view volume -w <= x, y, z <= w in clip space.

#include <array>
#include <cstddef>
#include <cstdint>

namespace emu_nds::gpu3d::geometry::clip {

struct ClipVertex {
    std::array<int32_t, 9> v{};  // x, y, z, w, s, t, r, g, b

    int32_t& x() { return v[0]; }
    int32_t& y() { return v[1]; }
    int32_t& z() { return v[2]; }
    int32_t& w() { return v[3]; }
    int32_t x() const { return v[0]; }
    int32_t y() const { return v[1]; }
    int32_t z() const { return v[2]; }
    int32_t w() const { return v[3]; }
    bool operator==(const ClipVertex&) const = default;
};

inline constexpr size_t CAPACITY = 16;

struct ClipPolygon {
    std::array<ClipVertex, CAPACITY> vertices{};
    size_t count = 0;
};

// Clips in place against the six planes; true when any plane cut the polygon.
bool clip(ClipPolygon& polygon);

// The point on the plane (axis, sign) between an inside and an outside vertex, interpolated
// from the inside vertex.
ClipVertex intersect(const ClipVertex& inside, const ClipVertex& outside, int64_t d_in, int64_t d_out,
                     int axis, int sign);

}  // namespace emu_nds::gpu3d::geometry::clip
