#pragma once
// One band's drawing surface (two layers of colour, depth and attributes, and a shadow stencil)
// and the per-pixel work of a polygon on it: depth and stencil test, shading and blending.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "emu_nds/gpu3d/polygon.hpp"
#include "emu_nds/gpu3d/render/raster.hpp"
#include "emu_nds/gpu3d/render/scene.hpp"
#include "emu_nds/gpu3d/render/texture.hpp"

namespace emu_nds::gpu3d::render::pixel {

// Byte 0 fog flag, 1 opaque polygon ID, 2 last translucent ID (0xFF none), 3 edge coverage (0xFF none).
using Attributes = std::array<uint8_t, 4>;
static_assert(sizeof(Attributes) == 4);  // read four at a time as little-endian words
inline constexpr Attributes FRESH_ATTRIBUTES = {0, 0, 0xFF, 0xFF};

struct Buffers {
    std::vector<uint32_t> colour;  // RGB666 with alpha in bits 18-22; top layer, then the one beneath
    std::vector<uint32_t> depth;   // 24 bits, same layering
    std::vector<Attributes> attributes;
    std::vector<uint8_t> stencil;  // one layer
    // For each run of `BLOCK` pixels of a row: the farthest depth there (of the top layer, and of
    // the layer beneath under edges), or `STALE` set once a depth there was written since.
    std::vector<uint32_t> farthest;
    static constexpr size_t BLOCK = 8;
    static constexpr uint32_t STALE = 1u << 31;
    static constexpr uint32_t UNKNOWN = STALE - 1;  // beyond every depth, so it hides nothing
    int scale = 1;
    int first_row = 0;
    int rows = 0;
    size_t pixels = 0;
    // The band's own lines (`end` exclusive), which it outputs; the rows held beyond them are only
    // neighbours for edge marking. Empty when every held row is the band's own.
    int start = 0, end = 0;

    // Every row held is the band's own.
    static Buffers make(int scale, int first_row, int rows);
    // The held rows (relative to `first_row`, the last exclusive) of the band's own lines.
    std::pair<int, int> own_rows() const {
        if (end <= start) return {0, rows};
        return {std::clamp(start - first_row, 0, rows), std::clamp(end - first_row, 0, rows)};
    }
};

// The farthest depth of the `Buffers::BLOCK` pixels from `depth`: of the top layer and, with two
// layers, of the layer `layer` pixels beneath under edges (coverage not 0xFF).
[[gnu::always_inline]] inline uint32_t farthest_depth(const uint32_t* depth, const Attributes* attributes,
                                                      size_t layer, bool two_layers) {
    uint32_t far = 0;
#ifdef __SSE2__
    // Depths are 24-bit, so they convert to floats exactly, and one instruction orders those.
    static_assert(Buffers::BLOCK == 8);
    const auto load = [](const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); };
    __m128 most = _mm_max_ps(_mm_cvtepi32_ps(load(depth)), _mm_cvtepi32_ps(load(depth + 4)));
    if (two_layers) {
        const auto beneath = [&](size_t i) {
            const __m128i plain = _mm_cmpeq_epi32(_mm_srli_epi32(load(attributes + i), 24), _mm_set1_epi32(0xFF));
            return _mm_cvtepi32_ps(_mm_andnot_si128(plain, load(depth + layer + i)));
        };
        most = _mm_max_ps(most, _mm_max_ps(beneath(0), beneath(4)));
    }
    most = _mm_max_ps(most, _mm_movehl_ps(most, most));
    most = _mm_max_ss(most, _mm_shuffle_ps(most, most, _MM_SHUFFLE(1, 1, 1, 1)));
    far = static_cast<uint32_t>(_mm_cvtss_si32(most));
#else
    for (size_t i = 0; i < Buffers::BLOCK; ++i) {
        far = std::max(far, depth[i]);
        if (two_layers && attributes[i][3] != 0xFF) far = std::max(far, depth[layer + i]);
    }
#endif
    return far;
}

// A colour word from 6-bit channels and a 5-bit alpha.
inline uint32_t colour_word(uint32_t r, uint32_t g, uint32_t b, uint32_t alpha) {
    return r | g << 6 | b << 12 | alpha << 18;
}

// The depth and stencil test of one polygon's pixels. `Kind` fixes the common cases at compile
// time: an ordinary polygon's "nearer" test on one layer or, with anti-aliasing, also on the layer
// beneath an edge pixel; `general` covers depth-equal and shadow polygons as well.
enum class TestKind { nearer, nearer_two_layers, general };

template <TestKind Kind>
struct DepthTest {
    using View = void;
    // The "nearer" tests only read; the general one writes the stencil of shadow polygons.
    static constexpr bool PURE = Kind != TestKind::general;
    uint32_t* depth;
    Attributes* attributes;
    uint8_t* stencil;
    size_t pixels;
    uint8_t shadow;  // 0 none, 1 mask, 2 shadow
    uint8_t id;
    bool depth_equal;
    bool two_layers;

    [[gnu::always_inline]] bool passes(uint32_t z, uint32_t stored) const {
        if (Kind == TestKind::general && depth_equal) return (z > stored ? z - stored : stored - z) <= 0x200;
        return z < stored;
    }
#ifdef __SSE2__
    // The "nearer" test of the four pixels from `index` at depths `z`: bit i set when pixel i passes
    // on the top layer, bit 4 + i when it fails there but passes on the layer beneath an edge.
    [[gnu::always_inline]] unsigned test4(size_t index, __m128i z) const
        requires(Kind != TestKind::general)
    {
        // Depths are 24-bit, so signed compares order them.
        auto nearer = [&](const uint32_t* stored) {
            return _mm_cmplt_epi32(z, _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored)));
        };
        const __m128i top = nearer(depth + index);
        unsigned mask = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(top)));
        if constexpr (Kind == TestKind::nearer_two_layers) {
            if (mask == 15) return mask;
            // Edge pixels: the top byte of their attributes (the coverage) is not 0xFF.
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(attributes + index));
            const __m128i no_edge = _mm_cmpeq_epi32(_mm_srli_epi32(a, 24), _mm_set1_epi32(0xFF));
            const __m128i lower = _mm_andnot_si128(_mm_or_si128(top, no_edge), nearer(depth + index + pixels));
            mask |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(lower))) << 4;
        }
        return mask;
    }
    size_t layer_offset() const { return pixels; }
#endif
    [[gnu::always_inline]] bool test(size_t& index, uint32_t z) const {
        if constexpr (Kind == TestKind::nearer) return passes(z, depth[index]);
        switch (Kind == TestKind::general ? shadow : 0) {
        case 0:
            if (passes(z, depth[index])) return true;
            if ((Kind == TestKind::nearer_two_layers || two_layers) && attributes[index][3] != 0xFF) {
                index += pixels;
                return passes(z, depth[index]);
            }
            return false;
        case 1:
            if (!passes(z, depth[index])) stencil[index] = 1;
            return false;
        default: {
            uint8_t s = stencil[index];
            stencil[index] = 0;
            return passes(z, depth[index]) && s == 1 && attributes[index][1] != id;
        }
        }
    }
};

// One polygon's pixel operations on a band.
class PolygonTarget final : public raster::Target {
public:
    PolygonTarget(Buffers& buffers, const Scene& scene, const polygon::Polygon& polygon);

    [[gnu::always_inline]] bool test(size_t& index, uint32_t z) override {
        return tester<TestKind::general>().test(index, z);
    }
    // Narrows the columns `begin` to `end` (exclusive) of the row starting at `row`, whose pixels
    // lie at depths no nearer than `nearest`, by the blocks at either end where no pixel can pass
    // this polygon's test: with a "nearer" test, those whose every depth is at most `nearest`.
    [[gnu::always_inline]] void narrow(size_t row, int64_t& begin, int64_t& end, uint32_t nearest) {
        if (!nearer_only_ || begin >= end) return;
        uint32_t* const blocks = farthest_ + row / Buffers::BLOCK;
        uint32_t* const first = block_of(blocks, begin);
        uint32_t* const last = block_of(blocks, end - 1);
        uint32_t* const b = first_farther(blocks, first, last, row, nearest);
        if (b == nullptr) {
            begin = column_after(blocks, last);
            return;
        }
        if (b != first) begin = column_after(blocks, b - 1);
        uint32_t* e = last;
        while (e != b && !farther(blocks, e, row, nearest)) --e;
        if (e != last) end = column_after(blocks, e);
    }
    // Whether no pixel of columns `begin` to `end` (exclusive) of the row starting at `row` can pass
    // this polygon's test at depths no nearer than `nearest`: `narrow` would leave any span there empty.
    [[gnu::always_inline]] bool hides(size_t row, int64_t begin, int64_t end, uint32_t nearest) {
        if (!nearer_only_) return false;
        if (begin >= end) return true;
        uint32_t* const blocks = farthest_ + row / Buffers::BLOCK;
        return first_farther(blocks, block_of(blocks, begin), block_of(blocks, end - 1), row, nearest) == nullptr;
    }
    // Calls `f` with the test of margin rows: only their top layer matters, so the layer beneath
    // an edge is never tried.
    template <typename F>
    [[gnu::always_inline]] void with_margin_test(F&& f) const {
        if (shadow_ != 0 || depth_equal_) {
            auto t = tester<TestKind::general>();
            f(t);
        } else {
            auto t = tester<TestKind::nearer>();
            f(t);
        }
    }
    // Calls `f` with the test fitted to this polygon.
    template <typename F>
    [[gnu::always_inline]] void with_test(F&& f) const {
        if (shadow_ != 0 || depth_equal_) {
            auto t = tester<TestKind::general>();
            f(t);
        } else if (two_layers_) {
            auto t = tester<TestKind::nearer_two_layers>();
            f(t);
        } else {
            auto t = tester<TestKind::nearer>();
            f(t);
        }
    }

    // Shading with the polygon's modes looked up per pixel.
    void shade(size_t index, const raster::Fragment& f) override {
        uint32_t alpha = 0;
        const uint32_t c = colour_of(f, alpha);
        write(index, c, alpha, f);
    }
    // The same with the texture format (0: untextured) and the shading group (0 modulation or
    // shadow, 1 decal, 2 toon or highlight) fixed at compile time; see `format` and `shading`.
    // Without `Mark` the caller marks the blocks of opaque pixels written (`mark_written`).
    template <uint32_t Format, uint32_t Shading, bool Mark = true>
    [[gnu::always_inline]] void shade_as(size_t index, const raster::Fragment& f) {
        uint32_t alpha = 0;
        if constexpr (Format != 0 && Shading == 0) {
            // Modulation gives the colour word's layout directly.
            const uint32_t word = modulation<true>(sampler_.sample_as<Format>(f.s, f.t), f.colour, alpha);
            write_word<Mark>(index, word, alpha, f);
        } else {
            const uint32_t c = colour_as<Format, Shading>(f, alpha);
            write<Mark>(index, c, alpha, f);
        }
    }
    // Untextured shading (not toon or highlight) of a fragment whose colour is already in a colour
    // word's layout.
    template <bool Mark = true>
    [[gnu::always_inline]] void shade_word(size_t index, const raster::Fragment& f) {
        write_word<Mark>(index, f.colour, alpha_, f);
    }
    // Whether every pixel this polygon draws is an opaque write of the fragment's colour word
    // (untextured, not toon or highlight), so `write_four` may take four of them.
    bool writes_opaque_words() const {
        return !textured_ && mode_ != 2 && alpha_ == 31 && shadow_ == 0 && alpha_ref_ < 31;
    }
    // Whether every pixel this polygon draws blends the fragment's colour word at the polygon's
    // alpha (untextured, not toon or highlight, translucent, not a shadow), so `blend_four` may
    // take four of them.
    bool blends_words() const {
        return !textured_ && mode_ != 2 && alpha_ != 31 && shadow_ == 0 && alpha_ref_ < alpha_;
    }
    // Whether every pixel this polygon draws is an opaque write of a texel modulated by the
    // fragment's colour (texels that are always opaque), so `modulate_four` and `write_four` may
    // take four of them.
    bool writes_opaque_modulation() const {
        return textured_ && mode_ == 0 && fixed_alpha_ && alpha_ == 31 && shadow_ == 0 && alpha_ref_ < 31;
    }
#ifdef __SSE2__
    // The colour words of four opaque texels of 15-bit colours `colours` modulated by the channels
    // `r`, `g` and `b` of four fragments.
    [[gnu::always_inline]] static __m128i modulate_four(__m128i colours, __m128i r, __m128i g, __m128i b) {
        // The channels widened as by `texture::widen`: bytes of 2c + 1, 0 for 0.
        const __m128i fives = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(colours, _mm_set1_epi32(31)),
                         _mm_slli_epi32(_mm_and_si128(colours, _mm_set1_epi32(31 << 5)), 3)),
            _mm_slli_epi32(_mm_and_si128(colours, _mm_set1_epi32(31 << 10)), 6));
        const __m128i texels = _mm_add_epi32(
            _mm_add_epi32(fives, fives),
            _mm_and_si128(_mm_srli_epi32(_mm_add_epi32(fives, _mm_set1_epi32(0x7F7F7F)), 7), _mm_set1_epi32(0x010101)));
        // Products below 4096 in the low halves of the lanes.
        const __m128i one = _mm_set1_epi32(1), channel = _mm_set1_epi32(63);
        const auto mix = [&](__m128i t, __m128i v) {
            const __m128i product = _mm_mullo_epi16(_mm_add_epi32(_mm_and_si128(t, channel), one), _mm_add_epi32(v, one));
            return _mm_srli_epi32(_mm_sub_epi32(product, one), 6);
        };
        return _mm_or_si128(_mm_or_si128(mix(texels, r), _mm_slli_epi32(mix(_mm_srli_epi32(texels, 8), g), 6)),
                            _mm_slli_epi32(mix(_mm_srli_epi32(texels, 16), b), 12));
    }
    // `write_word` of four top-layer pixels in a row that blend at the polygon's alpha.
    [[gnu::always_inline]] void blend_four(size_t index, __m128i words, __m128i depths) {
        const auto at = [](auto* p) { return reinterpret_cast<__m128i*>(p); };
        const __m128i attributes = _mm_loadu_si128(at(attributes_ + index));
        const __m128i id = _mm_set1_epi32(id_);
        // Pixels this polygon (or one sharing its translucent ID) already blended stay as they are.
        const __m128i keep = _mm_cmpeq_epi32(_mm_and_si128(_mm_srli_epi32(attributes, 16), _mm_set1_epi32(0xFF)), id);
        const auto select = [&](__m128i old, __m128i fresh) {
            return _mm_or_si128(_mm_and_si128(keep, old), _mm_andnot_si128(keep, fresh));
        };
        const __m128i marked = _mm_or_si128(
            _mm_and_si128(attributes, _mm_set1_epi32(static_cast<int32_t>(0xFF00FF00u | (fog_ ? 1u : 0u)))),
            _mm_slli_epi32(id, 16));
        _mm_storeu_si128(at(attributes_ + index), select(attributes, marked));
        const __m128i d = _mm_loadu_si128(at(colour_ + index));
        const __m128i channel = _mm_set1_epi32(63);
        const __m128i alpha = _mm_set1_epi32(alpha_);
        const __m128i da = _mm_and_si128(_mm_srli_epi32(d, 18), _mm_set1_epi32(31));
        __m128i out = _mm_or_si128(_mm_and_si128(words, _mm_set1_epi32(0x3FFFF)), _mm_slli_epi32(alpha, 18));
        if (blending_) {
            // Each channel of the pixel and of the destination side by side in the halves of a
            // lane, mixed by one multiply-add.
            const __m128i weights = _mm_set1_epi32(static_cast<int32_t>((alpha_ + 1u) | (31u - alpha_) << 16));
            const auto mix = [&](int shift) {
                const __m128i pair = _mm_or_si128(_mm_and_si128(_mm_srli_epi32(words, shift), channel),
                                                  _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(d, shift), channel), 16));
                return _mm_slli_epi32(_mm_srli_epi32(_mm_madd_epi16(pair, weights), 5), shift);
            };
            const __m128i mixed = _mm_or_si128(_mm_or_si128(mix(0), mix(6)),
                                               _mm_or_si128(mix(12), _mm_slli_epi32(_mm_max_epi16(alpha, da), 18)));
            const __m128i over = _mm_cmpeq_epi32(da, _mm_setzero_si128());
            out = _mm_or_si128(_mm_and_si128(over, out), _mm_andnot_si128(over, mixed));
        }
        _mm_storeu_si128(at(colour_ + index), select(d, out));
        if (translucent_depth_) {
            _mm_storeu_si128(at(depth_ + index), select(_mm_loadu_si128(at(depth_ + index)), depths));
            stale(index);
            stale(index + 3);
        }
        // Edge pixels also blend into the layer beneath them.
        if (two_layers_) {
            const __m128i plain = _mm_cmpeq_epi32(_mm_srli_epi32(attributes, 24), _mm_set1_epi32(0xFF));
            const unsigned edges = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(plain))) ^ 15u;
            if (edges != 0) {
                alignas(16) uint32_t w[4], z[4];
                _mm_store_si128(at(w), words);
                _mm_store_si128(at(z), depths);
                for (unsigned m = edges; m != 0; m &= m - 1) {
                    const unsigned j = static_cast<unsigned>(std::countr_zero(m));
                    blend_into(index + j + pixels_, w[j], alpha_, z[j]);
                }
            }
        }
    }
    // `write_word` of four top-layer pixels in a row that are opaque, with coverage 31 on edges;
    // the caller marks their blocks.
    [[gnu::always_inline]] void write_four(size_t index, __m128i words, __m128i depths, bool edge) {
        const auto at = [](auto* p) { return reinterpret_cast<__m128i*>(p); };
        if (edge && two_layers_) {
            _mm_storeu_si128(at(colour_ + index + pixels_), _mm_loadu_si128(at(colour_ + index)));
            _mm_storeu_si128(at(depth_ + index + pixels_), _mm_loadu_si128(at(depth_ + index)));
            _mm_storeu_si128(at(attributes_ + index + pixels_), _mm_loadu_si128(at(attributes_ + index)));
        }
        _mm_storeu_si128(at(colour_ + index), _mm_or_si128(words, _mm_set1_epi32(31 << 18)));
        _mm_storeu_si128(at(depth_ + index), depths);
        const uint32_t attributes = opaque_attributes_ | (edge ? 31u : 0xFFu) << 24;
        _mm_storeu_si128(at(attributes_ + index), _mm_set1_epi32(static_cast<int32_t>(attributes)));
    }
#endif
    // Marks the blocks of top-layer pixels `first` to `last` as stale when this polygon may have
    // written opaque pixels there (on either layer).
    [[gnu::always_inline]] void mark_written(size_t first, size_t last) {
        if (alpha_ != 31 || shadow_ != 0) return;
        for (size_t b = first / Buffers::BLOCK; b <= last / Buffers::BLOCK; ++b) farthest_[b] |= Buffers::STALE;
    }
    // Whether every pixel of this polygon has the polygon's alpha, whatever its texel: then a
    // margin row's pixel needs no colour to find its depth and attributes (`shade_margin`).
    bool margins_without_colour() const { return fixed_alpha_; }
    // Whether every pixel this polygon draws is blended (translucent or a shadow), never opaque.
    bool only_blends() const { return fixed_alpha_ && (alpha_ != 31 || shadow_ != 0); }
    // The top-layer depth and attributes a pixel's shading leaves, without its colour (the colour
    // of a margin row is never shown, and the layer beneath it is never read). The caller marks the
    // blocks of opaque pixels written (`mark_written`).
    [[gnu::always_inline]] void shade_margin(size_t index, uint32_t z, bool edge, uint8_t coverage) {
        if (alpha_ref_ >= alpha_) return;
        if (alpha_ == 31 && shadow_ == 0) {
            depth_[index] = z;
            const uint32_t attributes = opaque_attributes_ | uint32_t{edge ? coverage : uint8_t{0xFF}} << 24;
            std::memcpy(&attributes_[index], &attributes, sizeof attributes);
            return;
        }
        Attributes& at = attributes_[index];
        if (at[2] == id_) return;
        at[2] = id_;
        at[0] &= fog_ ? 1 : 0;
        if (translucent_depth_) {
            depth_[index] = z;
            stale(index);
        }
    }
    uint32_t format() const { return textured_ ? sampler_.format : 0; }
    template <uint32_t Format, bool Plain = false>
    [[gnu::always_inline]] uint32_t palette_colour(int32_t s, int32_t t) const {
        return sampler_.colour_as<Format, Plain>(s, t);
    }
    bool plain_palette() const { return sampler_.plain_palette(); }
    uint32_t shading() const { return mode_ == 3 ? 0 : mode_; }

    [[gnu::always_inline]] void blend_into(size_t index, uint32_t c, uint32_t alpha, uint32_t depth) {
        Attributes& at = attributes_[index];
        if (at[2] == id_) return;
        at[2] = id_;
        at[0] &= fog_ ? 1 : 0;
        uint32_t& d = colour_[index];
        const uint32_t da = (d >> 18) & 31;
        if (da != 0 && blending_) {
            // The three channels 16 bits apart in one word, so one multiplication mixes them all
            // (each sum stays below 2^12).
            const auto spread = [](uint32_t w) {
                return uint64_t{w & 63} | uint64_t{w & (63u << 6)} << 10 | uint64_t{w & (63u << 12)} << 20;
            };
            const uint64_t mixed = ((alpha + 1) * spread(c) + (31 - alpha) * spread(d)) >> 5;
            d = static_cast<uint32_t>((mixed & 63) | (mixed >> 10 & (63u << 6)) | (mixed >> 20 & (63u << 12))) |
                std::max(alpha, da) << 18;
        } else {
            d = (c & 0x3FFFF) | alpha << 18;
        }
        if (translucent_depth_) {
            depth_[index] = depth;
            stale(index);
        }
    }

    // The colour (r | g << 8 | b << 16) and alpha of a fragment before the alpha test.
    uint32_t colour_of(const raster::Fragment& f, uint32_t& alpha) const;

    template <uint32_t Format, uint32_t Shading>
    [[gnu::always_inline]] uint32_t colour_as(const raster::Fragment& f, uint32_t& alpha) const {
        const uint32_t v = f.colour;
        const uint32_t vr = v & 63;
        if constexpr (Shading == 2) {
            const uint32_t texel = Format != 0 ? sampler_.sample_as<Format>(f.s, f.t) : 0x1F3F3F3Fu;
            return toon_shade(texel, vr, alpha);
        } else if constexpr (Format == 0) {
            alpha = alpha_;
            return v;
        } else {
            const uint32_t texel = sampler_.sample_as<Format>(f.s, f.t);
            if constexpr (Shading == 1)
                return decal(texel, v, alpha);
            else
                return modulation(texel, v, alpha);
        }
    }

private:
    static uint32_t modulate(uint32_t a, uint32_t b) { return ((a + 1) * (b + 1) - 1) >> 6; }
    uint32_t toon_shade(uint32_t texel, uint32_t vr, uint32_t& alpha) const {
        const uint32_t tr = texel & 63, tg = (texel >> 8) & 63, tb = (texel >> 16) & 63, ta = texel >> 24;
        const auto& e = (*toon_)[vr / 2];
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
    uint32_t decal(uint32_t texel, uint32_t v, uint32_t& alpha) const {
        const uint32_t tr = texel & 63, tg = (texel >> 8) & 63, tb = (texel >> 16) & 63, ta = texel >> 24;
        const uint32_t vr = v & 63, vg = (v >> 8) & 63, vb = (v >> 16) & 63;
        alpha = alpha_;
        if (ta == 0) return v;
        if (ta == 31) return texel & 0x3F3F3F;
        const uint32_t k = 2 * ta + 1;
        return ((tr * k + vr * (63 - k)) >> 6) | ((tg * k + vg * (63 - k)) >> 6) << 8 |
               ((tb * k + vb * (63 - k)) >> 6) << 16;
    }
    // The modulated colour (r | g << 8 | b << 16, or a colour word's channels when `Word`).
    template <bool Word = false>
    uint32_t modulation(uint32_t texel, uint32_t v, uint32_t& alpha) const {
#ifdef __SSE2__
        // The three channels and alpha in 16-bit lanes, multiplied at once (products below 4096).
        const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
        const __m128i t = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(texel)), zero);
        const __m128i c = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v | uint32_t{alpha_} << 24)), zero);
        const __m128i products = _mm_sub_epi16(_mm_mullo_epi16(_mm_add_epi16(t, one), _mm_add_epi16(c, one)), one);
        alpha = static_cast<uint32_t>(_mm_extract_epi16(products, 3)) >> 5;
        const __m128i channels = _mm_srli_epi16(products, 6);
        if constexpr (Word) {
            // Red + green << 6 and blue << 12 from one multiply-add of the 16-bit lanes.
            const __m128i placed = _mm_madd_epi16(channels, _mm_setr_epi16(1, 1 << 6, 1 << 12, 0, 0, 0, 0, 0));
            return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(placed, _mm_srli_epi64(placed, 32))));
        }
        return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(channels, channels))) & 0xFFFFFF;
#else
        const uint32_t tr = texel & 63, tg = (texel >> 8) & 63, tb = (texel >> 16) & 63, ta = texel >> 24;
        alpha = ((ta + 1) * (alpha_ + 1u) - 1) >> 5;
        const uint32_t r = modulate(tr, v & 63), g = modulate(tg, (v >> 8) & 63), b = modulate(tb, (v >> 16) & 63);
        return Word ? colour_word(r, g, b, 0) : r | g << 8 | b << 16;
#endif
    }

    // The alpha test, then an opaque write or a blend.
    template <bool Mark = true>
    [[gnu::always_inline]] void write(size_t index, uint32_t c, uint32_t alpha, const raster::Fragment& f) {
        write_word<Mark>(index, colour_word(c & 63, (c >> 8) & 63, (c >> 16) & 63, 0), alpha, f);
    }
    template <bool Mark = true>
    [[gnu::always_inline]] void write_word(size_t index, uint32_t word, uint32_t alpha, const raster::Fragment& f) {
        if (alpha_ref_ >= alpha) return;
        if (alpha == 31 && shadow_ == 0)
            write_opaque<Mark>(index, word, f.depth, f.edge, f.coverage);
        else
            blend_word(index, word, alpha, f.depth);
    }

public:
    // The opaque write of a colour word that passed the alpha test (not a shadow's).
    template <bool Mark = true>
    [[gnu::always_inline]] void write_opaque(size_t index, uint32_t word, uint32_t depth, bool edge, uint8_t coverage) {
        const size_t pixels = pixels_;
        if (edge && two_layers_ && index < pixels) {
            colour_[index + pixels] = colour_[index];
            depth_[index + pixels] = depth_[index];
            attributes_[index + pixels] = attributes_[index];
        }
        colour_[index] = word | 31u << 18;
        depth_[index] = depth;
        if (Mark) stale(index);
        // The four bytes in one store.
        const uint32_t attributes = opaque_attributes_ | uint32_t{edge ? coverage : uint8_t{0xFF}} << 24;
        std::memcpy(&attributes_[index], &attributes, sizeof attributes);
    }
    // The blend of a colour word that passed the alpha test, also into the layer beneath an edge.
    [[gnu::always_inline]] void blend_word(size_t index, uint32_t word, uint32_t alpha, uint32_t depth) {
        blend_into(index, word, alpha, depth);
        if (shadow_ == 0 && two_layers_ && index < pixels_ && attributes_[index][3] != 0xFF)
            blend_into(index + pixels_, word, alpha, depth);
    }
    uint8_t alpha() const { return alpha_; }
    // The colour word of an opaque texel of 15-bit colour `colour` modulated by the fragment colour
    // `v` (r | g << 8 | b << 16), at the polygon's alpha 31.
    [[gnu::always_inline]] uint32_t opaque_modulation(uint32_t colour, uint32_t v) const {
        uint32_t alpha;
        return modulation<true>(texture::widen(colour) | 31u << 24, v, alpha);
    }

private:

    // Marks the farthest depth of the block holding pixel `index` (on either layer) as stale.
    [[gnu::always_inline]] void stale(size_t index) {
        farthest_[(index < pixels_ ? index : index - pixels_) / Buffers::BLOCK] |= Buffers::STALE;
    }
    // Whether the block at `block` of the row from top-layer pixel `row` (whose blocks start at
    // `blocks`) holds a depth farther than `nearest`; a stale block's farthest depth is found afresh.
    [[gnu::always_inline]] bool farther(uint32_t* blocks, uint32_t* block, size_t row, uint32_t nearest) const {
        uint32_t far = *block;
        if (far <= nearest) return false;
        if (!(far & Buffers::STALE)) return true;
        far = farthest_in(row + static_cast<size_t>(block - blocks) * Buffers::BLOCK);
        *block = far;
        return far > nearest;
    }
    // The block of column `column` (within the row, so not negative) of the row whose blocks start
    // at `blocks`, and the column after a block.
    [[gnu::always_inline]] static uint32_t* block_of(uint32_t* blocks, int64_t column) {
        return blocks + static_cast<size_t>(column) / Buffers::BLOCK;
    }
    [[gnu::always_inline]] static int64_t column_after(const uint32_t* blocks, const uint32_t* block) {
        return (block - blocks + 1) * static_cast<int64_t>(Buffers::BLOCK);
    }
    // The first block from `first` to `last` that holds a depth farther than `nearest`, or null.
    [[gnu::always_inline]] uint32_t* first_farther(uint32_t* blocks, uint32_t* first, uint32_t* last, size_t row,
                                                   uint32_t nearest) const {
        for (uint32_t* b = first;; ++b) {
            if (farther(blocks, b, row, nearest)) return b;
            if (b == last) return nullptr;
        }
    }
    // The farthest depth of the block from top-layer pixel `first` on.
    [[gnu::always_inline]] uint32_t farthest_in(size_t first) const {
        return farthest_depth(depth_ + first, attributes_ + first, pixels_, two_layers_);
    }

    template <TestKind Kind>
    DepthTest<Kind> tester() const {
        return {depth_, attributes_, stencil_, pixels_, shadow_, id_, depth_equal_, two_layers_};
    }

    // The band's arrays (the target is a small copyable view of them).
    uint32_t* colour_;
    uint32_t* depth_;
    Attributes* attributes_;
    uint8_t* stencil_;
    uint32_t* farthest_;
    size_t pixels_;
    texture::Sampler sampler_;
    const std::array<std::array<uint8_t, 3>, 32>* toon_;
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
    bool nearer_only_ = false;  // the test passes only depths nearer than the stored ones
    bool fixed_alpha_ = false;  // every pixel's alpha is the polygon's (`margins_without_colour`)
    uint32_t opaque_attributes_ = 0;  // an opaque pixel's fog flag, ID and no translucent ID
};

// A polygon target whose shading is fixed at compile time, for the rasteriser's spans.
template <uint32_t Format, uint32_t Shading>
struct Specialised {
    using View = void;
    // Untextured shading takes the colour word straight from the rasteriser.
    static constexpr bool WORD_COLOUR = Format == 0 && Shading != 2;
    static constexpr bool TEXTURED = Format != 0;
    PolygonTarget target;
    [[gnu::always_inline]] bool test(size_t& index, uint32_t z) { return target.test(index, z); }
    [[gnu::always_inline]] void narrow(size_t row, int64_t& begin, int64_t& end, uint32_t nearest) {
        target.narrow(row, begin, end, nearest);
    }
    [[gnu::always_inline]] bool hides(size_t row, int64_t begin, int64_t end, uint32_t nearest) {
        return target.hides(row, begin, end, nearest);
    }
    template <typename F>
    [[gnu::always_inline]] void with_test(F&& f) const {
        target.with_test(f);
    }
    bool margins_without_colour() const { return target.margins_without_colour(); }
    [[gnu::always_inline]] void shade_margin(size_t index, uint32_t z, bool edge, uint8_t coverage) {
        target.shade_margin(index, z, edge, coverage);
    }
    // The spans mark the blocks they wrote once per run of pixels instead of per pixel.
    [[gnu::always_inline]] void mark_written(size_t first, size_t last) { target.mark_written(first, last); }
#ifdef __SSE2__
    // Modulated textures whose texels may all be opaque: the palette formats.
    static constexpr bool PALETTE_MODULATION = Format >= 2 && Format <= 4 && Shading == 0;
    // Decided once for the polygon: whether its groups' colour words blend (else they are opaque
    // writes), and whether four pixels of a group are shaded at once, when every pixel is an
    // opaque or blended colour word or an opaque modulated texel.
    bool blends_ = WORD_COLOUR && target.blends_words();
    bool four_ = WORD_COLOUR ? blends_ || target.writes_opaque_words()
                             : PALETTE_MODULATION && target.writes_opaque_modulation();
    bool shades_four() const { return four_; }
    // Texels that need no clamping and no wrapped palette read (`plain_palette`).
    bool plain_ = PALETTE_MODULATION && target.plain_palette();
    // The colour words of the texels at the first `count` (three or four) of the fractions
    // `fractions` modulated by the fragments' colours there.
    template <typename Gradient>
    [[gnu::always_inline]] __m128i modulated(const Gradient& gradient, __m128i fractions, size_t count) const
        requires(PALETTE_MODULATION)
    {
        alignas(16) int32_t f[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(f), fractions);
        // The colours put together in registers (lanes stored one by one and loaded at once would
        // wait for the stores).
        const auto fetch = [&]<bool Plain>() {
            const auto colour = [&](int j) {
                int32_t s, t;
                gradient.texture_at(f[j], s, t);
                return static_cast<int>(target.template palette_colour<Format, Plain>(s, t));
            };
            return _mm_setr_epi32(colour(0), colour(1), colour(2), count > 3 ? colour(3) : 0);
        };
        const __m128i colours = plain_ ? fetch.template operator()<true>() : fetch.template operator()<false>();
        const auto c = gradient.channels(fractions);
        return PolygonTarget::modulate_four(colours, c.r, c.g, c.b);
    }
    template <typename Gradient>
    [[gnu::always_inline]] void shade_four(size_t index, const Gradient& gradient, __m128i fractions, __m128i depths,
                                           bool edge)
        requires(WORD_COLOUR || PALETTE_MODULATION)
    {
        if constexpr (WORD_COLOUR) {
            if (blends_)
                target.blend_four(index, gradient.words(fractions), depths);
            else
                target.write_four(index, gradient.words(fractions), depths, edge);
        } else {
            target.write_four(index, modulated(gradient, fractions, 4), depths, edge);
        }
    }
    // Three or four pixels of a span that passed alone (`count` records from `p`) at fractions
    // `fractions`, shaded as `shade_four` would: their colour words worked out together, then each
    // written by itself.
    template <typename Gradient>
    [[gnu::always_inline]] void shade_singles(const raster::detail::Passed* p, size_t count, const Gradient& gradient,
                                              __m128i fractions)
        requires(WORD_COLOUR || PALETTE_MODULATION)
    {
        __m128i words;
        if constexpr (WORD_COLOUR)
            words = gradient.words(fractions);
        else
            words = modulated(gradient, fractions, count);
        alignas(16) uint32_t w[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(w), words);
        if (WORD_COLOUR && blends_) {
            for (size_t j = 0; j < count; ++j) target.blend_word(p[j].index, w[j], target.alpha(), p[j].depth);
            return;
        }
        for (size_t j = 0; j < count; ++j) write_single(p[j], w[j]);
    }
    // One pixel that passed alone, at fraction `f`, shaded as `shade_singles` would.
    template <typename Gradient>
    [[gnu::always_inline]] void shade_single(const raster::detail::Passed& q, const Gradient& gradient, int64_t f)
        requires(WORD_COLOUR || PALETTE_MODULATION)
    {
        raster::Fragment out;
        gradient.template at<WORD_COLOUR>(f, out);
        if constexpr (WORD_COLOUR) {
            if (blends_) return target.blend_word(q.index, out.colour, target.alpha(), q.depth);
            write_single(q, out.colour);
        } else {
            const uint32_t colour = plain_ ? target.template palette_colour<Format, true>(out.s, out.t)
                                           : target.template palette_colour<Format>(out.s, out.t);
            write_single(q, target.opaque_modulation(colour, out.colour));
        }
    }
    [[gnu::always_inline]] void write_single(const raster::detail::Passed& q, uint32_t word) {
        target.template write_opaque<false>(q.index, word, q.depth, q.flags & raster::detail::Passed::EDGE, q.coverage);
    }
#endif
    [[gnu::always_inline]] void shade(size_t index, const raster::Fragment& f) {
        if constexpr (WORD_COLOUR)
            target.template shade_word<false>(index, f);
        else
            target.template shade_as<Format, Shading, false>(index, f);
    }
};

// Fills a polygon through the target specialised for its texture format and shading.
void fill(PolygonTarget& target, const raster::Points& points, size_t count, const raster::Band& band,
          bool depth_from_w, bool anti_aliased);

}  // namespace emu_nds::gpu3d::render::pixel
