#include "emu_nds/gpu3d/render/finish.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace emu_nds::gpu3d::render::finish {

using texture::expand;

namespace {

uint32_t colour15(uint32_t c, uint32_t alpha) {
    return pixel::colour_word(expand(c & 31), expand((c >> 5) & 31), expand((c >> 10) & 31), alpha);
}

// Fills `count` 4-byte words (colours, depths or attributes) with one value, four at a time.
void fill_words(void* out, size_t count, uint32_t value) {
    auto* bytes = static_cast<unsigned char*>(out);
    size_t i = 0;
#ifdef __SSE2__
    const __m128i v = _mm_set1_epi32(static_cast<int>(value));
    for (; i + 4 <= count; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 4 * i), v);
#endif
    for (; i < count; ++i) std::memcpy(bytes + 4 * i, &value, sizeof value);
}

void fill_attributes(pixel::Attributes* out, size_t count, pixel::Attributes value) {
    uint32_t word;
    std::memcpy(&word, value.data(), sizeof word);
    fill_words(out, count, word);
}

#ifdef __SSE2__
__m128i load4(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// The channels of four colour words in 16-bit lanes: red then green in `rg`, blue then alpha in `ba`.
struct Channels {
    __m128i rg, ba;
};

[[gnu::always_inline]] inline Channels split(__m128i c) {
    const __m128i channel = _mm_set1_epi32(63);
    return {_mm_packs_epi32(_mm_and_si128(c, channel), _mm_and_si128(_mm_srli_epi32(c, 6), channel)),
            _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(c, 12), channel),
                            _mm_and_si128(_mm_srli_epi32(c, 18), _mm_set1_epi32(31)))};
}

// Four colour words from their channels.
[[gnu::always_inline]] inline __m128i join(Channels c) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_or_si128(
        _mm_or_si128(_mm_unpacklo_epi16(c.rg, zero), _mm_slli_epi32(_mm_unpackhi_epi16(c.rg, zero), 6)),
        _mm_or_si128(_mm_slli_epi32(_mm_unpacklo_epi16(c.ba, zero), 12),
                     _mm_slli_epi32(_mm_unpackhi_epi16(c.ba, zero), 18)));
}

// `when`'s lanes of `a`, the others of `b`.
[[gnu::always_inline]] inline __m128i select(__m128i when, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(when, a), _mm_andnot_si128(when, b));
}
#endif

}  // namespace

void rear_plane(const Scene& scene, pixel::Buffers& b) {
    const auto& config = scene.config;
    const uint8_t id = static_cast<uint8_t>((config.clear_colour >> 24) & 63);
    const size_t pixels = b.pixels;
    if (!config.rear_bitmap) {
        const uint32_t c = config.clear_colour;
        const uint32_t colour = colour15(c, (c >> 16) & 31), depth = config.clear_depth;
        const pixel::Attributes attributes{static_cast<uint8_t>((c >> 15) & 1), id, 0xFF, 0xFF};
        size_t i = 0;
#ifdef __SSE2__
        // The three buffers in one pass, eight pixels at a time.
        uint32_t attribute_word;
        std::memcpy(&attribute_word, attributes.data(), sizeof attribute_word);
        const __m128i vc = _mm_set1_epi32(static_cast<int>(colour)), vd = _mm_set1_epi32(static_cast<int>(depth));
        const __m128i va = _mm_set1_epi32(static_cast<int>(attribute_word));
        auto* const cw = reinterpret_cast<__m128i*>(b.colour.data());
        auto* const dw = reinterpret_cast<__m128i*>(b.depth.data());
        auto* const aw = reinterpret_cast<__m128i*>(b.attributes.data());
        for (; i + 8 <= pixels; i += 8) {
            const size_t v = i / 4;
            _mm_storeu_si128(cw + v, vc);
            _mm_storeu_si128(cw + v + 1, vc);
            _mm_storeu_si128(dw + v, vd);
            _mm_storeu_si128(dw + v + 1, vd);
            _mm_storeu_si128(aw + v, va);
            _mm_storeu_si128(aw + v + 1, va);
        }
#endif
        fill_words(b.colour.data() + i, pixels - i, colour);
        fill_words(b.depth.data() + i, pixels - i, depth);
        fill_attributes(b.attributes.data() + i, pixels - i, attributes);
        return;
    }
    const int s = b.scale;
    const size_t width = 256 * static_cast<size_t>(s);
    const uint8_t* image = scene.texture.data();
    for (int r = 0; r < b.rows; ++r) {
        const uint32_t y = (config.clear_image_y + static_cast<uint32_t>((b.first_row + r) / s)) & 0xFF;
        const size_t row = static_cast<size_t>(r) * width;
        // Each native column of the bitmap covers `s` pixels of the row.
        for (uint32_t n = 0; n < 256; ++n) {
            const uint32_t x = (config.clear_image_x + n) & 0xFF;
            const uint32_t a = (y * 256 + x) * 2;
            const uint32_t c = image[0x40000 + a] | uint32_t{image[0x40001 + a]} << 8;
            const uint32_t dw = image[0x60000 + a] | uint32_t{image[0x60001 + a]} << 8;
            const uint32_t d = dw & 0x7FFF;
            const uint32_t colour = colour15(c, (c & 0x8000) ? 31 : 0);
            const uint32_t depth = d * 0x200 + (d == 0x7FFF ? 0x1FF : 0);
            const size_t o = row + n * static_cast<size_t>(s);
            fill_words(b.colour.data() + o, static_cast<size_t>(s), colour);
            fill_words(b.depth.data() + o, static_cast<size_t>(s), depth);
            fill_attributes(b.attributes.data() + o, static_cast<size_t>(s),
                            {static_cast<uint8_t>(dw >> 15), id, 0xFF, 0xFF});
        }
    }
}

void farthest(const registers::RenderConfig& config, pixel::Buffers& b) {
    const size_t blocks = b.pixels / pixel::Buffers::BLOCK;
    // A cleared band holds the clear depth everywhere, and no edges yet.
    if (!config.rear_bitmap) {
        b.farthest.assign(blocks, config.clear_depth);
        return;
    }
    const bool two_layers = config.anti_aliasing;
    b.farthest.resize(blocks);
    for (size_t i = 0; i < blocks; ++i) {
        const size_t first = i * pixel::Buffers::BLOCK;
        b.farthest[i] =
            pixel::farthest_depth(b.depth.data() + first, b.attributes.data() + first, b.pixels, two_layers);
    }
}

namespace {

// What edge marking's growth at higher scales reads and writes.
struct Grid {
    const pixel::Attributes* attributes;
    uint32_t* colour;
    const uint32_t* edge_colours;
    int width, rows, scale;
};

// At higher scales the edge of the pixel at row j, column k grows into the polygon to one native
// pixel, away from its `sides` (bits: left, right, above, below) and within the held rows.
inline void grow(const Grid& g, int j, int k, unsigned sides) {
    const size_t o = static_cast<size_t>(j) * static_cast<size_t>(g.width) + static_cast<size_t>(k);
    const uint8_t id = g.attributes[o][1];
    const uint32_t edge = g.edge_colours[id >> 3];
    for (; sides; sides &= sides - 1) {
        const int side = __builtin_ctz(sides);
        const auto row = static_cast<ptrdiff_t>(g.width);
        const ptrdiff_t step = side == 0 ? 1 : side == 1 ? -1 : side == 2 ? row : -row;
        const int room = side == 0 ? g.width - 1 - k : side == 1 ? k : side == 2 ? g.rows - 1 - j : j;
        size_t p = o;
        for (int n = std::min(g.scale - 1, room); n > 0; --n) {
            p += static_cast<size_t>(step);
            if (g.attributes[p][1] != id) break;
            g.colour[p] = (g.colour[p] & (31u << 18)) | edge;
        }
    }
}

}  // namespace

void edge_marking(const registers::RenderConfig& config, pixel::Buffers& b) {
    const int width = 256 * b.scale, rows = b.rows, s = b.scale;
    const uint8_t clear_id = static_cast<uint8_t>((config.clear_colour >> 24) & 63);
    const uint32_t clear_depth = config.clear_depth;
    const bool aa = config.anti_aliasing;
    pixel::Attributes* const at = b.attributes.data();
    const uint32_t* const depth = b.depth.data();
    uint32_t* const colour = b.colour.data();
    std::array<uint32_t, 8> edge_colours;
    for (size_t i = 0; i < 8; ++i) edge_colours[i] = colour15(config.edge_colours[i], 0);
    // Marking reads IDs and depths, which it never writes, and byte 3 only as "an edge or not",
    // which it keeps; and every write to a pixel gives it the edge colour of its own ID. So
    // marking in place in any order gives the same picture.
    const Grid grid{at, colour, edge_colours.data(), width, rows, s};
    // One pixel, where neighbours beyond the band's rows or the screen's sides count as the rear plane.
    auto test = [&](int j, int k) __attribute__((always_inline)) {
        const size_t o = static_cast<size_t>(j) * static_cast<size_t>(width) + static_cast<size_t>(k);
        if (at[o][3] == 0xFF) return;
        const uint8_t id = at[o][1];
        const uint32_t z = depth[o];
        const bool rear = id == clear_id;
        auto neighbour = [&](bool present, size_t n) {
            if (!present) return !rear && z < clear_depth;
            return at[n][1] != id && z < depth[n];
        };
        unsigned sides = 0;
        if (neighbour(k > 0, o - 1)) sides |= 1;
        if (neighbour(k < width - 1, o + 1)) sides |= 2;
        if (neighbour(j > 0, o - static_cast<size_t>(width))) sides |= 4;
        if (neighbour(j < rows - 1, o + static_cast<size_t>(width))) sides |= 8;
        if (!sides) return;
        colour[o] = (colour[o] & (31u << 18)) | edge_colours[id >> 3];
        if (aa) at[o][3] = 16;
        if (s > 1) grow(grid, j, k, sides);
    };
    // The band's own rows, and at higher scales the margin rows whose edges grow into them.
    const auto [own_first, own_end] = b.own_rows();
    const int first = std::max(0, own_first - (s - 1)), end = std::min(rows, own_end + (s - 1));
#ifdef __SSE2__
    // Four pixels of a row with held rows above and below at a time: most have no edge, and those
    // with one are compared with their four neighbours in vector lanes. IDs are compared in place
    // in byte 1 of the attributes; depths are 24-bit, so signed compares order them. The lanes of
    // `no_left` and `no_right` lie at the screen's sides.
    const __m128i cover = _mm_set1_epi32(static_cast<int>(0xFF000000u)), id_byte = _mm_set1_epi32(0xFF00);
    const __m128i rear_id = _mm_set1_epi32(clear_id << 8), rear_depth = _mm_set1_epi32(static_cast<int>(clear_depth));
    const __m128i alpha = _mm_set1_epi32(31 << 18), marked_cover = _mm_set1_epi32(aa ? 0x10000000 : 0);
    const __m128i keep_cover = _mm_set1_epi32(aa ? 0x00FFFFFF : -1);
    const auto up = static_cast<ptrdiff_t>(width);
    const __m128i side_bit[4] = {_mm_set1_epi32(1), _mm_set1_epi32(2), _mm_set1_epi32(4), _mm_set1_epi32(8)};
    auto group = [&](int j, int k, __m128i no_left, __m128i no_right, auto grows) __attribute__((always_inline)) {
        const size_t o = static_cast<size_t>(j) * static_cast<size_t>(width) + static_cast<size_t>(k);
        const __m128i a = load4(at + o);
        const __m128i plain = _mm_cmpeq_epi32(_mm_and_si128(a, cover), cover);
        if (_mm_movemask_epi8(plain) == 0xFFFF) return;
        const __m128i z = load4(depth + o), id = _mm_and_si128(a, id_byte);
        const auto side = [&](ptrdiff_t d) {
            const __m128i other = _mm_and_si128(load4(at + o + d), id_byte);
            return _mm_andnot_si128(_mm_cmpeq_epi32(other, id), _mm_cmpgt_epi32(load4(depth + o + d), z));
        };
        const __m128i lone = _mm_andnot_si128(_mm_cmpeq_epi32(id, rear_id), _mm_cmpgt_epi32(rear_depth, z));
        const __m128i left = select(no_left, lone, side(-1)), right = select(no_right, lone, side(1));
        const __m128i above = side(-up), below = side(up);
        const __m128i marked =
            _mm_andnot_si128(plain, _mm_or_si128(_mm_or_si128(left, right), _mm_or_si128(above, below)));
        if (_mm_movemask_epi8(marked) == 0) return;
        const __m128i edge = _mm_setr_epi32(static_cast<int>(edge_colours[at[o][1] >> 3]),
                                            static_cast<int>(edge_colours[at[o + 1][1] >> 3]),
                                            static_cast<int>(edge_colours[at[o + 2][1] >> 3]),
                                            static_cast<int>(edge_colours[at[o + 3][1] >> 3]));
        const __m128i c = load4(colour + o);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(colour + o),
                         select(marked, _mm_or_si128(_mm_and_si128(c, alpha), edge), c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + o),
                         select(marked, _mm_or_si128(_mm_and_si128(a, keep_cover), marked_cover), a));
        if constexpr (!decltype(grows)::value) return;
        const __m128i horizontal = _mm_or_si128(_mm_and_si128(left, side_bit[0]), _mm_and_si128(right, side_bit[1]));
        const __m128i vertical = _mm_or_si128(_mm_and_si128(above, side_bit[2]), _mm_and_si128(below, side_bit[3]));
        alignas(16) uint32_t sides[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(sides), _mm_and_si128(marked, _mm_or_si128(horizontal, vertical)));
        for (int i = 0; i < 4; ++i)
            if (sides[i]) grow(grid, j, k + i, sides[i]);
    };
    const __m128i none = _mm_setzero_si128();
    auto mark_rows = [&](auto grows) __attribute__((always_inline)) {
        for (int j = first; j < end; ++j) {
            if (j == 0 || j == rows - 1) {
                for (int k = 0; k < width; ++k) test(j, k);
                continue;
            }
            // The neighbours left of the row's first pixel and right of its last load from the
            // rows beside it, and are replaced.
            group(j, 0, _mm_setr_epi32(-1, 0, 0, 0), none, grows);
            for (int k = 4; k < width - 4; k += 4) group(j, k, none, none, grows);
            group(j, width - 4, none, _mm_setr_epi32(0, 0, 0, -1), grows);
        }
    };
    if (s == 1)
        mark_rows(std::false_type{});
    else
        mark_rows(std::true_type{});
#else
    for (int j = first; j < end; ++j)
        for (int k = 0; k < width; ++k) test(j, k);
#endif
}

namespace {

// The fog density curve, copied out of the configuration so the fog pass keeps it in registers
// and on its own stack while it writes colours. Step i of the curve (0..32, where 0 and 32 stand
// for the depths before and after it) holds the density at its start and the rise to its end, so
// a density is one lookup and one multiplication: the start plus the rise over the step's part.
struct Density {
    uint32_t shift, offset, mask;
    // Depths nearer than this have density 0: they lie before the curve first rises.
    uint32_t clear_before = 0;
    std::array<int32_t, 33> start, rise;
    // Each step's start in the low half and its rise in the high half, for the vector lanes.
    std::array<uint32_t, 33> step;

    explicit Density(const registers::RenderConfig& config)
        : shift(19 - config.fog_shift), offset(uint32_t{config.fog_offset} * 0x200), mask((1u << shift) - 1) {
        for (size_t i = 0; i < 33; ++i) {
            start[i] = config.fog_table[i == 0 ? 0 : std::min<size_t>(i - 1, 31)];
            rise[i] = config.fog_table[std::min<size_t>(i, 31)] - start[i];
            step[i] = static_cast<uint32_t>(start[i]) | static_cast<uint32_t>(rise[i]) << 16;
        }
        // Steps before the first non-zero entry k run from 0 to 0, and step k starts at 0.
        size_t k = 0;
        while (k < 32 && config.fog_table[k] == 0) ++k;
        if (k == 32)
            clear_before = 1u << 24;  // beyond every depth
        else if (k > 0)
            clear_before = offset + (static_cast<uint32_t>(k) << shift);
    }
    [[gnu::always_inline]] uint32_t operator()(uint32_t z) const {
        const uint32_t dz = z > offset ? z - offset : 0;
        const uint32_t i = std::min(dz >> shift, 32u);
        const int32_t part = static_cast<int32_t>(dz & mask);
        const auto density = static_cast<uint32_t>(start[i] + ((part * rise[i]) >> shift));
        return density > 126 ? 128 : density;
    }
#ifdef __SSE2__
    // The densities of four depths, in the low four 16-bit lanes (the high four repeat them). Only
    // the step lookups are done lane by lane.
    [[gnu::always_inline]] __m128i lanes(__m128i z) const {
        const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
        // Depths and the offset are 24-bit, so signed compares order them.
        const __m128i off = _mm_set1_epi32(static_cast<int>(offset));
        const __m128i dz = _mm_and_si128(_mm_sub_epi32(z, off), _mm_cmpgt_epi32(z, off));
        // Steps past the curve saturate in the 16-bit pack and then stop at 32, whose rise is 0.
        const __m128i packed = _mm_packs_epi32(_mm_srl_epi32(dz, count), _mm_setzero_si128());
        const __m128i i = _mm_min_epi16(packed, _mm_set1_epi16(32));
        const __m128i steps = _mm_setr_epi32(static_cast<int>(step[static_cast<size_t>(_mm_extract_epi16(i, 0))]),
                                             static_cast<int>(step[static_cast<size_t>(_mm_extract_epi16(i, 1))]),
                                             static_cast<int>(step[static_cast<size_t>(_mm_extract_epi16(i, 2))]),
                                             static_cast<int>(step[static_cast<size_t>(_mm_extract_epi16(i, 3))]));
        const __m128i part = _mm_and_si128(dz, _mm_set1_epi32(static_cast<int>(mask)));
        const __m128i rise_lanes = _mm_srai_epi32(steps, 16);
        // The low 32 bits of each product, which holds it whole.
        const __m128i even = _mm_mul_epu32(part, rise_lanes);
        const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(part, 32), _mm_srli_epi64(rise_lanes, 32));
        const __m128i product = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(3, 1, 2, 0)),
                                                   _mm_shuffle_epi32(odd, _MM_SHUFFLE(3, 1, 2, 0)));
        const __m128i density =
            _mm_add_epi32(_mm_and_si128(steps, _mm_set1_epi32(0xFFFF)), _mm_sra_epi32(product, count));
        const __m128i q = _mm_packs_epi32(density, density);
        const __m128i over = _mm_cmpgt_epi16(q, _mm_set1_epi16(126));
        return _mm_or_si128(_mm_andnot_si128(over, q), _mm_and_si128(over, _mm_set1_epi16(128)));
    }
#endif
};

}  // namespace

uint32_t fog_density(const registers::RenderConfig& config, uint32_t z) { return Density(config)(z); }

void fog(const registers::RenderConfig& config, pixel::Buffers& b) {
    const Density density(config);
    const uint32_t fc = config.fog_colour;
    const uint32_t fr = expand(fc & 31), fg = expand((fc >> 5) & 31), fb = expand((fc >> 10) & 31);
    const uint32_t fa = (fc >> 16) & 31;
    const bool alpha_only = config.fog_alpha_only;
    uint32_t* const colour = b.colour.data();
    const uint32_t* const depth = b.depth.data();
    const pixel::Attributes* const attributes = b.attributes.data();
    const size_t pixels = b.pixels;
    // Each pixel is fogged alone, so the top layer may go first and the layer beneath edges after;
    // only the band's own rows are shown.
    const auto [own_first, own_end] = b.own_rows();
    const size_t width = 256 * static_cast<size_t>(b.scale);
    const size_t begin = static_cast<size_t>(own_first) * width, end = static_cast<size_t>(own_end) * width;
#ifdef __SSE2__
    // Four pixels at a time: the channels of the four in 16-bit lanes, red and green in one
    // register and blue and alpha in the other, each mixed with one multiplication.
    const __m128i fog_rg = _mm_setr_epi16(static_cast<int16_t>(fr), static_cast<int16_t>(fr), static_cast<int16_t>(fr),
                                          static_cast<int16_t>(fr), static_cast<int16_t>(fg), static_cast<int16_t>(fg),
                                          static_cast<int16_t>(fg), static_cast<int16_t>(fg));
    const __m128i fog_ba = _mm_setr_epi16(static_cast<int16_t>(fb), static_cast<int16_t>(fb), static_cast<int16_t>(fb),
                                          static_cast<int16_t>(fb), static_cast<int16_t>(fa), static_cast<int16_t>(fa),
                                          static_cast<int16_t>(fa), static_cast<int16_t>(fa));
    // With fog on alpha only, red, green and blue keep their values.
    const __m128i keep_rg = alpha_only ? _mm_set1_epi32(-1) : _mm_setzero_si128();
    const __m128i keep_ba = alpha_only ? _mm_setr_epi32(-1, -1, 0, 0) : _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(128), zero = _mm_setzero_si128();
    // Fogs the four pixels from `o` whose attributes `a` have the fog bit. A density of 0 keeps a
    // pixel as it is, as do near pixels under most curves.
    const __m128i clear_before = _mm_set1_epi32(static_cast<int>(density.clear_before));
    auto apply4 = [&](size_t o, __m128i a) __attribute__((always_inline)) {
        const __m128i flag = _mm_slli_epi32(a, 31);  // the fog bit in each lane's sign
        const __m128i z = load4(depth + o);
        if (_mm_movemask_ps(_mm_castsi128_ps(_mm_andnot_si128(_mm_cmpgt_epi32(clear_before, z), flag))) == 0) return;
        const __m128i q16 = density.lanes(z);
        if ((_mm_movemask_epi8(_mm_cmpeq_epi16(q16, zero)) & 0xFF) == 0xFF) return;
        const __m128i rest = _mm_sub_epi16(full, q16);
        const __m128i c = load4(colour + o);
        const Channels channels = split(c);
        const auto mix = [&](__m128i v, __m128i fog, __m128i keep) {
            const __m128i m = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(fog, q16), _mm_mullo_epi16(v, rest)), 7);
            return select(keep, v, m);
        };
        const __m128i word = join({mix(channels.rg, fog_rg, keep_rg), mix(channels.ba, fog_ba, keep_ba)});
        _mm_storeu_si128(reinterpret_cast<__m128i*>(colour + o), select(_mm_srai_epi32(flag, 31), word, c));
    };
    // Rows are whole groups of four.
    for (size_t o = begin; o < end; o += 4) apply4(o, load4(attributes + o));
    // The layer beneath is fogged where the top pixel is an edge (coverage up to 30); there are
    // such pixels only with the layer.
    if (b.attributes.size() < 2 * pixels || b.colour.size() < 2 * pixels || b.depth.size() < 2 * pixels) return;
    const __m128i edge_end = _mm_set1_epi32(31);
    for (size_t o = begin; o < end; o += 4) {
        const __m128i edge = _mm_cmpgt_epi32(edge_end, _mm_srli_epi32(load4(attributes + o), 24));
        if (_mm_movemask_epi8(edge) != 0) apply4(o + pixels, _mm_and_si128(edge, load4(attributes + o + pixels)));
    }
#else
    auto apply = [&](size_t o) __attribute__((always_inline)) {
        const uint32_t q = density(depth[o]);
        const uint32_t c = colour[o];
        uint32_t r = c & 63, g = (c >> 6) & 63, bl = (c >> 12) & 63, a = (c >> 18) & 31;
        if (!alpha_only) {
            r = (fr * q + r * (128 - q)) >> 7;
            g = (fg * q + g * (128 - q)) >> 7;
            bl = (fb * q + bl * (128 - q)) >> 7;
        }
        a = (fa * q + a * (128 - q)) >> 7;
        colour[o] = pixel::colour_word(r, g, bl, a);
    };
    for (size_t o = begin; o < end; ++o)
        if (attributes[o][0] & 1) apply(o);
    for (size_t o = begin; o < end; ++o)
        if (attributes[o][3] <= 30 && (attributes[o + pixels][0] & 1)) apply(o + pixels);
#endif
}

void anti_alias(pixel::Buffers& b) {
    const size_t pixels = b.pixels;
    // Only the band's own rows are shown.
    const auto [own_first, own_end] = b.own_rows();
    const size_t width = 256 * static_cast<size_t>(b.scale);
    const size_t begin = static_cast<size_t>(own_first) * width, end = static_cast<size_t>(own_end) * width;
    uint32_t* const colour = b.colour.data();
#ifdef __SSE2__
    // Four pixels at a time (rows are whole groups of four), most of them without an edge. Each
    // channel mixes in a 16-bit lane; where the layer beneath has alpha 0 the top keeps its colour.
    // With weights c + 1 and 31 - c, the mix of t over u is u + (t - u) * (c + 1) / 32.
    const __m128i edge_end = _mm_set1_epi32(31), one = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128(), low = _mm_setr_epi32(-1, -1, 0, 0);
    const pixel::Attributes* const attributes = b.attributes.data();
    for (size_t o = begin; o < end; o += 4) {
        const __m128i cover = _mm_srli_epi32(load4(attributes + o), 24);
        const __m128i edge = _mm_cmpgt_epi32(edge_end, cover);
        if (_mm_movemask_epi8(edge) == 0) continue;
        const __m128i t = load4(colour + o);
        const Channels top = split(t), beneath = split(load4(colour + o + pixels));
        const __m128i near = _mm_add_epi16(_mm_packs_epi32(cover, cover), one);
        const auto mix = [&](__m128i v, __m128i w) {
            return _mm_add_epi16(w, _mm_srai_epi16(_mm_mullo_epi16(_mm_sub_epi16(v, w), near), 5));
        };
        const __m128i clear = _mm_cmpeq_epi16(beneath.ba, zero);
        const __m128i keep = _mm_unpackhi_epi64(clear, clear);  // the beneath alphas' lanes, twice
        const Channels mixed{select(keep, top.rg, mix(top.rg, beneath.rg)),
                             select(_mm_and_si128(keep, low), top.ba, mix(top.ba, beneath.ba))};
        _mm_storeu_si128(reinterpret_cast<__m128i*>(colour + o), select(edge, join(mixed), t));
    }
#else
    for (size_t o = begin; o < end; ++o) {
        const uint32_t c = b.attributes[o][3];
        if (c > 30) continue;
        const uint32_t t = colour[o], u = colour[o + pixels];
        const uint32_t ta = (t >> 18) & 31, ua = (u >> 18) & 31;
        const uint32_t alpha = (ta * (c + 1) + ua * (31 - c)) >> 5;
        uint32_t rgb = t & 0x3FFFF;
        if (ua != 0) {
            rgb = 0;
            for (uint32_t s = 0; s < 18; s += 6)
                rgb |= ((((t >> s) & 63) * (c + 1) + ((u >> s) & 63) * (31 - c)) >> 5) << s;
        }
        colour[o] = rgb | alpha << 18;
    }
#endif
}

}  // namespace emu_nds::gpu3d::render::finish
