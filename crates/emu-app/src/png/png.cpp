/*
 * Encodes 8-bit RGB or RGBA pixels as a PNG byte stream. Each row is filtered by trying Sub, Up,
 * Average and Paeth and keeping the one with the smallest sum of signed residues. The filtered
 * rows are deflated by zlib as one stream and wrapped in IHDR, IDAT and IEND chunks. encode first
 * repacks 0xAARRGGBB words into RGB triples and then takes the same path as encode_rgb. A size
 * mismatch or a zlib failure yields an empty vector rather than a partial file.
 */
#include "png/png.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <zlib.h>

namespace kivrel::png {

namespace {

// Appends v most significant byte first, as PNG stores its integers; 0x12345678 becomes 12 34 56
// 78.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t>& out, const char (&type)[5], std::span<const uint8_t> data) {
    put32(out, static_cast<uint32_t>(data.size()));
    // The CRC covers the type and the data but not the length, so its start is taken after the
    // length is written.
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32_z(crc, out.data() + start, out.size() - start);
    put32(out, static_cast<uint32_t>(crc));
}

// Picks whichever of left a, above b and upper-left c is nearest to a + b - c, preferring a and
// then b on ties; for a=10, b=20, c=15, p is 15 and c wins with distance 0.
uint8_t paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    if (pb <= pc) return static_cast<uint8_t>(b);
    return static_cast<uint8_t>(c);
}

// Filters one row of `len` bytes (`bpp` per pixel) against the row above (zeros for the
// first row) into `out` (filter byte first), picking the cheapest of the four filters.
template <size_t bpp>
void filter_row(const uint8_t* row, const uint8_t* above, size_t len, std::array<std::vector<uint8_t>, 4>& tries,
                std::vector<uint8_t>& out) {
    uint64_t best_cost = UINT64_MAX;
    size_t best = 0;
    for (size_t f = 0; f < 4; ++f) {
        auto& t = tries[f];
        t.resize(len);
        uint64_t cost = 0;
        for (size_t i = 0; i < len; ++i) {
            int a = i >= bpp ? row[i - bpp] : 0;
            int b = above[i];
            int c = i >= bpp ? above[i - bpp] : 0;
            // Filters 0 to 3 predict from the left byte, the byte above, their floor average and
            // Paeth; bytes left of the row start count as 0.
            int pred = f == 0 ? a : f == 1 ? b : f == 2 ? (a + b) / 2 : paeth(a, b, c);
            // The subtraction wraps modulo 256, which the decoder's addition undoes.
            uint8_t v = static_cast<uint8_t>(row[i] - pred);
            t[i] = v;
            // The residue is read as signed, so 255 costs 1 rather than 255 and near-misses in
            // either direction count as cheap.
            cost += static_cast<uint64_t>(std::abs(static_cast<int>(static_cast<int8_t>(v))));
        }
        // The strict comparison keeps the earlier filter on ties, and None is never tried.
        if (cost < best_cost) {
            best_cost = cost;
            best = f;
        }
    }
    out.push_back(static_cast<uint8_t>(best + 1));  // Sub 1, Up 2, Average 3, Paeth 4
    out.insert(out.end(), tries[best].begin(), tries[best].end());
}

// Bytes of `bpp` per pixel, colour type 2 (RGB) or 6 (RGBA).
template <size_t bpp>
std::vector<uint8_t> encode_pixels(std::span<const uint8_t> rgb, uint32_t width, uint32_t height) {
    static_assert(bpp == 3 || bpp == 4);
    size_t stride = static_cast<size_t>(width) * bpp;
    // Empty on a zero size or on a buffer that is not exactly width * height * bpp bytes.
    if (width == 0 || height == 0 || rgb.size() != stride * height) return {};

    std::vector<uint8_t> filtered;
    // Each row gains one leading filter-type byte.
    filtered.reserve((stride + 1) * height);
    // zeros serves as the row above the first row, as PNG filtering requires.
    std::vector<uint8_t> zeros(stride, 0);
    // tries is reused across rows, so its four buffers are allocated once.
    std::array<std::vector<uint8_t>, 4> tries;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = rgb.data() + stride * y;
        const uint8_t* above = y ? row - stride : zeros.data();
        filter_row<bpp>(row, above, stride, tries, filtered);
    }

    z_stream z{};
    if (deflateInit(&z, 6) != Z_OK) return {};
    // deflateBound sizes the output for the worst case, so the loop normally finishes without
    // running out of room.
    std::vector<uint8_t> packed(deflateBound(&z, static_cast<uLong>(filtered.size())));
    constexpr size_t piece = size_t(1) << 30;  // zlib counts in 32 bits
    size_t fed = 0, made = 0;
    int r = Z_OK;
    while (true) {
        // Input and output go to zlib in pieces of at most 2^30 bytes because avail_in and
        // avail_out are 32-bit; Z_FINISH is passed only with the last piece of input.
        size_t in = std::min(filtered.size() - fed, piece);
        size_t room = std::min(packed.size() - made, piece);
        z.next_in = filtered.data() + fed;
        z.avail_in = static_cast<uInt>(in);
        z.next_out = packed.data() + made;
        z.avail_out = static_cast<uInt>(room);
        r = deflate(&z, fed + in == filtered.size() ? Z_FINISH : Z_NO_FLUSH);
        size_t took = in - z.avail_in, wrote = room - z.avail_out;
        fed += took;
        made += wrote;
        // Stops at the end of the stream, on a real error, or when a call made no progress;
        // Z_BUF_ERROR on its own only means that this call could not progress.
        if (r == Z_STREAM_END || (r != Z_OK && r != Z_BUF_ERROR) || (took == 0 && wrote == 0)) break;
    }
    deflateEnd(&z);
    // Anything short of a finished stream gives an empty result.
    if (r != Z_STREAM_END) return {};
    packed.resize(made);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    uint8_t colour = bpp == 4 ? 6 : 2;  // RGBA or RGB
    ihdr.insert(ihdr.end(), {8, colour, 0, 0, 0});  // 8 bits, deflate, adaptive filtering, no interlace
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

}  // namespace

std::vector<uint8_t> encode_rgb(std::span<const uint8_t> rgb, uint32_t width, uint32_t height) {
    return encode_pixels<3>(rgb, width, height);
}

std::vector<uint8_t> encode_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
    return encode_pixels<4>(rgba, width, height);
}

// 0xFF336699 becomes the triple 33 66 99; the top byte is ignored.
std::vector<uint8_t> encode(std::span<const uint32_t> pixels, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0 || pixels.size() != static_cast<size_t>(width) * height) return {};
    std::vector<uint8_t> rgb;
    rgb.reserve(pixels.size() * 3);
    for (uint32_t p : pixels) {
        rgb.push_back(static_cast<uint8_t>(p >> 16));
        rgb.push_back(static_cast<uint8_t>(p >> 8));
        rgb.push_back(static_cast<uint8_t>(p));
    }
    return encode_rgb(rgb, width, height);
}

}  // namespace kivrel::png
