#pragma once
// Picture files a player picks: PNG, JPEG, GIF, WebP, TIFF, TGA, DDS, BMP, ICO, Radiance HDR,
// OpenEXR, the PNM family (PBM, PGM, PPM, PAM, ASCII or binary), QOI and Farbfeld, decoded to
// 8-bit RGBA. The size a file declares is read before any pixel is, and pictures beyond
// 16384 pixels a side or 64 megapixels are refused. Float pictures (HDR, OpenEXR, float TIFF)
// are clamped to 0..1 and then given a 2.2 gamma.
//
//   auto pixels = picture_file::read(path);
//   if (!pixels) notice("Cannot add " + name + ": " + pixels.error());

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu_core/result.hpp"

namespace kivrel::picture_file {

inline constexpr uint32_t MAX_SIDE = 16384;
inline constexpr uint64_t MAX_PIXELS = 64'000'000;
// Files larger than this are not read at all.
inline constexpr uint64_t MAX_FILE_BYTES = 1ull << 30;

enum class Kind : uint8_t { Png, Jpeg, Gif, WebP, Tiff, Tga, Dds, Bmp, Ico, Hdr, Exr, Pnm, Qoi, Farbfeld };

// The kind a file name claims by its extension, in any letter case; none for other names.
std::optional<Kind> kind_of(const std::filesystem::path& path);
// The kind the bytes show by their signature; none for TGA (it has none) and unknown bytes.
std::optional<Kind> sniff(std::span<const uint8_t> bytes);
// "PNG", "OpenEXR", ...
std::string_view name(Kind kind);

struct Pixels {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // width × height × 4 bytes, rows top to bottom
};

// The reason a picture is refused, a phrase that follows "Cannot add NAME: ".
using Read = emu_core::Result<Pixels, std::string>;

// Decodes the first picture of the bytes (the largest of an ICO). The bytes' signature decides
// the decoder when they have one, so a file whose extension lies still reads; `claimed` decides
// for bytes without one.
Read decode(std::span<const uint8_t> bytes, Kind claimed);
// A file by its extension (an unknown one is refused without reading), then `decode`.
Read read(const std::filesystem::path& path);

}  // namespace kivrel::picture_file
