#include "uifw/image.hpp"

#include "image_cache.hpp"

#include <atomic>
#include <iterator>
#include <mutex>
#include <optional>

#include "emu_core/jpeg.hpp"
#include "emu_core/picture_size.hpp"
#include "emu_core/png_data.hpp"
#include "emu_os/file.hpp"

// A private copy for PNG; JPEG goes through libjpeg-turbo. The program's other picture readers
// bring their own.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

namespace uifw {

namespace detail {

// Pictures beyond the program's size limits are refused by their declared size.
std::optional<emu_core::jpeg::Pixels> read_encoded(const std::vector<uint8_t>& bytes) {
    if (emu_core::jpeg::looks_like(bytes)) return emu_core::jpeg::decode(bytes, emu_core::picture_size::fits);
    // stb takes memory for a PNG's rows, and for each chunk, before it reads them.
    if (emu_core::png_data::check(bytes) != emu_core::png_data::Holds::Whole) return std::nullopt;
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(bytes.data(), (int)bytes.size(), &w, &h, &n) ||
        !emu_core::picture_size::fits(uint64_t(w), uint64_t(h)))
        return std::nullopt;
    unsigned char* px = stbi_load_from_memory(bytes.data(), (int)bytes.size(), &w, &h, &n, 4);
    if (!px) return std::nullopt;
    emu_core::jpeg::Pixels out{(uint32_t)w, (uint32_t)h, std::vector<uint8_t>(px, px + (size_t)w * h * 4)};
    stbi_image_free(px);
    return out;
}

struct ImageData {
    uint64_t id = 0;
    std::mutex mutex;
    // Set once the first decoding is done: `ok`, `width` and `height` hold from then on.
    std::atomic<bool> known{false};
    bool ok = true;
    uint32_t width = 0, height = 0;
    bool has_pixels = false;
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> encoded;
    // Whether the encoded bytes stay after decoding, so that the pixels can be let go and decoded again.
    bool keep_encoded = true;

    // Under `mutex`.
    void decode_locked() {
        if (has_pixels || (known.load(std::memory_order_relaxed) && !ok)) return;
        std::optional<emu_core::jpeg::Pixels> read;
        if (!encoded.empty()) read = read_encoded(encoded);
        if (!read) {
            ok = false;
            known.store(true, std::memory_order_release);
            return;
        }
        width = read->width;
        height = read->height;
        rgba = std::move(read->rgba);
        has_pixels = true;
        if (!keep_encoded) {
            encoded.clear();
            encoded.shrink_to_fit();
        }
        known.store(true, std::memory_order_release);
    }
    void know() {
        if (known.load(std::memory_order_acquire)) return;
        std::lock_guard lock(mutex);
        decode_locked();
    }
    const uint8_t* pixels() {
        std::lock_guard lock(mutex);
        decode_locked();
        return rgba.data();
    }
    size_t releasable_locked() const {
        return has_pixels && keep_encoded && !encoded.empty() ? rgba.size() : 0;
    }
};

size_t pixels_to_let_go(const Image& image) {
    auto& d = *ImageAccess::data(image);
    std::lock_guard lock(d.mutex);
    return d.releasable_locked();
}

size_t let_go_pixels(const Image& image) {
    auto& d = *ImageAccess::data(image);
    std::lock_guard lock(d.mutex);
    size_t n = d.releasable_locked();
    if (n == 0) return 0;
    std::vector<uint8_t>().swap(d.rgba);
    d.has_pixels = false;
    return n;
}
}  // namespace detail

namespace {
uint64_t fresh_id() {
    static std::atomic<uint64_t> n{0};
    return ++n;
}
}  // namespace

Result<Image> Image::from_rgba(uint32_t width, uint32_t height, std::vector<uint8_t> bytes) {
    if (bytes.size() != (size_t)width * height * 4) return fail("the bytes are exactly width * height * 4");
    auto d = std::make_shared<detail::ImageData>();
    d->id = fresh_id();
    d->width = width;
    d->height = height;
    d->rgba = std::move(bytes);
    d->has_pixels = true;
    d->known = true;
    return Image(d);
}

Result<Image> Image::from_bgra(uint32_t width, uint32_t height, std::vector<uint8_t> bytes) {
    if (bytes.size() != (size_t)width * height * 4) return fail("the bytes are exactly width * height * 4");
    for (size_t i = 0; i < bytes.size(); i += 4) std::swap(bytes[i], bytes[i + 2]);
    return from_rgba(width, height, std::move(bytes));
}

Image Image::from_encoded(std::vector<uint8_t> bytes) {
    auto d = std::make_shared<detail::ImageData>();
    d->id = fresh_id();
    d->encoded = std::move(bytes);
    if (d->encoded.empty()) {
        d->ok = false;
        d->known = true;
    }
    return Image(d);
}

uint64_t Image::id() const { return d_->id; }
bool Image::ok() const {
    d_->know();
    return d_->ok;
}
uint32_t Image::width() const {
    d_->know();
    return d_->width;
}
uint32_t Image::height() const {
    d_->know();
    return d_->height;
}
const uint8_t* Image::rgba() const { return d_->pixels(); }

namespace detail {

// Reads and decodes a file (background threads): a regular file of at most 64 MiB, far more than
// any picture a window shows by path; a pipe or device in its place is refused, not waited on.
// The encoded bytes go once decoded: the file can be read again.
std::optional<Image> decode_file_image(const std::string& path) {
    auto bytes = emu_os::file::read_regular(path, {64u << 20, "a picture"});
    if (!bytes) return std::nullopt;
    auto d = std::make_shared<ImageData>();
    d->id = fresh_id();
    d->encoded = std::move(*bytes);
    d->keep_encoded = false;
    Image im = ImageAccess::make(std::move(d));
    if (!im.ok()) return std::nullopt;
    return im;
}

}  // namespace detail

}  // namespace uifw
