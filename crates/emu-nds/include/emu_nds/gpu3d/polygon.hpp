#pragma once
// The polygon lists the geometry engine fills and the renderer reads: screen-space vertices and
// the polygons that index them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace emu_nds::gpu3d::polygon {

inline constexpr size_t MAX_POLYGONS = 2048;
inline constexpr uint64_t MAX_VERTICES = 6144;

struct Polygon {
    uint32_t first_vertex = 0;
    uint8_t vertex_count = 0;  // 3..10
    uint32_t attributes = 0;
    uint32_t texture_parameters = 0;
    uint32_t palette_base = 0;
    uint8_t translucent = 0;
    uint8_t zero_area = 0;
    int32_t top = 0;
    int32_t bottom = 0;
    bool operator==(const Polygon&) const = default;
};

struct ScreenVertex {
    int32_t x = 0;  // -1024..1024
    int32_t y = 0;  // top-down, -1024..1024
    uint32_t depth = 0;  // 24 bits
    int32_t w = 0;
    uint8_t r = 0, g = 0, b = 0;  // 0..63
    int32_t s = 0, t = 0;
    // x, y in 1/256 pixel (y top-down), present only for w > 0; not kept in saved states.
    std::optional<std::pair<int32_t, int32_t>> subpixel;
    bool operator==(const ScreenVertex&) const = default;
};

struct PolygonList {
    std::vector<Polygon> polygons;
    std::vector<ScreenVertex> vertices;
    uint64_t charged = 0;  // vertex RAM in use (strips share vertices)
    bool manual_sort = false;
    bool depth_from_w = false;

    void clear() {
        polygons.clear();
        vertices.clear();
        charged = 0;
    }
    bool operator==(const PolygonList&) const = default;
};

}  // namespace emu_nds::gpu3d::polygon
