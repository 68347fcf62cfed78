#pragma once
// JPEG files written by libjpeg-turbo, for the tests of the readers.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace kivrel_test {

struct JpegLayout {
    int width = 0, height = 0;
    J_COLOR_SPACE given = JCS_RGB;   // the samples: RGB, grey or CMYK
    J_COLOR_SPACE stored = JCS_UNKNOWN;  // the file's own colours; the library's default when unknown
    bool progressive = false;
    bool arithmetic = false;
};

// Writes the samples (width * height * components of `given`) at full quality, no subsampling.
inline std::vector<uint8_t> write_jpeg(const std::vector<uint8_t>& samples, const JpegLayout& l) {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(l.width);
    c.image_height = JDIMENSION(l.height);
    c.in_color_space = l.given;
    c.input_components = l.given == JCS_GRAYSCALE ? 1 : l.given == JCS_CMYK ? 4 : 3;
    jpeg_set_defaults(&c);
    if (l.stored != JCS_UNKNOWN) jpeg_set_colorspace(&c, l.stored);
    jpeg_set_quality(&c, 100, TRUE);
    for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    if (l.progressive) jpeg_simple_progression(&c);
    c.arith_code = l.arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&c, TRUE);
    const size_t stride = size_t(l.width) * size_t(c.input_components);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + c.next_scanline * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> file(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return file;
}

// RGB samples of a picture over a plain band of `band` rows at its foot: above it, stripes and
// noise that cost bits in every block; the band one colour (a photo's sky, a screenshot's empty
// part).
inline std::vector<uint8_t> over_plain_band(int width, int height, int band) {
    std::vector<uint8_t> out;
    out.reserve(size_t(width) * size_t(height) * 3);
    uint32_t noise = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (y >= height - band) {
                out.insert(out.end(), {90, 120, 150});
                continue;
            }
            noise = noise * 1103515245u + 12345u;
            const int n = int(noise >> 27);  // 0 to 31
            out.insert(out.end(), {uint8_t((x * 7 + y * 3) % 200 + n), uint8_t((x / 5 + y) % 2 ? 40 + n : 210 - n),
                                   uint8_t((x * y) % 230 + n / 2)});
        }
    return out;
}

}  // namespace kivrel_test
