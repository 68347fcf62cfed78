/*
 * Tests memory accesses against watchpoints, draws an outline that wraps around a frame's edges,
 * and builds the GBA sprite sheet's checkered picture and one text line per sprite.
 */
#include "emu_core/debug.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace emu_core::debug {

std::optional<MemoryAccess> Stops::watch(size_t cpu, const MemoryAccess& access) const {
    uint64_t first = access.address;
    // A size of 0 counts as one byte; 64-bit so that a 4-byte access at 0xFFFFFFFF ends at
    // 0x100000002 instead of wrapping to 2.
    uint64_t last = first + std::max<uint32_t>(access.size, 1) - 1;
    for (const auto& w : watchpoints) {
        if (w.cpu != cpu) continue;
        bool kind = w.kind == WatchKind::Access || (w.kind == WatchKind::Read && !access.write) ||
                    (w.kind == WatchKind::Write && access.write);
        if (!kind) continue;
        // Ranges overlap when each begins no later than the other ends: a watch on 0x100 to 0x103
        // catches a 2-byte access at 0xFF. The first matching watchpoint ends the search.
        if (w.last >= first && last >= w.first) return access;
    }
    return std::nullopt;
}

namespace draw {
void outline_wrapping(video::Frame& frame, int64_t x, int64_t y, uint32_t width, uint32_t height) {
    if (frame.width == 0 || frame.height == 0 || width == 0 || height == 0) return;
    const int64_t w = frame.width, h = frame.height;
    // A true modulo, so -1 maps to m-1 and an outline past the left or top edge reappears at the
    // right or bottom.
    auto wrap = [](int64_t v, int64_t m) { return ((v % m) + m) % m; };
    auto put = [&](int64_t px, int64_t py) { frame.at(wrap(px, w), wrap(py, h)) = 0xFFFF00FFu; };
    const int64_t right = x + width - 1, bottom = y + height - 1;
    for (int64_t i = x; i <= right; ++i) {
        put(i, y);
        put(i, bottom);
    }
    for (int64_t j = y; j <= bottom; ++j) {
        put(x, j);
        put(right, j);
    }
}
}  // namespace draw

namespace gba_video {

video::Frame sprite_sheet() {
    video::Frame f(1024, 512);
    // Squares of 64 pixels alternate: the one at (0,0) is 0xFF202020, the one at x 64 is
    // 0xFF2C2C2C.
    for (uint32_t y = 0; y < 512; ++y)
        for (uint32_t x = 0; x < 1024; ++x) f.at(x, y) = ((x / 64 + y / 64) % 2 == 0) ? 0xFF202020u : 0xFF2C2C2Cu;
    return f;
}

std::string Sprite::note() const {
    // The attributes pack three 16-bit words in bits 0-15, 16-31 and 32-47.
    const uint32_t w0 = attributes & 0xFFFF, w1 = (attributes >> 16) & 0xFFFF, w2 = (attributes >> 32) & 0xFFFF;
    const uint32_t shape = (w0 >> 14) & 3, size = (w1 >> 14) & 3, mode = (w0 >> 10) & 3;
    // Returns before kSizes and kShapes are indexed, as they hold only shapes 0 to 2.
    if (shape == 3) return fmt::format("{:3}: prohibited shape 3, not drawn", index);
    static constexpr uint8_t kSizes[3][4][2] = {
        {{8, 8}, {16, 16}, {32, 32}, {64, 64}},
        {{16, 8}, {32, 8}, {32, 16}, {64, 32}},
        {{8, 16}, {8, 32}, {16, 32}, {32, 64}},
    };
    static constexpr const char* kShapes[3] = {"square", "wide", "tall"};
    static constexpr const char* kModes[3] = {"normal", "semi-transparent", "window"};
    int32_t x = static_cast<int32_t>(w1 & 0x1FF);
    // The 9-bit x is signed: 0x1FF becomes -1.
    if (x & 0x100) x -= 0x200;
    std::string line = fmt::format("{:3}: x {}, y {}, {}\u00d7{} {}, tile 0x{:03X}, {}, priority {}, {}", index, x, y,
                                   kSizes[shape][size][0], kSizes[shape][size][1], kShapes[shape], w2 & 0x3FF,
                                   palette, (w2 >> 10) & 3, mode == 3 ? mode3_name : std::string(kModes[mode]));
    bool double_size = false, hflip = false, vflip = false;
    // With bit 8 of word 0 set, word 1 bits 9-13 give the affine set and bit 9 of word 0 double
    // size; otherwise word 1 bits 12 and 13 are the flips.
    if (w0 & 0x100) {
        line += fmt::format(", affine {}", (w1 >> 9) & 0x1F);
        double_size = (w0 >> 9) & 1;
    } else {
        hflip = (w1 >> 12) & 1;
        vflip = (w1 >> 13) & 1;
    }
    const bool mosaic = (w0 >> 12) & 1;
    const std::pair<bool, const char*> flags[] = {
        {double_size, "double size"}, {hflip, "h-flip"}, {vflip, "v-flip"}, {mosaic, "mosaic"}};
    for (const auto& [on, text] : flags)
        if (on) line += fmt::format(", {}", text);
    // The caller's extra flags follow the fixed ones, in their own order.
    for (const auto& [on, text] : extras)
        if (on) line += fmt::format(", {}", text);
    return line;
}

}  // namespace gba_video

}  // namespace emu_core::debug
