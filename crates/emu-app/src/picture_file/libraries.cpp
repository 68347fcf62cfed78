// The readers on Debian's libraries: libjpeg-turbo, libwebp, libtiff, tinyexr and qoi.h (stb_image's
// are stb_*.cpp).

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <tiffio.h>
#include <tinyexr.h>
#include <webp/decode.h>
#include <webp/demux.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>
#pragma GCC diagnostic pop

#include "emu_core/jpeg.hpp"
#include "picture_file/readers.hpp"

namespace kivrel::picture_file::readers {

// The declared size is checked before pixel memory is taken.
Read jpeg(Bytes bytes) {
    std::optional<std::string> refused;
    auto read = emu_core::jpeg::decode(bytes, [&](uint32_t w, uint32_t h) {
        refused = refused_size(w, h);
        return !refused;
    });
    if (refused) return emu_core::err(std::move(*refused));
    if (!read) return emu_core::err(unreadable(Kind::Jpeg));
    return Pixels{read->width, read->height, std::move(read->rgba)};
}

// A still WebP, or an animation's first frame on its canvas. The size (an animation's canvas) is
// read first: libwebp takes memory for every pixel (a lossless picture's twice) before it reads
// the data. A lossless code of one symbol costs no bits, so a few bytes make a sound picture of
// any size.
Read webp(Bytes bytes) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
        return emu_core::err(unreadable(Kind::WebP));
    const uint64_t width = uint64_t(std::max(features.width, 0)), height = uint64_t(std::max(features.height, 0));
    if (auto refused = refused_size(width, height)) return emu_core::err(std::move(*refused));
    if (features.has_animation) {
        const WebPData data{bytes.data(), bytes.size()};
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options)) return emu_core::err(unreadable(Kind::WebP));
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                            WebPAnimDecoderDelete);
        WebPAnimInfo info;
        uint8_t* canvas = nullptr;
        int timestamp = 0;
        if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) ||
            !WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp))
            return emu_core::err(unreadable(Kind::WebP));
        if (auto refused = refused_size(info.canvas_width, info.canvas_height)) return emu_core::err(std::move(*refused));
        const size_t n = size_t(info.canvas_width) * info.canvas_height * 4;
        return Pixels{info.canvas_width, info.canvas_height, std::vector<uint8_t>(canvas, canvas + n)};
    }
    int w = 0, h = 0;
    std::unique_ptr<uint8_t, void (*)(void*)> px(WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h), WebPFree);
    if (!px) return emu_core::err(unreadable(Kind::WebP));
    return Pixels{uint32_t(w), uint32_t(h), std::vector<uint8_t>(px.get(), px.get() + size_t(w) * size_t(h) * 4)};
}

// TIFF from memory: libtiff reads through these callbacks; its messages are kept, not printed.
namespace {

struct Memory {
    Bytes bytes;
    uint64_t at = 0;
};

tmsize_t memory_read(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<Memory*>(h);
    if (n <= 0 || m->at >= m->bytes.size()) return 0;
    const uint64_t take = std::min<uint64_t>(uint64_t(n), m->bytes.size() - m->at);
    std::memcpy(buf, m->bytes.data() + m->at, take);
    m->at += take;
    return tmsize_t(take);
}
tmsize_t memory_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t memory_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<Memory*>(h);
    uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
    m->at = base + off;
    return m->at;
}
int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t h) { return static_cast<Memory*>(h)->bytes.size(); }
int no_map(thandle_t, void**, toff_t*) { return 0; }
void no_unmap(thandle_t, void*, toff_t) {}
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Every strip's (or tile's) data lies in the file. libtiff would refuse a missing one only when
// it comes to read it, after the pixels are made.
bool strips_within(TIFF* tif, uint64_t file_size) {
    const uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (n == 0 || n > file_size) return false;
    for (uint32_t i = 0; i < n; ++i) {
        int failed = 0;
        const uint64_t at = TIFFGetStrileOffsetWithErr(tif, i, &failed);
        const uint64_t size = TIFFGetStrileByteCountWithErr(tif, i, &failed);
        if (failed || size == 0 || at > file_size || size > file_size - at) return false;
    }
    return true;
}

// Float samples (32-bit IEEE, 1 to 4 to a pixel, interleaved, in strips), turned to 8 bits a
// scan line at a time: the pixels grow with the lines read.
Read tiff_floats(TIFF* tif, uint32_t w, uint32_t h, uint16_t samples) {
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    if (planar != PLANARCONFIG_CONTIG || TIFFIsTiled(tif) || samples < 1 || samples > 4)
        return emu_core::err(unreadable(Kind::Tiff));
    if (uint64_t(TIFFScanlineSize64(tif)) < uint64_t(w) * samples * 4) return emu_core::err(unreadable(Kind::Tiff));
    std::vector<float> line(size_t(TIFFScanlineSize64(tif)) / 4 + 1), rgba(size_t(w) * 4);
    Pixels out{w, h, {}};
    const size_t row = size_t(w) * 4;
    out.rgba.reserve(row * h);
    for (uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0) return emu_core::err(unreadable(Kind::Tiff));
        for (uint32_t x = 0; x < w; ++x) {
            const float* s = &line[size_t(x) * samples];
            float* d = &rgba[size_t(x) * 4];
            if (samples <= 2) d[0] = d[1] = d[2] = s[0], d[3] = samples == 2 ? s[1] : 1.0f;
            else d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = samples == 4 ? s[3] : 1.0f;
        }
        out.rgba.resize(out.rgba.size() + row);
        to_bytes(rgba.data(), row, out.rgba.data() + size_t(y) * row);
    }
    return out;
}

}  // namespace

Read tiff(Bytes bytes) {
    Memory memory{bytes};
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quiet, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(MAX_PIXELS * 16));
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
        TIFFClientOpenExt("picture", "rm", &memory, memory_read, memory_write, memory_seek, memory_close, memory_size,
                          no_map, no_unmap, options.get()),
        TIFFClose);
    if (!tif) return emu_core::err(unreadable(Kind::Tiff));
    uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
        return emu_core::err(unreadable(Kind::Tiff));
    if (auto refused = refused_size(w, h)) return emu_core::err(std::move(*refused));
    if (!strips_within(tif.get(), bytes.size())) return emu_core::err(ends_early(Kind::Tiff));
    uint16_t format = SAMPLEFORMAT_UINT, bits = 1, samples = 1;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (format == SAMPLEFORMAT_IEEEFP) {
        if (bits != 32) return emu_core::err(unreadable(Kind::Tiff));
        return tiff_floats(tif.get(), w, h, samples);
    }
    char message[1024] = "";
    if (!TIFFRGBAImageOK(tif.get(), message)) return emu_core::err(unreadable(Kind::Tiff));
    // Left unset: libtiff writes each strip as it decodes it and stops at the first that fails,
    // so memory is taken only as the data is read.
    const size_t n = size_t(w) * h;
    std::unique_ptr<uint32_t[]> raster(new uint32_t[n]);
    if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.get(), ORIENTATION_TOPLEFT, 1))
        return emu_core::err(unreadable(Kind::Tiff));
    Pixels out{w, h, std::vector<uint8_t>(n * 4)};
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = raster[i];
        out.rgba[i * 4 + 0] = uint8_t(TIFFGetR(p));
        out.rgba[i * 4 + 1] = uint8_t(TIFFGetG(p));
        out.rgba[i * 4 + 2] = uint8_t(TIFFGetB(p));
        out.rgba[i * 4 + 3] = uint8_t(TIFFGetA(p));
    }
    return out;
}

// OpenEXR through tinyexr: the header first (its data window is the size), then the first part's
// R, G, B (or Y) and A channels as floats, from scan lines or the first level's tiles.
Read exr(Bytes bytes) {
    const Read broken = emu_core::err(unreadable(Kind::Exr));
    EXRVersion version;
    if (ParseEXRVersionFromMemory(&version, bytes.data(), bytes.size()) != TINYEXR_SUCCESS) return broken;
    if (version.multipart || version.non_image) return broken;
    EXRHeader header;
    InitEXRHeader(&header);
    std::unique_ptr<EXRHeader, int (*)(EXRHeader*)> header_owner(&header, FreeEXRHeader);
    const char* error = nullptr;
    if (ParseEXRHeaderFromMemory(&header, &version, bytes.data(), bytes.size(), &error) != TINYEXR_SUCCESS) {
        FreeEXRErrorMessage(error);
        return broken;
    }
    const int64_t w = int64_t(header.data_window.max_x) - header.data_window.min_x + 1;
    const int64_t h = int64_t(header.data_window.max_y) - header.data_window.min_y + 1;
    if (auto refused = refused_size(uint64_t(std::max<int64_t>(w, 0)), uint64_t(std::max<int64_t>(h, 0))))
        return emu_core::err(std::move(*refused));
    int channel[4] = {-1, -1, -1, -1};  // R, G, B, A
    int luminance = -1;
    for (int c = 0; c < header.num_channels; ++c) {
        const std::string_view n = header.channels[c].name;
        if (header.pixel_types[c] == TINYEXR_PIXELTYPE_UINT) continue;
        if (header.pixel_types[c] == TINYEXR_PIXELTYPE_HALF) header.requested_pixel_types[c] = TINYEXR_PIXELTYPE_FLOAT;
        if (n == "R") channel[0] = c;
        else if (n == "G") channel[1] = c;
        else if (n == "B") channel[2] = c;
        else if (n == "A") channel[3] = c;
        else if (n == "Y") luminance = c;
    }
    if (channel[0] < 0 || channel[1] < 0 || channel[2] < 0) {
        if (luminance < 0) return broken;
        channel[0] = channel[1] = channel[2] = luminance;
    }
    EXRImage image;
    InitEXRImage(&image);
    if (LoadEXRImageFromMemory(&image, &header, bytes.data(), bytes.size(), &error) != TINYEXR_SUCCESS) {
        // A failed load has freed what it made (without clearing the pointers).
        FreeEXRErrorMessage(error);
        return broken;
    }
    std::unique_ptr<EXRImage, int (*)(EXRImage*)> image_owner(&image, FreeEXRImage);
    if (image.width != w || image.height != h) return broken;
    std::vector<float> rgba(size_t(w) * size_t(h) * 4, 0.0f);
    // A block of `cols` × `rows` samples, `stride` to a row, placed at (x0, y0).
    auto copy = [&](float** planes, int64_t stride, int64_t cols, int64_t rows, int64_t x0, int64_t y0) {
        for (int64_t y = 0; y < rows && y0 + y < h; ++y)
            for (int64_t x = 0; x < cols && x0 + x < w; ++x) {
                float* d = &rgba[size_t((y0 + y) * w + x0 + x) * 4];
                const size_t s = size_t(y * stride + x);
                for (int k = 0; k < 3; ++k) d[k] = planes[channel[k]][s];
                d[3] = channel[3] >= 0 ? planes[channel[3]][s] : 1.0f;
            }
    };
    if (header.tiled) {
        if (!image.tiles) return broken;
        for (int t = 0; t < image.num_tiles; ++t) {
            const EXRTile& tile = image.tiles[t];
            if (!tile.images || tile.offset_x < 0 || tile.offset_y < 0 || tile.width > header.tile_size_x ||
                tile.height > header.tile_size_y)
                return broken;
            if (tile.level_x != 0 || tile.level_y != 0) continue;
            copy(reinterpret_cast<float**>(tile.images), header.tile_size_x, tile.width, tile.height,
                 int64_t(tile.offset_x) * header.tile_size_x, int64_t(tile.offset_y) * header.tile_size_y);
        }
    } else {
        if (!image.images) return broken;
        copy(reinterpret_cast<float**>(image.images), w, w, h, 0, 0);
    }
    return from_floats(uint32_t(w), uint32_t(h), rgba.data());
}

Read qoi(Bytes bytes) {
    // "qoif", width and height big-endian, channels, colour space; then the chunks.
    if (bytes.size() < 14 || bytes.size() > size_t(INT_MAX)) return emu_core::err(unreadable(Kind::Qoi));
    if (auto refused = refused_size(be32(&bytes[4]), be32(&bytes[8]))) return emu_core::err(std::move(*refused));
    // The stream ends in seven zero bytes and a one, and a chunk byte covers at most 62 pixels: a
    // cut file is refused before the pixels are made (qoi.h would repeat the last pixel).
    static constexpr uint8_t END[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    const uint64_t least = 14 + (uint64_t(be32(&bytes[4])) * be32(&bytes[8]) + 61) / 62 + sizeof END;
    if (bytes.size() < least || std::memcmp(bytes.data() + bytes.size() - 8, END, 8) != 0)
        return emu_core::err(unreadable(Kind::Qoi));
    qoi_desc desc{};
    std::unique_ptr<void, void (*)(void*)> px(qoi_decode(bytes.data(), int(bytes.size()), &desc, 4), std::free);
    if (!px) return emu_core::err(unreadable(Kind::Qoi));
    const auto* p = static_cast<const uint8_t*>(px.get());
    return Pixels{desc.width, desc.height, std::vector<uint8_t>(p, p + size_t(desc.width) * desc.height * 4)};
}

}  // namespace kivrel::picture_file::readers
