/*
 * Encodes one frame as baseline JPEG with libjpeg into a byte vector the caller owns. encode_jpeg
 * checks the frame, sizes the vector to at least 64 KiB and calls compress, which fills in
 * libjpeg's settings and writes the rows. The destination callbacks treat the whole vector as
 * output space, double it when libjpeg fills it, and trim the unused tail at the end. A libjpeg
 * error longjmps back into compress with its formatted text kept in Failure, and a failed resize
 * is flagged in Destination so it is reported as out of memory.
 */
#include "recorder/jpeg.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

namespace kivrel::recorder {

namespace {

// libjpeg hands callbacks only a pointer to mgr, so mgr must stay the first member for the cast
// back to Failure to hold.
struct Failure {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg's error_exit must not return. Jumping back to the setjmp in compress is how an error
// leaves the encoder, and the message is saved first.
void on_error(j_common_ptr cinfo) {
    auto* f = reinterpret_cast<Failure*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, f->message);
    std::longjmp(f->jump, 1);
}

void on_message(j_common_ptr) {}  // warnings are not printed

// Writes into a growing byte vector.
struct Destination {
    jpeg_destination_mgr mgr;
    std::vector<uint8_t>* out;
    bool out_of_memory;
};

// Catches bad_alloc so no exception unwinds through libjpeg's C frames. The flag lets encode_jpeg
// tell a memory failure apart from libjpeg's own message.
bool grow(Destination* d, size_t size) {
    try {
        d->out->resize(size);
    } catch (const std::bad_alloc&) {
        d->out_of_memory = true;
        return false;
    }
    return true;
}

void init_destination(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    d->mgr.next_output_byte = d->out->data();
    d->mgr.free_in_buffer = d->out->size();
}

// Called only when free_in_buffer is zero, so the vector's size is exactly the number of bytes
// written. For example, 65536 written bytes grow the vector to 131072, and output resumes at
// offset 65536 with 65536 bytes free.
boolean empty_output_buffer(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    size_t used = d->out->size();  // a full buffer
    if (!grow(d, used * 2)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    d->mgr.next_output_byte = d->out->data() + used;
    d->mgr.free_in_buffer = d->out->size() - used;
    return TRUE;
}

// Cuts the vector to the written length; for example, 131072 bytes with 1000 free become 130072.
void term_destination(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    d->out->resize(d->out->size() - d->mgr.free_in_buffer);
}

// No C++ object with a destructor lives between setjmp and longjmp here.
bool compress(const emu_core::video::Frame& picture, Destination& dest, Failure& failure) {
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = on_error;
    failure.mgr.output_message = on_message;
    // setjmp returns nonzero only when on_error jumps back. The compress object is then released,
    // and the failure is left in failure and dest.
    if (setjmp(failure.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    dest.mgr.init_destination = init_destination;
    dest.mgr.empty_output_buffer = empty_output_buffer;
    dest.mgr.term_destination = term_destination;
    cinfo.dest = &dest.mgr;

    cinfo.image_width = picture.width;
    cinfo.image_height = picture.height;
    cinfo.input_components = 4;
    // Four bytes per pixel with the fourth ignored, so each row is width × 4 bytes.
    cinfo.in_color_space = JCS_EXT_BGRX;  // the pixels' bytes in memory: blue, green, red, alpha
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    jpeg_set_quality(&cinfo, 90, TRUE);
    cinfo.write_JFIF_header = TRUE;
    cinfo.JFIF_major_version = 1;
    cinfo.JFIF_minor_version = 2;
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
    // Luma sampled 2×2 against 1×1 chroma gives 4:2:0 subsampling.
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    cinfo.comp_info[1].h_samp_factor = 1;
    cinfo.comp_info[1].v_samp_factor = 1;
    cinfo.comp_info[2].h_samp_factor = 1;
    cinfo.comp_info[2].v_samp_factor = 1;
    cinfo.optimize_coding = FALSE;
    cinfo.restart_interval = 0;
    cinfo.restart_in_rows = 0;

    jpeg_start_compress(&cinfo, TRUE);
    const auto* base = reinterpret_cast<const uint8_t*>(picture.pixels.data());
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg takes a non-const row pointer but only reads through it.
        JSAMPROW row = const_cast<JSAMPROW>(base + static_cast<size_t>(cinfo.next_scanline) * picture.width * 4);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

emu_core::Result<void, std::string> encode_jpeg(const emu_core::video::Frame& picture, std::vector<uint8_t>& out) {
    // pixels holds one 32-bit value per pixel, so its size must equal width × height.
    if (picture.width == 0 || picture.height == 0 ||
        picture.pixels.size() != static_cast<size_t>(picture.width) * picture.height)
        return emu_core::err(std::string("a picture without pixels cannot be encoded"));
    out.clear();
    Destination dest{};
    dest.out = &out;
    // clear keeps the capacity, so a vector reused across frames starts at its previous size and
    // rarely needs to grow.
    if (!grow(&dest, std::max<size_t>(out.capacity(), 65536))) return emu_core::err(std::string("out of memory"));
    Failure failure{};
    if (!compress(picture, dest, failure)) {
        // A failed encode leaves out empty rather than holding a partial JPEG.
        out.clear();
        if (dest.out_of_memory) return emu_core::err(std::string("out of memory"));
        return emu_core::err(std::string(failure.message));
    }
    return emu_core::ok;
}

}  // namespace kivrel::recorder
