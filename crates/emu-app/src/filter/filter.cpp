/*
 * Enlarges, rotates and shades frames of 32-bit pixels. Integer enlargement repeats pixels, and
 * scale2x and scale3x follow the Scale2x edge-smoothing rules. The shading mask is a square of
 * weights in 256ths, repeated over the enlarged picture. lcd_grid or scanlines builds such a mask,
 * turned rotates it to match a rotated screen, and shade applies it while enlarging. Each function
 * returns a new frame, and enlarged sides are clamped to 65535 so they fit the uint16_t frame
 * dimensions.
 */
#include "filter/filter.hpp"

#include <algorithm>
#include <cstring>

namespace kivrel::filter {

using layout::Rotation;

// Each output cell takes the source cell that lands there after the turn; for Cw90 with side 3,
// out(0,0) reads at(2,0), the bottom-left weight.
Mask Mask::turned(Rotation rotation) const {
    const uint32_t n = side;
    Mask out{n, weights};
    for (uint32_t row = 0; row < n; ++row) {
        for (uint32_t col = 0; col < n; ++col) {
            uint16_t w = at(row, col);
            switch (rotation) {
                case Rotation::Upright: break;
                case Rotation::Cw90: w = at(n - 1 - col, row); break;
                case Rotation::Cw180: w = at(n - 1 - row, n - 1 - col); break;
                case Rotation::Cw270: w = at(col, n - 1 - row); break;
            }
            out.weights[row * n + col] = w;
        }
    }
    return out;
}

// Weight 256 leaves a pixel unchanged. The last row and last column drop to w (184, 160 or 140 for
// side 2, 3 or larger), and the corner where they cross gets w·w/256, e.g. 160·160/256 = 100. Side
// 0 is treated as 1, which gives a single 256 and no darkening.
Mask lcd_grid(uint32_t side) {
    const uint32_t n = std::max<uint32_t>(side, 1);
    const uint16_t w = n == 2 ? 184 : n == 3 ? 160 : 140;
    Mask m{n, std::vector<uint16_t>(size_t(n) * n, 256)};
    if (n == 1) return m;
    for (uint32_t i = 0; i < n; ++i) {
        m.weights[(n - 1) * n + i] = w;
        m.weights[i * n + (n - 1)] = w;
    }
    m.weights[size_t(n) * n - 1] = static_cast<uint16_t>(uint32_t(w) * w / 256);
    return m;
}

Mask scanlines(uint32_t side) {
    const uint32_t n = std::max<uint32_t>(side, 1);
    // The bottom third of the rows, rounded up, is dark: side 4 gives (4+2)/3 = 2 rows, and side 1
    // makes its only row dark. The other rows use 272, which brightens a little.
    const uint32_t dark = (n + 2) / 3;
    Mask m{n, std::vector<uint16_t>(size_t(n) * n, 272)};
    for (uint32_t row = n - dark; row < n; ++row)
        for (uint32_t col = 0; col < n; ++col) m.weights[row * n + col] = 140;
    return m;
}

// Each output pixel is the source pixel at (x/f, y/f) with every channel scaled by the mask weight
// at (x%n, y%n). Weight 256 copies the pixel as is; any other weight forces alpha to 0xFF.
Frame shade(const Frame& frame, uint32_t factor, const Mask& mask) {
    const uint32_t f = std::max<uint32_t>(factor, 1);
    const uint32_t ow = std::min<uint32_t>(uint32_t(frame.width) * f, 65535);
    const uint32_t oh = std::min<uint32_t>(uint32_t(frame.height) * f, 65535);
    Frame out(static_cast<uint16_t>(ow), static_cast<uint16_t>(oh));
    if (ow == 0 || oh == 0) return out;
    const uint32_t n = mask.side;
    for (uint32_t y = 0; y < oh; ++y) {
        uint32_t* dst = out.pixels.data() + size_t(y) * ow;
        // Consecutive rows share a mask row only when the mask side is 1, so a row is copied from
        // the one above only then, and only within one source row.
        if (y > 0 && (y / f) == ((y - 1) / f) && (y % n) == ((y - 1) % n)) {
            std::memcpy(dst, dst - ow, ow * sizeof(uint32_t));
            continue;
        }
        const uint32_t* src = frame.pixels.data() + size_t(y / f) * frame.width;
        const uint16_t* mrow = mask.weights.data() + size_t(y % n) * n;
        for (uint32_t x = 0; x < ow; ++x) {
            const uint32_t p = src[x / f];
            const uint32_t w = mrow[x % n];
            if (w == 256) {
                dst[x] = p;
                continue;
            }
            // Weights above 256 can overflow a channel: 250·272/256 = 265 is clamped to 255, while
            // 200·272/256 = 212 is kept.
            auto ch = [w](uint32_t c) { return std::min<uint32_t>(c * w / 256, 255); };
            dst[x] = 0xFF000000u | ch((p >> 16) & 0xFF) << 16 | ch((p >> 8) & 0xFF) << 8 | ch(p & 0xFF);
        }
    }
    return out;
}

// Factor 0 or 1 returns the frame unchanged. Otherwise each source pixel becomes an f×f block, and
// the rows of a block after its first are copied from the row above.
Frame enlarge(const Frame& frame, uint32_t factor) {
    const uint32_t f = std::max<uint32_t>(factor, 1);
    if (f == 1) return frame;
    const uint32_t ow = std::min<uint32_t>(uint32_t(frame.width) * f, 65535);
    const uint32_t oh = std::min<uint32_t>(uint32_t(frame.height) * f, 65535);
    Frame out(static_cast<uint16_t>(ow), static_cast<uint16_t>(oh));
    for (uint32_t y = 0; y < oh; ++y) {
        uint32_t* dst = out.pixels.data() + size_t(y) * ow;
        if (y % f != 0) {
            std::memcpy(dst, dst - ow, ow * sizeof(uint32_t));
            continue;
        }
        const uint32_t* src = frame.pixels.data() + size_t(y / f) * frame.width;
        for (uint32_t x = 0; x < ow; ++x) dst[x] = src[x / f];
    }
    return out;
}

Frame turn(const Frame& frame, Rotation rotation) {
    const uint32_t w = frame.width, h = frame.height;
    if (rotation == Rotation::Upright) return frame;
    // Reversing a row-major pixel array reflects every pixel through the centre, which is a half
    // turn.
    if (rotation == Rotation::Cw180) {
        Frame out = frame;
        std::reverse(out.pixels.begin(), out.pixels.end());
        return out;
    }
    // Walking in 32×32 tiles keeps both the reads and the scattered column writes inside a small
    // block at a time. For Cw90 with w=3 and h=2, pixel (0,0) lands at index 0·2+1, the top-right
    // of the new 2-wide frame.
    Frame out(frame.height, frame.width);  // new width = old height
    constexpr uint32_t kTile = 32;
    for (uint32_t ty = 0; ty < h; ty += kTile) {
        for (uint32_t tx = 0; tx < w; tx += kTile) {
            const uint32_t ey = std::min(ty + kTile, h), ex = std::min(tx + kTile, w);
            for (uint32_t y = ty; y < ey; ++y) {
                for (uint32_t x = tx; x < ex; ++x) {
                    const uint32_t p = frame.pixels[size_t(y) * w + x];
                    // Clockwise: (x, y) goes to (h - 1 - y, x); counter-clockwise to (y, w - 1 - x).
                    if (rotation == Rotation::Cw90)
                        out.pixels[size_t(x) * h + (h - 1 - y)] = p;
                    else
                        out.pixels[size_t(w - 1 - x) * h + y] = p;
                }
            }
        }
    }
    return out;
}

namespace {

// Coordinates outside the frame are clamped to the nearest edge pixel, so border pixels see
// themselves as their missing neighbours. An empty frame must not reach this, because the clamp
// bound would be -1.
struct Reader {
    const Frame& f;
    uint32_t operator()(int x, int y) const {
        x = std::clamp(x, 0, int(f.width) - 1);
        y = std::clamp(y, 0, int(f.height) - 1);
        return f.pixels[size_t(y) * f.width + x];
    }
};

}  // namespace

// Each source pixel E becomes a 2×2 block. Only when the neighbours above and below differ, and
// the left and right ones differ too, does a corner take the colour of the two neighbours meeting
// there if they match; for example, top-left becomes D when D == B.
Frame scale2x(const Frame& frame) {
    const int w = frame.width, h = frame.height;
    Frame out(static_cast<uint16_t>(std::min(w * 2, 65535)), static_cast<uint16_t>(std::min(h * 2, 65535)));
    if (w == 0 || h == 0) return out;
    Reader p{frame};
    const int ow = out.width;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t B = p(x, y - 1), D = p(x - 1, y), E = p(x, y), F = p(x + 1, y), H = p(x, y + 1);
            uint32_t e0 = E, e1 = E, e2 = E, e3 = E;
            if (B != H && D != F) {
                e0 = D == B ? D : E;
                e1 = B == F ? F : E;
                e2 = D == H ? D : E;
                e3 = H == F ? F : E;
            }
            const uint32_t quad[4] = {e0, e1, e2, e3};
            for (int j = 0; j < 2; ++j) {
                const int oy = y * 2 + j;
                // Output past the clamped size is dropped, so very wide frames lose their right or
                // bottom edge.
                if (oy >= out.height) continue;
                for (int i = 0; i < 2; ++i) {
                    const int ox = x * 2 + i;
                    if (ox < ow) out.pixels[size_t(oy) * ow + ox] = quad[j * 2 + i];
                }
            }
        }
    }
    return out;
}

// Works like scale2x with a 3×3 block: corners follow the same rule, and the centre e[4] always
// stays E. An edge middle takes the neighbour's colour when a matching corner pair meets it and
// the opposite diagonal differs from E.
Frame scale3x(const Frame& frame) {
    const int w = frame.width, h = frame.height;
    Frame out(static_cast<uint16_t>(std::min(w * 3, 65535)), static_cast<uint16_t>(std::min(h * 3, 65535)));
    if (w == 0 || h == 0) return out;
    Reader p{frame};
    const int ow = out.width, oh = out.height;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t A = p(x - 1, y - 1), B = p(x, y - 1), C = p(x + 1, y - 1);
            const uint32_t D = p(x - 1, y), E = p(x, y), F = p(x + 1, y);
            const uint32_t G = p(x - 1, y + 1), H = p(x, y + 1), I = p(x + 1, y + 1);
            uint32_t e[9] = {E, E, E, E, E, E, E, E, E};
            if (B != H && D != F) {
                e[0] = D == B ? D : E;
                e[1] = (D == B && E != C) || (B == F && E != A) ? B : E;
                e[2] = B == F ? F : E;
                e[3] = (D == B && E != G) || (D == H && E != A) ? D : E;
                e[5] = (B == F && E != I) || (H == F && E != C) ? F : E;
                e[6] = D == H ? D : E;
                e[7] = (D == H && E != I) || (H == F && E != G) ? H : E;
                e[8] = H == F ? F : E;
            }
            for (int j = 0; j < 3; ++j) {
                const int oy = y * 3 + j;
                if (oy >= oh) continue;
                for (int i = 0; i < 3; ++i) {
                    const int ox = x * 3 + i;
                    if (ox < ow) out.pixels[size_t(oy) * ow + ox] = e[j * 3 + i];
                }
            }
        }
    }
    return out;
}

}  // namespace kivrel::filter
