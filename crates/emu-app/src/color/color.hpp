#pragma once
// Colour correction: a table of 32768 opaque pixels indexed by 5-bit red, green and blue
// (red × 1024 + green × 32 + blue) that mimics the handheld screens' washed colours.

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

// A copy of the frame in which every pixel whose three colour bytes are 5-bit expansions is
// replaced by its table entry; other pixels are copied unchanged.
emu_core::video::Frame corrected(const emu_core::video::Frame& frame, const Table& table);

}  // namespace kivrel::color
