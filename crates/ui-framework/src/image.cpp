#include "uifw/image.hpp"

#include "image_cache.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <utility>

#include <malloc.h>
#include <mutex>
#include <optional>
#include <thread>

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

// Decoded pixels: stb's own buffer for a PNG, or the JPEG reader's.
struct Decoded {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
    unsigned char* stb = nullptr;
    Decoded() = default;
    Decoded(Decoded&& o) noexcept : width(o.width), height(o.height), rgba(std::move(o.rgba)), stb(std::exchange(o.stb, nullptr)) {}
    Decoded& operator=(Decoded&&) = delete;
    ~Decoded() { stbi_image_free(stb); }
    const uint8_t* pixels() const { return stb ? stb : rgba.data(); }
    // The pixels as a vector of their own (a copy of stb's).
    std::vector<uint8_t> take() {
        if (!stb) return std::move(rgba);
        std::vector<uint8_t> out(stb, stb + (size_t)width * height * 4);
        stbi_image_free(std::exchange(stb, nullptr));
        return out;
    }
};

namespace {
// The size a PNG's header declares, when the file holds the whole picture and the size is within the limits.
std::optional<PixelSize> png_size(const std::vector<uint8_t>& bytes) {
    // stb takes memory for a PNG's rows, and for each chunk, before it reads them.
    if (emu_core::png_data::check(bytes) != emu_core::png_data::Holds::Whole) return std::nullopt;
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(bytes.data(), (int)bytes.size(), &w, &h, &n) ||
        !emu_core::picture_size::fits(uint64_t(w), uint64_t(h)))
        return std::nullopt;
    return PixelSize{(uint32_t)w, (uint32_t)h};
}
}  // namespace

// Pictures beyond the program's size limits are refused by their declared size.
std::optional<Decoded> decode_encoded(const std::vector<uint8_t>& bytes) {
    Decoded out;
    if (emu_core::jpeg::looks_like(bytes)) {
        auto px = emu_core::jpeg::decode(bytes, emu_core::picture_size::fits);
        if (!px) return std::nullopt;
        out.width = px->width;
        out.height = px->height;
        out.rgba = std::move(px->rgba);
        return out;
    }
    if (!png_size(bytes)) return std::nullopt;
    int w = 0, h = 0, n = 0;
    out.stb = stbi_load_from_memory(bytes.data(), (int)bytes.size(), &w, &h, &n, 4);
    if (!out.stb) return std::nullopt;
    out.width = (uint32_t)w;
    out.height = (uint32_t)h;
    return out;
}

std::optional<emu_core::jpeg::Pixels> read_encoded(const std::vector<uint8_t>& bytes) {
    auto d = decode_encoded(bytes);
    if (!d) return std::nullopt;
    return emu_core::jpeg::Pixels{d->width, d->height, d->take()};
}

namespace {
// The size a picture's bytes declare, read from its header alone; nullopt for no picture, or one
// beyond the size limits.
std::optional<PixelSize> declared_size(const std::vector<uint8_t>& bytes) {
    if (emu_core::jpeg::looks_like(bytes)) {
        std::optional<PixelSize> size;
        emu_core::jpeg::decode(bytes, [&](uint32_t w, uint32_t h) {
            if (emu_core::picture_size::fits(w, h)) size = PixelSize{w, h};
            return false;
        });
        return size;
    }
    return png_size(bytes);
}
}  // namespace

struct ImageData {
    uint64_t id = 0;
    std::mutex mutex;
    // Set once the first decoding is done: `ok`, `width` and `height` hold from then on.
    std::atomic<bool> known{false};
    bool ok = true;
    uint32_t width = 0, height = 0;
    // A picture scaled down from its file: the file's size (0 when the pixels are the picture's own size).
    uint32_t natural_width = 0, natural_height = 0;
    bool has_pixels = false;
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> encoded;
    // Whether the encoded bytes stay after decoding, so that the pixels can be let go and decoded again.
    bool keep_encoded = true;
    // The size the encoded bytes declare, once looked for.
    bool declared_read = false;
    std::optional<PixelSize> declared;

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
    // Encoded bytes never decoded that declare a large picture: their size.
    std::optional<PixelSize> large_undecoded() {
        if (known.load(std::memory_order_acquire)) return std::nullopt;
        std::lock_guard lock(mutex);
        if (has_pixels || known.load(std::memory_order_relaxed) || encoded.empty()) return std::nullopt;
        if (!declared_read) {
            declared = declared_size(encoded);
            declared_read = true;
        }
        if (declared && uint64_t{declared->width} * declared->height > LARGE_PICTURE_PIXELS) return declared;
        return std::nullopt;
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

Size natural_size(const Image& image) {
    auto& d = *ImageAccess::data(image);
    d.know();
    if (d.natural_width) return {(float)d.natural_width, (float)d.natural_height};
    return {(float)d.width, (float)d.height};
}

PixelSize fitted_size(PixelSize natural, Size box, ObjectFit fit) {
    if (natural.width == 0 || natural.height == 0) return natural;
    const double iw = natural.width, ih = natural.height;
    double w = box.width, h = box.height;
    if (fit != ObjectFit::Fill) {
        const double k = fit == ObjectFit::Contain ? std::min(box.width / iw, box.height / ih)
                                                   : std::max(box.width / iw, box.height / ih);
        w = iw * k;
        h = ih * k;
    }
    // A side a hair over a whole pixel (from snapping) takes no extra pixel.
    auto side = [](double want, uint32_t limit) {
        if (!(want > 0)) return uint32_t{1};
        return (uint32_t)std::clamp(std::ceil(want - 0.01), 1.0, (double)limit);
    };
    return {side(w, natural.width), side(h, natural.height)};
}

PixelSize fitted_size(PixelSize natural, const std::vector<DrawnBox>& boxes) {
    if (boxes.empty()) return natural;
    PixelSize out{1, 1};
    for (const auto& b : boxes) {
        const PixelSize f = fitted_size(natural, b.size, b.fit);
        out = {std::max(out.width, f.width), std::max(out.height, f.height)};
    }
    return out;
}

// Area averaging (each output pixel the mean of the source area it covers), on premultiplied colour
// so that transparent pixels lend no colour to their neighbours. One output row at a time: the
// memory taken beside the two pictures is a few rows.
std::vector<uint8_t> scale_rgba(const uint8_t* src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
    std::vector<uint8_t> out((size_t)dw * dh * 4);
    // The source columns each output column covers, with the weight of each (ends partly covered).
    struct Span {
        uint32_t first = 0;
        std::vector<float> weights;
    };
    auto spans = [](uint32_t s, uint32_t d) {
        std::vector<Span> v(d);
        const double step = (double)s / d;
        for (uint32_t i = 0; i < d; ++i) {
            const double a = i * step, b = std::min((double)s, (i + 1) * step);
            Span& sp = v[i];
            sp.first = (uint32_t)a;
            for (uint32_t k = sp.first; k < b; ++k) {
                const double lo = std::max(a, (double)k), hi = std::min(b, (double)k + 1);
                sp.weights.push_back((float)((hi - lo) / step));
            }
        }
        return v;
    };
    const auto cols = spans(sw, dw), rows = spans(sh, dh);
    std::vector<float> row((size_t)dw * 4), acc((size_t)dw * 4);
    for (uint32_t y = 0; y < dh; ++y) {
        std::fill(acc.begin(), acc.end(), 0.f);
        const Span& rs = rows[y];
        for (size_t j = 0; j < rs.weights.size(); ++j) {
            const uint8_t* line = src + (size_t)(rs.first + j) * sw * 4;
            for (uint32_t x = 0; x < dw; ++x) {
                const Span& cs = cols[x];
                float r = 0, g = 0, b = 0, a = 0;
                const uint8_t* p = line + (size_t)cs.first * 4;
                for (float wgt : cs.weights) {
                    const float pa = p[3] * wgt;
                    r += p[0] * pa;
                    g += p[1] * pa;
                    b += p[2] * pa;
                    a += pa;
                    p += 4;
                }
                float* o = &row[(size_t)x * 4];
                o[0] = r, o[1] = g, o[2] = b, o[3] = a;
            }
            const float wr = rs.weights[j];
            for (size_t k = 0; k < acc.size(); ++k) acc[k] += row[k] * wr;
        }
        uint8_t* o = &out[(size_t)y * dw * 4];
        for (uint32_t x = 0; x < dw; ++x, o += 4) {
            const float* c = &acc[(size_t)x * 4];
            const float a = c[3];
            if (a <= 0) {
                o[0] = o[1] = o[2] = o[3] = 0;
                continue;
            }
            auto byte = [](float v) { return (uint8_t)std::clamp(std::lround(v), 0L, 255L); };
            o[0] = byte(c[0] / a);
            o[1] = byte(c[1] / a);
            o[2] = byte(c[2] / a);
            o[3] = byte(a);
        }
    }
    return out;
}

// Decodes bytes and scales the picture down to what the boxes need.
std::optional<Image> decode_scaled(const std::vector<uint8_t>& bytes, const std::vector<DrawnBox>& boxes) {
    auto read = decode_encoded(bytes);
    if (!read) return std::nullopt;
    const PixelSize natural{read->width, read->height};
    const PixelSize held = fitted_size(natural, boxes);
    auto d = std::make_shared<ImageData>();
    d->id = fresh_id();
    if (held.width < natural.width || held.height < natural.height) {
        d->rgba = scale_rgba(read->pixels(), natural.width, natural.height, held.width, held.height);
        d->width = held.width;
        d->height = held.height;
        d->natural_width = natural.width;
        d->natural_height = natural.height;
    } else {
        d->rgba = read->take();
        d->width = natural.width;
        d->height = natural.height;
    }
    read.reset();
    // The decoding's buffers were as large as the whole picture: the allocator is to give them back
    // rather than keep them in this thread's arena.
    if (uint64_t{natural.width} * natural.height >= TRIMMED_PIXELS) malloc_trim(0);
    d->has_pixels = true;
    d->known = true;
    return ImageAccess::make(std::move(d));
}

namespace {

// Decodes and scales (background threads). A large picture is decoded on a thread of its own that
// this one leaves behind when the load is cancelled: nothing waits for the decoding of a picture no
// longer wanted.
std::optional<Image> decode_cancellable(PixelSize declared, std::function<std::optional<Image>()> decode,
                                        const std::shared_ptr<std::atomic<bool>>& cancelled) {
    if (uint64_t{declared.width} * declared.height <= LARGE_PICTURE_PIXELS || !cancelled) return decode();
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::optional<Image> image;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, decode = std::move(decode)] {
        auto image = decode();
        std::lock_guard lock(shared->mutex);
        shared->image = std::move(image);
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    while (!shared->done) {
        if (cancelled->load()) return std::nullopt;
        shared->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return std::move(shared->image);
}

}  // namespace

// Reads and decodes a file (background threads): a regular file of at most 64 MiB, far more than
// any picture a window shows by path; a pipe or device in its place is refused, not waited on. The
// picture is scaled down to the largest size the boxes need (all of it when there are none); only
// those pixels stay.
std::optional<Image> load_file_picture(const std::string& path, const std::vector<DrawnBox>& boxes,
                                       const std::shared_ptr<std::atomic<bool>>& cancelled) {
    auto bytes = emu_os::file::read_regular(path, {64u << 20, "a picture"});
    if (!bytes) return std::nullopt;
    const auto declared = declared_size(*bytes);
    if (!declared) return std::nullopt;
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(*bytes));
    return decode_cancellable(*declared, [shared, boxes] { return decode_scaled(*shared, boxes); }, cancelled);
}

std::optional<PixelSize> large_undecoded(const Image& image) { return ImageAccess::data(image)->large_undecoded(); }

// The encoded bytes of an image made from them stay as they are: they are read here without the lock.
std::optional<Image> load_scaled_image(const Image& source, const std::vector<DrawnBox>& boxes,
                                       const std::shared_ptr<std::atomic<bool>>& cancelled) {
    auto d = ImageAccess::data(source);
    std::optional<PixelSize> declared;
    {
        std::lock_guard lock(d->mutex);
        declared = d->declared;
    }
    if (!declared) return std::nullopt;
    return decode_cancellable(*declared, [d, boxes] { return decode_scaled(d->encoded, boxes); }, cancelled);
}

}  // namespace detail

}  // namespace uifw
