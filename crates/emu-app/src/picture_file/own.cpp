// Our own readers: the PNM family, Farbfeld, DDS (uncompressed,
// BC1 to BC3) and ICO (its PNG or BMP pictures).

#include <algorithm>
#include <cctype>
#include <cstring>

#include "picture_file/readers.hpp"

namespace kivrel::picture_file::readers {

namespace {

// Each reader below reports any malformed file of its kind with the single message
// `unreadable(kind)`, so callers can compare an error against it.
Read broken(Kind kind) { return emu_core::err(unreadable(kind)); }

// Header words and numbers of the PNM family, with "#" comments.
struct PnmText {
    Bytes bytes;
    // Read position in `bytes`. The P1 to P7 readers start it at 2, just past the magic, and the
    // binary readers later take the samples from here.
    size_t at = 0;

    // Skips white space and whole "#" comments. The comment's closing newline is left for the next
    // pass of the white-space loop, so runs like "  # a\n  # b\n 12" are all passed over.
    void skip() {
        for (;;) {
            while (at < bytes.size() && std::isspace(bytes[at])) ++at;
            if (at < bytes.size() && bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n') ++at;
                continue;
            }
            return;
        }
    }
    // Reads an unsigned decimal. Answers none when no digit is at the cursor or the value goes
    // above 2^32. The check after each digit keeps `v * 10 + 9` within 64 bits; for example,
    // "4294967297" is refused.
    std::optional<uint64_t> number() {
        skip();
        if (at >= bytes.size() || !std::isdigit(bytes[at])) return std::nullopt;
        uint64_t v = 0;
        while (at < bytes.size() && std::isdigit(bytes[at])) {
            v = v * 10 + uint64_t(bytes[at++] - '0');
            if (v > (1ull << 32)) return std::nullopt;
        }
        return v;
    }
    // Reads a token of up to 64 characters. An empty answer means the data ended, and a longer
    // token is split, its remainder read as the next word.
    std::string word() {
        skip();
        std::string w;
        while (at < bytes.size() && !std::isspace(bytes[at]) && w.size() < 64) w += char(bytes[at++]);
        return w;
    }
    // Callers must keep `at` within the data first: `pnm` checks it after each forced one-byte
    // step.
    size_t left() const { return bytes.size() - at; }
};

// Binary samples, 1 to 4 a pixel of 1 byte (or 2, big-endian, when maxval is above 255): grey,
// grey and alpha, RGB or RGBA.
Read binary_samples(PnmText& t, uint64_t w, uint64_t h, uint64_t depth, uint64_t maxval) {
    if (depth < 1 || depth > 4 || maxval < 1 || maxval > 65535) return broken(Kind::Pnm);
    if (auto refused = refused_size(w, h)) return emu_core::err(std::move(*refused));
    const uint64_t sample = maxval > 255 ? 2 : 1;
    // The whole sample area must be present before the output buffer is allocated, so a short file
    // costs no pixel memory.
    if (t.left() < w * h * depth * sample) return broken(Kind::Pnm);
    Pixels out{uint32_t(w), uint32_t(h), std::vector<uint8_t>(size_t(w * h * 4))};
    const uint8_t* data = t.bytes.data() + t.at;
    for (uint64_t i = 0; i < w * h; ++i) {
        uint8_t c[4] = {0, 0, 0, 255};
        for (uint64_t d = 0; d < depth; ++d) {
            const uint8_t* p = data + (i * depth + d) * sample;
            const uint32_t v = sample == 2 ? uint32_t(p[0]) << 8 | p[1] : p[0];
            // Samples above maxval are clamped, then scaled to 8 bits. For example, with maxval
            // 1023 a sample of 512 gives 512 * 255 / 1023 = 127.
            c[d] = uint8_t(std::min<uint64_t>(v, maxval) * 255 / maxval);
        }
        // Grey tuples: the grey value is spread to G and B, and the second sample, when there is
        // one, becomes alpha. Otherwise alpha is 255.
        if (depth <= 2) {
            const uint8_t a = depth == 2 ? c[1] : 255;
            c[1] = c[2] = c[0];
            c[3] = a;
        }
        std::memcpy(&out.rgba[i * 4], c, 4);
    }
    return out;
}

// PAM: a header of keywords up to ENDHDR, then its samples.
Read pam(PnmText& t) {
    // Keywords may come in any order. Any other keyword must be followed by a number, which is
    // read and ignored. Keywords never given stay 0 and are judged further on.
    uint64_t w = 0, h = 0, maxval = 0, depth = 0;
    for (;;) {
        std::string k = t.word();
        if (k.empty()) return broken(Kind::Pnm);
        if (k == "ENDHDR") break;
        // TUPLTYPE's value is a word, not a number, so it is consumed here and ignored.
        if (k == "TUPLTYPE") {
            t.word();
            continue;
        }
        auto v = t.number();
        if (!v) return broken(Kind::Pnm);
        if (k == "WIDTH") w = *v;
        else if (k == "HEIGHT") h = *v;
        else if (k == "DEPTH") depth = *v;
        else if (k == "MAXVAL") maxval = *v;
    }
    // `word` stops at the byte after "ENDHDR", so a single newline there is skipped and the
    // samples start right after it.
    if (t.at < t.bytes.size() && t.bytes[t.at] == '\n') ++t.at;
    if (depth < 1 || depth > 4) return broken(Kind::Pnm);
    return binary_samples(t, w, h, depth, maxval);
}

}  // namespace

// P1 to P7: text and binary bitmaps, grey maps and pixel maps, and PAM.
Read pnm(Bytes bytes) {
    if (bytes.size() < 2 || bytes[0] != 'P') return broken(Kind::Pnm);
    const char kind = char(bytes[1]);
    // The cursor starts just after the two magic bytes, "P" and the kind digit.
    PnmText t{bytes, 2};
    if (kind == '7') return pam(t);
    if (kind < '1' || kind > '6') return broken(Kind::Pnm);
    auto w = t.number(), h = t.number();
    if (!w || !h) return broken(Kind::Pnm);
    if (auto refused = refused_size(*w, *h)) return emu_core::err(std::move(*refused));
    // Bitmaps (P1, P4) keep maxval 1; only grey maps and pixel maps carry a maxval field.
    uint64_t maxval = 1;
    if (kind == '2' || kind == '3' || kind == '5' || kind == '6') {
        auto m = t.number();
        if (!m || *m < 1 || *m > 65535) return broken(Kind::Pnm);
        maxval = *m;
    }
    if (kind == '5' || kind == '6') {  // one white-space byte, then the samples
        // `number` stopped on the first non-digit. Exactly that one byte is stepped over rather
        // than calling `skip`, because the first sample bytes may look like white space or "#". If
        // the file ended at maxval, `at` becomes size + 1, which the next line refuses.
        ++t.at;
        if (t.at > bytes.size()) return broken(Kind::Pnm);
        return binary_samples(t, *w, *h, kind == '5' ? 1 : 3, maxval);
    }
    const uint64_t n = *w * *h;
    if (kind == '4') {  // binary bitmap: rows of bits, 1 is black
        ++t.at;
        // Rows are padded to whole bytes and read most significant bit first. For example, a width
        // of 10 takes 2 bytes a row, and pixel 9 is bit 6 of the second byte. The buffer starts as
        // opaque white, and a set bit clears only RGB.
        const uint64_t row = (*w + 7) / 8;
        if (t.at > bytes.size() || t.left() < row * *h) return broken(Kind::Pnm);
        Pixels out{uint32_t(*w), uint32_t(*h), std::vector<uint8_t>(size_t(n * 4), 255)};
        for (uint64_t y = 0; y < *h; ++y)
            for (uint64_t x = 0; x < *w; ++x)
                if ((bytes[t.at + y * row + x / 8] >> (7 - x % 8)) & 1) std::memset(&out.rgba[(y * *w + x) * 4], 0, 3);
        return out;
    }
    // Text samples: each takes a digit, and all but P1's a separator too; a file too short for
    // its size is refused before the pixels are made.
    const uint64_t samples = n * (kind == '3' ? 3 : 1);
    // As an example, a P2 of 2 × 2 needs at least 7 bytes ("0 0 0 0"), and P3 triples the sample
    // count. P1 digits may touch, so one byte each is enough.
    if (t.left() < (kind == '1' ? samples : samples * 2 - 1)) return broken(Kind::Pnm);
    Pixels out{uint32_t(*w), uint32_t(*h), std::vector<uint8_t>(size_t(n * 4), 255)};
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t c[3];
        if (kind == '1') {
            t.skip();
            // P1 digits are read one character at a time, so "01" is two pixels.
            if (t.at >= bytes.size() || (bytes[t.at] != '0' && bytes[t.at] != '1')) return broken(Kind::Pnm);
            c[0] = c[1] = c[2] = bytes[t.at++] == '1' ? 0 : 255;
        } else {
            const int k = kind == '3' ? 3 : 1;
            for (int j = 0; j < k; ++j) {
                auto v = t.number();
                // Unlike the binary samples, a text sample above maxval is refused rather than
                // clamped.
                if (!v || *v > maxval) return broken(Kind::Pnm);
                c[j] = uint8_t(*v * 255 / maxval);
            }
            if (k == 1) c[1] = c[2] = c[0];
        }
        std::memcpy(&out.rgba[i * 4], c, 3);
    }
    return out;
}

// "farbfeld", width and height big-endian, then 16-bit big-endian RGBA.
Read farbfeld(Bytes bytes) {
    if (bytes.size() < 16 || std::memcmp(bytes.data(), "farbfeld", 8) != 0) return broken(Kind::Farbfeld);
    const uint32_t w = be32(&bytes[8]), h = be32(&bytes[12]);
    if (auto refused = refused_size(w, h)) return emu_core::err(std::move(*refused));
    // The subtraction cannot wrap, since at least 16 bytes are known present. Each pixel takes 8
    // bytes.
    if (bytes.size() - 16 < uint64_t(w) * h * 8) return broken(Kind::Farbfeld);
    Pixels out{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    // Output byte i comes from byte 16 + 2i, the high byte of each big-endian sample: 0xABCD
    // becomes 0xAB.
    for (size_t i = 0; i < out.rgba.size(); ++i) out.rgba[i] = bytes[16 + i * 2];  // the high byte of each
    return out;
}

// DDS ----------------------------------------------------------------------------------------

namespace {

void rgb565(uint16_t c, uint8_t out[4]) {
    // The 5-, 6- and 5-bit fields are stretched to 0..255. For example, a red of 16 gives 16 * 255
    // / 31 = 131.
    const uint32_t r = c >> 11, g = (c >> 5) & 63, b = c & 31;
    out[0] = uint8_t(r * 255 / 31), out[1] = uint8_t(g * 255 / 63), out[2] = uint8_t(b * 255 / 31), out[3] = 255;
}

// The colour half of a BC1/BC2/BC3 block into 16 RGBA pixels. BC1's 3-colour mode (first colour
// not above the second) has a transparent black as its fourth; BC2 and BC3 always use four.
void colour_block(const uint8_t* b, bool three_allowed, uint8_t px[16][4]) {
    const uint16_t c0 = le16(b), c1 = le16(b + 2);
    uint8_t pal[4][4];
    rgb565(c0, pal[0]);
    rgb565(c1, pal[1]);
    // In four-colour mode the two extra colours lie at one third and two thirds of the way between
    // the end points. When `three_allowed` is false (BC2, BC3), equal or ascending end points
    // still take this path.
    if (c0 > c1 || !three_allowed) {
        for (int k = 0; k < 3; ++k) {
            pal[2][k] = uint8_t((2 * pal[0][k] + pal[1][k]) / 3);
            pal[3][k] = uint8_t((pal[0][k] + 2 * pal[1][k]) / 3);
        }
        pal[2][3] = pal[3][3] = 255;
    } else {
        for (int k = 0; k < 3; ++k) pal[2][k] = uint8_t((pal[0][k] + pal[1][k]) / 2), pal[3][k] = 0;
        pal[2][3] = 255, pal[3][3] = 0;
    }
    // Two bits per pixel, lowest first. Pixel i is at column i % 4 and row i / 4, as
    // `block_compressed` places them.
    const uint32_t bits = le32(b + 4);
    for (int i = 0; i < 16; ++i) std::memcpy(px[i], pal[(bits >> (2 * i)) & 3], 4);
}

// BC3's alpha half: two end points and sixteen 3-bit indices.
void alpha_block(const uint8_t* b, uint8_t px[16][4]) {
    uint8_t a[8] = {b[0], b[1]};
    // Descending end points give six interpolated levels; otherwise four, plus 0 and 255 at
    // indices 6 and 7. For example, end points 200 and 100 give level 2 = (6 * 200 + 100) / 7 =
    // 185.
    if (a[0] > a[1])
        for (int i = 1; i < 7; ++i) a[i + 1] = uint8_t(((7 - i) * a[0] + i * a[1]) / 7);
    else {
        for (int i = 1; i < 5; ++i) a[i + 1] = uint8_t(((5 - i) * a[0] + i * a[1]) / 5);
        a[6] = 0, a[7] = 255;
    }
    uint64_t bits = 0;
    // The sixteen 3-bit indices fill 48 bits, packed little-endian in bytes 2 to 7.
    for (int i = 0; i < 6; ++i) bits |= uint64_t(b[2 + i]) << (8 * i);
    for (int i = 0; i < 16; ++i) px[i][3] = a[(bits >> (3 * i)) & 7];
}

Read block_compressed(Bytes data, uint32_t w, uint32_t h, int bc) {
    // Blocks cover 4 × 4 pixels, rounded up, so a width of 5 takes 2 blocks. BC1 blocks are 8
    // bytes; BC2 and BC3 blocks are 16, with their alpha half first and the colour half at offset
    // 8.
    const uint64_t bw = (uint64_t(w) + 3) / 4, bh = (uint64_t(h) + 3) / 4, size = bc == 1 ? 8 : 16;
    if (data.size() < bw * bh * size) return broken(Kind::Dds);
    Pixels out{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    for (uint64_t by = 0; by < bh; ++by)
        for (uint64_t bx = 0; bx < bw; ++bx) {
            const uint8_t* b = data.data() + (by * bw + bx) * size;
            uint8_t px[16][4];
            colour_block(b + (bc == 1 ? 0 : 8), bc == 1, px);
            if (bc == 2)
                for (int i = 0; i < 16; ++i) px[i][3] = uint8_t(((b[i / 2] >> (4 * (i % 2))) & 15) * 17);
            else if (bc == 3)
                alpha_block(b, px);
            for (int i = 0; i < 16; ++i) {
                const uint64_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
                // Pixels of edge blocks that fall past the picture's width or height are dropped.
                if (x < w && y < h) std::memcpy(&out.rgba[(y * w + x) * 4], px[i], 4);
            }
        }
    return out;
}

// One channel through its mask, scaled to 8 bits; `fallback` when the mask is empty.
uint8_t masked(uint32_t v, uint32_t mask, uint8_t fallback) {
    // The early return also keeps `__builtin_ctz` from being called on zero, where its result is
    // undefined.
    if (mask == 0) return fallback;
    const int shift = __builtin_ctz(mask);
    const uint64_t top = mask >> shift;
    // The field is shifted down to its lowest set bit, then scaled by the mask's own maximum. For
    // example, mask 0xF800 with v 0xF800 gives 31 * 255 / 31 = 255.
    return uint8_t(uint64_t((v & mask) >> shift) * 255 / top);
}

Read uncompressed(Bytes data, uint32_t w, uint32_t h, uint32_t bits, const uint32_t mask[4], bool luminance) {
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return broken(Kind::Dds);
    const uint32_t step = bits / 8;
    if (data.size() < uint64_t(w) * h * step) return broken(Kind::Dds);
    Pixels out{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        uint32_t v = 0;
        // Pixel values are little-endian, `bits / 8` bytes each.
        for (uint32_t k = 0; k < step; ++k) v |= uint32_t(data[i * step + k]) << (8 * k);
        uint8_t* d = &out.rgba[i * 4];
        d[0] = masked(v, mask[0], 0);
        d[1] = luminance ? d[0] : masked(v, mask[1], 0);
        d[2] = luminance ? d[0] : masked(v, mask[2], 0);
        d[3] = masked(v, mask[3], 255);
    }
    return out;
}

}  // namespace

// "DDS ", a 124-byte header (the optional DX10 header after it), then the first surface.
Read dds(Bytes bytes) {
    // The header-size field must be 124, so the magic and the header together put the pixel data
    // at offset 128.
    if (bytes.size() < 128 || std::memcmp(bytes.data(), "DDS ", 4) != 0 || le32(&bytes[4]) != 124)
        return broken(Kind::Dds);
    // The header stores the height before the width.
    const uint32_t h = le32(&bytes[12]), w = le32(&bytes[16]);
    if (auto refused = refused_size(w, h)) return emu_core::err(std::move(*refused));
    const uint32_t flags = le32(&bytes[80]);
    const uint8_t* fourcc = &bytes[84];
    const uint32_t bits = le32(&bytes[88]);
    uint32_t mask[4] = {le32(&bytes[92]), le32(&bytes[96]), le32(&bytes[100]), le32(&bytes[104])};
    constexpr uint32_t ALPHAPIXELS = 0x1, ALPHA = 0x2, FOURCC = 0x4, RGB = 0x40, LUMINANCE = 0x20000;
    if (flags & FOURCC) {
        auto is = [&](const char* code) { return std::memcmp(fourcc, code, 4) == 0; };
        if (is("DXT1")) return block_compressed(bytes.subspan(128), w, h, 1);
        if (is("DXT2") || is("DXT3")) return block_compressed(bytes.subspan(128), w, h, 2);
        if (is("DXT4") || is("DXT5")) return block_compressed(bytes.subspan(128), w, h, 3);
        // The DX10 extension adds 20 bytes, so its data starts at 148. Its format field is mapped,
        // code by code, to BC1, BC2, BC3 or one of three 32-bit channel orders.
        if (!is("DX10") || bytes.size() < 148) return broken(Kind::Dds);
        const Bytes data = bytes.subspan(148);
        switch (le32(&bytes[128])) {  // the DXGI format
            case 70: case 71: case 72: return block_compressed(data, w, h, 1);
            case 73: case 74: case 75: return block_compressed(data, w, h, 2);
            case 76: case 77: case 78: return block_compressed(data, w, h, 3);
            case 27: case 28: case 29: {
                const uint32_t rgba[4] = {0xFF, 0xFF00, 0xFF0000, 0xFF000000};
                return uncompressed(data, w, h, 32, rgba, false);
            }
            case 87: case 90: case 91: {
                const uint32_t bgra[4] = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
                return uncompressed(data, w, h, 32, bgra, false);
            }
            case 88: case 92: case 93: {
                const uint32_t bgrx[4] = {0xFF0000, 0xFF00, 0xFF, 0};
                return uncompressed(data, w, h, 32, bgrx, false);
            }
            default: return broken(Kind::Dds);
        }
    }
    // Without a FourCC, the legacy pixel format needs at least one of the RGB, luminance or alpha
    // flags.
    if (!(flags & (RGB | LUMINANCE | ALPHA))) return broken(Kind::Dds);
    // The alpha mask counts only when an alpha flag is set; otherwise alpha falls back to 255. An
    // alpha-only surface has its colour masks cleared, so it reads as black with alpha.
    if (!(flags & (ALPHAPIXELS | ALPHA))) mask[3] = 0;
    if (flags & ALPHA && !(flags & (RGB | LUMINANCE))) mask[0] = mask[1] = mask[2] = 0;
    return uncompressed(bytes.subspan(128), w, h, bits, mask, (flags & LUMINANCE) != 0);
}

// ICO ----------------------------------------------------------------------------------------

// The directory's first picture: a PNG as it stands, or a BMP without its file header whose
// height counts the AND mask too. The BMP is given a file header and its own height.
Read ico(Bytes bytes) {
    if (bytes.size() < 6 || le16(&bytes[0]) != 0 || (le16(&bytes[2]) != 1 && le16(&bytes[2]) != 2))
        return broken(Kind::Ico);
    const uint32_t count = le16(&bytes[4]);
    // The 6-byte header is followed by 16-byte directory entries. Only the first entry is used,
    // but the whole directory must fit in the file.
    if (count == 0 || bytes.size() < 6 + uint64_t(count) * 16) return broken(Kind::Ico);
    const uint8_t* e = &bytes[6];
    const uint64_t size = le32(e + 8), offset = le32(e + 12);
    // At least 40 bytes are required so the BMP info-header fields read below, up to offset 36,
    // lie inside the picture.
    if (offset > bytes.size() || size > bytes.size() - offset || size < 40) return broken(Kind::Ico);
    const Bytes image = bytes.subspan(offset, size);
    if (sniff(image) == Kind::Png) {
        auto png = stb_png(image);
        // Only a plain unreadable PNG is reported as a broken ICO; other errors, such as a refused
        // size, pass through as they are.
        if (!png && png.error() == unreadable(Kind::Png)) return broken(Kind::Ico);
        return png;
    }
    const uint32_t header = le32(&image[0]);
    const int32_t width = int32_t(le32(&image[4])), height = int32_t(le32(&image[8]));
    if (header < 40 || header > image.size() || width <= 0 || height == 0 || height == INT32_MIN)
        return broken(Kind::Ico);
    // The stored height covers both the colour rows and the AND mask, so it is halved: for
    // example, 64 gives 32 rows. The sign is kept for the top-down case.
    const uint32_t rows = uint32_t(height < 0 ? -height : height) / 2;
    if (auto refused = refused_size(uint32_t(width), rows)) return emu_core::err(std::move(*refused));
    const uint32_t bits = le16(&image[14]), compression = le32(&image[16]), used = le32(&image[32]);
    // At 8 bits or fewer, a used-count of 0 means the full 1 << bits entries of 4 bytes each; at 8
    // bits that is 1024 bytes.
    uint64_t palette = bits <= 8 ? uint64_t(used ? used : 1u << bits) * 4 : uint64_t(used) * 4;
    if (header == 40 && compression == 3) palette += 12;  // the three colour masks follow the header
    if (header + palette > image.size()) return broken(Kind::Ico);
    // A 14-byte file header is prepended: "BM", the file size at offset 2, and the pixel offset at
    // offset 10. Bytes 6 to 9 stay zero from the vector's initialisation.
    std::vector<uint8_t> bmp(14 + image.size());
    bmp[0] = 'B', bmp[1] = 'M';
    const uint32_t file_size = uint32_t(bmp.size()), pixels_at = uint32_t(14 + header + palette);
    std::memcpy(&bmp[2], &file_size, 4);
    std::memcpy(&bmp[10], &pixels_at, 4);
    std::memcpy(&bmp[14], image.data(), image.size());
    // The info header's height, at offset 8 of that header, is replaced with the halved height,
    // keeping its sign.
    const int32_t half = height < 0 ? -int32_t(rows) : int32_t(rows);
    std::memcpy(&bmp[14 + 8], &half, 4);
    auto out = stb_bmp(bmp);
    // Any failure of the BMP reader is reported as a broken ICO.
    if (!out) return broken(Kind::Ico);
    return out;
}

}  // namespace kivrel::picture_file::readers
