// The pixel data of the kinds stb_image reads, walked the way stb reads it (its quirks included)
// before stb is given the bytes: the walk counts bytes and pixels and makes none.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "emu_core/png_data.hpp"
#include "picture_file/readers.hpp"

namespace kivrel::picture_file::readers {

namespace {

// TGA: an 18-byte header, the ID, a palette for colour-mapped pictures (stb first skips as many
// bytes as the palette's first index), then the pixels, raw or in packets of up to 128 (a repeated
// pixel or that many raw ones). A pixel is its colour's bytes or its palette index's.
Data tga(Bytes b) {
    if (b.size() < 18) return Data::EndsEarly;
    const bool mapped = b[1] != 0, packets = b[2] >= 8;
    uint64_t at = 18 + uint64_t(b[0]);
    if (mapped) at += uint64_t(le16(&b[3])) + uint64_t(le16(&b[5])) * ((b[7] + 7u) / 8);
    const uint64_t step = (b[16] + 7u) / 8;
    uint64_t left = uint64_t(le16(&b[12])) * le16(&b[14]);
    if (at > b.size()) return Data::EndsEarly;
    if (!packets) return left * step <= b.size() - at ? Data::Whole : Data::EndsEarly;
    while (left > 0) {
        if (at >= b.size()) return Data::EndsEarly;
        const uint8_t head = b[at++];
        const uint64_t n = std::min<uint64_t>((head & 0x7F) + 1u, left);
        const uint64_t bytes = head & 0x80 ? step : n * step;
        if (bytes > b.size() - at) return Data::EndsEarly;
        at += bytes;
        left -= n;
    }
    return Data::Whole;
}

// BMP: rows of the declared bits a pixel, each padded to 4 bytes, from the offset the file
// header gives. The last row's padding may be missing.
Data bmp(Bytes b) {
    if (b.size() < 30) return Data::EndsEarly;
    const uint64_t offset = le32(&b[10]);
    const bool core = le32(&b[14]) == 12;  // the old OS/2 header: 16-bit sides
    const uint64_t w = core ? le16(&b[18]) : le32(&b[18]);
    const uint64_t h = core ? le16(&b[20]) : uint64_t(std::abs(int64_t(int32_t(le32(&b[22])))));
    const uint64_t bits = le16(&b[core ? 24 : 28]);
    if (w == 0 || h == 0) return Data::Whole;  // nothing to read: stb refuses it or makes nothing
    const uint64_t row = (w * bits + 7) / 8, stride = (row + 3) / 4 * 4;
    if (offset > b.size()) return Data::EndsEarly;
    return (h - 1) * stride + row <= b.size() - offset ? Data::Whole : Data::EndsEarly;
}

// Radiance HDR: text lines (the format's, any others, an empty one, then the size), then each
// scan line: flat (4 bytes a pixel) for widths below 8 or from 32768, otherwise "2 2" and the
// width, then per channel runs (above 128: a repeated byte) and dumps (that many bytes). A line
// that does not start so makes stb read everything after it as flat pixels.
Data hdr(Bytes b) {
    size_t at = 0;
    auto line = [&] {
        const uint8_t *from = b.data() + at, *end = std::find(from, b.data() + b.size(), uint8_t('\n'));
        if (end == b.data() + b.size()) return std::optional<std::string>();
        at += size_t(end - from) + 1;
        return std::optional(std::string(from, end));
    };
    if (!line()) return Data::EndsEarly;
    for (;;) {
        auto l = line();
        if (!l) return Data::EndsEarly;
        if (l->empty()) break;
    }
    auto sides = line();
    if (!sides) return Data::EndsEarly;
    // "-Y height +X width", as stb reads it.
    char* rest = nullptr;
    const long h = int(std::strtol(sides->c_str() + std::min<size_t>(3, sides->size()), &rest, 10));
    while (*rest == ' ') ++rest;
    const long w = std::strncmp(rest, "+X ", 3) == 0 ? int(std::strtol(rest + 3, nullptr, 10)) : 0;
    if (w <= 0 || h <= 0) return Data::Broken;
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    auto flat = [&](uint64_t n) { return n * 4 <= b.size() - at ? Data::Whole : Data::EndsEarly; };
    if (w < 8 || w >= 32768) return flat(pixels);
    for (long y = 0; y < h; ++y) {
        if (b.size() - at < 4) return Data::EndsEarly;
        const uint8_t* s = &b[at];
        at += 4;
        if (s[0] != 2 || s[1] != 2 || (s[2] & 0x80)) return flat(pixels - 1);
        if ((long(s[2]) << 8 | s[3]) != w) return Data::Broken;
        for (int channel = 0; channel < 4; ++channel)
            for (long x = 0; x < w;) {
                if (at >= b.size()) return Data::EndsEarly;
                unsigned count = b[at++];
                const bool run = count > 128;
                if (run) count -= 128;
                if (count == 0 || count > unsigned(w - x)) return Data::Broken;
                const size_t bytes = run ? 1 : count;
                if (bytes > b.size() - at) return Data::EndsEarly;
                at += bytes;
                x += long(count);
            }
    }
    return Data::Whole;
}

// GIF: the header and its colour table, extensions, then the first image: its descriptor, its
// own colour table, and its LZW codes in blocks of up to 255 bytes. The codes are followed as
// stb decodes them, counting the pixels each gives, until they cover the image.
Data gif(Bytes b) {
    if (b.size() < 13) return Data::EndsEarly;
    const uint32_t canvas_w = le16(&b[6]), canvas_h = le16(&b[8]);
    size_t at = 13;
    auto table = [&](uint8_t flags) {
        if (flags & 0x80) at += 3 * (size_t(2) << (flags & 7));
    };
    auto byte = [&](int& v) {
        if (at >= b.size()) return false;
        v = b[at++];
        return true;
    };
    table(b[10]);
    uint64_t wanted = 0;  // the first image's pixels
    for (;;) {
        int tag = 0, n = 0;
        if (!byte(tag)) return Data::EndsEarly;
        if (tag == 0x21) {
            if (!byte(n)) return Data::EndsEarly;
            if (n == 0xF9) {
                if (!byte(n)) return Data::EndsEarly;
                at += size_t(n);
                if (n != 4) continue;  // stb goes on from after it, with a tag
            }
            while (byte(n) && n != 0) at += size_t(n);
            if (n != 0) return Data::EndsEarly;
            continue;
        }
        if (tag != 0x2C) return Data::Broken;
        if (at > b.size() || b.size() - at < 9) return Data::EndsEarly;
        const uint32_t x = le16(&b[at]), y = le16(&b[at + 2]), w = le16(&b[at + 4]), h = le16(&b[at + 6]);
        const uint8_t flags = b[at + 8];
        at += 9;
        // The canvas around the image is made from no data (stb takes nine bytes a pixel for
        // it, within the size limits).
        if (x + w > canvas_w || y + h > canvas_h) return Data::Broken;
        table(flags);
        wanted = uint64_t(w) * h;
        break;
    }
    int least = 0;
    if (!byte(least)) return Data::EndsEarly;
    if (least > 12) return Data::Broken;
    if (wanted == 0) return Data::Whole;
    const int clear = 1 << least;
    int size = least + 1, mask = (1 << size) - 1, avail = clear + 2, old = -1, block = 0, valid = 0;
    bool cleared = false;
    uint32_t bits = 0;
    uint64_t given = 0;
    std::array<uint32_t, 8192> length;  // of each code's string
    std::fill_n(length.begin(), clear, 1u);
    for (;;) {
        if (valid < size) {
            int v = 0;
            if (block == 0) {
                if (!byte(block)) return Data::EndsEarly;
                if (block == 0) return Data::EndsEarly;  // the codes end before the pixels do
            }
            --block;
            if (!byte(v)) return Data::EndsEarly;
            bits |= uint32_t(v) << valid;
            valid += 8;
            continue;
        }
        const int code = int(bits & uint32_t(mask));
        bits >>= size;
        valid -= size;
        if (code == clear) {
            size = least + 1;
            mask = (1 << size) - 1;
            avail = clear + 2;
            old = -1;
            cleared = true;
            continue;
        }
        if (code == clear + 1) return Data::EndsEarly;
        if (code > avail || !cleared) return Data::Broken;
        if (old >= 0) {
            if (avail == int(length.size())) return Data::Broken;
            length[size_t(avail++)] = length[size_t(old)] + 1;
        } else if (code == avail) {
            return Data::Broken;
        }
        given += length[size_t(code)];
        if (given >= wanted) return Data::Whole;
        if ((avail & mask) == 0 && avail <= 0x0FFF) mask = (1 << ++size) - 1;
        old = code;
    }
}

}  // namespace

std::string ends_early(Kind kind) { return unreadable(kind) + ": its data ends early"; }

Data stb_data(Bytes bytes, Kind kind) {
    switch (kind) {
        case Kind::Tga: return tga(bytes);
        case Kind::Bmp: return bmp(bytes);
        case Kind::Hdr: return hdr(bytes);
        case Kind::Gif: return gif(bytes);
        case Kind::Png:
            switch (emu_core::png_data::check(bytes)) {
                case emu_core::png_data::Holds::Whole: return Data::Whole;
                case emu_core::png_data::Holds::EndsEarly: return Data::EndsEarly;
                case emu_core::png_data::Holds::Broken: return Data::Broken;
            }
            return Data::Broken;
        default: return Data::Whole;
    }
}

}  // namespace kivrel::picture_file::readers
