#pragma once
// Tiny picture files of every kind Guide reads, made in the test: through the writers of the
// libraries where Debian has one (stb_image_write, libwebp, libtiff, tinyexr), by hand otherwise.

#include <tiffio.h>
#include <tinyexr.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <stb/stb_image_write.h>

#include "kivrel_test/png_writer.hpp"
#include "kivrel_test/temp_dir.hpp"

namespace picture_fixtures {

inline void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
}

// Two pixels, red (opaque) and blue (transparent), as RGBA.
inline const uint8_t RED_BLUE[8] = {255, 0, 0, 255, 0, 0, 255, 0};

inline std::string png(int w = 2, int h = 1, const uint8_t* rgba = RED_BLUE) {
    std::string out;
    stbi_write_png_to_func(append, &out, w, h, 4, rgba, w * 4);
    return out;
}

// A grey PNG of any size.
inline std::string grey_png(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * h * 4, 128);
    return png(w, h, px.data());
}

inline std::string stb_written(const char* kind) {
    std::string out;
    const std::string k = kind;
    if (k == "bmp") stbi_write_bmp_to_func(append, &out, 2, 1, 4, RED_BLUE);
    if (k == "tga") stbi_write_tga_to_func(append, &out, 2, 1, 4, RED_BLUE);
    if (k == "jpg") {
        std::vector<uint8_t> red(8 * 8 * 3);
        for (size_t i = 0; i < red.size(); i += 3) red[i] = 255;
        stbi_write_jpg_to_func(append, &out, 8, 8, 3, red.data(), 95);
    }
    if (k == "hdr") {
        // 2.0 clamps to white; 0.5 becomes 186 after the 2.2 gamma.
        const float px[3] = {2.0f, 0.5f, 0.0f};
        stbi_write_hdr_to_func(append, &out, 1, 1, 3, px);
    }
    return out;
}

// One red pixel: a global palette of two colours and an image of index 0.
inline std::string gif() {
    const uint8_t bytes[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 255, 0, 0, 0, 0, 0,
                             0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, 0x3B};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A picture of four colours (black, red, green, blue; `index` gives each pixel's) as a GIF whose
// LZW codes are made as an encoder makes them: strings of earlier codes, the code size growing.
inline std::string lzw_gif(uint16_t w, uint16_t h, bool interlaced, int (*index)(int x, int y)) {
    std::vector<int> rows;
    if (!interlaced)
        for (int y = 0; y < h; ++y) rows.push_back(y);
    else
        for (auto [from, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
            for (int y = from; y < h; y += step) rows.push_back(y);
    std::string codes;
    uint32_t bits = 0;
    int held = 0, size = 3, next = 6;
    auto put = [&](int code) {
        bits |= uint32_t(code) << held;
        for (held += size; held >= 8; held -= 8, bits >>= 8) codes += char(bits & 0xFF);
    };
    std::map<std::pair<int, int>, int> table;  // (prefix code, next index) to code
    put(4);                                    // clear
    int string = -1;
    for (int y : rows)
        for (int x = 0; x < w; ++x) {
            const int i = index(x, y);
            if (string < 0) {
                string = i;
                continue;
            }
            if (auto found = table.find({string, i}); found != table.end()) {
                string = found->second;
                continue;
            }
            put(string);
            if (next >= (1 << size) && size < 12) ++size;
            if (next < 4096) table[{string, i}] = next++;
            string = i;
        }
    put(string);
    put(5);  // end
    if (held > 0) codes += char(bits & 0xFF);
    std::string s = std::string("GIF89a") + char(w) + char(w >> 8) + char(h) + char(h >> 8);
    s += std::string("\x81\x00\x00", 3);
    s += std::string("\x00\x00\x00\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF", 12);
    s += std::string("\x2C\x00\x00\x00\x00", 5) + char(w) + char(w >> 8) + char(h) + char(h >> 8);
    s += char(interlaced ? 0x40 : 0) + std::string("\x02", 1);
    for (size_t at = 0; at < codes.size(); at += 255) {
        const std::string block = codes.substr(at, 255);
        s += char(block.size()) + block;
    }
    return s + std::string("\x00\x3B", 2);
}

inline std::string webp() {
    uint8_t* out = nullptr;
    size_t n = WebPEncodeLosslessRGBA(RED_BLUE, 2, 1, 8, &out);
    std::string s(reinterpret_cast<const char*>(out), n);
    WebPFree(out);
    return s;
}

// A 2 × 1 animation of two frames: red and blue, then all green.
inline std::string animated_webp() {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(2, 1, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    const uint8_t green[8] = {0, 255, 0, 255, 0, 255, 0, 255};
    int at = 0;
    for (const uint8_t* rgba : {RED_BLUE, green}) {
        WebPPicture frame;
        WebPPictureInit(&frame);
        frame.use_argb = 1;
        frame.width = 2;
        frame.height = 1;
        WebPPictureImportRGBA(&frame, rgba, 8);
        WebPAnimEncoderAdd(encoder, &frame, at, &config);
        WebPPictureFree(&frame);
        at += 100;
    }
    WebPAnimEncoderAdd(encoder, nullptr, at, nullptr);
    WebPData data;
    WebPDataInit(&data);
    WebPAnimEncoderAssemble(encoder, &data);
    std::string s(reinterpret_cast<const char*>(data.bytes), data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return s;
}

// An 8-bit RGB TIFF (LZW), or one of 32-bit float samples.
inline std::string tiff(const std::filesystem::path& dir, bool floats = false) {
    const auto path = dir / (floats ? "float.tif" : "rgb.tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2u);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1u);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
    if (floats) {
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        float row[6] = {1.5f, 0.25f, -1.0f, 0.0f, 0.0f, 1.0f};
        TIFFWriteScanline(t, row, 0, 0);
    } else {
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        uint8_t row[6] = {255, 0, 0, 0, 0, 255};
        TIFFWriteScanline(t, row, 0, 0);
    }
    TIFFClose(t);
    return kivrel_test::read_file(path);
}

// A 2 × 1 RGBA OpenEXR of 32-bit floats: (-1, 0.25, 4) and (0, 0, 1).
inline std::string exr(const std::filesystem::path& dir) {
    const float px[8] = {-1.0f, 0.25f, 4.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f};
    const auto path = dir / "a.exr";
    const char* err = nullptr;
    if (SaveEXR(px, 2, 1, 4, 0, path.c_str(), &err) != TINYEXR_SUCCESS) FreeEXRErrorMessage(err);
    return kivrel_test::read_file(path);
}

inline std::string be32(uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}
inline std::string le32(uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    return std::string(b, 4);
}
inline std::string le16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }

// Red then blue as two QOI_OP_RGB chunks.
inline std::string qoi(uint32_t w = 2, uint32_t h = 1) {
    std::string s = "qoif" + be32(w) + be32(h) + std::string("\x04\x00", 2);
    s += std::string("\xFE\xFF\x00\x00", 4) + std::string("\xFE\x00\x00\xFF", 4);
    s += std::string(7, '\0') + "\x01";
    return s;
}

// A DDS header; `fourcc` empty for uncompressed pixels with the masks given.
inline std::string dds_header(uint32_t w, uint32_t h, const std::string& fourcc, uint32_t bits = 0,
                              const uint32_t* masks = nullptr, uint32_t flags = 0) {
    std::string s = "DDS " + le32(124) + le32(0x1007) + le32(h) + le32(w) + std::string(4 * 2, '\0') + le32(1);
    s += std::string(11 * 4, '\0');
    s += le32(32) + le32(fourcc.empty() ? flags : 0x4);
    s += fourcc.empty() ? std::string(4, '\0') : fourcc;
    s += le32(bits);
    for (int i = 0; i < 4; ++i) s += le32(masks ? masks[i] : 0);
    s += le32(0x1000) + std::string(16, '\0');
    return s;
}

// One BC1 block, 4 × 4: colour 0 red, colour 1 blue, every pixel index 0 but the second, 1.
inline std::string dds_bc1() {
    return dds_header(4, 4, "DXT1") + le16(0xF800) + le16(0x001F) + le32(0x4);
}

// Uncompressed 32-bit BGRA, two pixels.
inline std::string dds_bgra() {
    const uint32_t masks[4] = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    return dds_header(2, 1, "", 32, masks, 0x41) + le32(0xFFFF0000) + le32(0x000000FF);
}

// An icon of a 1 × 1 BMP picture (24-bit, green) and the 2 × 1 PNG, in that directory order or
// the PNG first; or of the BMP alone.
inline std::string ico(bool with_png = true, bool png_first = false) {
    std::string dib = le32(40) + le32(1) + le32(2) + le16(1) + le16(24) + le32(0) + le32(0) + std::string(16, '\0');
    dib += std::string("\x00\xFF\x00\x00", 4);  // the one row (BGR, padded to 4)
    dib += std::string(4, '\0');              // the AND mask row
    const std::string p = png();
    const uint16_t count = with_png ? 2 : 1;
    std::string s = le16(0) + le16(1) + le16(count);
    const uint32_t at = 6 + 16u * count;
    const std::string bmp_entry = std::string{1, 1, 0, 0} + le16(1) + le16(24) + le32(uint32_t(dib.size()));
    const std::string png_entry = std::string{2, 1, 0, 0} + le16(1) + le16(32) + le32(uint32_t(p.size()));
    if (!with_png) return s + bmp_entry + le32(at) + dib;
    if (png_first) return s + png_entry + le32(at) + bmp_entry + le32(at + uint32_t(p.size())) + p + dib;
    return s + bmp_entry + le32(at) + png_entry + le32(at + uint32_t(dib.size())) + dib + p;
}

inline std::string farbfeld(uint32_t w = 1, uint32_t h = 1) {
    return "farbfeld" + be32(w) + be32(h) + std::string("\x12\x00\x34\x00\x56\x00\x00\x00", 8);
}

// Pictures of one colour that compress far: a few bytes for many pixels, as encoders make them
// (and kivrel_test::black_png).
using kivrel_test::black_png;
using kivrel_test::png_chunk;

// A lossless WebP of one colour.
inline std::string one_colour_webp(int w, int h, uint32_t rgba) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4)
        for (int k = 0; k < 4; ++k) px[i + k] = uint8_t(rgba >> (24 - 8 * k));
    uint8_t* out = nullptr;
    const size_t n = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out);
    std::string s(reinterpret_cast<const char*>(out), n);
    WebPFree(out);
    return s;
}

// A white bilevel TIFF page in one CCITT Group 4 strip.
inline std::string white_page_tiff(const std::filesystem::path& dir, uint32_t w, uint32_t h) {
    const auto path = dir / "page.tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    const std::vector<uint8_t> row((w + 7) / 8, 0);
    for (uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, const_cast<uint8_t*>(row.data()), y, 0);
    TIFFClose(t);
    return kivrel_test::read_file(path);
}

// A run-length TGA of one colour (BGRA), in packets of 128 repeated pixels.
inline std::string one_colour_tga(uint16_t w, uint16_t h, uint32_t bgra) {
    std::string s = std::string("\0\0\x0A", 3) + std::string(9, '\0') + le16(w) + le16(h) + "\x20\x28";
    for (uint64_t left = uint64_t(w) * h; left > 0;) {
        const uint64_t n = std::min<uint64_t>(left, 128);
        s += char(0x80 | (n - 1)) + le32(bgra);
        left -= n;
    }
    return s;
}

// A BMP of one bit a pixel, all of its palette's second colour (BGR).
inline std::string one_bit_bmp(uint32_t w, uint32_t h, uint32_t bgr) {
    const uint32_t stride = (w + 31) / 32 * 4, pixels_at = 14 + 40 + 8;
    std::string s = "BM" + le32(pixels_at + stride * h) + le32(0) + le32(pixels_at);
    s += le32(40) + le32(w) + le32(h) + le16(1) + le16(1) + le32(0) + le32(stride * h) + le32(2835) + le32(2835) +
         le32(2) + le32(0);
    s += le32(0) + le32(bgr);
    return s + std::string(size_t(stride) * h, '\xFF');
}

// A DDS of BC1 blocks, every block one colour (RGB 5:6:5).
inline std::string one_colour_bc1(uint32_t w, uint32_t h, uint16_t colour) {
    std::string s = dds_header(w, h, "DXT1");
    const std::string block = le16(colour) + le16(colour) + le32(0);
    for (uint64_t n = uint64_t((w + 3) / 4) * ((h + 3) / 4); n > 0; --n) s += block;
    return s;
}

// A Radiance HDR of one colour, its scan lines in runs as stb writes them.
inline std::string one_colour_hdr(int w, int h, float r, float g, float b) {
    std::vector<float> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); i += 3) px[i] = r, px[i + 1] = g, px[i + 2] = b;
    std::string out;
    stbi_write_hdr_to_func(append, &out, w, h, 3, px.data());
    return out;
}

// An OpenEXR of one colour (ZIP-compressed, as tinyexr writes pictures of 16 rows and more).
inline std::string one_colour_exr(const std::filesystem::path& dir, int w, int h, float r, float g, float b) {
    std::vector<float> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); i += 3) px[i] = r, px[i + 1] = g, px[i + 2] = b;
    const auto path = dir / "plain.exr";
    const char* err = nullptr;
    if (SaveEXR(px.data(), w, h, 3, 0, path.c_str(), &err) != TINYEXR_SUCCESS) FreeEXRErrorMessage(err);
    return kivrel_test::read_file(path);
}

// A QOI of one colour: the first pixel, then runs of 62.
inline std::string one_colour_qoi(uint32_t w, uint32_t h, uint32_t rgb) {
    std::string s = "qoif" + be32(w) + be32(h) + std::string("\x03\x00", 2);
    s += std::string("\xFE", 1) + char(rgb >> 16) + char(rgb >> 8) + char(rgb);
    for (uint64_t left = uint64_t(w) * h - 1; left > 0;) {
        const uint64_t n = std::min<uint64_t>(left, 62);
        s += char(0xC0 | (n - 1));
        left -= n;
    }
    return s + std::string(7, '\0') + "\x01";
}

// An icon whose one picture is `picture` (a PNG, or a BMP without its file header).
inline std::string icon_of(const std::string& picture) {
    return le16(0) + le16(1) + le16(1) + std::string{0, 0, 0, 0} + le16(1) + le16(32) +
           le32(uint32_t(picture.size())) + le32(6 + 16) + picture;
}

}  // namespace picture_fixtures
