#include "emu_core/jpeg.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

namespace emu_core::jpeg {

namespace {

// Coefficient buffers of a progressive image past this are refused rather than taken.
constexpr long MEMORY_CAP = 512L << 20;

struct Decoder {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    std::jmp_buf failed{};
    bool created = false;
    // Files of several scans are read whole before the first row comes out.
    bool read_whole_first = false;
    Pixels out;

    ~Decoder() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

Decoder* decoder_of(j_common_ptr c) { return static_cast<Decoder*>(c->client_data); }

[[noreturn]] void on_error(j_common_ptr c) { std::longjmp(decoder_of(c)->failed, 1); }

// libjpeg decodes data that ends early on as grey rows, so a few bytes could claim rows without
// end: data that runs out before the last two rows of blocks is refused. Huffman-coded data has
// run out when it needs bits past a marker (or the end of the bytes, where the source puts an end
// marker). Arithmetic-coded data needs no bits for blocks its coder finds certain (a plain band)
// and reads zeros from the next marker on, without a warning: its data has run out only when the
// bytes end first (no end marker, nor a next scan, stopped it). A file read whole first is judged
// by the row of the scan being read; there Huffman-coded data is judged by a missing bit alone,
// as its reads run ahead: the bytes' end comes early even for a scan that lacks nothing.
void on_message(j_common_ptr c, int level) {
    const int code = c->err->msg_code;
    if (level >= 0 || (code != JWRN_JPEG_EOF && code != JWRN_HIT_MARKER)) return;
    Decoder* d = decoder_of(c);
    const j_decompress_ptr info = &d->info;
    if (d->read_whole_first) {
        const JDIMENSION rows = info->total_iMCU_rows;
        const bool ran_out = code == JWRN_HIT_MARKER || info->arith_code;
        if (ran_out && rows - std::min(info->input_iMCU_row, rows) > 2) std::longjmp(d->failed, 1);
        return;
    }
    const JDIMENSION near_end = JDIMENSION(info->max_v_samp_factor * DCTSIZE * 2);
    if (info->output_height == 0 || info->output_height - info->output_scanline > near_end) std::longjmp(d->failed, 1);
}

// Adobe's CMYK is stored inverted: each colour scaled by K.
void cmyk_to_rgba(const uint8_t* cmyk, uint8_t* rgba, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i, cmyk += 4, rgba += 4) {
        const unsigned k = cmyk[3];
        rgba[0] = uint8_t((cmyk[0] * k + 127) / 255);
        rgba[1] = uint8_t((cmyk[1] * k + 127) / 255);
        rgba[2] = uint8_t((cmyk[2] * k + 127) / 255);
        rgba[3] = 255;
    }
}

// Runs libjpeg. Its errors jump back here; no object of this frame is built or changed between
// the jump's setting and its use, so only `d` (which stays put) is read after it.
bool run(Decoder* d, std::span<const uint8_t> bytes, const std::function<bool(uint32_t, uint32_t)>& fits) {
    d->info.err = jpeg_std_error(&d->errors);
    d->errors.error_exit = on_error;
    d->errors.emit_message = on_message;
    d->info.client_data = d;
    if (setjmp(d->failed)) return false;
    jpeg_create_decompress(&d->info);
    d->created = true;
    d->info.mem->max_memory_to_use = MEMORY_CAP;
    jpeg_mem_src(&d->info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&d->info, TRUE) != JPEG_HEADER_OK) return false;
    const uint32_t w = d->info.image_width, h = d->info.image_height;
    if (w == 0 || h == 0 || !fits(w, h)) return false;
    d->read_whole_first = jpeg_has_multiple_scans(&d->info);
    const bool cmyk = d->info.jpeg_color_space == JCS_CMYK || d->info.jpeg_color_space == JCS_YCCK;
    d->info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&d->info);
    if (d->info.output_width != w || d->info.output_height != h || d->info.output_components != 4) return false;
    d->out.width = w;
    d->out.height = h;
    const size_t stride = size_t(w) * 4, size = stride * h;
    std::vector<uint8_t>& rgba = d->out.rgba;
    while (d->info.output_scanline < h) {
        const size_t row = d->info.output_scanline;
        // Pixel memory grows with the rows read, doubling but never past the picture's size, so
        // the last growth leaves no spare room.
        if ((row + 1) * stride > rgba.capacity()) rgba.reserve(std::min(std::max(2 * rgba.capacity(), stride), size));
        rgba.resize((row + 1) * stride);
        JSAMPROW at = rgba.data() + row * stride;
        if (jpeg_read_scanlines(&d->info, &at, 1) != 1) return false;
        if (cmyk) cmyk_to_rgba(at, at, w);
    }
    // Every row is in: what follows them (even a missing end marker) is not needed.
    return true;
}

}  // namespace

bool looks_like(std::span<const uint8_t> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

std::optional<Pixels> decode(std::span<const uint8_t> bytes, const std::function<bool(uint32_t, uint32_t)>& fits) {
    if (bytes.empty()) return std::nullopt;
    auto d = std::make_unique<Decoder>();
    if (!run(d.get(), bytes, fits)) return std::nullopt;
    return std::move(d->out);
}

}  // namespace emu_core::jpeg
