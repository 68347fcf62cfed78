/*
 * Encodes 8-bit RGBA pixels as a minimal PNG. Each row gets a leading filter byte of zero, and the
 * rows are deflated with zlib at level 9. The result is wrapped after the signature in an IHDR
 * chunk, a single IDAT chunk and an IEND chunk. Each chunk is framed as a big-endian length, the
 * type, the data and a CRC-32 over type and data.
 */
#include <zlib.h>

#include "library/pictures.hpp"

namespace kivrel::library {

namespace {

// Big-endian: 0x0000000D appends 00 00 00 0D.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t>& out, const char (&type)[5], const std::vector<uint8_t>& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0L, Z_NULL, 0);
    // The CRC covers the four type bytes and the data but not the length, so it starts at start,
    // which lies after the length already appended.
    crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
    put32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::optional<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
    // Rejects a zero width or height and any buffer whose length is not width*height*4; a 2x2
    // picture needs exactly 16 bytes.
    if (rgba.size() != size_t(width) * height * 4 || width == 0 || height == 0) return std::nullopt;
    std::vector<uint8_t> raw;
    raw.reserve((size_t(width) * 4 + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        auto row = rgba.subspan(size_t(y) * width * 4, size_t(width) * 4);
        raw.insert(raw.end(), row.begin(), row.end());
    }
    // compressBound gives a capacity compress2 cannot exceed; compress2 then sets packed_size to
    // the bytes actually written, and the vector is cut to that.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        return std::nullopt;
    packed.resize(packed_size);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter method, no interlace
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

}  // namespace kivrel::library
