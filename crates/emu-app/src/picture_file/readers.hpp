#pragma once
// The decoders behind picture_file::decode, one per kind. Each reads the declared size first and
// returns `refused_size` before allocating pixels when it is beyond the limits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "picture_file/picture_file.hpp"

namespace kivrel::picture_file::readers {

using Bytes = std::span<const uint8_t>;

// The refusal for a size beyond the limits (or an empty one); none when the size fits.
std::optional<std::string> refused_size(uint64_t width, uint64_t height);
// "it is not a readable {kind} picture".
std::string unreadable(Kind kind);
// A linear float sample as 8 bits: clamped to 0..1, then a 2.2 gamma (as stb does for HDR).
uint8_t from_linear(float v);

// stb_image: PNG, JPEG, GIF, BMP, TGA and Radiance HDR.
Read stb(Bytes bytes, Kind kind);
Read webp(Bytes bytes);
Read tiff(Bytes bytes);
Read exr(Bytes bytes);
Read qoi(Bytes bytes);
// Our own readers.
Read pnm(Bytes bytes);
Read farbfeld(Bytes bytes);
Read dds(Bytes bytes);
Read ico(Bytes bytes);

}  // namespace kivrel::picture_file::readers
