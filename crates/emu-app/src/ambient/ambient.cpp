/*
 * Builds the ambient backdrop from the emulator's frames. picture() lays a grid, GRID_CELLS on its
 * longer side, over the bounding box of the screen placements. It averages sampled frame pixels
 * into the cells they fall on and fills empty cells from the nearest screen. It then blurs,
 * saturates, vignettes and dims the grid. blur() is the one-axis pass used there, and
 * Picture::frame() turns a grid into pixels with a two-cell border. Fade eases the shown grid
 * towards the latest one over time.
 */
#include "ambient/ambient.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivrel::ambient {

namespace {

// The colour table is applied only when it has exactly TABLE_SIZE entries; otherwise the raw pixel
// is used. Red is bits 16 to 23, green 8 to 15 and blue 0 to 7, and the top byte is ignored.
Rgb pixel_rgb(uint32_t p, const color::Table* table) {
    if (table && table->size() == color::TABLE_SIZE) p = color::correct(p, *table);
    return {float((p >> 16) & 0xFF), float((p >> 8) & 0xFF), float(p & 0xFF)};
}

// Distance from (x, y) to the placement's rectangle, zero inside it. On each axis the larger of
// the gap before the near edge, the gap past the far edge, and zero is taken. A point at x 10,
// with the rectangle spanning 0 to 4, gives dx 6.
float distance_to(const layout::Placement& p, float x, float y) {
    const float dx = std::max({p.x - x, 0.0f, x - (p.x + p.width)});
    const float dy = std::max({p.y - y, 0.0f, y - (p.y + p.height)});
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

std::optional<Picture> picture(std::span<const emu_core::video::Frame* const> frames,
                               std::span<const layout::Placement> placements, const color::Table* table) {
    if (placements.empty()) return std::nullopt;
    float left = std::numeric_limits<float>::max(), top = left;
    float right = std::numeric_limits<float>::lowest(), bottom = right;
    for (const auto& p : placements) {
        left = std::min(left, p.x);
        top = std::min(top, p.y);
        right = std::max(right, p.x + p.width);
        bottom = std::max(bottom, p.y + p.height);
    }
    // The negated tests also turn NaN extents away, not only zero or negative ones.
    if (!(right > left) || !(bottom > top)) return std::nullopt;
    const float bw = right - left, bh = bottom - top;
    // Scales so the longer side spans GRID_CELLS: a 256 × 384 box gives s = 48 / 384 = 0.125, so a
    // 32 × 48 grid.
    const float s = float(GRID_CELLS) / std::max(bw, bh);
    // Rounds, then clamps to 1..65535, so a very thin box still gets one cell and the count fits
    // uint16_t.
    const auto cells_of = [](float v) { return static_cast<uint16_t>(std::clamp(std::round(v), 1.0f, 65535.0f)); };
    Picture pic;
    pic.width = cells_of(bw * s);
    pic.height = cells_of(bh * s);
    const uint32_t gw = pic.width, gh = pic.height;
    std::vector<Rgb> sum(size_t(gw) * gh, Rgb{0, 0, 0});
    std::vector<uint32_t> count(sum.size(), 0);

    // Null for a screen index past frames, a missing frame or an empty one. Such placements add no
    // samples.
    auto frame_of = [&](uint32_t screen) -> const emu_core::video::Frame* {
        if (screen >= frames.size()) return nullptr;
        const auto* f = frames[screen];
        return f && f->width > 0 && f->height > 0 ? f : nullptr;
    };

    // A sample's cell column depends on one of its frame coordinates and its cell row on the
    // other, so both are worked out once per sampled column and row of the frame.
    const auto cell_col = [&](float pu, const layout::Placement& p) {
        const float wx = p.x + pu * p.width;
        // Clamped so a sample exactly on the box's right edge lands in the last column, not one
        // past it; cell_row does the same for rows.
        return static_cast<uint32_t>(std::clamp(std::floor((wx - left) * float(gw) / bw), 0.0f, float(gw - 1)));
    };
    const auto cell_row = [&](float pv, const layout::Placement& p) {
        const float wy = p.y + pv * p.height;
        return static_cast<uint32_t>(std::clamp(std::floor((wy - top) * float(gh) / bh), 0.0f, float(gh - 1)));
    };
    std::vector<uint32_t> along_x, along_y;
    for (const auto& p : placements) {
        const auto* f = frame_of(p.screen);
        if (!f) continue;
        const uint32_t w = f->width, h = f->height;
        // Spacing that keeps the samples near SAMPLE_BUDGET. A 256 × 192 frame (49152 pixels)
        // gives step 1, so every pixel is used. A frame four times that size gives sqrt(4) = 2. A
        // smaller frame divides to 0, and max keeps the step at 1.
        const uint32_t step = std::max<uint32_t>(1, uint32_t(std::sqrt(double((w * h) / SAMPLE_BUDGET))));
        // Starting half a step in puts each sample in the middle of its block of step pixels.
        const uint32_t first = step / 2;
        // On a quarter turn the frame's x runs along the window's y, so along_x holds rows and
        // along_y holds columns.
        const bool turned = layout::is_quarter_turn(p.rotation);
        // Upright: (u, v); a quarter turn clockwise: (1 - v, u); half: (1 - u, 1 - v); three quarters: (v, 1 - u).
        const bool flip_u = p.rotation == layout::Rotation::Cw180 || p.rotation == layout::Rotation::Cw270;
        const bool flip_v = p.rotation == layout::Rotation::Cw90 || p.rotation == layout::Rotation::Cw180;
        // Reused from placement to placement to avoid reallocating; cleared because each frame has
        // its own size.
        along_x.clear();
        along_y.clear();
        for (uint32_t x = first; x < w; x += step) {
            const float u = (x + 0.5f) / float(w);
            const float t = flip_u ? 1 - u : u;
            along_x.push_back(turned ? cell_row(t, p) : cell_col(t, p));
        }
        for (uint32_t y = first; y < h; y += step) {
            const float v = (y + 0.5f) / float(h);
            const float t = flip_v ? 1 - v : v;
            along_y.push_back(turned ? cell_col(t, p) : cell_row(t, p));
        }
        // j and i count the same y and x sequences used to fill along_y and along_x, so they index
        // those tables directly.
        for (uint32_t y = first, j = 0; y < h; y += step, ++j) {
            const uint32_t* row_pixels = f->pixels.data() + size_t(y) * w;
            for (uint32_t x = first, i = 0; x < w; x += step, ++i) {
                const uint32_t col = turned ? along_y[j] : along_x[i];
                const uint32_t row = turned ? along_x[i] : along_y[j];
                const Rgb c = pixel_rgb(row_pixels[x], table);
                auto& cell = sum[size_t(row) * gw + col];
                for (int k = 0; k < 3; ++k) cell[k] += c[k];
                count[size_t(row) * gw + col] += 1;
            }
        }
    }

    pic.cells.resize(sum.size());
    for (uint32_t row = 0; row < gh; ++row) {
        for (uint32_t col = 0; col < gw; ++col) {
            const size_t i = size_t(row) * gw + col;
            if (count[i] > 0) {
                for (int k = 0; k < 3; ++k) pic.cells[i][k] = sum[i][k] / float(count[i]);
                continue;
            }
            // A cell no sample reached, such as the gap between two screens, takes the pixel
            // nearest its centre on the closest placement. On a tie the earlier placement wins,
            // because only a strictly smaller distance replaces it.
            const float mx = left + (col + 0.5f) * bw / float(gw), my = top + (row + 0.5f) * bh / float(gh);
            const layout::Placement* best = nullptr;
            float best_d = 0;
            for (const auto& p : placements) {
                const float d = distance_to(p, mx, my);
                if (!best || d < best_d) best = &p, best_d = d;
            }
            Rgb c{0, 0, 0};
            // best is never null here because placements is non-empty. If that screen has no
            // frame, or pixel_nearest gives nothing, the cell stays black.
            if (const auto* f = frame_of(best->screen)) {
                if (auto px = best->pixel_nearest(mx, my, f->size())) c = pixel_rgb(f->at(px->x, px->y), table);
            }
            pic.cells[i] = c;
        }
    }

    // Six passes alternate horizontal (even) and vertical (odd), three along each axis. Three
    // 7-tap boxes spread each cell over 19 cells per axis.
    for (int pass = 0; pass < 6; ++pass) {
        pic.cells = blur(pic.cells, pic.width, pic.height, pass % 2 == 0 ? 1 : 0, pass % 2 == 0 ? 0 : 1);
    }

    for (uint32_t row = 0; row < gh; ++row) {
        for (uint32_t col = 0; col < gw; ++col) {
            auto& c = pic.cells[size_t(row) * gw + col];
            // Rec. 709 luma weights. Each channel is pushed 30% further from the luma, raising
            // saturation, and clamped to 0..255.
            const float luma = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
            for (auto& ch : c) ch = std::clamp(luma + (ch - luma) * 1.3f, 0.0f, 255.0f);
            const float nx = 2.0f * (col + 0.5f) / float(gw) - 1.0f;
            const float ny = 2.0f * (row + 0.5f) / float(gh) - 1.0f;
            // Vignette: nx and ny run from -1 to 1 across the grid, so f is 0.45 at the centre and
            // near 0.225 at the corners, where nx² + ny² is close to 2.
            const float f = (1.0f - (nx * nx + ny * ny) / 4.0f) * 0.45f;
            // Dims by f, then mixes with white. A fully dark cell becomes 255 − 244 = 11 in red
            // and green and 255 − 242 = 13 in blue, so black turns a faint cool grey.
            c[0] = 255.0f - (255.0f - f * c[0]) * 244.0f / 255.0f;
            c[1] = 255.0f - (255.0f - f * c[1]) * 244.0f / 255.0f;
            c[2] = 255.0f - (255.0f - f * c[2]) * 242.0f / 255.0f;
        }
    }
    return pic;
}

// Averages offsets −3..3 times the step, so (1, 0) blurs along rows and (0, 1) along columns.
// Out-of-range indices clamp, so edge cells count again. It writes into a new vector so no average
// reads a cell already updated in the same pass. cells must hold width × height entries.
std::vector<Rgb> blur(std::span<const Rgb> cells, uint16_t width, uint16_t height, int step_x, int step_y) {
    std::vector<Rgb> out(cells.size());
    const int w = width, h = height;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Rgb acc{0, 0, 0};
            for (int t = -3; t <= 3; ++t) {
                const int sx = std::clamp(x + t * step_x, 0, w - 1), sy = std::clamp(y + t * step_y, 0, h - 1);
                const Rgb& c = cells[size_t(sy) * w + sx];
                for (int k = 0; k < 3; ++k) acc[k] += c[k];
            }
            for (int k = 0; k < 3; ++k) out[size_t(y) * w + x][k] = acc[k] / 7.0f;
        }
    }
    return out;
}

emu_core::video::Frame Picture::frame() const {
    // Two extra cells on each side: a 48 × 32 grid gives a 52 × 36 frame. Clamping x − 2 and y − 2
    // repeats the edge cells into that border.
    const int fw = width + 4, fh = height + 4;
    emu_core::video::Frame out(static_cast<uint16_t>(std::min(fw, 65535)), static_cast<uint16_t>(std::min(fh, 65535)));
    // An empty grid still yields a 4 × 4 frame, left exactly as Frame's constructor made it.
    if (width == 0 || height == 0) return out;
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            const int cx = std::clamp(x - 2, 0, width - 1), cy = std::clamp(y - 2, 0, height - 1);
            const Rgb& c = cells[size_t(cy) * width + cx];
            auto ch = [](float v) { return static_cast<uint32_t>(std::clamp(std::round(v), 0.0f, 255.0f)); };
            // Top byte 0xFF makes every pixel opaque; channels are rounded and clamped to 0..255
            // first.
            out.pixels[size_t(y) * out.width + x] = 0xFF000000u | ch(c[0]) << 16 | ch(c[1]) << 8 | ch(c[2]);
        }
    }
    return out;
}

void Fade::set_target(Picture p, Clock::time_point now) {
    // Jumps straight to the new picture when nothing is shown yet or the grid size changed, since
    // step blends cell by cell and needs matching layouts.
    const bool fresh = current.cells.empty() || current.width != p.width || current.height != p.height;
    target = std::move(p);
    if (fresh) {
        current = target;
        // last moves only on a jump. Otherwise step measures time from its own previous call.
        last = now;
    }
}

bool Fade::step(Clock::time_point now) {
    // A clock reading at or before last gives zero elapsed time, so nothing moves on that call.
    const double dt = now > last ? std::chrono::duration<double>(now - last).count() : 0.0;
    last = now;
    // Exponential easing with a 0.15 s time constant: a 16 ms frame covers about 10% of the
    // remaining gap. Gaps over 50 ms use the formula's value at exactly 50 ms, so a stall never
    // leaps to the target.
    const float a = dt > 0.05 ? 0.28346866f : static_cast<float>(1.0 - std::exp(-dt / 0.15));
    bool differs = false;
    // Only cells both pictures have are blended. set_target keeps their sizes equal, except that
    // it never resizes the target once current is non-empty.
    const size_t n = std::min(current.cells.size(), target.cells.size());
    for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) {
            float& c = current.cells[i][k];
            const float t = target.cells[i][k];
            c += a * (t - c);
            // Snapping within half a unit lets the fade end in a finite number of steps instead of
            // nearing the target forever.
            if (std::abs(t - c) <= 0.5f) c = t;
            if (c != t) differs = true;
        }
    }
    return differs;
}

}  // namespace kivrel::ambient
