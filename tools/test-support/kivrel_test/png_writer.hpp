#pragma once
// PNG files written with zlib, for the tests of the readers: any size, depth and interlacing.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivrel_test {

inline std::string png_be32(uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

// A PNG chunk: its length, type, data and CRC.
inline std::string png_chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return png_be32(uint32_t(data.size())) + body + png_be32(uint32_t(crc));
}

// A black grey-scale PNG of `depth` bits a sample (1 or 8), its rows deflated at the best level,
// interlaced or not; `extra` chunks go before its data.
inline std::string black_png(uint32_t w, uint32_t h, uint8_t depth, bool interlaced = false,
                             const std::string& extra = "") {
    auto pass_bytes = [&](uint64_t pw, uint64_t ph) { return pw == 0 || ph == 0 ? 0 : ph * (1 + (pw * depth + 7) / 8); };
    uint64_t raw = 0;
    if (!interlaced) {
        raw = pass_bytes(w, h);
    } else {
        static constexpr int X0[7] = {0, 4, 0, 2, 0, 1, 0}, Y0[7] = {0, 0, 4, 0, 2, 0, 1};
        static constexpr int DX[7] = {8, 8, 4, 4, 2, 2, 1}, DY[7] = {8, 8, 8, 4, 4, 2, 2};
        for (int p = 0; p < 7; ++p)
            raw += pass_bytes(w > uint32_t(X0[p]) ? (w - X0[p] + DX[p] - 1) / DX[p] : 0,
                              h > uint32_t(Y0[p]) ? (h - Y0[p] + DY[p] - 1) / DY[p] : 0);
    }
    const std::vector<uint8_t> rows(raw, 0);  // filter 0 and black samples throughout
    uLongf size = compressBound(uLong(rows.size()));
    std::string data(size, '\0');
    compress2(reinterpret_cast<Bytef*>(data.data()), &size, rows.data(), uLong(rows.size()), 9);
    data.resize(size);
    const std::string header = png_be32(w) + png_be32(h) + char(depth) + std::string(3, '\0') + char(interlaced ? 1 : 0);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) + extra + png_chunk("IDAT", data) +
           png_chunk("IEND", "");
}

}  // namespace kivrel_test
