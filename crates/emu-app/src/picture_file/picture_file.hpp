#pragma once
// Picture files a player picks: PNG, JPEG, GIF, WebP, TIFF, TGA, DDS, BMP, ICO, Radiance HDR,
// OpenEXR, the PNM family (PBM, PGM, PPM, PAM, ASCII or binary), QOI and Farbfeld, decoded to
// 8-bit RGBA. The size a file declares is read before any pixel is, and pictures beyond
// 16384 pixels a side or 64 megapixels are refused, told with their size; within them a picture
// reads however well it compresses. A file whose data ends before the pixels its header declares
// is refused, not filled out (a GIF's canvas around its first image is the one part made from no
// data). Float pictures (HDR, OpenEXR, float TIFF) are clamped to 0..1 and then given a 2.2 gamma.
//
// A file's kind is its extension's alone: its bytes are read by that kind's decoder only, so a PNG
// named .jpg is refused. Bytes without a name (a download) are told by their signature.
//
//   auto pixels = picture_file::read(path);  // or decode_by_content(bytes)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu_core/picture_size.hpp"
#include "emu_core/result.hpp"

namespace kivrel::picture_file {

inline constexpr uint32_t MAX_SIDE = emu_core::picture_size::MAX_SIDE;
inline constexpr uint64_t MAX_PIXELS = emu_core::picture_size::MAX_PIXELS;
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

// Refused: the reason, a short phrase ("it is not a readable PNG picture").
using Read = emu_core::Result<Pixels, std::string>;

// Decodes the first picture of the bytes (of an ICO, its directory's first) with the decoder of
// `kind` alone: bytes of another kind are refused.
Read decode(std::span<const uint8_t> bytes, Kind kind);
// Decodes bytes of the kind their signature shows (`sniff`); bytes without one are refused.
Read decode_by_content(std::span<const uint8_t> bytes);
// A file by its extension (an unknown one is refused without reading), then `decode`.
Read read(const std::filesystem::path& path);

}  // namespace kivrel::picture_file
