// Offer pictures: downloaded once into the picture cache, small pixel art enlarged by a whole
// factor, kept as PNG; the queue the picture threads share.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "emu_os/file.hpp"
#include "persist/persist.hpp"
#include "picture_file/picture_file.hpp"
#include "store/store.hpp"

namespace kivrel::store {

namespace {

// A decoded picture as 8-bit RGBA, row by row, four bytes per pixel, so pixels holds
// width*height*4 bytes.
struct Rgba {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

// Any kind the picture reader knows by its signature (PNG, JPEG, GIF, WebP, BMP, ...). The declared
// size is read first: a picture too large (beyond the reader's limits) is not decoded.
std::optional<Rgba> decode(std::span<const uint8_t> bytes) {
    auto read = picture_file::decode_by_content(bytes);
    if (!read) return std::nullopt;
    return Rgba{read->width, read->height, std::move(read->rgba)};
}

// Nearest-neighbour enlargement: each source pixel becomes an f-by-f block, and output row y
// copies source row y/f. A 2x1 picture with f of 3 becomes 6x3. An f of 0 or 1 returns the picture
// as it is.
Rgba enlarged(Rgba p, uint32_t f) {
    if (f <= 1) return p;
    Rgba out;
    out.width = p.width * f;
    out.height = p.height * f;
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
    for (uint32_t y = 0; y < out.height; ++y) {
        const uint8_t* src = &p.pixels[static_cast<size_t>(y / f) * p.width * 4];
        uint8_t* dst = &out.pixels[static_cast<size_t>(y) * out.width * 4];
        for (uint32_t x = 0; x < out.width; ++x) std::copy_n(src + (x / f) * 4, 4, dst + static_cast<size_t>(x) * 4);
    }
    return out;
}

// Exact integer square root. The floating estimate is corrected both down and up, so isqrt(15) is
// 3 even where double rounding misses.
uint64_t isqrt(uint64_t n) {
    uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
    while (r * r > n) --r;
    while ((r + 1) * (r + 1) <= n) ++r;
    return r;
}

}  // namespace

// A cache file name that depends only on the address: its CRC-32 as eight upper-case hex digits, a
// dash, and the address length in bytes. The same address therefore always finds the same file.
std::string picture_name(std::string_view address) {
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(address.data()), address.size());
    return fmt::format("{:08X}-{}.png", persist::crc32(bytes), address.size());
}

fs::path pictures_dir(const fs::path& cache) { return store_dir(cache) / "pictures"; }

// The whole factor a picture is enlarged by. It is the smallest of ceil(480/w), the floored square
// root of 4,000,000/(w*h) with a minimum of 1, and 8; zero sizes count as 1. A 160x144 picture
// gives min(3, 13, 8) = 3 and becomes 480x432, while anything 480 or more wide stays at 1.
uint32_t enlargement(uint32_t w, uint32_t h) {
    uint64_t uw = std::max<uint32_t>(w, 1), uh = std::max<uint32_t>(h, 1);
    uint64_t by_width = (480 + uw - 1) / uw;
    uint64_t by_area = std::max<uint64_t>(isqrt(4000000 / (uw * uh)), 1);
    return static_cast<uint32_t>(std::min({by_width, by_area, uint64_t{8}}));
}

// Returns the cached PNG's path when one exists, without fetching. An error means fetching,
// encoding or writing failed. An empty result means the address gave nothing, or nothing
// decodable; cover_of moves on to the next picture in that case but stops on an error.
Result<std::optional<fs::path>> download_picture(const fs::path& cache, const std::string& address) {
    fs::path file = pictures_dir(cache) / picture_name(address);
    if (boxart::is_png(file)) return std::optional<fs::path>(file);
    auto got = boxart::fetch_up_to(address, 60, 16ull << 20);
    if (!got) return emu_core::err(std::move(got).error());
    if (!*got) return std::optional<fs::path>();
    auto picture = decode(**got);
    if (!picture) return std::optional<fs::path>();
    uint32_t f = enlargement(picture->width, picture->height);
    Rgba big = enlarged(std::move(*picture), f);
    auto png = boxart::encode_png(big.width, big.height, big.pixels);
    if (!png) return emu_core::err(Error::of("cannot encode the picture"));
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return emu_core::err(Error::of(ec.message()));
    if (auto w = emu_os::file::write_atomic(file, *png); !w) return emu_core::err(Error::of(w.error().message()));
    return std::optional<fs::path>(file);
}

// Addresses are taken last-in first-out, so the most recently wanted picture is fetched first.
void Wanted::push(std::string address) {
    {
        std::lock_guard l(mutex);
        stack.push_back(std::move(address));
    }
    ready.notify_one();
}

void Wanted::close() {
    {
        std::lock_guard l(mutex);
        closed = true;
    }
    ready.notify_all();
}

// Blocks until an address is queued or the queue is closed. Once closed it returns none even if
// addresses are left, which ends each serve_pictures loop.
std::optional<std::string> Wanted::take() {
    std::unique_lock l(mutex);
    ready.wait(l, [&] { return closed || !stack.empty(); });
    if (closed) return std::nullopt;
    std::string a = std::move(stack.back());
    stack.pop_back();
    return a;
}

// Serves addresses until the queue closes or send returns false. Each address taken gets one
// message: a ready picture, or missing when the download failed or gave nothing.
void serve_pictures(const fs::path& cache, const std::shared_ptr<Wanted>& wanted,
                    const std::function<bool(PictureMessage)>& send) {
    while (auto address = wanted->take()) {
        auto got = download_picture(cache, *address);
        Picture p = got && *got ? Picture::ready(**got) : Picture::missing();
        if (!send({std::move(*address), std::move(p)})) return;
    }
}

}  // namespace kivrel::store
