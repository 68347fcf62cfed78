/*
 * Keeps the picture cache's file names and writes. Box art and icons live under the cache root,
 * each named by the eight-digit upper-case hex of its CRC-32 plus ".png", and each is written
 * through detail::replace_file. Icons are scaled from 32x32 to 128x128 by repeating each pixel
 * four times each way before PNG encoding. The app icon converter is one process-wide function
 * guarded by a mutex; the reader hands back a copy, so the converter is never run under the lock.
 */
#include "library/pictures.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <unistd.h>

#include <emu_os/folders.hpp>

#include "library/atomic.hpp"
#include "png/png.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace kivrel::library {

namespace {

std::mutex g_saver_mutex;
AppIconSaver g_app_icon_saver;

// Zero-padded to eight upper-case digits: a crc of 0x1A2B yields "00001A2B".
std::string hex8(uint32_t v) { return fmt::format("{:08X}", v); }

}  // namespace

std::optional<fs::path> cache_root() {
    auto cache = emu_os::cache_dir();
    if (!cache) return std::nullopt;
    return *cache / "kivrel";
}

fs::path art_path(const fs::path& root, uint32_t crc) { return root / "boxart" / (hex8(crc) + ".png"); }

fs::path icon_path(const fs::path& root, uint32_t crc) { return root / "icons" / (hex8(crc) + ".png"); }

bool is_png(const fs::path& path) {
    static constexpr uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t head[8];
    size_t got = 0;
    // Loops because read may return fewer bytes than asked. A read interrupted by a signal is
    // retried; end of file or any other error stops the loop with fewer than 8 bytes, which
    // answers false.
    while (got < 8) {
        ssize_t n = ::read(fd, head + got, 8 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return got == 8 && std::equal(sig, sig + 8, head);
}

emu_core::Result<void, std::string> save_art(const fs::path& root, uint32_t crc, std::span<const uint8_t> bytes) {
    if (auto e = detail::replace_file(art_path(root, crc), bytes)) return err(std::move(*e));
    return {};
}

emu_core::Result<fs::path, std::string> save_icon(const fs::path& root, uint32_t crc, const rom_info::Icon& rgba) {
    std::vector<uint8_t> big(128 * 128 * 4);
    // Nearest-neighbour upscale, with rgba read as 32x32x4 bytes: destination pixel (x, y) copies
    // source pixel (x/4, y/4). Destination (5, 9) therefore takes source (1, 2), at byte offset
    // (2*32+1)*4 = 260.
    for (size_t y = 0; y < 128; ++y)
        for (size_t x = 0; x < 128; ++x)
            std::copy_n(rgba.begin() + static_cast<ptrdiff_t>(((y / 4) * 32 + x / 4) * 4), 4,
                        big.begin() + static_cast<ptrdiff_t>((y * 128 + x) * 4));
    auto png = encode_png(128, 128, big);
    if (!png) return err(std::string("cannot encode the icon as a PNG"));
    fs::path path = icon_path(root, crc);
    if (auto e = detail::replace_file(path, *png)) return err(std::move(*e));
    return path;
}

std::optional<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
    auto bytes = png::encode_rgba(rgba, width, height);
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

void set_app_icon_saver(AppIconSaver saver) {
    std::lock_guard lock(g_saver_mutex);
    g_app_icon_saver = std::move(saver);
}

// Returns a copy taken under the lock, so the caller runs it after the lock is released, even
// while another thread installs a new one.
AppIconSaver app_icon_saver() {
    std::lock_guard lock(g_saver_mutex);
    return g_app_icon_saver;
}

}  // namespace kivrel::library
