#include "emu_core/png_data.hpp"

#include <cstring>

namespace emu_core::png_data {

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The bytes of a pass of `w` × `h` pixels of `bits` each: each row a filter byte and its samples.
uint64_t pass_bytes(uint64_t w, uint64_t h, uint64_t bits) { return w == 0 || h == 0 ? 0 : h * (1 + (w * bits + 7) / 8); }

}  // namespace

Holds check(std::span<const uint8_t> b) {
    static constexpr uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (b.size() < 8 || std::memcmp(b.data(), SIGNATURE, 8) != 0) return Holds::Broken;
    uint64_t at = 8;
    auto is = [&](const char* type) { return at + 8 <= b.size() && std::memcmp(&b[at + 4], type, 4) == 0; };
    if (is("CgBI")) at += 12 + uint64_t(be32(&b[at]));
    if (!is("IHDR") || be32(&b[at]) != 13 || b.size() - at < 8 + 13) return Holds::Broken;
    const uint8_t* h = &b[at + 8];
    const uint64_t w = be32(h), rows = be32(h + 4), depth = h[8];
    const uint8_t colour = h[9];
    const uint64_t bits = (colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1) * depth;
    uint64_t raw = 0;
    if (h[12] == 0) {
        raw = pass_bytes(w, rows, bits);
    } else {
        static constexpr int X0[7] = {0, 4, 0, 2, 0, 1, 0}, Y0[7] = {0, 0, 4, 0, 2, 0, 1};
        static constexpr int DX[7] = {8, 8, 4, 4, 2, 2, 1}, DY[7] = {8, 8, 8, 4, 4, 2, 2};
        for (int p = 0; p < 7; ++p)
            raw += pass_bytes(w > uint64_t(X0[p]) ? (w - X0[p] + DX[p] - 1) / DX[p] : 0,
                              rows > uint64_t(Y0[p]) ? (rows - Y0[p] + DY[p] - 1) / DY[p] : 0, bits);
    }
    if (raw > uint64_t(b.size()) * 1032) return Holds::EndsEarly;
    // Each chunk's data lies in the file (a decoder may take memory for what a chunk declares
    // before it reads it); the walk ends at the end chunk or where the bytes do.
    while (at + 8 <= b.size()) {
        const uint64_t length = be32(&b[at]);
        if (length > b.size() - at - 8) return Holds::EndsEarly;
        if (is("IEND")) break;
        at += 12 + length;
    }
    return Holds::Whole;
}

}  // namespace emu_core::png_data
