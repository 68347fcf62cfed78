#pragma once
// The geometry of one render of a running game: the screens' area beside the Guide panel,
// snapping to device pixels, the screens' shadows, the backdrop's stretch and the display
// refresh period.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "layout/layout.hpp"

namespace kivrel::view::screens {

struct Rect {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    bool operator==(const Rect&) const = default;
};

// Each placement's edges moved to the nearest device pixel (s device pixels per point);
// unchanged when s is not positive.
std::vector<layout::Placement> snap(std::span<const layout::Placement> placements, float s);

struct GuideSplit {
    float guide_width = 0.0f;  // G
    float screens_width = 0.0f;
};

// Where the Guide column goes: in the space the screens leave free (right edge R placed over
// the whole width W) when 332 points or more remain, otherwise beside a narrower screens area.
GuideSplit guide_split(float window_width, float screens_right);

// One shadow for the screens' common box when they tile it, else one per screen.
std::vector<Rect> shadow_rects(std::span<const layout::Placement> placements);

// Whether the placements together cover the whole window (0, 0, width, height), so that
// nothing drawn under opaque screens shows anywhere.
bool cover_window(std::span<const layout::Placement> placements, float width, float height);

// The backdrop image stretched so that its two extra cells on each side lie beyond the window.
Rect backdrop_rect(float window_width, float window_height, uint32_t cells_w, uint32_t cells_h);

// 1 s ÷ the display's maximum frames per second in whole nanoseconds; none without a positive rate.
std::optional<uint64_t> display_period_ns(std::optional<int64_t> max_fps);

}  // namespace kivrel::view::screens
