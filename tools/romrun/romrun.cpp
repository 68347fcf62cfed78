/*
 * Turns romrun's command line into Options, builds one core or two linked cores for the named
 * games, runs the requested frames and prints a report. parse reads the flags, and parse_press
 * turns each --press into a Press. run checks the games' systems, reads the files, creates the
 * core with a fixed clock and hands it to run_core. run_core gives every player the same input
 * each frame and counts the audio samples. It then prints the system, frames, samples and a CRC-32
 * per screen, plus the serial log, registers, PNG and rate when asked. Errors are thrown as
 * Failure.
 */
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "emu_core/core.hpp"
#include "emu_core/debug.hpp"
#include "emu_core/input.hpp"
#include "emu_cores/emu_cores.hpp"
#include "emu_os/file.hpp"
#include "png/png.hpp"
#include "romrun.hpp"

namespace romrun {

namespace {

constexpr const char* kUsage =
    "usage: romrun [--frames N] [--press F:BUTTONS[:N]]... [--png OUT.png] [--serial] [--regs] [--bench] "
    "[--linked ROM2] ROM\n";
constexpr const char* kHelp =
    "Runs a game headless and reports what it did.\n"
    "\n"
    "  --frames N              frames to run (60)\n"
    "  --press F:BUTTONS[:N]   hold BUTTONS (joined by +) from frame F for N frames (1); repeatable\n"
    "  --png OUT.png           write the last frame's screens\n"
    "  --serial                print what the game sent on the serial port\n"
    "  --regs                  print the registers of each console at the end\n"
    "  --bench                 print the frames run per second\n"
    "  --linked ROM2           a second console linked to the first\n"
    "  -h, --help              this text\n";
// Fixed so that runs are repeatable: 2000-01-01 00:00:00.
constexpr int64_t kClock = 946684800;

// Accepts only decimal digits, so a sign, a space or an empty string is refused. The 19-digit cap
// keeps the value within uint64_t, because nineteen nines is below 2^64; a 20-digit number is
// refused instead of wrapping.
std::optional<uint64_t> number(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// Keeps empty pieces: "1::2" gives "1", "", "2", and "a+" split on '+' gives "a" and "". That is
// how a trailing + reaches the button lookup and fails with an empty name.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

Press parse_press(std::string_view text) {
    auto parts = split(text, ':');
    // Built once so that every shape error quotes the whole argument.
    const Failure bad{fmt::format("--press takes FRAME:BUTTONS[:COUNT], not {}", text)};
    // The count is optional; without it Press keeps its default of 1.
    if (parts.size() < 2 || parts.size() > 3) throw bad;
    Press p;
    auto frame = number(parts[0]);
    if (!frame) throw bad;
    p.frame = *frame;
    if (parts.size() == 3) {
        auto count = number(parts[2]);
        if (!count) throw bad;
        p.count = *count;
    }
    // An empty button field, as in 1::2, is a shape error and not an unknown button.
    if (parts[1].empty()) throw bad;
    for (auto name : split(parts[1], '+')) {
        // substr is safe on names shorter than six characters. A touch sets the touch point
        // instead of a button, and a later touch in the same press replaces an earlier one.
        if (name.substr(0, 6) == "touch@") {
            auto xy = split(name.substr(6), ',');
            std::optional<uint64_t> x, y;
            if (xy.size() == 2) {
                x = number(xy[0]);
                y = number(xy[1]);
            }
            // A missing or extra comma leaves x and y empty and fails. Each coordinate must also
            // fit in 16 bits, so touch@1,70000 is refused.
            if (!x || !y || *x > 0xFFFF || *y > 0xFFFF) throw Failure{fmt::format("a touch is touch@X,Y, not {}", name)};
            p.touch = emu_core::input::Touch{static_cast<uint16_t>(*x), static_cast<uint16_t>(*y)};
            continue;
        }
        auto b = emu_core::input::button_from_str(name);
        if (!b) throw Failure{fmt::format("no button named {}", name)};
        // Buttons are ORed together, so start+A holds both.
        p.buttons = p.buttons | emu_core::Buttons::of(*b);
    }
    return p;
}

}  // namespace

// value() consumes the next argument, so an option's value is never read as an option even when it
// starts with a dash. A lone "-" is too short to be an option and becomes the game, and after "--"
// every argument is a game. A second game is an error. The game may still be absent, which run
// reports.
Options parse(int argc, char** argv) {
    Options o;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) throw Failure{fmt::format("{} needs a value", a)};
            return argv[++i];
        };
        if (!options_end && a.size() > 1 && a[0] == '-') {
            if (a == "--") {
                options_end = true;
            } else if (a == "--frames") {
                auto v = value();
                auto n = number(v);
                if (!n) throw Failure{fmt::format("--frames takes a number, not {}", v)};
                o.frames = *n;
            } else if (a == "--press") {
                o.presses.push_back(parse_press(value()));
            } else if (a == "--png") {
                o.png = std::string(value());
            } else if (a == "--linked") {
                o.linked = std::string(value());
            } else if (a == "--serial") {
                o.serial = true;
            } else if (a == "--regs") {
                o.regs = true;
            } else if (a == "--bench") {
                o.bench = true;
            } else if (a == "--help" || a == "-h") {
                o.help = true;
            } else {
                throw Failure{fmt::format("unknown option {}", a)};
            }
            continue;
        }
        if (o.rom) throw Failure{fmt::format("one game at a time (and --linked for a second): {}", a)};
        o.rom = std::string(a);
    }
    return o;
}

namespace {

// A game file whole: a regular file no larger than the largest game of any system (a DS card's 512 MiB).
std::vector<uint8_t> read_file(const std::string& path) {
    // The limit is 512 << 20 bytes, which is 512 MiB. Any read error becomes a Failure that names
    // the path.
    auto bytes = emu_os::file::read_regular(path, {512ull << 20, "a game"});
    if (!bytes) throw Failure{fmt::format("{}: {}", path, bytes.error().message())};
    return std::move(*bytes);
}

// run calls this for both games before reading either file, so an unrecognised name fails before
// any game file is read.
emu_core::System system_of(const std::string& path) {
    auto s = emu_cores::system_for_path(path);
    if (!s) throw Failure{fmt::format("not a game: {}", path)};
    return *s;
}

// The pixels as they lie in memory: blue, green, red, alpha.
std::vector<uint8_t> bgra(const emu_core::video::Frame& f) {
    std::vector<uint8_t> out;
    out.reserve(f.pixels.size() * 4);
    // Each 32-bit pixel is split low byte first, so 0xFF112233 gives 33 22 11 FF. The screen CRC
    // is taken over these bytes whatever the host's byte order.
    for (uint32_t p : f.pixels)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(p >> (8 * i)));
    return out;
}

// Printable ASCII passes through and every other byte becomes \xHH, so a newline prints as \x0A. A
// backslash is printable and is not doubled.
std::string escaped(std::span<const uint8_t> bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        if (b >= 0x20 && b < 0x7F) out.push_back(static_cast<char>(b));
        else out += fmt::format("\\x{:02X}", b);
    }
    return out;
}

// Stacks the screens top to bottom in one image as wide as the widest screen and as tall as all of
// them together. Pixels to the right of a narrower screen stay zero, which is transparent black.
// The test's 2x1 and 1x2 screens make a 2x3 image.
void write_png(const std::string& path, const std::vector<emu_core::video::Frame>& screens) {
    uint32_t width = 0, height = 0;
    for (const auto& s : screens) {
        width = std::max<uint32_t>(width, s.width);
        height += s.height;
    }
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4, 0);
    uint32_t top = 0;
    for (const auto& s : screens) {
        for (uint32_t y = 0; y < s.height; ++y)
            for (uint32_t x = 0; x < s.width; ++x) {
                uint32_t p = s.at(x, y);
                uint8_t* d = rgba.data() + (static_cast<size_t>(top + y) * width + x) * 4;
                // Pixels are read as 0xAARRGGBB: red comes from bits 16-23 and alpha from the top
                // byte, and they are reordered to R G B A for the PNG.
                d[0] = (p >> 16) & 0xFF;
                d[1] = (p >> 8) & 0xFF;
                d[2] = p & 0xFF;
                d[3] = p >> 24;
            }
        top += s.height;
    }
    auto png = kivrel::png::encode_rgba(rgba, width, height);
    if (auto r = emu_os::file::write_atomic(path, png); !r)
        throw Failure{fmt::format("cannot write {}: {}", path, r.error().message())};
}

}  // namespace

void run_core(emu_core::core::Core& core, const Options& o, std::FILE* out) {
    const auto info = core.info();
    // At least one input is passed, even when a core reports zero players.
    const size_t players = std::max<uint32_t>(info.players, 1);
    uint64_t samples = 0;
    emu_core::core::Samples audio;
    std::vector<emu_core::PlayerInput> inputs(players);
    // Only the frame loop is timed, not the report or the PNG.
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t f = 0; f < o.frames; ++f) {
        emu_core::PlayerInput in;
        for (const auto& p : o.presses) {
            // A press covers frames frame to frame+count-1, and the subtraction happens only once
            // f >= frame, so it cannot wrap. With 60:start:2, frames 60 and 61 match. Overlapping
            // presses OR their buttons, and the last matching touch wins.
            if (f < p.frame || f - p.frame >= p.count) continue;
            in.buttons = in.buttons | p.buttons;
            if (p.touch) in.touch = p.touch;
        }
        std::fill(inputs.begin(), inputs.end(), in);
        // Cleared every frame, so the size after run_frame is just this frame's samples.
        audio.clear();
        core.run_frame(inputs, audio);
        samples += audio.size();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    auto screens = core.screens();
    fmt::print(out, "system: {}\n", emu_core::system::to_string(info.system));
    fmt::print(out, "frames: {}\n", o.frames);
    fmt::print(out, "samples: {}\n", samples);
    for (size_t i = 0; i < screens.size(); ++i) {
        auto bytes = bgra(screens[i]);
        uint32_t crc = static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
        fmt::print(out, "screen{}: {}x{} crc32={:08x}\n", i, screens[i].width, screens[i].height, crc);
    }
    if (o.serial) {
        // With --serial, a core that keeps no serial log prints no serial line.
        if (auto* log = dynamic_cast<emu_core::core::SerialLog*>(&core))
            fmt::print(out, "serial: {}\n", escaped(log->serial_log()));
    }
    if (o.regs) {
        if (auto* dbg = core.debugger()) {
            auto cpus = dbg->cpus();
            for (size_t i = 0; i < cpus.size(); ++i) {
                std::string line = fmt::format("regs{}:", i);
                for (const auto& r : dbg->registers(i)) {
                    // Digits are the register width in hex digits, rounded up and at least one: 16
                    // bits give 4 digits (0100) and 32 bits give 8 (0000001F).
                    int digits = static_cast<int>(std::max<uint32_t>((r.width + 3) / 4, 1));
                    line += fmt::format(" {}={:0{}X}", r.name, r.value, digits);
                }
                fmt::print(out, "{}\n", line);
            }
        }
    }
    if (o.png) write_png(*o.png, screens);
    // Frames divided by the loop's seconds, or 0 when no time was measured. It is printed last,
    // after the PNG is written.
    if (o.bench) fmt::print(out, "fps: {:.1f}\n", seconds > 0 ? static_cast<double>(o.frames) / seconds : 0.0);
    std::fflush(out);
}

// Help wins over everything else and goes to stdout with status 0. A missing game prints the usage
// to stderr with status 1. A linked pair must be for the same system, and this is checked before
// either file is read.
int run(int argc, char** argv) {
    Options o = parse(argc, argv);
    if (o.help) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (!o.rom) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    emu_core::System system = system_of(*o.rom);
    std::optional<emu_core::System> second;
    if (o.linked) {
        second = system_of(*o.linked);
        if (*second != system) throw Failure{"linked games must be for the same system"};
    }
    std::vector<uint8_t> rom = read_file(*o.rom);
    std::vector<uint8_t> rom2;
    if (o.linked) rom2 = read_file(*o.linked);

    emu_core::Media first;
    first.rom = rom;
    first.clock = kClock;
    // The second console's media is a copy of the first, clock included, with only the game
    // swapped.
    auto made = [&] {
        if (!o.linked) return emu_cores::create(system, first);
        emu_core::Media other = first;
        other.rom = rom2;
        const emu_core::Media both[2] = {first, other};
        return emu_cores::create_linked(system, both);
    }();
    if (!made) throw Failure{made.error().message()};
    std::unique_ptr<emu_core::Core> core = std::move(made).value();
    run_core(*core, o, stdout);
    return 0;
}

}  // namespace romrun
