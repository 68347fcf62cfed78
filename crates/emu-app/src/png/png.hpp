#pragma once
// The one PNG writer, on zlib: 8-bit RGB or RGBA, no interlacing, deflate level 6, each row
// filtered with whichever of Sub, Up, Average and Paeth gives the smallest sum of absolute
// (signed) filtered bytes. Only IHDR, IDAT and IEND are written.
//
//   auto bytes = png::encode(frame.pixels, frame.width, frame.height);

#include <cstdint>
#include <span>
#include <vector>

namespace kivrel::png {

// Pixels as 0xAARRGGBB, row by row; alpha is dropped. Empty for a picture without
// pixels or one whose pixel count does not match.
std::vector<uint8_t> encode(std::span<const uint32_t> pixels, uint32_t width, uint32_t height);

// RGB triples, row by row.
std::vector<uint8_t> encode_rgb(std::span<const uint8_t> rgb, uint32_t width, uint32_t height);

// RGBA quadruples, row by row; alpha is kept.
std::vector<uint8_t> encode_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

}  // namespace kivrel::png
