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
// Float RGBA samples as 8-bit ones: colour through `from_linear`, alpha clamped and scaled.
void to_bytes(const float* rgba, size_t samples, uint8_t* out);
Pixels from_floats(uint32_t width, uint32_t height, const float* rgba);
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// "it is not a readable {kind} picture: its data ends early": the file ends (or its data does)
// before the pixels its header declares.
std::string ends_early(Kind kind);

// What the pixel data of a TGA, BMP, Radiance HDR, GIF or PNG holds, walked as stb reads it but
// without making a pixel. stb takes memory for the whole picture first and reads what is missing
// as zeros (a GIF's first frame: as background), so a few bytes could claim a picture of any
// size; and it reads an HDR run of length 0 for ever. A PNG is not inflated: its chunks must lie
// in the file and it must be large enough for deflate to give its rows (emu_core::png_data; stb
// refuses one short of its rows, but only after taking memory for them all).
enum class Data : uint8_t { Whole, EndsEarly, Broken };
Data stb_data(Bytes bytes, Kind kind);

// stb_image, one private copy per kind that knows that kind alone.
Read stb_png(Bytes bytes);
Read stb_gif(Bytes bytes);
Read stb_bmp(Bytes bytes);
Read stb_tga(Bytes bytes);
Read stb_hdr(Bytes bytes);
Read jpeg(Bytes bytes);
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
