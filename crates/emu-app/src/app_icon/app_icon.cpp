/*
 * Draws the application's icon pictures and extracts a bundle's icon as a PNG. picture renders one
 * of the seven colour schemes into a 1024×1024 RGBA buffer pixel by pixel, encodes it as PNG and
 * caches the bytes under a mutex, so each choice is drawn at most once per process. run spawns a
 * program with its standard output and standard error on pipes, then collects both along with the
 * exit status. save calls run twice: first to read the icon's file name from the bundle's
 * Info.plist, then to convert that icon to PNG. In between, icon_file keeps the name inside the
 * bundle's Resources folder.
 */
#include "app_icon/app_icon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "boxart/boxart.hpp"
#include "emu_os/process.hpp"

// The process environment, passed on to each spawned program.
extern char** environ;

namespace kivrel::app_icon {
namespace {

// Five colours, each 0xRRGGBB: the two ends of the tile's vertical gradient, the device body, its
// screen, and the pad and buttons.
struct Scheme {
    uint32_t top, bottom, body, screen, marks;
};

// classic, night, ink, chalk, blueprint, ember, founder
constexpr std::array<Scheme, 7> SCHEMES{{
    {0x2B8BD6, 0x0F4C8A, 0xF4F4F5, 0x9BBC0F, 0x232327},
    {0x2A2D43, 0x0E0F1A, 0x3A3F5C, 0x7FD1FF, 0xE4E4E7},
    {0x3A3A40, 0x111114, 0x232327, 0xE4E4E7, 0xF4F4F5},
    {0xFAFAF7, 0xD9D9D2, 0x3C4A3E, 0xF4F4F5, 0xFAFAF7},
    {0x1F5FA8, 0x0B2E5E, 0xDCEBFA, 0x1F5FA8, 0xDCEBFA},
    {0xF2762E, 0xA8290F, 0x2B1B14, 0xFFB35C, 0xFFE2C2},
    {0xC9A227, 0x7A5B0C, 0xFFF6DA, 0x4A3A10, 0x4A3A10},
}};

// Extracts one 8-bit channel. Shifts 16, 8 and 0 give the red, green and blue bytes that draw
// stores.
uint8_t channel(uint32_t c, int shift) { return static_cast<uint8_t>((c >> shift) & 0xFF); }

// Blends each channel linearly and rounds it, with t=0 giving a and t=1 giving b. For example,
// 0x000000 and 0xFFFFFF at t=0.5 give 0x808080, since 127.5 rounds up.
uint32_t mix(uint32_t a, uint32_t b, float t) {
    auto m = [&](int s) {
        return static_cast<uint32_t>(std::lround(channel(a, s) * (1 - t) + channel(b, s) * t)) << s;
    };
    return m(16) | m(8) | m(0);
}

// Coverage of a rounded rectangle at a pixel centre, with one pixel of soft edge.
float rounded_rect(float x, float y, float x0, float y0, float x1, float y1, float r) {
    // Clamping the point into the rectangle shrunk by r gives the nearest point of the inner
    // rectangle. d is then the distance to the rounded outline, negative inside.
    float cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
    float d = std::hypot(x - cx, y - cy) - r;
    // Coverage is 1 at half a pixel inside the outline and 0 at half a pixel outside; d=0 gives
    // 0.5.
    return std::clamp(0.5f - d, 0.0f, 1.0f);
}

// Layers are blended at each pixel centre in order: gradient, then body, screen and controls, each
// by its coverage. Only the tile's coverage becomes alpha, so everything outside the rounded tile
// is transparent.
std::vector<uint8_t> draw(const Scheme& s) {
    const uint32_t n = PICTURE_SIZE;
    std::vector<uint8_t> rgba(size_t(n) * n * 4);
    for (uint32_t py = 0; py < n; ++py) {
        for (uint32_t px = 0; px < n; ++px) {
            float x = px + 0.5f, y = py + 0.5f;
            float tile = rounded_rect(x, y, 100, 100, 924, 924, 185);
            // t is 0 at the tile's top edge (y=100) and 1 at its bottom edge (y=924).
            uint32_t c = mix(s.top, s.bottom, (y - 100) / 824.0f);
            float body = rounded_rect(x, y, 322, 190, 702, 834, 48);
            c = mix(c, s.body, body);
            float screen = rounded_rect(x, y, 362, 240, 662, 500, 16);
            c = mix(c, s.screen, screen);
            // The pad is the union of a horizontal bar and a vertical bar, found by taking the
            // larger coverage.
            float dpad = std::max(rounded_rect(x, y, 372, 620, 492, 660, 8), rounded_rect(x, y, 412, 580, 452, 700, 8));
            float b1 = std::clamp(0.5f - (std::hypot(x - 612, y - 610) - 26), 0.0f, 1.0f);
            float b2 = std::clamp(0.5f - (std::hypot(x - 560, y - 660) - 26), 0.0f, 1.0f);
            // Multiplying by the body's coverage keeps the controls from showing outside the
            // device body.
            c = mix(c, s.marks, std::max({dpad, b1, b2}) * body);
            uint8_t* p = &rgba[(size_t(py) * n + px) * 4];
            p[0] = channel(c, 16);
            p[1] = channel(c, 8);
            p[2] = channel(c, 0);
            p[3] = static_cast<uint8_t>(std::lround(tile * 255));
        }
    }
    return rgba;
}

// Strips the six ASCII whitespace characters from both ends. An empty or all-whitespace string
// gives an empty one.
std::string trim(std::string s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string lossy_utf8(const std::string& in) {
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
        // 11110xxx gives 4. A continuation byte, or 0xF8 and above, gives 0 and is replaced.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        // Each following byte must match 10xxxxxx. A sequence cut short by the end of the text
        // also fails.
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            // Only the lead byte is replaced and skipped, and the next byte is tried afresh: E2 28
            // gives U+FFFD followed by "(".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

const std::vector<uint8_t>& picture(AppIcon icon) {
    static std::mutex lock;
    static std::map<uint8_t, std::vector<uint8_t>> made;
    auto index = static_cast<uint8_t>(icon);
    // A choice outside the table draws the first scheme.
    if (index >= SCHEMES.size()) index = 0;
    // The lock covers lookup, drawing and insertion. Concurrent first calls for one choice
    // therefore draw it once, and other callers wait while it is drawn.
    std::lock_guard guard(lock);
    auto it = made.find(index);
    if (it != made.end()) return it->second;
    auto rgba = draw(SCHEMES[index]);
    auto png = boxart::encode_png(PICTURE_SIZE, PICTURE_SIZE, rgba);
    // A failed encode is cached as an empty vector and is not retried. The returned reference
    // stays valid, because std::map never moves its elements on insertion.
    return made.emplace(index, png ? std::move(*png) : std::vector<uint8_t>{}).first->second;
}

emu_core::Result<std::string, IoError> run(const Command& command) {
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps every pipe end out of the child. The dup2 copies onto descriptors 1 and 2 do
    // not carry the flag, so they stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return emu_core::err(IoError::last());
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        auto e = IoError::last();
        close(out_pipe[0]);
        close(out_pipe[1]);
        return emu_core::err(e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for the program. argv points into command, which outlives the
    // call.
    int rc = posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write ends, so its reads reach end-of-file once the child's copies
    // close.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        // ENOENT means the program was not found, which is reported as not installed.
        if (rc == ENOENT) return emu_core::err(IoError::with_text(rc, fmt::format("{} isn't installed", command.program)));
        return emu_core::err(IoError::with_text(rc, fmt::format("{} didn't start: {}", command.program,
                                                                IoError::from_errno(rc).text)));
    }
    // collect_child hands back both captured streams and the wait status.
    auto ended = emu_os::process::collect_child(pid, out_pipe[0], err_pipe[0]);
    if (!ended) return emu_core::err(std::move(ended).error());
    int status = ended->status;
    std::string out(ended->out.begin(), ended->out.end()), err(ended->err.begin(), ended->err.end());
    // A death by signal or a non-zero exit is an error of kind 0 whose text is the trimmed
    // standard error. The standard output is dropped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return emu_core::err(IoError::with_text(0, trim(lossy_utf8(err))));
    return lossy_utf8(out);
}

emu_core::Result<std::filesystem::path, IoError> icon_file(const std::filesystem::path& bundle, std::string_view name) {
    std::filesystem::path file(name);
    // Only a single non-empty component is accepted, with no slash or NUL and not . or ..:
    // "AppIcon" becomes Contents/Resources/AppIcon.icns, while "../x" is refused with EINVAL.
    bool single = !name.empty() && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
                  name != "." && name != "..";
    if (!single)
        return emu_core::err(IoError::with_text(
            EINVAL, fmt::format("the icon name {:?} does not name a file in the bundle's resources", std::string(name))));
    auto path = bundle / "Contents" / "Resources" / file;
    // An extension that is already present is kept, even if it is not icns.
    if (!file.has_extension()) path += ".icns";
    return path;
}

emu_core::Result<void, IoError> save(const std::filesystem::path& bundle, const std::filesystem::path& png) {
    auto out = run(Command{"plutil", {"-extract", "CFBundleIconFile", "raw", "-o", "-",
                                      (bundle / "Contents/Info.plist").string()}});
    if (!out) return emu_core::err(out.error());
    // The output is trimmed of surrounding whitespace, such as a final newline, before it is
    // checked as a file name.
    auto icon = icon_file(bundle, trim(*out));
    if (!icon) return emu_core::err(icon.error());
    if (png.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(png.parent_path(), ec);
        if (ec) return emu_core::err(IoError::from_errno(ec.value()));
    }
    std::error_code ignored;
    // Any old PNG is removed first, so the existence check below reflects this conversion only. A
    // failed removal is ignored.
    std::filesystem::remove(png, ignored);
    auto converted = run(Command{"sips", {"-s", "format", "png", icon->string(), "--out", png.string()}});
    if (!converted) return emu_core::err(converted.error());
    // A zero exit status alone is not taken as success: the PNG must also exist.
    if (!std::filesystem::exists(png))
        return emu_core::err(IoError::with_text(0, fmt::format("cannot convert {} to a PNG", icon->string())));
    return emu_core::ok;
}

}  // namespace kivrel::app_icon
