#pragma once
// Texel decoding of the seven texture formats from a frame's copies of texture and palette memory.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace emu_nds::gpu3d::render::texture {

inline constexpr uint32_t TEXTURE_MASK = 0x7FFFF;
inline constexpr uint32_t PALETTE_SIZE = 0x18000;

// 5-bit to 6-bit channel: 2c + 1, zero stays zero.
inline uint32_t expand(uint32_t c) { return c ? 2 * c + 1 : 0; }

// A 15-bit colour as 6-bit channels r | g << 8 | b << 16: `expand` of the three bytes at once
// (bit 7 of a byte plus 0x7F is set when the byte is not zero).
inline uint32_t widen(uint32_t c) {
    const uint32_t x = (c & 31) | (c & (31u << 5)) << 3 | (c & (31u << 10)) << 6;
    return 2 * x + (((x + 0x7F7F7Fu) >> 7) & 0x010101u);
}

// The little-endian 16-bit word at `p`, in one load.
inline uint32_t le16(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        return p[0] | uint32_t{p[1]} << 8;
    }
}

// One texel coordinate wrapped, mirrored or clamped to 0..size-1 (size a power of two).
inline uint32_t wrap(int32_t i, uint32_t size, bool repeat, bool flip) {
    if (!repeat) return i < 0 ? 0 : static_cast<uint32_t>(i) >= size ? size - 1 : static_cast<uint32_t>(i);
    uint32_t u = static_cast<uint32_t>(i) & (size - 1);
    if (flip && (static_cast<uint32_t>(i) & size)) u = size - 1 - u;
    return u;
}

// `wrap` of one axis without branches, for a size and mode fixed per polygon: clamping bounds
// that a repeating axis never reaches, then the mirror of every other repetition and the mask.
struct Axis {
    int32_t low = 0, high = 7;
    uint32_t shift = 3;  // log2 of the size
    uint32_t flip = 0;   // size - 1 when mirrored, else 0
    uint32_t mask = 7;

    Axis() = default;
    Axis(uint32_t size, bool repeat, bool flip_)
        : low(repeat ? INT32_MIN : 0), high(repeat ? INT32_MAX : static_cast<int32_t>(size - 1)),
          shift(static_cast<uint32_t>(std::countr_zero(size))), flip(repeat && flip_ ? size - 1 : 0), mask(size - 1) {}
    uint32_t operator()(int32_t i) const {
        const uint32_t u = static_cast<uint32_t>(std::clamp(i, low, high));
        return (u ^ (flip & (0u - ((u >> shift) & 1)))) & mask;
    }
};

// The texture of one polygon: its parameters decoded once, texels read on demand.
struct Sampler {
    const uint8_t* image = nullptr;    // 0x80000 bytes
    const uint8_t* palette = nullptr;  // 0x18000 bytes
    uint32_t format = 0;
    uint32_t width = 8, height = 8;
    uint32_t address = 0;       // bytes
    uint32_t palette_base = 0;  // bytes
    bool repeat_s = false, repeat_t = false, flip_s = false, flip_t = false;
    bool transparent_zero = false;
    bool palette_inside = false;  // every palette entry the format can index lies before the end
    bool plain_repeat = false;    // both axes repeat without mirroring: a coordinate wraps by its mask
    Axis axis_s, axis_t;

    Sampler() = default;
    Sampler(const uint8_t* image, const uint8_t* palette, uint32_t parameters, uint32_t palette_base_field);

    // The texel at 1/16-texel coordinates: 6-bit r | g << 8 | b << 16 with its alpha (0-31) << 24.
    uint32_t sample(int32_t s, int32_t t) const {
        uint32_t u = wrap(s >> 4, width, repeat_s, flip_s);
        uint32_t v = wrap(t >> 4, height, repeat_t, flip_t);
        return texel(u, v);
    }
    uint32_t texel(uint32_t u, uint32_t v) const;

    // `sample` and `texel` for a format known at compile time (0 reads nothing).
    template <uint32_t Format>
    [[gnu::always_inline]] uint32_t sample_as(int32_t s, int32_t t) const {
        const auto [u, v] = wrapped(s, t);
        return texel_as<Format>(u, v);
    }
    template <uint32_t Format>
    [[gnu::always_inline]] uint32_t texel_as(uint32_t u, uint32_t v) const {
        const uint32_t n = u + v * width;
        constexpr uint32_t OPAQUE = 31u << 24;
        if constexpr (Format == 1) {
            uint8_t b = byte(address + n);
            uint32_t a3 = b >> 5;
            return entry(b & 31) | (a3 * 4 + a3 / 2) << 24;
        } else if constexpr (Format >= 2 && Format <= 4) {
            const uint32_t i = index_as<Format>(u, v);
            return (i == 0 && transparent_zero) ? 0 : entry(i) | OPAQUE;
        } else if constexpr (Format == 5) {
            return compressed(u, v);
        } else if constexpr (Format == 6) {
            uint8_t b = byte(address + n);
            return entry(b & 7) | uint32_t{static_cast<uint32_t>(b) >> 3} << 24;
        } else if constexpr (Format == 7) {
            uint32_t a = (address + 2 * n) & TEXTURE_MASK & ~1u;
            uint32_t c = le16(image + a);
            return widen(c & 0x7FFF) | ((c & 0x8000) ? OPAQUE : 0);
        } else {
            return 0;
        }
    }

    // The 15-bit palette colour of the texel at 1/16-texel coordinates of the palette formats
    // (2 to 4), whatever its transparency. `Plain` promises `plain_palette`.
    template <uint32_t Format, bool Plain = false>
        requires(Format >= 2 && Format <= 4)
    [[gnu::always_inline]] uint32_t colour_as(int32_t s, int32_t t) const {
        const auto [u, v] = wrapped<Plain>(s, t);
        return raw_entry<Plain>(index_as<Format>(u, v));
    }
    // Both axes repeat without mirroring and every palette entry lies inside: texels need neither
    // clamping nor a wrapped palette read.
    bool plain_palette() const { return plain_repeat && palette_inside; }

private:
    template <bool Plain = false>
    [[gnu::always_inline]] std::pair<uint32_t, uint32_t> wrapped(int32_t s, int32_t t) const {
        if (Plain || plain_repeat)
            return {static_cast<uint32_t>(s >> 4) & axis_s.mask, static_cast<uint32_t>(t >> 4) & axis_t.mask};
        return {axis_s(s >> 4), axis_t(t >> 4)};
    }
    // The palette index of texel (u, v) of the palette formats.
    template <uint32_t Format>
    [[gnu::always_inline]] uint32_t index_as(uint32_t u, uint32_t v) const {
        const uint32_t n = u + v * width;
        if constexpr (Format == 2) return (byte(address + n / 4) >> (2 * (n & 3))) & 3;
        if constexpr (Format == 3) {
            const uint8_t b = byte(address + n / 2);
            return (u & 1) ? b >> 4 : b & 15;
        }
        return byte(address + n);
    }
    uint8_t byte(uint32_t a) const { return image[a & TEXTURE_MASK]; }
    uint32_t palette_word(uint32_t a) const {
        a %= PALETTE_SIZE;
        return palette[a] | uint32_t{palette[a + 1 == PALETTE_SIZE ? 0 : a + 1]} << 8;
    }
    template <bool Plain = false>
    uint32_t raw_entry(uint32_t i) const {
        const uint32_t a = palette_base + 2 * i;
        return (Plain || palette_inside ? le16(palette + a) : palette_word(a)) & 0x7FFF;
    }
    uint32_t entry(uint32_t i) const { return widen(raw_entry(i)); }
    uint32_t compressed(uint32_t u, uint32_t v) const;
};

}  // namespace emu_nds::gpu3d::render::texture
