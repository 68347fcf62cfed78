#pragma once
#include <cstdint>
#include <vector>

namespace emu_core::video {

struct ScreenSize {
    uint16_t width = 0;
    uint16_t height = 0;
    bool operator==(const ScreenSize&) const = default;
};

// One screen picture: width x height pixels, row by row from the top-left corner,
// each 0xAARRGGBB (blue in the lowest byte). A new frame is opaque black.
struct Frame {
    std::vector<uint32_t> pixels;
    uint16_t width = 0;
    uint16_t height = 0;

    Frame() = default;
    Frame(uint16_t w, uint16_t h) : width(w), height(h) {
        if (w != 0 && h != 0) pixels.assign(static_cast<size_t>(w) * h, 0xFF000000u);
    }
    static Frame make(uint16_t w, uint16_t h) { return Frame(w, h); }
    ScreenSize size() const { return {width, height}; }
    uint32_t& at(uint32_t x, uint32_t y) { return pixels[static_cast<size_t>(y) * width + x]; }
    uint32_t at(uint32_t x, uint32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    bool operator==(const Frame&) const = default;
};

// `into` made a copy of `from`, reusing the buffers it already has.
inline void copy_frames(const std::vector<Frame>& from, std::vector<Frame>& into) {
    into.resize(from.size());
    for (size_t i = 0; i < from.size(); ++i) {
        into[i].pixels.assign(from[i].pixels.begin(), from[i].pixels.end());
        into[i].width = from[i].width;
        into[i].height = from[i].height;
    }
}

}  // namespace emu_core::video
