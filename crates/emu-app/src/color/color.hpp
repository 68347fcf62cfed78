#pragma once
// Colour correction: a table of 32768 opaque pixels indexed by the consoles' own 15-bit colour
// (red in bits 0-4, green in bits 5-9, blue in bits 10-14) that mimics the handheld screens'
// washed colours.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "emu_core/video.hpp"

namespace kivrel::color {

enum class Profile : uint8_t { GameBoy = 0, Gba = 1 };

using Table = std::vector<uint32_t>;

inline constexpr size_t TABLE_SIZE = 32768;

Table build(Profile profile);

// True when the byte is the usual widening of a 5-bit value (top five bits, then their top three).
constexpr bool is_five_bit_expansion(uint8_t b) { return static_cast<uint8_t>((b & 0xF8) | (b >> 5)) == b; }

// The table entry of a pixel whose three colour bytes are 5-bit expansions; any other pixel as it is.
inline uint32_t correct(uint32_t pixel, const Table& table) {
    const uint8_t r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
    if (!is_five_bit_expansion(r) || !is_five_bit_expansion(g) || !is_five_bit_expansion(b)) return pixel;
    return table[uint32_t(r >> 3) | uint32_t(g >> 3) << 5 | uint32_t(b >> 3) << 10];
}

// A copy of the frame in which every pixel whose three colour bytes are 5-bit expansions is
// replaced by its table entry; other pixels are copied unchanged.
emu_core::video::Frame corrected(const emu_core::video::Frame& frame, const Table& table);

}  // namespace kivrel::color
