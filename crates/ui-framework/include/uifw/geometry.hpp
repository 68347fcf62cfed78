#pragma once
// Logical-pixel geometry: points, sizes, bounds, edges, corners and style lengths.

#include <algorithm>
#include <cmath>
#include <optional>

namespace uifw {

struct Point {
    float x = 0, y = 0;
    Point operator+(Point o) const { return {x + o.x, y + o.y}; }
    Point operator-(Point o) const { return {x - o.x, y - o.y}; }
    bool operator==(const Point&) const = default;
};

struct Size {
    float width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct Bounds {
    Point origin;
    Size size;

    static Bounds from_corners(Point a, Point b) { return {a, {b.x - a.x, b.y - a.y}}; }
    float left() const { return origin.x; }
    float top() const { return origin.y; }
    float right() const { return origin.x + size.width; }
    float bottom() const { return origin.y + size.height; }
    Point center() const { return {origin.x + size.width / 2, origin.y + size.height / 2}; }
    bool contains(Point p) const { return p.x >= left() && p.x < right() && p.y >= top() && p.y < bottom(); }
    bool empty() const { return size.width <= 0 || size.height <= 0; }
    Bounds intersect(const Bounds& o) const {
        float l = std::max(left(), o.left()), t = std::max(top(), o.top());
        float r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
        return {{l, t}, {std::max(0.f, r - l), std::max(0.f, b - t)}};
    }
    Bounds inset(float d) const { return {{origin.x + d, origin.y + d}, {size.width - 2 * d, size.height - 2 * d}}; }
    Bounds offset(Point d) const { return {origin + d, size}; }
    // A window of the given size centred in `outer`.
    static Bounds centered(Bounds outer, Size s) {
        return {{outer.origin.x + (outer.size.width - s.width) / 2, outer.origin.y + (outer.size.height - s.height) / 2}, s};
    }
    bool operator==(const Bounds&) const = default;
};

template <class T>
struct Edges {
    T top{}, right{}, bottom{}, left{};
    static Edges all(T v) { return {v, v, v, v}; }
    bool operator==(const Edges&) const = default;
};

template <class T>
struct Corners {
    T top_left{}, top_right{}, bottom_right{}, bottom_left{};
    static Corners all(T v) { return {v, v, v, v}; }
    bool operator==(const Corners&) const = default;
};

// A style length: pixels, rems, a fraction of the containing size, or automatic.
struct Length {
    enum class Kind { Auto, Px, Rems, Relative };
    Kind kind = Kind::Auto;
    float value = 0;

    bool is_auto() const { return kind == Kind::Auto; }
    // The resolved value, or nullopt for auto and for a fraction of an unknown size.
    std::optional<float> resolve(std::optional<float> basis, float rem) const {
        switch (kind) {
            case Kind::Px: return value;
            case Kind::Rems: return value * rem;
            case Kind::Relative:
                if (basis) return value * *basis;
                return std::nullopt;
            case Kind::Auto: break;
        }
        return std::nullopt;
    }
    bool operator==(const Length&) const = default;
};

inline Length px(float v) { return {Length::Kind::Px, v}; }
inline Length rems(float v) { return {Length::Kind::Rems, v}; }
inline Length relative(float f) { return {Length::Kind::Relative, f}; }
inline Length auto_() { return {}; }

// Rounds a logical coordinate to the device pixel grid: round(e*s)/s, halves away from zero.
inline float snap(float e, float scale) { return std::round(e * scale) / scale; }

}  // namespace uifw
