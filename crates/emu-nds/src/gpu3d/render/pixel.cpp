#include "emu_nds/gpu3d/render/pixel.hpp"

namespace emu_nds::gpu3d::render::pixel {

PolygonTarget::PolygonTarget(Buffers& buffers, const Scene& scene, const polygon::Polygon& p)
    : buffers_(buffers), toon_(scene.toon) {
    const uint32_t a = p.attributes;
    const auto& config = scene.config;
    textured_ = config.texture_mapping && ((p.texture_parameters >> 26) & 7) != 0;
    if (textured_) sampler_ = texture::Sampler(scene.texture.data(), scene.palette.data(), p.texture_parameters,
                                               p.palette_base);
    highlight_ = config.highlight_shading;
    mode_ = static_cast<uint8_t>((a >> 4) & 3);
    alpha_ = static_cast<uint8_t>((a >> 16) & 31);
    if (alpha_ == 0) alpha_ = 31;
    id_ = static_cast<uint8_t>((a >> 24) & 63);
    alpha_ref_ = config.alpha_test ? config.alpha_test_ref : 0;
    shadow_ = mode_ != 3 ? 0 : id_ == 0 ? 1 : 2;
    depth_equal_ = a & (1u << 14);
    translucent_depth_ = a & (1u << 11);
    fog_ = a & (1u << 15);
    blending_ = config.alpha_blending;
    two_layers_ = config.anti_aliasing;
}

namespace {

inline uint32_t modulate(uint32_t a, uint32_t b) { return ((a + 1) * (b + 1) - 1) >> 6; }

}  // namespace

uint32_t PolygonTarget::colour_of(const raster::Fragment& f, uint32_t& alpha) const {
    const uint32_t v = f.colour;
    const uint32_t vr = v & 63, vg = (v >> 8) & 63, vb = (v >> 16) & 63;
    if (mode_ == 2) {
        const uint32_t texel = textured_ ? sampler_.sample(f.s, f.t) : 0x1F3F3F3Fu;
        const uint32_t tr = texel & 63, tg = (texel >> 8) & 63, tb = (texel >> 16) & 63, ta = texel >> 24;
        const auto& e = toon_[vr / 2];
        uint32_t r, g, b;
        if (highlight_) {
            r = std::min(63u, e[0] + modulate(tr, vr));
            g = std::min(63u, e[1] + modulate(tg, vr));
            b = std::min(63u, e[2] + modulate(tb, vr));
        } else {
            r = modulate(tr, e[0]);
            g = modulate(tg, e[1]);
            b = modulate(tb, e[2]);
        }
        alpha = ((ta + 1) * (alpha_ + 1u) - 1) >> 5;
        return r | g << 8 | b << 16;
    }
    if (!textured_) {
        alpha = alpha_;
        return v;
    }
    const uint32_t texel = sampler_.sample(f.s, f.t);
    const uint32_t tr = texel & 63, tg = (texel >> 8) & 63, tb = (texel >> 16) & 63, ta = texel >> 24;
    if (mode_ == 1) {
        alpha = alpha_;
        if (ta == 0) return v;
        if (ta == 31) return texel & 0x3F3F3F;
        const uint32_t k = 2 * ta + 1;
        return ((tr * k + vr * (63 - k)) >> 6) | ((tg * k + vg * (63 - k)) >> 6) << 8 |
               ((tb * k + vb * (63 - k)) >> 6) << 16;
    }
    alpha = ((ta + 1) * (alpha_ + 1u) - 1) >> 5;
    return modulate(tr, vr) | modulate(tg, vg) << 8 | modulate(tb, vb) << 16;
}

void PolygonTarget::shade(size_t index, const raster::Fragment& f) {
    uint32_t alpha = 0;
    const uint32_t c = colour_of(f, alpha);
    if (alpha_ref_ >= alpha) return;
    const uint32_t word = colour_word(c & 63, (c >> 8) & 63, (c >> 16) & 63, 0);
    if (alpha == 31 && shadow_ == 0) {
        const size_t pixels = buffers_.pixels;
        if (f.edge && two_layers_ && index < pixels) {
            buffers_.colour[index + pixels] = buffers_.colour[index];
            buffers_.depth[index + pixels] = buffers_.depth[index];
            buffers_.attributes[index + pixels] = buffers_.attributes[index];
        }
        buffers_.colour[index] = word | 31u << 18;
        buffers_.depth[index] = f.depth;
        buffers_.attributes[index] = {static_cast<uint8_t>(fog_ ? 1 : 0), id_, 0xFF,
                                      f.edge ? f.coverage : uint8_t{0xFF}};
        return;
    }
    blend_into(index, word, alpha, f.depth);
    if (shadow_ == 0 && two_layers_ && index < buffers_.pixels && buffers_.attributes[index][3] != 0xFF)
        blend_into(index + buffers_.pixels, word, alpha, f.depth);
}

void PolygonTarget::blend_into(size_t index, uint32_t c, uint32_t alpha, uint32_t depth) {
    Attributes& at = buffers_.attributes[index];
    if (at[2] == id_) return;
    at[2] = id_;
    at[0] &= fog_ ? 1 : 0;
    uint32_t& d = buffers_.colour[index];
    const uint32_t da = (d >> 18) & 31;
    if (da != 0 && blending_) {
        uint32_t out = 0;
        for (uint32_t s = 0; s < 18; s += 6)
            out |= (((alpha + 1) * ((c >> s) & 63) + (31 - alpha) * ((d >> s) & 63)) >> 5) << s;
        d = out | std::max(alpha, da) << 18;
    } else {
        d = (c & 0x3FFFF) | alpha << 18;
    }
    if (translucent_depth_) buffers_.depth[index] = depth;
}

}  // namespace emu_nds::gpu3d::render::pixel
