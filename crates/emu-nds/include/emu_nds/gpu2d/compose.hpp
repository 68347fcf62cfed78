#pragma once
// The per-line layer record of a 2D engine and the colour effects that combine its layers.

#include <array>
#include <cstdint>

namespace emu_nds::gpu2d::compose {

// Layer identifiers during composition.
inline constexpr unsigned LAYER_SPRITES = 4;
inline constexpr unsigned LAYER_BACKDROP = 5;
inline constexpr unsigned LAYER_NONE = 6;

struct SpritePixel {
    uint32_t colour = 0;  // 0: no sprite; else bit 31 and BGR555
    uint8_t priority = 0;
    uint8_t mode = 0;  // 0 normal, 1 semi-transparent, 2 bitmap sprite
    uint8_t alpha = 0;
    bool operator==(const SpritePixel&) const = default;
};

// One line's layers: background pixels (0 transparent, bit 31 opaque with BGR555, bit 30 marks a
// 3D pixel holding RGB666 and alpha in bits 18-22), sprite pixels and window bytes.
struct LineLayers {
    std::array<uint8_t, 4> drawn{};
    std::array<SpritePixel, 256> sprites{};
    std::array<std::array<uint32_t, 256>, 4> backgrounds{};
    std::array<uint8_t, 256> window{};
    LineLayers() { window.fill(0x3F); }
    bool operator==(const LineLayers&) const = default;
};

// BGR555 to RGB666: each channel c becomes 2c + 1, zero stays zero.
inline uint32_t rgb666(uint32_t c) {
    auto ch = [](uint32_t v) { return v ? v * 2 + 1 : 0; };
    return ch(c & 31) | ch((c >> 5) & 31) << 6 | ch((c >> 10) & 31) << 12;
}

// The colour as RGB666 whatever the layer kind.
inline uint32_t layer_rgb666(uint32_t pixel) {
    return (pixel & 0x40000000u) ? (pixel & 0x3FFFF) : rgb666(pixel & 0x7FFF);
}

// `layer_rgb666` without branches, for whole lines.
inline uint32_t layer_rgb666_flat(uint32_t pixel) {
    auto ch = [](uint32_t v) { return v * 2 + (v != 0); };
    const uint32_t widened = ch(pixel & 31) | ch((pixel >> 5) & 31) << 6 | ch((pixel >> 10) & 31) << 12;
    return (pixel & 0x40000000u) ? (pixel & 0x3FFFF) : widened;
}

struct Effects {
    std::array<uint64_t, 4> order{};
    uint16_t bldcnt = 0;
    uint32_t eva = 0, evb = 0, evy = 0;
    uint64_t count = 0;
    uint32_t backdrop = 0x80000000u;
    uint32_t priorities = 0;

    // The RGB666 colour of a pixel given its two visible layers; colours as layer pixels.
    uint32_t apply(bool enabled, unsigned top_layer, uint32_t top, unsigned second_layer, uint32_t second,
                   uint8_t sprite_mode, uint8_t sprite_alpha) const {
        if (!enabled || plain(top_layer, second_layer)) return layer_rgb666(top);
        return blend(enabled, top_layer, top, second_layer, second, sprite_mode, sprite_alpha);
    }
    // True when a pixel with these layers shows its top colour as it is: the layer below is no
    // second target and the top one takes no brightness change.
    bool plain(unsigned top_layer, unsigned second_layer) const {
        bool second_target = second_layer != LAYER_NONE && ((bldcnt >> (8 + second_layer)) & 1);
        bool brightness = ((bldcnt >> top_layer) & 1) && ((bldcnt >> 6) & 3) >= 2;
        return !second_target && !brightness;
    }
    // True when every pixel shows its top colour as it is: no second targets, no brightness change.
    bool never_blends() const { return (bldcnt & 0x3F00) == 0 && ((bldcnt >> 6) & 3) < 2; }
    // `apply` worked out in full, for every pixel.
    uint32_t blend(bool enabled, unsigned top_layer, uint32_t top, unsigned second_layer, uint32_t second,
                   uint8_t sprite_mode, uint8_t sprite_alpha) const;
    bool operator==(const Effects&) const = default;
};

}  // namespace emu_nds::gpu2d::compose
