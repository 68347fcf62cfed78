/*
 * Turns a running game's screens into one picture, encodes it as PNG and writes it to a new file
 * next to the game without replacing anything. compose lays the screens out in a grid and
 * encode_png hands the pixels to the shared PNG writer. create_capture finds a free name by
 * exclusive creation, and save_screenshot chains these steps with File::write_all and File::close,
 * turning the first error into the player's Told text. File owns one descriptor; move-assignment,
 * close and the destructor each give it up at most once.
 */
#include "capture/capture.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "capture/png.hpp"
#include "emu_os/folders.hpp"
#include "game_db/unicode.hpp"

namespace kivrel::capture {

namespace {
// A write that took no byte.
class WriteZeroCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "write"; }
    std::string message(int) const override { return "failed to write whole buffer"; }
};
}  // namespace

// A function-local static gives a single category object, so error codes from write_all compare
// equal by category identity.
const std::error_category& write_zero_category() {
    static WriteZeroCategory c;
    return c;
}

Picture compose(std::span<const emu_core::video::Frame> screens, uint32_t consoles) {
    size_t n = screens.size();
    // Screens are split into c consoles of per = ceil(n / c) screens each. For example, 4 screens
    // on 2 consoles give per 2, so the columns are [0,1] and [2,3]. c is kept between 1 and n, and
    // per is at least 1, so both loops advance even when there are no screens.
    size_t c = std::max<size_t>(consoles, 1);
    if (n > 0) c = std::min(c, n);
    size_t per = std::max<size_t>((n + c - 1) / c, 1);

    // The first pass sizes the picture: each column is as wide as its widest screen and as tall as
    // its screens stacked. Column widths add up, and the tallest column sets the height. Both
    // totals are clamped to 0xFFFF before the 16-bit cast.
    uint32_t width = 0, height = 0;
    for (size_t first = 0; first < n; first += per) {
        uint32_t w = 0, h = 0;
        for (size_t i = first; i < std::min(first + per, n); ++i) {
            w = std::max<uint32_t>(w, screens[i].width);
            h += screens[i].height;
        }
        width += w;
        height = std::max(height, h);
    }
    Picture out(static_cast<uint16_t>(std::min<uint32_t>(width, 0xFFFF)),
                static_cast<uint16_t>(std::min<uint32_t>(height, 0xFFFF)));

    // The second pass copies each screen row by row at column offset x and running height y. cols
    // and rows are clipped to the picture's edges, so screens past a clamped size are cut. Areas
    // no screen covers keep whatever the new Picture was filled with.
    uint32_t x = 0;
    for (size_t first = 0; first < n; first += per) {
        uint32_t w = 0, y = 0;
        for (size_t i = first; i < std::min(first + per, n); ++i) {
            const auto& s = screens[i];
            w = std::max<uint32_t>(w, s.width);
            uint32_t cols = x < out.width ? std::min<uint32_t>(s.width, out.width - x) : 0;
            uint32_t rows = std::min<uint32_t>(s.height, y < out.height ? out.height - y : 0);
            if (s.pixels.size() < static_cast<size_t>(s.width) * s.height) cols = 0;  // a malformed frame
            for (uint32_t r = 0; r < rows && cols; ++r)
                std::copy_n(s.pixels.data() + static_cast<size_t>(r) * s.width, cols,
                            out.pixels.data() + static_cast<size_t>(y + r) * out.width + x);
            // y grows by the full screen height even when the copy was clipped or skipped, so
            // later screens in the column keep their places.
            y += s.height;
        }
        x += w;
    }
    return out;
}

std::vector<uint8_t> encode_png(const Picture& picture) {
    return png::encode(picture.pixels, picture.width, picture.height);
}

std::string stamp(const std::tm& local) {
    char text[64];
    // strftime returns 0 when the text does not fit in 64 bytes, which would give an empty stamp;
    // this fixed format needs about 22 characters.
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%d at %H.%M.%S", &local);
    return std::string(text, n);
}

std::string stamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's tm, so concurrent callers do not share one static result.
    localtime_r(&now, &local);
    return stamp(local);
}

File& File::operator=(File&& o) noexcept {
    // The current descriptor is closed first, and its error is discarded, before o's is taken. The
    // self check keeps a self-move from closing the file it would then keep.
    if (this != &o) {
        (void)close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

File::~File() { (void)close(); }

emu_core::Result<void, std::error_code> File::write_all(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            // An interrupted write is retried with the same span.
            if (errno == EINTR) continue;
            return emu_core::err(std::error_code(errno, std::generic_category()));
        }
        // A write that took no byte would otherwise loop forever, so it ends with code 1 of
        // write_zero_category.
        if (n == 0) return emu_core::err(std::error_code(1, write_zero_category()));
        // A partial write advances the span by the count written, and the loop sends the rest.
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return emu_core::ok;
}

emu_core::Result<void, std::error_code> File::close() {
    if (fd_ < 0) return emu_core::ok;
    // fd_ is cleared before ::close, so the descriptor is never closed twice, even when closing
    // fails. EINTR counts as success and is not retried.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return emu_core::err(std::error_code(errno, std::generic_category()));
    return emu_core::ok;
}

namespace {
std::string stem_of(const std::filesystem::path& game) {
    std::string name = game.filename().string();
    // Empty, "." and ".." names fall back to "capture". A name whose only dot is leading, such as
    // .sav, is kept whole. Otherwise the last extension is cut, so "a.b.gba" gives "a.b".
    if (name.empty() || name == "." || name == "..") return "capture";
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}
}  // namespace

emu_core::Result<Created, std::error_code> create_capture(const std::filesystem::path& game, const std::string& stamp,
                                                          const std::string& extension) {
    std::string stem = stem_of(game);
    // A path without a file name, such as one ending in a separator, is used as the folder itself.
    std::filesystem::path folder = game.has_filename() ? game.parent_path() : game;
    // The first try has no number, the next is "stem stamp 2.ext", and so on. O_EXCL makes a taken
    // name fail with EEXIST instead of being replaced, which moves on to the next n.
    for (uint64_t n = 1;; ++n) {
        std::string name = n == 1 ? fmt::format("{} {}.{}", stem, stamp, extension)
                                  : fmt::format("{} {} {}.{}", stem, stamp, n, extension);
        std::filesystem::path path = folder / name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return Created{std::move(path), File(fd)};
        if (errno == EEXIST) continue;
        if (errno == EINTR) {
            // An interrupted open retries the same n.
            --n;
            continue;
        }
        return emu_core::err(std::error_code(errno, std::generic_category()));
    }
}

std::string display_name(const std::filesystem::path& path) {
    auto name = path.filename();
    // A path with no last component shows its whole native text instead.
    return unicode::lossy(name.empty() ? path.native() : name.native());
}

std::string where_saved(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    const fs::path folder = file.parent_path().lexically_normal();
    // The test is purely lexical: it is true when path lies at or below base, and a path equal to
    // base gives "." and so counts as inside. An empty relative path, or one starting with "..",
    // means outside.
    auto inside = [](const fs::path& path, const fs::path& base) {
        auto rel = path.lexically_relative(base.lexically_normal());
        return !rel.empty() && *rel.begin() != "..";
    };
    auto data = emu_os::data_dir();
    // Only folders under the data directory's kivrel folder are spelled out. Any other folder, and
    // any folder when the data directory is unknown, reads as beside the game.
    if (!data || !inside(folder, *data / "kivrel")) return " beside the game";
    std::string shown = folder.native();
    const char* home = std::getenv("HOME");
    // The home prefix becomes "~" only for a non-empty absolute HOME that contains the folder. For
    // example, /h/.local/share/kivrel/x with HOME /h shows as ~/.local/share/kivrel/x.
    if (home && *home && fs::path(home).is_absolute() && inside(folder, home)) {
        auto rel = folder.lexically_relative(fs::path(home).lexically_normal());
        shown = rel == "." ? std::string("~") : "~/" + rel.native();
    }
    return " in " + unicode::lossy(shown);
}

Told save_screenshot(const std::filesystem::path& game, const std::string& stamp, const Picture& picture) {
    auto fail = [](const std::error_code& e) { return Told{true, "Could not save a screenshot: " + e.message()}; };
    auto created = create_capture(game, stamp, "png");
    if (!created) return fail(created.error());
    // Each step stops at its first error. The File is closed explicitly so that a close error
    // reaches the player; after an earlier failure, the destructor closes it and drops the error.
    auto& [path, file] = created.value();
    auto written = file.write_all(encode_png(picture));
    if (!written) return fail(written.error());
    auto closed = file.close();
    if (!closed) return fail(closed.error());
    return Told{false, "Saved " + display_name(path) + where_saved(path)};
}

}  // namespace kivrel::capture
