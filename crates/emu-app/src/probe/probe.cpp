/*
 * Records the layout bounds of named parts of each window during prepaint and writes them as
 * tab-separated text to a file in the probe folder when they differ from what was last written.
 * begin clears the window's record, each bordered_part adds its bounds under its name, and end
 * compares and writes. They therefore rely on begin's prepaint running before the parts'
 * prepaints, and on end's paint running after them. State lives per thread in WINDOWS, keyed by
 * window id. With no folder, every builder returns nullopt and nothing is recorded.
 */
#include "probe/probe.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include <fmt/format.h>

#include "emu_os/file.hpp"

#include "uifw/window.hpp"

namespace kivrel::probe {
namespace {

// recorded is rebuilt every frame; written is what the file last received, so an unchanged layout
// causes no write.
struct Entry {
    Parts recorded;
    Parts written;
};

thread_local std::unordered_map<uint64_t, Entry> WINDOWS;

std::optional<std::string>& folder_slot() {
    // Read from the environment on the first call only; set_folder replaces the value afterwards.
    static std::optional<std::string> f = [] {
        const char* v = std::getenv("KIVREL_PROBE");
        return v ? std::optional<std::string>(v) : std::nullopt;
    }();
    return f;
}

uifw::Canvas invisible_canvas() {
    uifw::Canvas c;
    c = std::move(c).absolute();
    return c;
}

}  // namespace

const std::optional<std::string>& folder() { return folder_slot(); }

void detail::set_folder(std::optional<std::string> f) {
    folder_slot() = std::move(f);
    // Nothing is written in the new folder yet, whatever was written in the old one.
    WINDOWS.clear();
}

std::string format_number(float v) {
    std::string s = fmt::format("{}", v);
    auto e = s.find_first_of("eE");
    // Text without an exponent is returned untouched, and so are inf and nan.
    if (e == std::string::npos || !std::isfinite(v)) return s;
    // Move the decimal point of the shortest digits by the exponent.
    int exponent = std::atoi(s.c_str() + e + 1);
    std::string mantissa = s.substr(0, e);
    bool negative = !mantissa.empty() && mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    auto dot = mantissa.find('.');
    int int_digits = static_cast<int>(dot == std::string::npos ? mantissa.size() : dot);
    if (dot != std::string::npos) mantissa.erase(dot, 1);
    // point is where the decimal point falls in the bare digits: "1.5e+10" gives mantissa "15",
    // one integer digit and point 11, hence "15000000000"; "1e-07" gives point -6, hence
    // "0.0000001".
    int point = int_digits + exponent;
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(size_t(-point), '0') + mantissa;
    } else if (size_t(point) >= mantissa.size()) {
        out = mantissa + std::string(size_t(point) - mantissa.size(), '0');
    } else {
        out = mantissa.substr(0, size_t(point)) + "." + mantissa.substr(size_t(point));
    }
    return negative ? "-" + out : out;
}

std::string format_parts(const Parts& parts) {
    std::string out;
    for (const auto& [name, b] : parts)
        out += fmt::format("{}\t{}\t{}\t{}\t{}\n", name, format_number(b.x), format_number(b.y),
                           format_number(b.width), format_number(b.height));
    return out;
}

std::optional<uifw::Canvas> begin() {
    if (!folder()) return std::nullopt;
    auto c = invisible_canvas();
    // Clearing on every prepaint drops parts that have left the tree, so they vanish from the next
    // file.
    c.on_prepaint = [](uifw::Bounds, uifw::Window& w, uifw::App&) { WINDOWS[w.id()].recorded.clear(); };
    return c;
}

std::optional<uifw::Canvas> bordered_part(std::string name, float border) {
    if (!folder()) return std::nullopt;
    auto c = invisible_canvas();
    // Negative insets push every edge outward by border pixels, so a 100 by 50 parent with border
    // 2 is recorded as 104 by 54.
    c = std::move(c)
            .top(uifw::px(-border))
            .left(uifw::px(-border))
            .right(uifw::px(-border))
            .bottom(uifw::px(-border));
    c.on_prepaint = [name = std::move(name)](uifw::Bounds b, uifw::Window& w, uifw::App&) {
        WINDOWS[w.id()].recorded[name] = PartBounds{b.origin.x, b.origin.y, b.size.width, b.size.height};
    };
    return c;
}

std::optional<uifw::Canvas> end(std::string window_name) {
    if (!folder()) return std::nullopt;
    auto c = invisible_canvas();
    c.on_paint = [window_name = std::move(window_name)](uifw::Bounds, uifw::Window& w, uifw::App&) {
        std::string text;
        {
            Entry& e = WINDOWS[w.id()];
            // Unchanged parts mean no write; written is set before the write, and the result of
            // write_atomic is discarded.
            if (e.recorded == e.written) return;
            e.written = e.recorded;
            text = format_parts(e.recorded);
        }
        auto path = std::filesystem::path(*folder()) / (window_name + ".tsv");
        // Readers poll the file: they see the old text or the new, never a half-written one.
        (void)emu_os::file::write_atomic(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    return c;
}

}  // namespace kivrel::probe
