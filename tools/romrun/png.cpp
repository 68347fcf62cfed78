/*
 * Builds a PNG file in memory. Each RGBA row gets a leading zero filter byte, and the rows are
 * deflated as one block with zlib's compress2. The signature is followed by IHDR, IDAT and IEND
 * chunks, each written by chunk with a big-endian length before it and a CRC after it.
 */
#include "png.hpp"

#include <zlib.h>

#include <cstring>
#include <string_view>

namespace romrun {

namespace {
void be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data) {
    be32(out, static_cast<uint32_t>(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers the type and the data but not the length, so it starts after the four length
    // bytes just written.
    uLong c = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
    be32(out, static_cast<uint32_t>(c));
}
}  // namespace

std::vector<uint8_t> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
    std::vector<uint8_t> raw;
    // Each row is width*4 pixel bytes plus one filter byte, so a 2x3 image holds 3 * 9 = 27 raw
    // bytes.
    raw.reserve(static_cast<size_t>(height) * (width * 4 + 1));
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        const uint8_t* row = rgba.data() + static_cast<size_t>(y) * width * 4;
        raw.insert(raw.end(), row, row + static_cast<size_t>(width) * 4);
    }
    uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packed_len);
    compress2(packed.data(), &packed_len, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
    packed.resize(packed_len);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, no filter method, no interlace
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

}  // namespace romrun
