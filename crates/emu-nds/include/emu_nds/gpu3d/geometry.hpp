#pragma once
// The geometry engine's state and commands: matrices, vertex colour and lighting, texture
// coordinates, primitive assembly, clipping, the viewport and the back polygon list.

#include <array>
#include <cstdint>

#include "emu_nds/gpu3d/geometry/clip.hpp"
#include "emu_nds/gpu3d/geometry/matrix.hpp"
#include "emu_nds/gpu3d/polygon.hpp"

namespace emu_nds::gpu3d::geometry {

namespace lighting {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;  // 5 bits each
    bool operator==(const Rgb&) const = default;
};

// Three 5-bit channels at bits 0-4, 5-9 and 10-14 of a word shifted right by `shift`.
Rgb rgb(uint32_t word, int shift = 0);

struct Light {
    std::array<int32_t, 3> direction{};
    std::array<int32_t, 3> half{};
    Rgb colour;
    bool operator==(const Light&) const = default;
};

struct Material {
    Rgb diffuse, ambient, specular, emission;
    bool table_on = false;
    std::array<uint8_t, 128> shininess{};
    bool operator==(const Material&) const = default;
};

}  // namespace lighting

class Geometry {
public:
    matrix::Matrices matrices;
    uint16_t colour = 0x7FFF;
    int32_t raw_s = 0, raw_t = 0;
    int32_t s = 0, t = 0;
    uint32_t texture_parameters = 0;
    std::array<lighting::Light, 4> lights{};
    lighting::Material material;

    int16_t last_x = 0, last_y = 0, last_z = 0;
    std::array<clip::ClipVertex, 4> pending{};
    uint8_t pending_count = 0;
    bool active = false;
    uint8_t primitive = 0;  // 0 triangles, 1 quads, 2 triangle strips, 3 quad strips
    bool parity = false;
    bool shared = false;
    uint32_t pending_attributes = 0;
    uint32_t attributes = 0;  // latched by BEGIN_VTXS
    uint16_t palette_base = 0;
    uint8_t viewport_x1 = 0, viewport_y1 = 0, viewport_x2 = 255, viewport_y2 = 191;

    std::array<int32_t, 4> position_result{};
    std::array<int16_t, 3> vector_result{};
    bool box_visible = false;

    polygon::PolygonList back;
    bool overflow = false;  // polygon or vertex RAM exhausted (DISP3DCNT bit 13)
    uint16_t one_dot_depth = 0;  // DISP_1DOT_DEPTH

    // Applies geometry command `command` with its parameter words.
    void execute(uint8_t command, const uint32_t* p);

    // One vertex: x bits 0-15, y bits 16-31, z bits 32-47.
    void vertex(uint64_t xyz);
    // One assembled primitive of 3 or 4 vertices; `shared` is 2 for strips.
    void emit(const clip::ClipVertex* vertices, size_t n, int shared_count);
    // The vertex colour lit by a normal (10-bit fields of p0).
    void normal(uint32_t p0);
    void light_vector(uint32_t p0);
    void texcoord(uint32_t p0);
    void position_test(uint32_t p0, uint32_t p1);
    void vector_test(uint32_t p0);
    void box_test(const uint32_t* p);

    bool operator==(const Geometry&) const = default;

private:
    uint8_t texgen() const { return static_cast<uint8_t>(texture_parameters >> 30); }
    clip::ClipVertex transform(int64_t x, int64_t y, int64_t z);
};

}  // namespace emu_nds::gpu3d::geometry
