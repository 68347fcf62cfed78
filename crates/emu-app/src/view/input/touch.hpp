#pragma once
// The pointer plays the touch screen: a press on the current console's touch screen touches the
// pixel under it, a drag keeps touching the nearest pixel, a press elsewhere holds A.
//
// Placements are the main window's placed screens of the last drawing, in window coordinates.
// `Placed` is the small record this module reads of them; `placed` below fills it from the
// screen layout's placements, the one seam between the two.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "layout/layout.hpp"
#include "view/input/input.hpp"

namespace kivrel::view::input {

struct Placed {
    uint32_t screen = 0;  // global screen index
    float x = 0, y = 0;   // origin
    float width = 0, height = 0;  // size on screen, after rotation
    uint8_t rotation = 0;         // quarter turns clockwise

    bool inside(float px, float py) const { return x <= px && px < x + width && y <= py && py < y + height; }
};

inline Placed placed(const kivrel::layout::Placement& p) {
    return {p.screen, p.x, p.y, p.width, p.height, static_cast<uint8_t>(p.rotation)};
}

using Pixel = std::pair<uint16_t, uint16_t>;

// The screen pixel under the point, none when the point is outside the placement.
std::optional<Pixel> pixel_at(const Placed& p, uint16_t screen_width, uint16_t screen_height, float px, float py);
// The pixel nearest to the point: the point is first clamped into the placement.
std::optional<Pixel> pixel_nearest(const Placed& p, uint16_t screen_width, uint16_t screen_height, float px,
                                   float py);

// What the window knows of the running game when the pointer acts.
struct PointerScene {
    bool running = false;
    size_t players = 1;
    size_t screens = 0;
    std::span<const Placed> placements;
};

// A left press at (px, py). `choose` is given the console the press picks (when it is on a
// screen) and may switch the player; `context` then builds the context for the current player.
template <class Choose, class Context>
void pointer_down(GameInput& in, const PointerScene& scene, float px, float py, Choose&& choose, Context&& context,
                  Commands& out);
void pointer_press(GameInput& in, const PointerScene& scene, const InputContext& cx, float px, float py,
                   Commands& out);
// A move while the left button may be down.
void pointer_move(GameInput& in, const PointerScene& scene, const InputContext& cx, float px, float py,
                  Commands& out);
// The left button released anywhere.
void pointer_up(GameInput& in, const InputContext& cx, Commands& out);

// The console a press on a placed screen picks.
std::optional<size_t> pointer_console(const PointerScene& scene, float px, float py);

// Whether a pointer at px reveals the Guide pill: 16 points right of the rightmost screen.
bool reveals_guide_pill(std::span<const Placed> placements, float px);

template <class Choose, class Context>
void pointer_down(GameInput& in, const PointerScene& scene, float px, float py, Choose&& choose, Context&& context,
                  Commands& out) {
    if (scene.running)
        if (auto console = pointer_console(scene, px, py)) choose(*console);
    pointer_press(in, scene, context(), px, py, out);
}

}  // namespace kivrel::view::input
