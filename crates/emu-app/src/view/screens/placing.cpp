/*
 * Geometry for one render of a running game. It snaps placements to device pixels, splits the
 * window between the Guide column and the screens, picks shadow rectangles and tests whether the
 * screens cover the window. It also stretches the backdrop past the edges and turns a maximum
 * frame rate into a period. None of it keeps state.
 */
#include "view/screens/placing.hpp"

#include <algorithm>
#include <cmath>

namespace kivrel::view::screens {

std::vector<layout::Placement> snap(std::span<const layout::Placement> placements, float s) {
    std::vector<layout::Placement> out(placements.begin(), placements.end());
    if (!(s > 0.0f)) return out;
    for (auto& p : out) {
        // Both edges are snapped rather than the size, so placements that share an edge still
        // meet. At s = 2, x = 10.3 and width 5.1 become x = 10.5 and width 5.0.
        const float x = std::round(p.x * s) / s, y = std::round(p.y * s) / s;
        const float w = std::round((p.x + p.width) * s) / s - x;
        const float h = std::round((p.y + p.height) * s) / s - y;
        p.x = x, p.y = y, p.width = w, p.height = h;
    }
    return out;
}

GuideSplit guide_split(float window_width, float screens_right) {
    const float free = window_width - screens_right;
    // With enough free space, the Guide takes the free width less 16, within [300, 440], and the
    // screens keep the whole width. Otherwise the Guide takes 60 % up to 360, but at least 300 (or
    // the whole window if it is narrower). For W = 800 that gives a 360-point Guide and 440 for
    // the screens, which never get less than 1.
    if (free >= 332.0f) return {std::clamp(free - 16.0f, 300.0f, 440.0f), window_width};
    const float g = std::max(std::min(0.6f * window_width, 360.0f), std::min(window_width, 300.0f));
    return {g, std::max(window_width - g, 1.0f)};
}

std::vector<Rect> shadow_rects(std::span<const layout::Placement> placements) {
    if (placements.empty()) return {};
    float l = placements[0].x, t = placements[0].y, r = l, b = t;
    double area = 0.0;
    for (const auto& p : placements) {
        l = std::min(l, p.x);
        t = std::min(t, p.y);
        r = std::max(r, p.x + p.width);
        b = std::max(b, p.y + p.height);
        area += double(p.width) * double(p.height);
    }
    const double box = double(r - l) * double(b - t);
    // When the summed areas match the common box's area within 0.1 %, a single shadow covers the
    // box.
    if (std::abs(area - box) <= 0.001 * box) return {{l, t, r - l, b - t}};
    std::vector<Rect> out;
    for (const auto& p : placements) out.push_back({p.x, p.y, p.width, p.height});
    return out;
}

bool cover_window(std::span<const layout::Placement> placements, float width, float height) {
    if (!(width > 0.0f) || !(height > 0.0f) || placements.empty()) return false;
    // Every cell of the grid made by the window's and the placements' edges lies inside one
    // placement; slivers thinner than a hundredth of a point come from rounding, not gaps.
    std::vector<float> xs{0.0f, width}, ys{0.0f, height};
    for (const auto& p : placements) {
        // Edges are clamped to the window so that space outside it plays no part.
        for (float x : {p.x, p.x + p.width}) xs.push_back(std::clamp(x, 0.0f, width));
        for (float y : {p.y, p.y + p.height}) ys.push_back(std::clamp(y, 0.0f, height));
    }
    std::sort(xs.begin(), xs.end());
    std::sort(ys.begin(), ys.end());
    constexpr float SLIVER = 0.01f;
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
        // Slivers are skipped. Each remaining cell's centre must fall inside some placement, with
        // the same tolerance.
        if (xs[i + 1] - xs[i] < SLIVER) continue;
        const float cx = (xs[i] + xs[i + 1]) / 2;
        for (size_t j = 0; j + 1 < ys.size(); ++j) {
            if (ys[j + 1] - ys[j] < SLIVER) continue;
            const float cy = (ys[j] + ys[j + 1]) / 2;
            const bool inside = std::any_of(placements.begin(), placements.end(), [&](const layout::Placement& p) {
                return cx > p.x - SLIVER && cx < p.x + p.width + SLIVER && cy > p.y - SLIVER &&
                       cy < p.y + p.height + SLIVER;
            });
            if (!inside) return false;
        }
    }
    return true;
}

Rect backdrop_rect(float w, float h, uint32_t cells_w, uint32_t cells_h) {
    const float cw = float(std::max<uint32_t>(cells_w, 1)), ch = float(std::max<uint32_t>(cells_h, 1));
    // The backdrop extends two cells past each side: w = 800 over 10 cells gives x = −160 and a
    // width of 1120.
    return {-2.0f * w / cw, -2.0f * h / ch, w + 4.0f * w / cw, h + 4.0f * h / ch};
}

std::optional<uint64_t> display_period_ns(std::optional<int64_t> max_fps) {
    if (!max_fps || *max_fps <= 0) return std::nullopt;
    // Integer division truncates: 120 fps gives 8,333,333 ns.
    return uint64_t{1'000'000'000} / uint64_t(*max_fps);
}

}  // namespace kivrel::view::screens
