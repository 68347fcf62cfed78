#pragma once
// The primitives a frame paints, in draw order; the renderer rasterises them.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "uifw/color.hpp"
#include "uifw/geometry.hpp"
#include "uifw/image.hpp"
#include "uifw/style.hpp"

namespace uifw {

struct Quad {
    Bounds bounds;
    Corners<float> radii;
    Background background;
    Edges<float> border_widths;
    Rgba border_color;
};

struct ShadowPrim {
    Bounds bounds;  // grown by spread, moved by offset
    Corners<float> radii;
    Rgba color;
    float blur = 0;
};

struct GlyphPrim {
    uint32_t face = 0, glyph = 0;
    float font_size = 0;  // logical
    Point origin;         // pen position on the baseline, logical
    Rgba color;
};

struct SvgPrim {
    std::string path;
    Bounds bounds;
    Rgba color;
    float rotation = 0;  // radians, about the centre
};

struct ImagePrim {
    Image image;
    Bounds bounds;      // where the whole image lands (may exceed the mask for Cover)
    Corners<float> radii;
    Sampling sampling = Sampling::Linear;
};

struct TexturePrim {
    uint64_t texture = 0;  // a GpuTexture id
    Bounds bounds;
    Corners<float> radii;
    Sampling sampling = Sampling::Linear;
};

struct UnderlinePrim {
    Bounds bounds;
    Rgba color;
    bool wavy = false;
};

struct Primitive {
    std::variant<Quad, ShadowPrim, GlyphPrim, SvgPrim, ImagePrim, UnderlinePrim, TexturePrim> kind;
    Bounds mask;  // logical content mask
    float opacity = 1;
};

struct Scene {
    std::vector<Primitive> primitives;
    Rgba clear_color{};
    void clear() { primitives.clear(); }
};

}  // namespace uifw
