#include <algorithm>
#include <cstdlib>

#include "emu_nds/gpu3d/render/raster.hpp"

namespace emu_nds::gpu3d::render::raster {

namespace {

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

int64_t fraction(int64_t d, int64_t total, int64_t wa, int64_t wb) {
    if (wa == wb) return d * 65536 / total;
    return (d * wa * 65536) / (d * wa + (total - d) * wb);
}

int64_t step(int64_t a, int64_t b, int64_t f) { return a + ((f * (b - a)) >> 16); }

uint32_t channel(int64_t v) { return v < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(v >> 8, 63)); }

template <typename A, typename B>
Fragment fragment(const A& a, const B& b, int64_t d, int64_t total, bool depth_from_w) {
    int64_t f = fraction(d, total, a.w, b.w);
    int64_t az = a.z, bz = b.z;
    int64_t depth = depth_from_w ? az + ((f * (bz - az)) >> 16) : az + d * (bz - az) / total;
    Fragment out;
    out.depth = static_cast<uint32_t>(std::clamp<int64_t>(depth, 0, 0xFFFFFF));
    out.colour = channel(step(a.r, b.r, f)) | channel(step(a.g, b.g, f)) << 8 | channel(step(a.b, b.b, f)) << 16;
    out.s = static_cast<int32_t>(step(a.s, b.s, f) >> 8);
    out.t = static_cast<int32_t>(step(a.t, b.t, f) >> 8);
    return out;
}

}  // namespace

size_t prepare(const polygon::ScreenVertex* vertices, size_t count, int scale, Points& out) {
    int64_t max_w = 1;
    for (size_t i = 0; i < count; ++i) max_w = std::max<int64_t>(max_w, vertices[i].w);
    int shift = 0;
    while ((max_w >> shift) > 0xFFFF) ++shift;
    size_t n = std::min<size_t>(count, 10);
    for (size_t i = 0; i < n; ++i) {
        const auto& v = vertices[i];
        RasterPoint& p = out[i];
        p.w = std::max<int64_t>(1, std::max<int64_t>(v.w, 1) >> shift);
        p.z = v.depth;
        p.r = int64_t{v.r} * 256;
        p.g = int64_t{v.g} * 256;
        p.b = int64_t{v.b} * 256;
        p.s = int64_t{v.s} * 256;
        p.t = int64_t{v.t} * 256;
        if (scale == 1) {
            p.x = v.x;
            p.y = v.y;
        } else if (v.subpixel) {
            p.x = static_cast<int32_t>((int64_t{v.subpixel->first} * scale) >> 8);
            p.y = static_cast<int32_t>((int64_t{v.subpixel->second} * scale) >> 8);
        } else {
            p.x = v.x * scale;
            p.y = v.y * scale;
        }
    }
    return n;
}

Crossing crossing(const RasterPoint& a, const RasterPoint& b, int64_t slope, int y, bool depth_from_w) {
    int64_t h = 2 * (int64_t{y} - a.y) + 1;
    int64_t c = 2 * (int64_t{b.y} - a.y);
    int64_t f = fraction(h, c, a.w, b.w);
    Crossing out;
    out.x = int64_t{a.x} * 65536 + floor_div(h * (int64_t{b.x} - a.x) * 65536, c);
    int64_t az = a.z, bz = b.z;
    out.z = depth_from_w ? az + ((f * (bz - az)) >> 16) : az + h * (bz - az) / c;
    out.w = step(a.w, b.w, f);
    out.r = step(a.r, b.r, f);
    out.g = step(a.g, b.g, f);
    out.b = step(a.b, b.b, f);
    out.s = step(a.s, b.s, f);
    out.t = step(a.t, b.t, f);
    out.slope = slope;
    return out;
}

namespace {

int coverage(int64_t v) {
    int64_t magnitude = ((v < 0 ? -v : v) + (int64_t{1} << 31)) >> 32;
    int64_t rounded = v < 0 ? -magnitude : magnitude;
    return static_cast<int>(std::clamp<int64_t>(rounded, -16, 16) + 16);
}

void anti_aliased_span(const Crossing& left, const Crossing& right, int y, bool row_flag, const Band& band,
                       bool depth_from_w, Target& target) {
    const int64_t width = band.width();
    int64_t total = std::max<int64_t>(right.x - left.x, 1);
    int64_t begin = std::max<int64_t>(0, (left.x - left.slope / 2) >> 16);
    int64_t end = std::min<int64_t>(width, (right.x + right.slope / 2 + 65535) >> 16);
    int64_t left_end = (left.x + left.slope / 2 + 65535) >> 16;
    int64_t right_start = (right.x - right.slope / 2) >> 16;
    int64_t left_factor = (int64_t{1} << 37) / left.slope, right_factor = (int64_t{1} << 37) / right.slope;
    for (int64_t k = begin; k < end; ++k) {
        int64_t cx = k * 65536 + 32768;
        bool in_left = k < left_end, in_right = k >= right_start;
        int c1 = in_left ? coverage((cx - left.x) * left_factor) : 32;
        int cover = 31;
        bool edge = true;
        if (in_right) {
            int c = std::min(coverage((right.x - cx) * right_factor), c1);
            if (c == 0) continue;
            cover = c - 1;
        } else if (in_left) {
            if (c1 == 0) continue;
            cover = c1 - 1;
        } else {
            edge = row_flag;
        }
        int64_t d = std::clamp<int64_t>(cx - left.x, 0, total);
        size_t index = static_cast<size_t>(y - band.first_row) * static_cast<size_t>(width) + static_cast<size_t>(k);
        Fragment f = fragment(left, right, d, total, depth_from_w);
        if (!target.test(index, f.depth)) continue;
        f.edge = edge;
        f.coverage = static_cast<uint8_t>(cover);
        target.shade(index, f);
    }
}

}  // namespace

void fill(const Points& p, size_t count, const Band& band, bool depth_from_w, Target& target, bool anti_aliased) {
    if (count < 3) return;
    std::array<int64_t, 10> slopes{};
    for (size_t e = 0; e < count; ++e) {
        const auto& a = p[e];
        const auto& b = p[(e + 1) % count];
        int64_t dy = std::max<int64_t>(std::llabs(int64_t{b.y} - a.y), 1);
        slopes[e] = std::max<int64_t>(std::llabs(int64_t{b.x} - a.x) * 65536 / dy, 65536);
    }
    size_t top = 0;
    int bottom_y = p[0].y;
    for (size_t i = 1; i < count; ++i) {
        if (p[i].y < p[top].y) top = i;
        bottom_y = std::max(bottom_y, p[i].y);
    }
    const int width = band.width();
    int first = std::max(p[top].y, band.first_row);
    int last = std::min(band.first_row + band.rows, bottom_y);
    size_t a1 = top, a2 = top;
    for (int y = first; y < last; ++y) {
        for (size_t k = 0; k < count && y >= p[(a1 + 1) % count].y; ++k) a1 = (a1 + 1) % count;
        for (size_t k = 0; k < count && y >= p[(a2 + count - 1) % count].y; ++k) a2 = (a2 + count - 1) % count;
        size_t b1 = (a1 + 1) % count, b2 = (a2 + count - 1) % count;
        Crossing c1 = crossing(p[a1], p[b1], slopes[a1], y, depth_from_w);
        Crossing c2 = crossing(p[a2], p[b2], slopes[b2], y, depth_from_w);
        const Crossing& left = c2.x < c1.x ? c2 : c1;
        const Crossing& right = c2.x < c1.x ? c1 : c2;
        bool row_flag = y == p[top].y || y == bottom_y - 1;
        if (anti_aliased) {
            anti_aliased_span(left, right, y, row_flag, band, depth_from_w, target);
            continue;
        }
        int64_t total = std::max<int64_t>(right.x - left.x, 1);
        int64_t begin = std::max<int64_t>(0, (left.x + 32767) >> 16);
        int64_t end = std::min<int64_t>(width, (right.x + 32767) >> 16);
        int64_t left_run = ((left.x + 32767) >> 16) + ((left.slope + 65535) >> 16);
        int64_t right_run = ((right.x + 32767) >> 16) - ((right.slope + 65535) >> 16);
        for (int64_t k = begin; k < end; ++k) {
            int64_t d = k * 65536 + 32768 - left.x;
            size_t index = static_cast<size_t>(y - band.first_row) * width + static_cast<size_t>(k);
            Fragment f = fragment(left, right, d, total, depth_from_w);
            if (!target.test(index, f.depth)) continue;
            f.edge = k < left_run || k >= right_run || row_flag;
            f.coverage = 31;
            target.shade(index, f);
        }
    }
}

void line_point(const RasterPoint& a, const RasterPoint& b, int64_t j, int64_t n, bool depth_from_w,
                const Band& band, Target& target) {
    int64_t x = a.x + floor_div(2 * j * (int64_t{b.x} - a.x) + n, 2 * n);
    int64_t y = a.y + floor_div(2 * j * (int64_t{b.y} - a.y) + n, 2 * n);
    int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(x + band.scale, band.width());
    int64_t y0 = std::max<int64_t>(y, band.first_row), y1 = std::min<int64_t>(y + band.scale, band.first_row + band.rows);
    if (x0 >= x1 || y0 >= y1) return;
    Fragment f = fragment(a, b, j, n, depth_from_w);
    f.edge = true;
    f.coverage = 31;
    for (int64_t row = y0; row < y1; ++row)
        for (int64_t column = x0; column < x1; ++column) {
            size_t index = static_cast<size_t>(row - band.first_row) * band.width() + static_cast<size_t>(column);
            if (target.test(index, f.depth)) target.shade(index, f);
        }
}

void outline(const Points& p, size_t count, const Band& band, bool depth_from_w, Target& target) {
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        const auto& a = p[i];
        const auto& b = p[(i + 1) % count];
        int64_t n = std::max(std::llabs(int64_t{b.x} - a.x), std::llabs(int64_t{b.y} - a.y));
        for (int64_t j = 0; j < n; ++j) line_point(a, b, j, n, depth_from_w, band, target);
        any = any || n > 0;
    }
    if (!any && count > 0) line_point(p[0], p[0], 0, 1, depth_from_w, band, target);
}

}  // namespace emu_nds::gpu3d::render::raster
