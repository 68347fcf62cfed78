/*
 * Builds a colour-correction lookup table covering every 15-bit console colour. Each 5-bit channel
 * is made linear with the profile's gamma, mixed through a 3×3 matrix, clamped to 0..1 and
 * re-encoded with gamma 1/2.2. The result is packed as an opaque 0xAARRGGBB word. corrected
 * applies such a table to a whole frame through the inline correct.
 */
#include "color/color.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kivrel::color {

namespace {

struct Weights {
    float gamma;
    std::array<std::array<float, 3>, 3> rows;
};

// Each row gives one output channel as a mix of red, green and blue inputs. The Gba profile also
// uses the steeper input gamma 3.2.
constexpr Weights kGameBoy = {2.2f, {{{0.82f, 0.12f, 0.06f}, {0.04f, 0.78f, 0.18f}, {0.16f, 0.10f, 0.74f}}}};
constexpr Weights kGba = {3.2f, {{{0.80f, 0.18f, 0.02f}, {0.06f, 0.82f, 0.12f}, {0.16f, 0.06f, 0.78f}}}};

uint32_t channel(const std::array<float, 3>& row, float r, float g, float b) {
    const float v = std::clamp(row[0] * r + row[1] * g + row[2] * b, 0.0f, 1.0f);
    return static_cast<uint32_t>(std::lround(std::pow(v, 0.45454544f) * 255.0f));
}

}  // namespace

Table build(Profile profile) {
    const Weights& w = profile == Profile::Gba ? kGba : kGameBoy;
    std::array<float, 32> lin{};
    for (int i = 0; i < 32; ++i) lin[i] = std::pow(static_cast<float>(i) / 31.0f, w.gamma);
    Table t(TABLE_SIZE);
    for (uint32_t i = 0; i < TABLE_SIZE; ++i) {
        // Index bits 0-4 select red, 5-9 green and 10-14 blue; for example, index 31 is full red
        // with no green or blue.
        const float r = lin[i & 31], g = lin[(i >> 5) & 31], b = lin[(i >> 10) & 31];
        t[i] = 0xFF000000u | channel(w.rows[0], r, g, b) << 16 | channel(w.rows[1], r, g, b) << 8 |
               channel(w.rows[2], r, g, b);
    }
    return t;
}

emu_core::video::Frame corrected(const emu_core::video::Frame& frame, const Table& table) {
    emu_core::video::Frame out = frame;
    // A table of the wrong size is not used, so the frame comes back unchanged instead of being
    // indexed out of range.
    if (table.size() != TABLE_SIZE) return out;
    for (auto& p : out.pixels) p = correct(p, table);
    return out;
}

}  // namespace kivrel::color
