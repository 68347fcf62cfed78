#pragma once
// Polygon rasterisation into one band: prepared points, row crossings, the plain and anti-aliased
// span fills and outline points. Pixels go through a target's depth test and shading; the fill
// loops are templates so a concrete target's operations inline into them.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>

#include "emu_nds/gpu3d/polygon.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace emu_nds::gpu3d::render::raster {

struct RasterPoint {
    uint32_t z = 0;
    int64_t w = 1;
    int64_t r = 0, g = 0, b = 0;  // x 256
    int64_t s = 0, t = 0;         // x 256
    int32_t x = 0, y = 0;         // pixels at the band's scale
};

struct Crossing {
    int64_t x = 0;       // 16.16
    int64_t slope = 0;   // 16.16 run per row
    int64_t factor = 0;  // 2^37 / slope: the coverage scale of an anti-aliased edge
    int64_t z = 0, w = 1, r = 0, g = 0, b = 0, s = 0, t = 0;
};

struct Band {
    int scale = 1;
    int first_row = 0;
    int rows = 0;
    // The band's own lines; rows outside them are margins kept only for their depths and
    // attributes (a target may draw them without colours), and not filled at all without
    // `fill_margins`.
    int own_first = INT32_MIN, own_end = INT32_MAX;
    bool fill_margins = true;
    int width() const { return 256 * scale; }
    bool margin(int y) const { return y < own_first || y >= own_end; }
};

struct Fragment {
    uint32_t depth = 0;
    uint32_t colour = 0;  // r | g << 8 | b << 16, 6 bits each (r | g << 6 | b << 12 for `WORD_COLOUR` targets)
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

namespace detail {

// The exact floor(num / den) for den > 0 from an estimate q that is off by little.
[[gnu::always_inline]] inline int64_t corrected(int64_t num, int64_t den, int64_t q) {
    int64_t r = num - q * den;
    while (r < 0) --q, r += den;
    while (r >= den) ++q, r -= den;
    return q;
}

// floor(num / den) for den > 0. A floating-point estimate, corrected to the exact quotient,
// replaces the much slower 64-bit integer division; numerators beyond 2^52 divide as integers.
[[gnu::always_inline]] inline int64_t floor_divide(int64_t num, int64_t den) {
    constexpr int64_t LIMIT = int64_t{1} << 52;
    if (num >= LIMIT || num <= -LIMIT || den >= LIMIT) {
        int64_t q = num / den;
        if (num % den != 0 && num < 0) --q;
        return q;
    }
    return corrected(num, den, static_cast<int64_t>(static_cast<double>(num) / static_cast<double>(den)));
}

// The same with den's reciprocal at hand: a multiplication gives the estimate.
[[gnu::always_inline]] inline int64_t floor_divide(int64_t num, int64_t den, double inverse) {
    constexpr int64_t LIMIT = int64_t{1} << 52;
    if (num >= LIMIT || num <= -LIMIT || den >= LIMIT) return floor_divide(num, den);
    return corrected(num, den, static_cast<int64_t>(static_cast<double>(num) * inverse));
}

inline int64_t floor_div(int64_t a, int64_t b) {
    if (b > 0) return floor_divide(a, b);
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// num / den truncated toward zero, den > 0.
inline int64_t divide(int64_t num, int64_t den) {
    if (num >= 0) return floor_divide(num, den);
    if (num > INT64_MIN) return -floor_divide(-num, den);
    return num / den;
}

inline int64_t fraction(int64_t d, int64_t total, int64_t wa, int64_t wb) {
    if (wa == wb) return divide(d * 65536, total);
    return divide(d * wa * 65536, d * wa + (total - d) * wb);
}

inline int64_t step(int64_t a, int64_t b, int64_t f) { return a + ((f * (b - a)) >> 16); }

inline uint32_t channel(int64_t v) { return v < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(v >> 8, 63)); }

template <typename A, typename B>
uint32_t depth_at(const A& a, const B& b, int64_t f, int64_t d, int64_t total, bool depth_from_w) {
    int64_t az = a.z, bz = b.z;
    int64_t depth = depth_from_w ? az + ((f * (bz - az)) >> 16) : az + d * (bz - az) / total;
    return static_cast<uint32_t>(std::clamp<int64_t>(depth, 0, 0xFFFFFF));
}

// Colour and texture coordinates at the perspective fraction f.
template <typename A, typename B>
[[gnu::always_inline]] inline void attributes_at(const A& a, const B& b, int64_t f, Fragment& out) {
    out.colour = channel(step(a.r, b.r, f)) | channel(step(a.g, b.g, f)) << 8 | channel(step(a.b, b.b, f)) << 16;
    out.s = static_cast<int32_t>(step(a.s, b.s, f) >> 8);
    out.t = static_cast<int32_t>(step(a.t, b.t, f) >> 8);
}

// The colour and texture coordinates of a span's crossings as a start and a difference, taken
// out of the crossings before shading so the shading loop works from values no write can touch.
struct Gradient {
    int64_t r, g, b, s, t, dr, dg, db, ds, dt;
    [[gnu::always_inline]] Gradient(const Crossing& a, const Crossing& z)
        : r(a.r), g(a.g), b(a.b), s(a.s), t(a.t), dr(z.r - a.r), dg(z.g - a.g), db(z.b - a.b), ds(z.s - a.s),
          dt(z.t - a.t) {
#ifdef __SSE2__
        const auto lane = [](int64_t v) { return static_cast<int32_t>(v); };
        colours_ = _mm_setr_epi32(lane(r), lane(g), lane(b), 0);
        differences_ = _mm_setr_epi32(lane(dr + BIAS), lane(dg + BIAS), lane(db + BIAS), BIAS);
#endif
    }
    // `attributes_at` of the two crossings, the colour in a colour word's layout when `Word`. The
    // values lie between the crossings' (0 <= f <= 65536), whose colours are never negative, so
    // only the upper limit of a channel needs a clamp.
    template <bool Word = false>
    [[gnu::always_inline]] void at(int64_t f, Fragment& out) const {
        constexpr int STRIDE = Word ? 6 : 8;
#ifdef __SSE2__
        // The three channels at once: a channel's difference (at most 63 x 256 either way) plus the
        // bias is positive, so unsigned products give f x difference + f x bias exactly, and f x
        // difference fits a 32-bit lane.
        const __m128i fraction = _mm_set1_epi32(static_cast<int32_t>(f));
        const __m128i even = _mm_mul_epu32(differences_, fraction);
        const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(differences_, 32), fraction);
        const __m128i products = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(3, 1, 2, 0)),
                                                    _mm_shuffle_epi32(odd, _MM_SHUFFLE(3, 1, 2, 0)));
        const __m128i steps = _mm_srai_epi32(_mm_sub_epi32(products, _mm_set1_epi32(static_cast<int32_t>(f * BIAS))), 16);
        // Channels 0..126 in the low half of each lane: a 16-bit minimum clamps them.
        const __m128i channels =
            _mm_min_epi16(_mm_srai_epi32(_mm_add_epi32(colours_, steps), 8), _mm_set1_epi32(63));
        if constexpr (Word) {
            const __m128i placed = _mm_madd_epi16(channels, _mm_setr_epi32(1, 1 << STRIDE, 1 << 2 * STRIDE, 0));
            const __m128i pairs = _mm_add_epi32(placed, _mm_shuffle_epi32(placed, _MM_SHUFFLE(2, 3, 0, 1)));
            out.colour = static_cast<uint32_t>(_mm_cvtsi128_si32(pairs) +
                                               _mm_cvtsi128_si32(_mm_shuffle_epi32(pairs, _MM_SHUFFLE(3, 2, 3, 2))));
        } else {
            const __m128i words = _mm_packs_epi32(channels, channels);
            out.colour = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
        }
#else
        const auto channel = [f](int64_t v, int64_t d) {
            return static_cast<uint32_t>(std::min<int64_t>((v + ((f * d) >> 16)) >> 8, 63));
        };
        out.colour = channel(r, dr) | channel(g, dg) << STRIDE | channel(b, db) << 2 * STRIDE;
#endif
        out.s = static_cast<int32_t>((s + ((f * ds) >> 16)) >> 8);
        out.t = static_cast<int32_t>((t + ((f * dt) >> 16)) >> 8);
    }

    // The texture coordinates alone.
    [[gnu::always_inline]] void texture_at(int64_t f, int32_t& s_out, int32_t& t_out) const {
        s_out = static_cast<int32_t>((s + ((f * ds) >> 16)) >> 8);
        t_out = static_cast<int32_t>((t + ((f * dt) >> 16)) >> 8);
    }
#ifdef __SSE2__
    // The red, green and blue channels of four pixels at fractions `f` (0 to 65536 each), one
    // vector each.
    struct Channels {
        __m128i r, g, b;
    };
    [[gnu::always_inline]] Channels channels(__m128i f) const {
        // f x difference fits 32 bits, so the low halves of unsigned products are exact.
        const __m128i odd_f = _mm_srli_epi64(f, 32);
        const auto channel = [&](int64_t base, int64_t difference) {
            const __m128i d = _mm_set1_epi32(static_cast<int32_t>(difference));
            const __m128i even = _mm_shuffle_epi32(_mm_mul_epu32(f, d), _MM_SHUFFLE(3, 1, 2, 0));
            const __m128i odd = _mm_shuffle_epi32(_mm_mul_epu32(odd_f, d), _MM_SHUFFLE(3, 1, 2, 0));
            const __m128i step = _mm_srai_epi32(_mm_unpacklo_epi32(even, odd), 16);
            const __m128i value =
                _mm_srai_epi32(_mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(base)), step), 8);
            // 0..126 in the low half of each lane: a 16-bit minimum clamps it.
            return _mm_min_epi16(value, _mm_set1_epi32(63));
        };
        return {channel(r, dr), channel(g, dg), channel(b, db)};
    }
    // Their colour words (without alpha).
    [[gnu::always_inline]] __m128i words(__m128i f) const {
        const Channels c = channels(f);
        return _mm_or_si128(_mm_or_si128(c.r, _mm_slli_epi32(c.g, 6)), _mm_slli_epi32(c.b, 12));
    }
#endif

private:
#ifdef __SSE2__
    static constexpr int32_t BIAS = 1 << 14;
    __m128i colours_, differences_;
#endif
};

// base + floor((n0 + k * step) / den) in `q` (remainder in `r`) for k = 0, 1, 2, ..., by additions
// only (den > 0); for non-negative numerators that is the truncated quotient of integer division.
struct Quotient {
    int64_t q = 0, r = 0, step_q = 0, step_r = 0, den = 1;
    Quotient() = default;  // always 0
    // Given den's reciprocal; step and den lie below 2^52 in magnitude.
    [[gnu::always_inline]] Quotient(int64_t base, int64_t n0, int64_t step, int64_t den_, double inverse)
        : step_q(corrected(step, den_, static_cast<int64_t>(static_cast<double>(step) * inverse))),
          step_r(step - step_q * den_), den(den_) {
        const int64_t first = floor_divide(n0, den_, inverse);
        q = base + first;
        r = n0 - first * den_;
    }
    [[gnu::always_inline]] void next() {
        // Without a branch: the carry is as likely as not, so a branch would be mispredicted.
        r += step_r;
        const int64_t carry = r >= den;
        q += step_q + carry;
        r -= den & -carry;
    }
};

// The crossing of edge a-b given the fraction f, the x offset from a (16.16) and the depth.
inline Crossing crossing_from(const RasterPoint& a, const RasterPoint& b, int64_t slope, int64_t f, int64_t x_offset,
                              int64_t z) {
    Crossing out;
    out.x = int64_t{a.x} * 65536 + x_offset;
    out.z = z;
    out.w = step(a.w, b.w, f);
    out.r = step(a.r, b.r, f);
    out.g = step(a.g, b.g, f);
    out.b = step(a.b, b.b, f);
    out.s = step(a.s, b.s, f);
    out.t = step(a.t, b.t, f);
    out.slope = slope;
    out.factor = divide(int64_t{1} << 37, slope);
    return out;
}

// The crossings of one edge with successive rows, from row y on: x, screen-linear depth and the
// fraction of equal-w edges advance by exact stepping instead of dividing for every row. The
// edge's constants are worked out once, and the stepped quotients share the edge's height as
// their divisor.
class EdgeWalker {
public:
    // Follows edge a-b from row y on; the coverage factor is worked out only for anti-aliased edges.
    [[gnu::noinline]] void start(const RasterPoint& a, const RasterPoint& b, int64_t slope, int y, bool depth_from_w,
                                 bool anti_aliased) {
        top_ = 2 * int64_t{a.y} - 1;
        const int64_t h = 2 * int64_t{y} - top_;  // 2 x (y - a.y) + 1, the row's centre
        c_ = 2 * (int64_t{b.y} - a.y);
        z0_ = a.z;
        dz_ = int64_t{b.z} - int64_t{a.z};
        w0_ = a.w, w1_ = b.w, dw_ = b.w - a.w;
        r0_ = a.r, g0_ = a.g, b0_ = a.b, s0_ = a.s, t0_ = a.t;
        dr_ = b.r - a.r, dg_ = b.g - a.g, db_ = b.b - a.b, ds_ = b.s - a.s, dt_ = b.t - a.t;
        slope_ = slope;
        half_ = slope / 2;
        run_ = (slope + 65535) >> 16;
        factor_ = anti_aliased ? divide(int64_t{1} << 37, slope) : 0;
        same_w_ = a.w == b.w;
        inverse_c_ = 1.0 / static_cast<double>(c_);
        const int64_t dx = int64_t{b.x} - a.x;
        set(x_, int64_t{a.x} * 65536, h * dx * 65536, 2 * dx * 65536);
        // a's depth plus h x dz / c truncated (h > 0), for a falling depth the floor of
        // (h x dz + c - 1) / c.
        if (!depth_from_w) set(z_, z0_, h * dz_ + (dz_ < 0 ? c_ - 1 : 0), 2 * dz_);
    }
    // The current row's x (16.16), then the edge's slope figures and coverage factor.
    [[gnu::always_inline]] int64_t x() const { return x_.q; }
    int64_t slope() const { return slope_; }
    int64_t half_slope() const { return half_; }
    // The slope in whole pixels, rounded up.
    int64_t slope_run() const { return run_; }
    int64_t factor() const { return factor_; }
    // The perspective fraction along the edge at the current row `y`: equal-w edges divide
    // h x 65536 (below 2^52) by the height's reciprocal, only for the rows that ask for it.
    [[gnu::always_inline]] int64_t fraction(int y) const {
        const int64_t h = 2 * int64_t{y} - top_;
        if (!same_w_) return detail::fraction(h, c_, w0_, w1_);
        const int64_t n = h * 65536;
        return corrected(n, c_, static_cast<int64_t>(static_cast<double>(n) * inverse_c_));
    }
    // The depth from w given the fraction, and the screen-linear depth. `depth_from_w` is the
    // walker's own, passed where the caller has it at hand.
    [[gnu::always_inline]] int64_t depth_at(int64_t f) const { return z0_ + ((f * dz_) >> 16); }
    [[gnu::always_inline]] int64_t linear_depth() const { return z_.q; }
    // The crossing with the current row `y`. Without `Colours` or `Texture` its colour or texture
    // coordinates are left alone, for spans that read none.
    template <bool Colours = true, bool Texture = true>
    [[gnu::always_inline]] void crossing(Crossing& out, int y, bool depth_from_w) const {
        const int64_t f = fraction(y);
        out.x = x();
        out.slope = slope_;
        out.factor = factor_;
        out.z = depth_from_w ? depth_at(f) : linear_depth();
        out.w = w0_ + ((f * dw_) >> 16);
        if constexpr (Colours) {
            out.r = r0_ + ((f * dr_) >> 16);
            out.g = g0_ + ((f * dg_) >> 16);
            out.b = b0_ + ((f * db_) >> 16);
        }
        if constexpr (Texture) {
            out.s = s0_ + ((f * ds_) >> 16);
            out.t = t0_ + ((f * dt_) >> 16);
        }
    }
    // Moves on to the next row (`depth_from_w` as given to `start`).
    [[gnu::always_inline]] void next(bool depth_from_w) {
        step(x_);
        if (!depth_from_w) step(z_);
    }

private:
    // base + floor(n / c) for n = n0, n0 + step, ..., with the remainder.
    struct Stepped {
        int64_t q, r, step_q, step_r;
    };
    void set(Stepped& v, int64_t base, int64_t n0, int64_t step) const {
        const int64_t q = floor_divide(n0, c_, inverse_c_);
        v.q = base + q;
        v.r = n0 - q * c_;
        v.step_q = floor_divide(step, c_, inverse_c_);
        v.step_r = step - v.step_q * c_;
    }
    [[gnu::always_inline]] void step(Stepped& v) const {
        // Without a branch: the carry is as likely as not.
        v.r += v.step_r;
        const int64_t carry = v.r >= c_;
        v.q += v.step_q + carry;
        v.r -= c_ & -carry;
    }

    // Set by `start`, which comes before any other use.
    int64_t top_, c_, z0_, dz_, w0_, w1_;  // top_: twice a's row, less one
    int64_t r0_, g0_, b0_, s0_, t0_, dw_, dr_, dg_, db_, ds_, dt_;
    int64_t slope_, half_, run_, factor_;
    bool same_w_;
    double inverse_c_;
    Stepped x_, z_;
};

inline int coverage(int64_t v) {
    int64_t magnitude = ((v < 0 ? -v : v) + (int64_t{1} << 31)) >> 32;
    int64_t rounded = v < 0 ? -magnitude : magnitude;
    return static_cast<int>(std::clamp<int64_t>(rounded, -16, 16) + 16);
}

// Depth and perspective fraction along one span for the pixel offset d = cx - L.x clamped to
// 0..total. Screen-linear depth (and the fraction of equal-w spans when depth needs it) advance by
// exact stepping, one pixel after the other; otherwise the fraction is divided only for the pixels
// that ask for it. `Inside` promises 0 <= d <= total, where no clamping is needed.
class SpanValues {
public:
    [[gnu::always_inline]] SpanValues(const Crossing& left, const Crossing& right, int64_t begin, bool depth_from_w)
        : left_z_(left.z), total_(std::max<int64_t>(right.x - left.x, 1)), dz_(right.z - left.z),
          centre_(32768 - left.x), left_w_(left.w), right_w_(right.w), same_w_(left.w == right.w),
          // Screen-linear depth: left z + d x dz / total truncated, which for a falling depth is
          // the floor of (d x dz + total - 1) / total; with depth from w and equal w: d x 65536 /
          // total. Exact for the positive offsets where they are read.
          linear_(!depth_from_w ? Quotient(left_z_, d(begin) * dz_ + (dz_ < 0 ? total_ - 1 : 0), 65536 * dz_, total_,
                                           inverse_total_)
                  : same_w_     ? Quotient(0, d(begin) * 65536, int64_t{65536} * 65536, total_, inverse_total_)
                                : Quotient()) {}

    // Moves the stepped values to the next pixel.
    [[gnu::always_inline]] void next() { linear_.next(); }
    // The depth of pixel k (the stepped pixel) before the test; `f` receives the fraction when the
    // depth needed it, else -1. `DepthFromW` is the list's flag, given at compile time.
    template <bool Inside, bool DepthFromW, bool Clamp = true>
    [[gnu::always_inline]] uint32_t depth(int64_t k, int64_t& f) const {
        int64_t z;
        if constexpr (DepthFromW) {
            f = fraction<Inside, true>(k);
            z = left_z_ + ((f * dz_) >> 16);
        } else {
            f = -1;
            const int64_t dk = d(k);
            z = Inside ? linear_.q : dk <= 0 ? left_z_ : dk >= total_ ? left_z_ + dz_ : linear_.q;
        }
        return static_cast<uint32_t>(Clamp ? std::clamp<int64_t>(z, 0, 0xFFFFFF) : z);
    }
#ifdef __SSE2__
    // Whether `DepthLanes` and `fraction_lanes` can take this span: its remainders fit 32-bit lanes.
    bool fits_lanes() const { return total_ < (int64_t{1} << 29); }
    // A stepped quotient of four pixels in a row, stepped four pixels at a time: each lane holds
    // its pixel's quotient and remainder, and a step of four pixels carries at most three times
    // (4 x step_r < 4 den). The quotients must fit 32-bit lanes, the remainders below 2^29.
    class Lanes {
    public:
        Lanes() = default;
        // From the pixel `l` stands at on.
        [[gnu::always_inline]] explicit Lanes(const Quotient& l) {
            const auto lane = [](int64_t x) { return static_cast<int32_t>(x); };
            const __m128i r = _mm_add_epi32(_mm_set1_epi32(lane(l.r)),
                                            _mm_setr_epi32(0, lane(l.step_r), lane(2 * l.step_r), lane(3 * l.step_r)));
            // Minus the carries: the count of den, 2 den and 3 den that each remainder reaches.
            const __m128i den = _mm_set1_epi32(lane(l.den));
            const __m128i c1 = _mm_cmpgt_epi32(r, _mm_set1_epi32(lane(l.den - 1)));
            const __m128i c2 = _mm_cmpgt_epi32(r, _mm_set1_epi32(lane(2 * l.den - 1)));
            const __m128i c3 = _mm_cmpgt_epi32(r, _mm_set1_epi32(lane(3 * l.den - 1)));
            const __m128i carries = _mm_add_epi32(_mm_add_epi32(c1, c2), c3);
            q_ = _mm_sub_epi32(_mm_add_epi32(_mm_set1_epi32(lane(l.q)),
                                             _mm_setr_epi32(0, lane(l.step_q), lane(2 * l.step_q), lane(3 * l.step_q))),
                               carries);
            r_ = _mm_sub_epi32(r, _mm_add_epi32(_mm_add_epi32(_mm_and_si128(c1, den), _mm_and_si128(c2, den)),
                                                _mm_and_si128(c3, den)));
            const int64_t r4 = 4 * l.step_r;
            const int64_t carry4 = (r4 >= l.den) + (r4 >= 2 * l.den) + (r4 >= 3 * l.den);
            step_q_ = _mm_set1_epi32(lane(4 * l.step_q + carry4));
            step_r_ = _mm_set1_epi32(lane(r4 - carry4 * l.den));
            den_ = den;
            last_ = _mm_set1_epi32(lane(l.den - 1));
        }
        [[gnu::always_inline]] __m128i q() const { return q_; }
        [[gnu::always_inline]] __m128i r() const { return r_; }
        [[gnu::always_inline]] void next() {
            r_ = _mm_add_epi32(r_, step_r_);
            const __m128i carry = _mm_cmpgt_epi32(r_, last_);
            q_ = _mm_sub_epi32(_mm_add_epi32(q_, step_q_), carry);
            r_ = _mm_sub_epi32(r_, _mm_and_si128(carry, den_));
        }

    private:
        __m128i q_, r_, step_q_, step_r_, den_, last_;
    };
    // The screen-linear depths of four pixels in a row, all inside the span and needing no
    // clamping. Inside the span the quotients stay within the depth range, so 32-bit lanes hold them.
    class DepthLanes {
    public:
        // From the stepped pixel of `v` on.
        [[gnu::always_inline]] explicit DepthLanes(const SpanValues& v) : lanes_(v.linear_) {}
        [[gnu::always_inline]] __m128i depths() const { return lanes_.q(); }
        [[gnu::always_inline]] void next() { lanes_.next(); }
        // Moves the stepping of `v` to the pixel of the first lane.
        [[gnu::always_inline]] void store(SpanValues& v) const {
            v.linear_.q = _mm_cvtsi128_si32(lanes_.q());
            v.linear_.r = _mm_cvtsi128_si32(lanes_.r());
        }

    private:
        Lanes lanes_;
    };
    // The fractions of four pixels in a row inside a span of equal w (d x 65536 / total, at most
    // 65536), from pixel k on.
    [[gnu::always_inline]] Lanes fraction_lanes(int64_t k) const {
        return Lanes(Quotient(0, d(k) * 65536, int64_t{65536} * 65536, total_, inverse_total_));
    }
    bool same_w() const { return same_w_; }
#endif
    // Every depth of the span lies between the two crossings' depths; when both are valid depths,
    // clamping changes none.
    [[gnu::always_inline]] bool needs_clamp() const {
        return std::min(left_z_, left_z_ + dz_) < 0 || std::max(left_z_, left_z_ + dz_) > 0xFFFFFF;
    }
    // The fraction at pixel k; `Stepped` when k is the stepped pixel of a span with depth from w.
    template <bool Inside, bool Stepped = false>
    [[gnu::always_inline]] int64_t fraction(int64_t k) const {
        const int64_t dk = d(k);
        if (!Inside) {
            if (dk <= 0) return 0;
            if (dk >= total_) return 65536;
        }
        if (!same_w_) return detail::fraction(dk, total_, left_w_, right_w_);
        return Stepped ? linear_.q : by_total(dk * 65536);
    }

private:
    int64_t d(int64_t k) const { return k * 65536 + centre_; }
    // n / total for 0 <= n < 2^52: the estimate by the span's reciprocal is off by at most one.
    int64_t by_total(int64_t n) const {
        return corrected(n, total_, static_cast<int64_t>(static_cast<double>(n) * inverse_total_));
    }

    int64_t left_z_, total_, dz_, centre_, left_w_, right_w_;
    double inverse_total_ = 1.0 / static_cast<double>(total_);
    bool same_w_;
    Quotient linear_;
};

// Which pixels of a row's span are drawn, with their edge flag and coverage: the plain span takes
// the pixel centres from the left crossing up to the right one, the anti-aliased span also the
// partly covered pixels around both crossings.
struct SpanEdges {
    int64_t begin = 0, end = 0;
    int64_t left_end = 0, right_start = 0;  // the left edge run ends, the right one starts
    int64_t left_x = 0, right_x = 0, left_factor = 0, right_factor = 0;

    [[gnu::always_inline]] SpanEdges(const Crossing& left, const Crossing& right, int64_t width, bool anti_aliased)
        : SpanEdges(left.x, left.slope / 2, (left.slope + 65535) >> 16, left.factor, right.x, right.slope / 2,
                    (right.slope + 65535) >> 16, right.factor, width, anti_aliased) {}
    // From the crossings' x, half slope, slope in whole pixels (rounded up) and coverage factor.
    [[gnu::always_inline]] SpanEdges(int64_t lx, int64_t left_half, int64_t left_run, int64_t lf, int64_t rx,
                                     int64_t right_half, int64_t right_run, int64_t rf, int64_t width,
                                     bool anti_aliased)
        : left_x(lx), right_x(rx) {
        if (!anti_aliased) {
            begin = std::max<int64_t>(0, (lx + 32767) >> 16);
            end = std::min<int64_t>(width, (rx + 32767) >> 16);
            left_end = ((lx + 32767) >> 16) + left_run;
            right_start = ((rx + 32767) >> 16) - right_run;
            return;
        }
        begin = std::max<int64_t>(0, (lx - left_half) >> 16);
        end = std::min<int64_t>(width, (rx + right_half + 65535) >> 16);
        left_end = (lx + left_half + 65535) >> 16;
        right_start = (rx - right_half) >> 16;
        left_factor = lf;
        right_factor = rf;
    }
    bool plain_edge(int64_t k, bool row_flag) const { return k < left_end || k >= right_start || row_flag; }
    // False for a pixel the anti-aliased span skips. `Side` may promise that the pixel lies in the
    // left edge run (`Side::left`) or in the right one (`Side::right`).
    enum class Side { unknown, left, right };
    template <Side Known = Side::unknown>
    bool covered(int64_t k, bool row_flag, bool& edge, int& cover) const {
        const int64_t cx = k * 65536 + 32768;
        const bool in_left = Known == Side::left || k < left_end, in_right = Known == Side::right || k >= right_start;
        const int c1 = in_left ? coverage((cx - left_x) * left_factor) : 32;
        cover = 31;
        edge = true;
        if (in_right) {
            int c = std::min(coverage((right_x - cx) * right_factor), c1);
            if (c == 0) return false;
            cover = c - 1;
        } else if (in_left) {
            if (c1 == 0) return false;
            cover = c1 - 1;
        } else {
            edge = row_flag;
        }
        return true;
    }
};

// How a run of span pixels gets its edge flag and coverage: pixels in an edge run of the plain
// span are edges, the pixels between the edge runs (of either span) take the row flag, and the
// anti-aliased span's edge pixels get their coverage or are skipped.
enum class Run { edge, inner, covered };

// Targets that are small views of their drawing state (marked by a `View` member type) are copied
// for a polygon's fill and testers into the test loop, so their fields stay close while pixels are
// written.
template <typename T>
decltype(auto) span_target(T& target) {
    if constexpr (requires { typename T::View; })
        return T(target);
    else
        return (target);
}

// Whether a target takes fragment colours in a colour word's layout (`WORD_COLOUR`); only the
// stepping spans give them so.
template <typename T>
constexpr bool word_colour() {
    if constexpr (requires { T::WORD_COLOUR; })
        return T::WORD_COLOUR;
    else
        return false;
}

// Whether a target's shading reads texture coordinates (`TEXTURED`).
template <typename T>
constexpr bool texture_coordinates() {
    if constexpr (requires { T::TEXTURED; })
        return T::TEXTURED;
    else
        return true;
}

// Whether a tester's test changes nothing but the index it is given (`PURE`), so it may be asked
// about pixels that are then skipped.
template <typename T>
constexpr bool pure_test() {
    if constexpr (requires { T::PURE; })
        return T::PURE;
    else
        return false;
}

// A pixel of a span that passed the test, waiting to be shaded (16 bytes). Four top-layer pixels
// in a row that passed together (with coverage 31 and one edge flag) take three records as a group:
// the first holds the first pixel's index, column and edge flag, the second their four fractions
// and the third their four depths as lanes.
struct Passed {
    static constexpr uint8_t EDGE = 1;
    uint32_t index;  // where to draw
    int32_t f;       // the fraction when already at hand (from the depth, the place or stepping), else -1
    uint32_t depth;
    uint16_t k;      // the column (rows are at most 2048 pixels wide)
    uint8_t flags;
    uint8_t coverage;
};
static_assert(sizeof(Passed) == 16 && offsetof(Passed, k) == 12 && offsetof(Passed, flags) == 14);

// The depth test over pixels `from` to `to` of a span (at most `RUN` of them), collecting the
// pixels that pass: the left edge run up to `inner_begin`, the pixels between the edge runs up to
// `inner_end`, then the right edge run. Testing a span's pixels before shading any of them is the
// same as testing and shading each in turn, in any order: a pixel's shading touches only its own
// index and the one beneath it. The pixels that pass alone take records from the start of the
// list on, in order; the groups take records from its end (`RUN` records) back, the first group
// last. A column takes at most one record, so the two never meet.
inline constexpr int64_t RUN = 128;
struct Passes {
    size_t singles = 0, groups = 0;
};
struct SpanRun {
    int64_t from = 0, to = 0;  // the pixels tested this time
    int64_t inner_begin = 0, inner_end = 0;
    size_t row = 0;
    bool row_flag = false;
};
template <bool AntiAliased, bool DepthFromW, bool Clamp, typename Test>
[[gnu::noinline]] Passes test_span(SpanValues& values_, const SpanEdges& edges_, const SpanRun& run, void* tester,
                                   Passed* __restrict out) {
    // `out` aliases nothing else, so the span's values may stay in registers while it is written.
    SpanValues& values = values_;
    const SpanEdges& edges = edges_;
    auto&& test = span_target(*static_cast<Test*>(tester));
    const int64_t from = run.from, to = run.to, inner_begin = run.inner_begin, inner_end = run.inner_end;
    const size_t row = run.row;
    const bool row_flag = run.row_flag;
    size_t n = 0;
    Passed* group = out + RUN;
    int64_t k = from;
    // `Side`: the edge run the pixels lie in, when known.
    auto scalar = [&]<Run Kind, SpanEdges::Side Side = SpanEdges::Side::unknown>(int64_t stop)
                      __attribute__((always_inline)) {
        constexpr bool inside = Kind != Run::covered;  // the pixel centres lie between the crossings
        // A test without side effects may come before the coverage, which most pixels then skip.
        constexpr bool TEST_FIRST = pure_test<std::remove_cvref_t<decltype(test)>>();
        for (; k < stop; ++k, values.next()) {
            bool edge = Kind == Run::edge || row_flag;
            int cover = 31;
            if constexpr (Kind == Run::covered && !TEST_FIRST)
                if (!edges.template covered<Side>(k, row_flag, edge, cover)) continue;
            size_t index = row + static_cast<size_t>(k);
            int64_t f;
            const uint32_t depth = values.template depth<inside, DepthFromW, Clamp>(k, f);
            if (!test.test(index, depth)) continue;
            if constexpr (Kind == Run::covered && TEST_FIRST)
                if (!edges.template covered<Side>(k, row_flag, edge, cover)) continue;
            // The shading takes the fraction of pixels between the crossings only.
            if (!inside && f < 0) f = values.template fraction<false>(k);
            out[n++] = Passed{static_cast<uint32_t>(index), static_cast<int32_t>(f), depth, static_cast<uint16_t>(k),
                              static_cast<uint8_t>(edge), static_cast<uint8_t>(cover)};
        }
    };
    constexpr Run OUTER = AntiAliased ? Run::covered : Run::edge;
    // The left run's pixels lie before `left_end`, the right run's from `right_start` on.
    scalar.template operator()<OUTER, SpanEdges::Side::left>(std::min(to, inner_begin));
    const int64_t inner_stop = std::min(to, inner_end);
#ifdef __SSE2__
    // Testers that can take four pixels at once (`test4`: bit i set when pixel i passes on the top
    // layer, bit 4 + i when on the layer `layer_offset` beneath) get the depths of four pixels in a row.
    if constexpr (!DepthFromW && !Clamp && requires { test.test4(size_t{}, __m128i{}); }) {
        // A few pixels are not worth setting the lanes up.
        if (k + 8 <= inner_stop && values.fits_lanes()) {
            const size_t beneath = test.layer_offset();
            SpanValues::DepthLanes lanes(values);
            // Spans of equal w step their pixels' fractions too, from the first pixel that passes.
            const bool same_w = values.same_w();
            bool stepping = false;
            SpanValues::Lanes fractions;
            for (; k + 4 <= inner_stop; k += 4, lanes.next()) {
                const __m128i depths = lanes.depths();
                const size_t index = row + static_cast<size_t>(k);
                const unsigned mask = test.test4(index, depths);
                if (mask == 0) {
                    if (stepping) fractions.next();
                    continue;
                }
                __m128i fs = _mm_set1_epi32(-1);
                if (same_w) {
                    if (!stepping) fractions = values.fraction_lanes(k), stepping = true;
                    fs = fractions.q();
                    fractions.next();
                }
                if (mask == 15) {
                    // All four on the top layer, the most common case: a group.
                    group -= 3;
                    group->index = static_cast<uint32_t>(index);
                    group->k = static_cast<uint16_t>(k);
                    group->flags = static_cast<uint8_t>(row_flag);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(group + 1), fs);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(group + 2), depths);
                    continue;
                }
                // The four pixels' records built in lanes, each stored in turn and kept when its
                // pixel passed (the records after the last kept one lie in columns not yet taken).
                const __m128i steps = _mm_setr_epi32(0, 1, 2, 3);
                const __m128i bits = _mm_setr_epi32(1, 2, 4, 8);
                const __m128i lower = _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(static_cast<int>(mask >> 4)), bits), bits);
                const __m128i at = _mm_add_epi32(_mm_add_epi32(_mm_set1_epi32(static_cast<int>(index)), steps),
                                                 _mm_and_si128(lower, _mm_set1_epi32(static_cast<int>(beneath))));
                // Column, flags and coverage 31 as the last word of each record.
                const __m128i tail = _mm_add_epi32(
                    _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(k) | uint32_t{row_flag} << 16 | 31u << 24)),
                    steps);
                const __m128i low_a = _mm_unpacklo_epi32(at, fs), low_b = _mm_unpacklo_epi32(depths, tail);
                const __m128i high_a = _mm_unpackhi_epi32(at, fs), high_b = _mm_unpackhi_epi32(depths, tail);
                const unsigned kept = (mask | mask >> 4) & 15;
                const auto keep = [&](__m128i record, unsigned j) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), record);
                    n += (kept >> j) & 1;
                };
                keep(_mm_unpacklo_epi64(low_a, low_b), 0);
                keep(_mm_unpackhi_epi64(low_a, low_b), 1);
                keep(_mm_unpacklo_epi64(high_a, high_b), 2);
                keep(_mm_unpackhi_epi64(high_a, high_b), 3);
            }
            lanes.store(values);
        }
    }
#endif
    scalar.template operator()<Run::inner>(inner_stop);
    scalar.template operator()<OUTER, SpanEdges::Side::right>(to);
    return {n, static_cast<size_t>(out + RUN - group) / 3};
}

// A target may hand the test to a tester of its own (`with_test` calls back with it), so the test
// loop is shared by all of a target's shadings and holds few values.
template <typename T, typename F>
[[gnu::always_inline]] inline void with_test(T& target, bool margin, F&& f) {
    if constexpr (requires { target.with_margin_test(f); })
        if (margin) return target.with_margin_test(f);
    if constexpr (requires { target.with_test(f); })
        target.with_test(f);
    else
        f(target);
}

// Whether a target may draw margin rows without colours (`shade_margin`).
template <typename T>
constexpr bool margin_shading() {
    return requires(T& t) { t.shade_margin(size_t{}, uint32_t{}, bool{}, uint8_t{}); };
}

// The depth test of a polygon's spans, chosen once for the polygon: its tester and the test loops
// fitted to it and to the polygon's modes, for spans whose depths need clamping and for the others.
class SpanTest {
public:
    using Function = Passes (*)(SpanValues&, const SpanEdges&, const SpanRun&, void*, Passed*);

    // `margin`: the test of margin rows, which only need the top layer.
    template <typename T>
    SpanTest(T& target, bool anti_aliased, bool depth_from_w, bool margin = false) {
        with_test(target, margin, [&](auto& test) {
            using Test = std::remove_cvref_t<decltype(test)>;
            void* tester = &test;
            if constexpr (!std::is_same_v<Test, T>) {
                // A tester of the target's own, alive only during the call: kept here.
                static_assert(sizeof(Test) <= sizeof storage_ && alignof(Test) <= alignof(std::max_align_t) &&
                              std::is_trivially_copyable_v<Test> && std::is_trivially_destructible_v<Test>);
                tester = new (storage_) Test(test);
            }
            tester_ = tester;
            auto pick = [&]<bool AntiAliased>() {
                if (depth_from_w)
                    unclamped_ = clamped_ = &test_span<AntiAliased, true, true, Test>;
                else
                    unclamped_ = &test_span<AntiAliased, false, false, Test>,
                    clamped_ = &test_span<AntiAliased, false, true, Test>;
            };
            if (anti_aliased)
                pick.template operator()<true>();
            else
                pick.template operator()<false>();
        });
    }
    SpanTest(const SpanTest&) = delete;
    SpanTest& operator=(const SpanTest&) = delete;

    Passes operator()(bool clamp, SpanValues& values, const SpanEdges& edges, const SpanRun& run, Passed* out) const {
        return (clamp ? clamped_ : unclamped_)(values, edges, run, tester_, out);
    }

private:
    alignas(std::max_align_t) unsigned char storage_[64];
    void* tester_ = nullptr;
    Function unclamped_ = nullptr, clamped_ = nullptr;
};

#ifdef __SSE2__
// The four pixels of a group (records `p` to `p + 3`) shaded at once, their colour words worked
// out together.
template <typename T>
[[gnu::always_inline]] inline void shade_four(const Passed* p, const SpanValues& values, const Gradient& gradient,
                                              T& target) {
    __m128i fractions = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i depths = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    if (_mm_movemask_ps(_mm_castsi128_ps(fractions)) != 0) {
        // Fractions left to the shading: the group lies between the crossings.
        alignas(16) int32_t f[4];
        for (int j = 0; j < 4; ++j) f[j] = static_cast<int32_t>(values.fraction<true>(p->k + j));
        fractions = _mm_load_si128(reinterpret_cast<const __m128i*>(f));
    }
    target.shade_four(p->index, gradient, fractions, depths, p->flags & Passed::EDGE);
}

// The pixels that passed alone (`count` records from `p`) shaded four at a time, their colour words
// worked out together, but for the last one or two, which are not worth it: those go one by one to
// the target's `shade_single` if it has one. Returns how many were shaded.
template <typename T>
[[gnu::always_inline]] inline size_t shade_singles(const Passed* p, size_t count, const SpanValues& values,
                                                   const Gradient& gradient, T& target) {
    size_t i = 0;
    const auto fraction = [&](const Passed& q) {
        return q.f >= 0 ? q.f : static_cast<int32_t>(values.fraction<true>(q.k));
    };
    for (; i + 2 < count; i += 4) {
        // Three or four pixels, their fractions put together in registers (lanes stored one by one
        // and loaded at once would wait for the stores).
        const bool four = i + 3 < count;
        const __m128i f =
            _mm_setr_epi32(fraction(p[i]), fraction(p[i + 1]), fraction(p[i + 2]), four ? fraction(p[i + 3]) : 0);
        target.shade_singles(p + i, four ? 4 : 3, gradient, f);
    }
    i = std::min(i, count);
    if constexpr (requires { target.shade_single(*p, gradient, int64_t{}); })
        for (; i < count; ++i) target.shade_single(p[i], gradient, p[i].f >= 0 ? p[i].f : values.fraction<true>(p[i].k));
    return i;
}
#endif

// The plain or the anti-aliased span of a row between two crossings, over its pixels `edges.begin`
// to `edges.end` (not empty; `row` is the index of the row's first pixel): the pixels tested in
// runs, then colour and texture coordinates worked out and shaded for the pixels that passed
// (on a `Margin` row only their depths and attributes are written). Without `deep` (the polygon's
// points all have valid depths) no depth of the span needs clamping.
template <bool Margin = false, typename T>
[[gnu::always_inline]] inline void span(const Crossing& left, const Crossing& right, const SpanEdges& edges, size_t row,
                                        bool row_flag, bool depth_from_w, bool deep, T& target, const SpanTest& test) {
    SpanValues values(left, right, edges.begin, depth_from_w);
    // The pixels between the two edge runs (fully covered in the anti-aliased span).
    const int64_t inner_begin = std::clamp(edges.left_end, edges.begin, edges.end);
    const int64_t inner_end = std::clamp(edges.right_start, inner_begin, edges.end);
    const bool clamp = deep && values.needs_clamp();
    const Gradient gradient(left, right);
    std::array<Passed, RUN> passed;
    // Whether the target shades the four pixels of a group at once.
    bool four = false;
    if constexpr (requires { target.shades_four(); }) four = target.shades_four();
    SpanRun run;
    run.inner_begin = inner_begin;
    run.inner_end = inner_end;
    run.row = row;
    run.row_flag = row_flag;
    for (int64_t start = edges.begin; start < edges.end; start += RUN) {
        run.from = start;
        run.to = std::min(edges.end, start + RUN);
        const Passes n = test(clamp, values, edges, run, passed.data());
        const auto pixel = [&](size_t index, int64_t f, int64_t k, uint32_t depth, bool edge,
                               uint8_t coverage) __attribute__((always_inline)) {
            if constexpr (Margin) {
                target.shade_margin(index, depth, edge, coverage);
            } else {
                Fragment out;
                out.depth = depth;
                gradient.at<word_colour<T>()>(f >= 0 ? f : values.fraction<true>(k), out);
                out.edge = edge;
                out.coverage = coverage;
                target.shade(index, out);
            }
        };
        // The groups, the last first.
        const Passed* const end = passed.data() + RUN;
        const Passed* const groups = end - 3 * n.groups;
        for (const Passed* p = groups; p != end; p += 3) {
#ifdef __SSE2__
            if constexpr (!Margin && requires { target.shade_four(size_t{}, gradient, __m128i{}, __m128i{}, bool{}); }) {
                if (four) {
                    shade_four(p, values, gradient, target);
                    continue;
                }
            }
#endif
            int32_t f[4];
            uint32_t z[4];
            std::memcpy(f, p + 1, sizeof f);
            std::memcpy(z, p + 2, sizeof z);
            for (int j = 0; j < 4; ++j) pixel(p->index + j, f[j], p->k + j, z[j], p->flags & Passed::EDGE, 31);
        }
        size_t shaded = 0;
#ifdef __SSE2__
        if constexpr (!Margin && requires { target.shade_singles(passed.data(), size_t{}, gradient, __m128i{}); })
            if (four) shaded = shade_singles(passed.data(), n.singles, values, gradient, target);
#endif
        for (size_t i = shaded; i < n.singles; ++i) {
            const Passed& p = passed[i];
            pixel(p.index, p.f, p.k, p.depth, p.flags & Passed::EDGE, p.coverage);
        }
        // Targets that leave it to the span mark the blocks of the pixels that passed: from the
        // first single or the first group (the last records) to the last single or the last group.
        if constexpr (requires { target.mark_written(size_t{}, size_t{}); }) {
            if (n.singles + n.groups != 0) {
                size_t first = SIZE_MAX, last = 0;
                if (n.singles != 0) first = passed[0].k, last = passed[n.singles - 1].k;
                if (n.groups != 0) first = std::min<size_t>(first, end[-3].k), last = std::max<size_t>(last, groups->k + 3u);
                target.mark_written(row + first, row + last);
            }
        }
    }
}

// Either span with every pixel's values worked out from the formulas, without stepping or
// deferred division: the reference the stepping spans are checked against.
template <typename T>
void direct_span(const Crossing& left, const Crossing& right, int y, bool row_flag, const Band& band,
                 bool depth_from_w, bool anti_aliased, T& target) {
    static_assert(!word_colour<T>());
    const SpanEdges edges(left, right, band.width(), anti_aliased);
    const int64_t total = std::max<int64_t>(right.x - left.x, 1);
    const size_t row = static_cast<size_t>(y - band.first_row) * static_cast<size_t>(band.width());
    for (int64_t k = edges.begin; k < edges.end; ++k) {
        bool edge = edges.plain_edge(k, row_flag);
        int cover = 31;
        if (anti_aliased && !edges.covered(k, row_flag, edge, cover)) continue;
        const int64_t d = std::clamp<int64_t>(k * 65536 + 32768 - left.x, 0, total);
        const int64_t f = fraction(d, total, left.w, right.w);
        size_t index = row + static_cast<size_t>(k);
        Fragment out;
        out.depth = depth_at(left, right, f, d, total, depth_from_w);
        if (!target.test(index, out.depth)) continue;
        attributes_at(left, right, f, out);
        out.edge = edge;
        out.coverage = static_cast<uint8_t>(cover);
        target.shade(index, out);
    }
}

}  // namespace detail

// Fills the polygon of `count` prepared points, with edge coverage when anti-aliased; `Direct`
// takes the reference crossings and spans.
template <bool Direct = false, typename T>
void fill(const Points& p, size_t count, const Band& band, bool depth_from_w, T& target_, bool anti_aliased = false) {
    if (count < 3) return;
    auto&& target = detail::span_target(target_);
    std::array<int64_t, 10> slopes{};
    for (size_t e = 0; e < count; ++e) {
        const auto& a = p[e];
        const auto& b = p[e + 1 == count ? 0 : e + 1];
        int64_t dy = std::max<int64_t>(std::llabs(int64_t{b.y} - a.y), 1);
        slopes[e] = std::max<int64_t>(detail::divide(std::llabs(int64_t{b.x} - a.x) * 65536, dy), 65536);
    }
    size_t top = 0;
    int bottom_y = p[0].y;
    for (size_t i = 1; i < count; ++i) {
        if (p[i].y < p[top].y) top = i;
        bottom_y = std::max(bottom_y, p[i].y);
    }
    // The test of the stepping spans, and below the margin rows' own. They are placed in storage
    // of their own rather than in optionals, which would clear it first.
    static_assert(std::is_trivially_destructible_v<detail::SpanTest>);
    alignas(detail::SpanTest) unsigned char tests[2][sizeof(detail::SpanTest)];
    const detail::SpanTest* test = nullptr;
    if constexpr (!Direct) test = new (tests[0]) detail::SpanTest(target, anti_aliased, depth_from_w);
    const int from = std::max({p[top].y, band.first_row, band.fill_margins ? band.first_row : band.own_first});
    const int to = std::min({band.first_row + band.rows, bottom_y, band.fill_margins ? bottom_y : band.own_end});
    // The margin rows' own test, when the target draws them without colours.
    const detail::SpanTest* margin_test = nullptr;
    if constexpr (!Direct && detail::margin_shading<std::remove_cvref_t<decltype(target)>>())
        if ((from < band.own_first || to > band.own_end) && target.margins_without_colour())
            margin_test = new (tests[1]) detail::SpanTest(target, anti_aliased, depth_from_w, true);
    // Rows at the top and bottom of a polygon where its every depth lies behind everything drawn
    // over its columns draw nothing, and a polygon hidden so in all its rows nothing at all: those
    // rows are left out at once. Its depths lie between its points' depths, and an anti-aliased
    // span reaches beyond the crossings by at most half its edge's slope.
    int first = from, last = to;
    if constexpr (requires { target.hides(size_t{}, int64_t{}, int64_t{}, uint32_t{}); }) {
        if (first >= last) return;
        int64_t left = p[0].x, right = p[0].x, nearest = p[0].z, slope = 0;
        for (size_t i = 0; i < count; ++i) {
            left = std::min<int64_t>(left, p[i].x);
            right = std::max<int64_t>(right, p[i].x);
            nearest = std::min<int64_t>(nearest, p[i].z);
            slope = std::max(slope, slopes[i]);
        }
        const int64_t reach = anti_aliased ? (slope >> 17) + 2 : 1;
        const size_t width = static_cast<size_t>(band.width());
        const int64_t begin = std::max<int64_t>(left - reach, 0), end = std::min<int64_t>(right + reach, band.width());
        const auto depth = static_cast<uint32_t>(std::clamp<int64_t>(nearest, 0, 0xFFFFFF));
        const auto hidden = [&](int y) __attribute__((always_inline)) {
            return target.hides(static_cast<size_t>(y - band.first_row) * width, begin, end, depth);
        };
        while (first < last && hidden(first)) ++first;
        while (first < last && hidden(last - 1)) --last;
        if (first >= last) return;
    }
    auto next = [count](size_t i) { return i + 1 == count ? 0 : i + 1; };
    auto previous = [count](size_t i) { return i == 0 ? count - 1 : i - 1; };
    size_t a1 = top, a2 = top, b1 = top, b2 = top;
    detail::EdgeWalker walker1, walker2;
    size_t edge1 = count, edge2 = count;  // the edges the walkers follow, none yet
    const int top_y = p[top].y;
    // The count of rows between the polygon's top and bottom rows: y - top_y - 1 reaches it, or
    // wraps below zero, only on those two rows, which are flagged as edges.
    const auto inner_rows = static_cast<unsigned>(bottom_y - top_y - 2);
    // A crossing's depth lies between its edge's points' depths: when all are valid depths, no
    // span's depths need clamping.
    bool deep = false;
    for (size_t i = 0; i < count; ++i) deep = deep || p[i].z > 0xFFFFFF;
    const int64_t width = band.width();
    size_t row = static_cast<size_t>(first - band.first_row) * static_cast<size_t>(width);
    int turn = first;  // the next row where either side may move on to another edge
    for (int y = first; y < last; ++y, row += static_cast<size_t>(width)) {
        if (y >= turn) {
            for (size_t k = 0; k < count && y >= p[next(a1)].y; ++k) a1 = next(a1);
            for (size_t k = 0; k < count && y >= p[previous(a2)].y; ++k) a2 = previous(a2);
            b1 = next(a1), b2 = previous(a2);
            turn = std::min(p[b1].y, p[b2].y);
            if constexpr (!Direct) {
                if (edge1 != a1) walker1.start(p[a1], p[b1], slopes[a1], y, depth_from_w, anti_aliased), edge1 = a1;
                if (edge2 != a2) walker2.start(p[a2], p[b2], slopes[b2], y, depth_from_w, anti_aliased), edge2 = a2;
            }
        }
        bool row_flag = static_cast<unsigned>(y - top_y - 1) >= inner_rows;  // the top or bottom row
        if constexpr (Direct) {
            const Crossing c1 = crossing(p[a1], p[b1], slopes[a1], y, depth_from_w);
            const Crossing c2 = crossing(p[a2], p[b2], slopes[b2], y, depth_from_w);
            const Crossing& left = c2.x < c1.x ? c2 : c1;
            const Crossing& right = c2.x < c1.x ? c1 : c2;
            detail::direct_span(left, right, y, row_flag, band, depth_from_w, anti_aliased, target);
        } else {
            // The span's pixels first, from the crossings' x alone; the target may then leave out
            // pixels at either end that no depth of the span, all of which lie between the
            // crossings' depths (clamped), can pass, as a pixel's edge flag and coverage depend on
            // its column only. The rest of the crossings is worked out for spans left to draw.
            const bool swap = walker2.x() < walker1.x();
            const detail::EdgeWalker& l = swap ? walker2 : walker1;
            const detail::EdgeWalker& r = swap ? walker1 : walker2;
            detail::SpanEdges edges(l.x(), l.half_slope(), l.slope_run(), l.factor(), r.x(), r.half_slope(),
                                    r.slope_run(), r.factor(), width, anti_aliased);
            if constexpr (requires { target.narrow(row, edges.begin, edges.end, uint32_t{}); }) {
                if (edges.begin < edges.end) {
                    int64_t nearest =
                        depth_from_w ? std::min(walker1.depth_at(walker1.fraction(y)), walker2.depth_at(walker2.fraction(y)))
                                     : std::min(walker1.linear_depth(), walker2.linear_depth());
                    target.narrow(row, edges.begin, edges.end,
                                  static_cast<uint32_t>(std::clamp<int64_t>(nearest, 0, 0xFFFFFF)));
                }
            }
            if (edges.begin < edges.end) {
                Crossing left, right;
                bool margin = false;
                if constexpr (detail::margin_shading<std::remove_cvref_t<decltype(target)>>()) {
                    margin = margin_test && band.margin(y);
                    if (margin) {
                        l.template crossing<false, false>(left, y, depth_from_w);
                        r.template crossing<false, false>(right, y, depth_from_w);
                        detail::span<true>(left, right, edges, row, row_flag, depth_from_w, deep, target,
                                           *margin_test);
                    }
                }
                if (!margin) {
                    constexpr bool TEXTURE = detail::texture_coordinates<std::remove_cvref_t<decltype(target)>>();
                    l.template crossing<true, TEXTURE>(left, y, depth_from_w);
                    r.template crossing<true, TEXTURE>(right, y, depth_from_w);
                    detail::span(left, right, edges, row, row_flag, depth_from_w, deep, target, *test);
                }
            }
            walker1.next(depth_from_w);
            walker2.next(depth_from_w);
        }
    }
}

template <typename T>
void line_point(const RasterPoint& a, const RasterPoint& b, int64_t j, int64_t n, bool depth_from_w,
                const Band& band, T& target) {
    static_assert(!detail::word_colour<T>());
    // The row first: most bands hold none of a point's rows.
    int64_t y = a.y + detail::floor_div(2 * j * (int64_t{b.y} - a.y) + n, 2 * n);
    int64_t y0 = std::max<int64_t>(y, band.first_row);
    int64_t y1 = std::min<int64_t>(y + band.scale, band.first_row + band.rows);
    if (y0 >= y1) return;
    int64_t x = a.x + detail::floor_div(2 * j * (int64_t{b.x} - a.x) + n, 2 * n);
    int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(x + band.scale, band.width());
    if (x0 >= x1) return;
    int64_t f = detail::fraction(j, n, a.w, b.w);
    Fragment out;
    out.depth = detail::depth_at(a, b, f, j, n, depth_from_w);
    detail::attributes_at(a, b, f, out);
    out.edge = true;
    out.coverage = 31;
    for (int64_t row = y0; row < y1; ++row)
        for (int64_t column = x0; column < x1; ++column) {
            size_t index = static_cast<size_t>(row - band.first_row) * static_cast<size_t>(band.width()) +
                           static_cast<size_t>(column);
            if (target.test(index, out.depth)) target.shade(index, out);
        }
}

// The outline of a wireframe or zero-area polygon.
template <typename T>
void outline(const Points& p, size_t count, const Band& band, bool depth_from_w, T& target) {
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        const auto& a = p[i];
        const auto& b = p[i + 1 == count ? 0 : i + 1];
        int64_t n = std::max(std::llabs(int64_t{b.x} - a.x), std::llabs(int64_t{b.y} - a.y));
        for (int64_t j = 0; j < n; ++j) line_point(a, b, j, n, depth_from_w, band, target);
        any = any || n > 0;
    }
    if (!any && count > 0) line_point(p[0], p[0], 0, 1, depth_from_w, band, target);
}

}  // namespace emu_nds::gpu3d::render::raster
