/*
 * Sets up a per-polygon drawing target over a band's buffers and sends filling to a template
 * instance chosen at run time. The constructor caches buffer pointers and decodes the polygon's
 * attribute word and the scene config into flags: mode, alpha, ID, shadow role and depth test.
 * colour_of joins the interpolated vertex colour with a sampled texel according to the mode. fill
 * picks one of 24 compile-time functions by texture format and shading group, and each builds a
 * Specialised for that pair and hands it to raster::fill.
 */
#include "emu_nds/gpu3d/render/pixel.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace emu_nds::gpu3d::render::pixel {

PolygonTarget::PolygonTarget(Buffers& buffers, const Scene& scene, const polygon::Polygon& p)
    : colour_(buffers.colour.data()), depth_(buffers.depth.data()), attributes_(buffers.attributes.data()),
      stencil_(buffers.stencil.data()), farthest_(buffers.farthest.data()), pixels_(buffers.pixels),
      toon_(&scene.toon) {
    // Bands not made by `Buffers::make` get blocks that hide nothing.
    if (buffers.farthest.size() != buffers.pixels / Buffers::BLOCK) {
        buffers.farthest.assign(buffers.pixels / Buffers::BLOCK, Buffers::UNKNOWN);
        // assign may reallocate, so the pointer taken in the initialiser must be refreshed.
        farthest_ = buffers.farthest.data();
    }
    const uint32_t a = p.attributes;
    const auto& config = scene.config;
    // A format field of 0 in bits 26-28 leaves the polygon untextured even with texture mapping
    // on.
    textured_ = config.texture_mapping && ((p.texture_parameters >> 26) & 7) != 0;
    if (textured_) sampler_ = texture::Sampler(scene.texture.data(), scene.palette.data(), p.texture_parameters,
                                               p.palette_base);
    highlight_ = config.highlight_shading;
    mode_ = static_cast<uint8_t>((a >> 4) & 3);
    alpha_ = static_cast<uint8_t>((a >> 16) & 31);
    // An alpha field of 0 reads as 31 here; draw_band sends such polygons to raster::outline, not
    // fill.
    if (alpha_ == 0) alpha_ = 31;
    id_ = static_cast<uint8_t>((a >> 24) & 63);
    alpha_ref_ = config.alpha_test ? config.alpha_test_ref : 0;
    // 0 for modes 0-2, 1 for mode 3 with ID 0, 2 for mode 3 with any other ID.
    shadow_ = mode_ != 3 ? 0 : id_ == 0 ? 1 : 2;
    depth_equal_ = a & (1u << 14);
    translucent_depth_ = a & (1u << 11);
    fog_ = a & (1u << 15);
    blending_ = config.alpha_blending;
    two_layers_ = config.anti_aliasing;
    nearer_only_ = shadow_ == 0 && !depth_equal_;
    // Fog flag in bit 0, ID in bits 8-13, 0xFF in bits 16-23; fog on with ID 5 gives 0xFF0501.
    opaque_attributes_ = (fog_ ? 1u : 0u) | uint32_t{id_} << 8 | 0xFFu << 16;
    // A texel's alpha leaves the polygon's alone when it is always 31 (palette formats without a
    // transparent colour 0) or, in decal mode, always.
    const uint32_t format = textured_ ? sampler_.format : 0;
    const bool opaque_texels = format == 0 || ((format == 2 || format == 3 || format == 4) &&
                                               !(p.texture_parameters & (1u << 29)));
    fixed_alpha_ = opaque_texels || mode_ == 1;
}

uint32_t PolygonTarget::colour_of(const raster::Fragment& f, uint32_t& alpha) const {
    // Untextured mode 2 uses the fixed texel 0x1F3F3F3F, and only the low 6 bits of the fragment
    // colour reach toon_shade.
    if (mode_ == 2) return toon_shade(textured_ ? sampler_.sample(f.s, f.t) : 0x1F3F3F3Fu, f.colour & 63, alpha);
    if (!textured_) {
        alpha = alpha_;
        return f.colour;
    }
    const uint32_t texel = sampler_.sample(f.s, f.t);
    return mode_ == 1 ? decal(texel, f.colour, alpha) : modulation(texel, f.colour, alpha);
}

namespace {

using FillFunction = void (*)(PolygonTarget&, const raster::Points&, size_t, const raster::Band&, bool, bool);

template <uint32_t Format, uint32_t Shading>
void fill_as(PolygonTarget& target, const raster::Points& points, size_t count, const raster::Band& band,
             bool depth_from_w, bool anti_aliased) {
    Specialised<Format, Shading> specialised{target};
    raster::fill(points, count, band, depth_from_w, specialised, anti_aliased);
}

template <size_t... I>
constexpr std::array<FillFunction, sizeof...(I)> fill_table(std::index_sequence<I...>) {
    // I / 3 is the format and I % 3 the shading group; I = 14 gives format 4, group 2, the entry
    // fill reads at 4 * 3 + 2.
    return {&fill_as<static_cast<uint32_t>(I / 3), static_cast<uint32_t>(I % 3)>...};
}

// Indexed by texture format (0-7) x 3 + shading group.
constexpr auto FILLS = fill_table(std::make_index_sequence<24>());

}  // namespace

void fill(PolygonTarget& target, const raster::Points& points, size_t count, const raster::Band& band,
          bool depth_from_w, bool anti_aliased) {
    // format() must be 0-7 and shading() 0-2 to stay inside the 24 entries.
    FILLS[target.format() * 3 + target.shading()](target, points, count, band, depth_from_w, anti_aliased);
}

}  // namespace emu_nds::gpu3d::render::pixel
