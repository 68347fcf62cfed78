/*
 * Lays out the screens of one or more consoles in an area. Screens are split into equal groups,
 * one group per console, and each group is arranged in local, unrotated coordinates. The groups
 * are placed left to right, 16 apart, and the whole box is then rotated, scaled to fit and
 * centred. pixel_nearest maps a point in the area back to a source pixel of one placement's
 * screen, undoing the rotation.
 */
#include "layout/layout.hpp"

#include <algorithm>
#include <cmath>

namespace kivrel::layout {

namespace {

constexpr float kConsoleSpacing = 16.0f;

// Measured from 0, so an empty span gives 0.
float right_edge(std::span<const LineSlot> slots) {
    float w = 0.0f;
    for (const auto& s : slots) w = std::max(w, s.x + s.width);
    return w;
}

float bottom_edge(std::span<const LineSlot> slots) {
    float h = 0.0f;
    for (const auto& s : slots) h = std::max(h, s.y + s.height);
    return h;
}

}  // namespace

bool is_quarter_turn(Rotation r) { return r == Rotation::Cw90 || r == Rotation::Cw270; }

// Places the chosen screens one after another along one axis, gap apart, each centred on the other
// axis against the largest of them. Across with 256×192 and 256×384: the cross size is 384, the
// first screen sits at y = 96, and the second at x = 256 + gap.
std::vector<LineSlot> line(std::span<const emu_core::video::ScreenSize> sizes, std::span<const uint32_t> chosen,
                           bool across, float gap) {
    std::vector<LineSlot> out;
    out.reserve(chosen.size());
    float cross = 0.0f;
    for (uint32_t i : chosen) {
        const auto& s = sizes[i];
        cross = std::max(cross, static_cast<float>(across ? s.height : s.width));
    }
    float pos = 0.0f;
    for (uint32_t i : chosen) {
        const float w = sizes[i].width;
        const float h = sizes[i].height;
        if (across) {
            out.push_back({i, pos, (cross - h) * 0.5f, w, h});
            pos += gap + w;
        } else {
            out.push_back({i, (cross - w) * 0.5f, pos, w, h});
            pos += gap + h;
        }
    }
    return out;
}

std::vector<Placement> place_consoles(const Layout& layout, std::span<const emu_core::video::ScreenSize> sizes,
                                      uint32_t consoles, float area_width, float area_height) {
    if (sizes.empty()) return {};
    const size_t total = sizes.size();
    const size_t c = std::max<uint32_t>(consoles, 1);
    // per is total divided by consoles, rounded up: 5 screens over 2 consoles makes groups of 3
    // and 2. A console count of 0 is treated as 1.
    const size_t per = std::max<size_t>((total + c - 1) / c, 1);

    std::vector<LineSlot> slots;
    float offset = 0.0f;
    for (size_t first = 0, console = 0; first < total; first += per, ++console) {
        const size_t n = std::min(per, total - first);
        const auto local = sizes.subspan(first, n);
        std::vector<uint32_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
        // swapped reverses the placing order; in Hybrid it only chooses which screen is drawn
        // large.
        if (layout.swapped) std::reverse(order.begin(), order.end());

        std::vector<LineSlot> own;
        // A group with one screen ignores the arrangement.
        if (n == 1) {
            own.push_back({0, 0.0f, 0.0f, float(local[0].width), float(local[0].height)});
        } else {
            switch (layout.arrangement) {
                case Arrangement::Vertical: own = line(local, order, false, layout.gap); break;
                case Arrangement::Horizontal: own = line(local, order, true, layout.gap); break;
                // Single gives only the first screen in order a slot; the others are not placed.
                case Arrangement::Single: {
                    const auto& s = local[order[0]];
                    own.push_back({order[0], 0.0f, 0.0f, float(s.width), float(s.height)});
                    break;
                }
                // All screens are stacked in their natural order in a column, and the first in
                // order is drawn to the left at the column's full height. With two 256×192 screens
                // and gap 0, the column is 384 high, the big screen 384 × 256 / 192 = 512 wide,
                // and the column moves to x = 512.
                case Arrangement::Hybrid: {
                    std::vector<uint32_t> natural(n);
                    for (size_t i = 0; i < n; ++i) natural[i] = static_cast<uint32_t>(i);
                    auto column = line(local, natural, false, layout.gap);
                    const float h = bottom_edge(column);
                    const auto& big = local[order[0]];
                    const float w = big.height > 0 ? h * float(big.width) / float(big.height) : 0.0f;
                    own.push_back({order[0], 0.0f, 0.0f, w, h});
                    for (auto& s : column) {
                        s.x += w + layout.gap;
                        own.push_back(s);
                    }
                    break;
                }
            }
        }
        for (auto& s : own) {
            // Turns a group-local index into a global one: console 1 with per = 3 maps local 0 to
            // screen 3.
            s.screen = static_cast<uint32_t>(console * per + s.screen);
            s.x += offset;
        }
        float width = 0.0f;
        // The group's width, measured from its own offset.
        for (const auto& s : own) width = std::max(width, s.x + s.width - offset);
        offset += width + kConsoleSpacing;
        slots.insert(slots.end(), own.begin(), own.end());
    }

    const float W = right_edge(slots);
    const float H = bottom_edge(slots);
    // Nothing has area, so no placements.
    if (W <= 0.0f || H <= 0.0f) return {};
    const bool quarter = is_quarter_turn(layout.rotation);
    const float box_w = quarter ? H : W;
    const float box_h = quarter ? W : H;
    // The fit scale is the smaller of the two ratios, kept at 0 or more when the area is negative;
    // ox and oy centre the scaled box.
    const float scale = std::max(std::min(area_width / box_w, area_height / box_h), 0.0f);
    const float ox = (area_width - box_w * scale) * 0.5f;
    const float oy = (area_height - box_h * scale) * 0.5f;

    std::vector<Placement> out;
    out.reserve(slots.size());
    for (const auto& s : slots) {
        float x = s.x, y = s.y, w = s.width, h = s.height;
        switch (layout.rotation) {
            case Rotation::Upright: break;
            // A clockwise quarter turn inside the W×H box: a slot at (0, 0, w, h) lands at x = H −
            // h, y = 0, with width and height swapped.
            case Rotation::Cw90: x = H - s.y - s.height; y = s.x; w = s.height; h = s.width; break;
            case Rotation::Cw180: x = W - s.x - s.width; y = H - s.y - s.height; break;
            case Rotation::Cw270: x = s.y; y = W - s.x - s.width; w = s.height; h = s.width; break;
        }
        // The screen index and the rotation travel with each placement so that pixel_nearest can
        // undo the turn.
        out.push_back({s.screen, ox + x * scale, oy + y * scale, w * scale, h * scale, layout.rotation});
    }
    return out;
}

std::optional<Pixel> Placement::pixel_nearest(float px, float py, emu_core::video::ScreenSize size) const {
    // Points outside the placement snap to its nearest edge pixel. The max guards a zero width,
    // whose 0/0 then fails the range check below.
    const float cx = std::clamp(px, x, std::max(x, x + 0.999f * width));
    const float cy = std::clamp(py, y, std::max(y, y + 0.999f * height));
    const float u = (cx - x) / width;
    const float v = (cy - y) / height;
    if (!(u >= 0.0f && u < 1.0f) || !(v >= 0.0f && v < 1.0f)) return std::nullopt;
    const bool quarter = is_quarter_turn(rotation);
    const uint32_t across = quarter ? size.height : size.width;
    const uint32_t down = quarter ? size.width : size.height;
    if (across == 0 || down == 0) return std::nullopt;
    // Capped at 65535 because Pixel holds 16-bit coordinates.
    auto whole = [](float f) -> uint32_t { return f >= 65535.0f ? 65535u : static_cast<uint32_t>(f); };
    // The min guards the far edge against float rounding up to across.
    const uint32_t col = std::min(whole(u * float(across)), across - 1);
    const uint32_t row = std::min(whole(v * float(down)), down - 1);
    auto px16 = [](uint32_t a, uint32_t b) { return Pixel{static_cast<uint16_t>(a), static_cast<uint16_t>(b)}; };
    switch (rotation) {
        case Rotation::Upright: return px16(col, row);
        // Undoes Cw90: displayed column 0 maps to source y = height − 1, and the displayed row
        // becomes the source x.
        case Rotation::Cw90: return px16(row, size.height - 1u - col);
        case Rotation::Cw180: return px16(size.width - 1u - col, size.height - 1u - row);
        case Rotation::Cw270: return px16(size.width - 1u - row, col);
    }
    return std::nullopt;
}

}  // namespace kivrel::layout
