/*
 * Turns window points into touch-screen pixels and left-button presses, drags and releases into
 * held-control changes on `GameInput`, each step ending with `sync`, which writes the resulting
 * commands to `out`. A press on the current player's touch-screen placement starts
 * `pointer_touch`; a press anywhere else holds A under the name "mouse:left". A drag only follows
 * a touch that already exists, and a release clears both the touch and the held A. `pixel_at` and
 * `pixel_nearest` share one conversion that takes rotation into account.
 */
#include "view/input/touch.hpp"

#include <algorithm>

namespace kivrel::view::input {

namespace {

// Odd rotations swap the axes, so the placement's width counts screen rows. For example, w=256,
// h=192, rotation 1, u=0.5, v=0.25: across=192, down=256, col=96, row=64, and the result is (64,
// 191-96=95).
std::optional<Pixel> to_pixel(const Placed& p, uint16_t w, uint16_t h, float px, float py) {
    // The negated tests also reject NaN sizes.
    if (!(p.width > 0) || !(p.height > 0)) return std::nullopt;
    float u = (px - p.x) / p.width, v = (py - p.y) / p.height;
    // The negated form rejects NaN coordinates as well as points outside the half-open unit
    // square.
    if (!(u >= 0 && u < 1 && v >= 0 && v < 1)) return std::nullopt;
    bool quarter = p.rotation % 2 == 1;
    uint32_t across = quarter ? h : w, down = quarter ? w : h;
    if (across == 0 || down == 0) return std::nullopt;
    // The product can round up to `count` when `f` is just under 1; the cap at `count - 1` keeps
    // the index in range, and the cap at 65535 keeps the float-to-integer cast bounded.
    auto whole = [](float f, uint32_t count) {
        float t = std::min(f * static_cast<float>(count), 65535.0f);
        return std::min<uint32_t>(static_cast<uint32_t>(t), count - 1);
    };
    uint32_t col = whole(u, across), row = whole(v, down);
    // Only the low two bits count, so rotation 5 acts like rotation 1, which matches the odd test
    // above.
    switch (p.rotation & 3) {
        case 1: return Pixel(row, h - 1 - col);
        case 2: return Pixel(w - 1 - col, h - 1 - row);
        case 3: return Pixel(w - 1 - row, col);
        default: return Pixel(col, row);
    }
}

}  // namespace

std::optional<Pixel> pixel_at(const Placed& p, uint16_t w, uint16_t h, float px, float py) {
    return to_pixel(p, w, h, px, py);
}

std::optional<Pixel> pixel_nearest(const Placed& p, uint16_t w, uint16_t h, float px, float py) {
    // Clamping to 0.999 of the size keeps the point inside the half-open bounds. With a size of
    // zero or less, `max` keeps the range valid and `to_pixel` then returns none.
    float cx = std::clamp(px, p.x, std::max(p.x, p.x + 0.999f * p.width));
    float cy = std::clamp(py, p.y, std::max(p.y, p.y + 0.999f * p.height));
    return to_pixel(p, w, h, cx, cy);
}

// The first placement that contains the point wins. Screens are split evenly among consoles: with
// 2 players and 4 screens, screen 3 gives 3*2/4 = 1. The `max` calls keep zero counts from
// dividing by zero.
std::optional<size_t> pointer_console(const PointerScene& scene, float px, float py) {
    for (const auto& p : scene.placements)
        if (p.inside(px, py))
            return p.screen * std::max<size_t>(scene.players, 1) / std::max<size_t>(scene.screens, 1);
    return std::nullopt;
}

void pointer_press(GameInput& in, const PointerScene& scene, const InputContext& cx, float px, float py,
                   Commands& out) {
    std::optional<PointerTouch> touch;
    // Only the first placement of the touch screen that contains the point is tried. The `break`
    // stops the search even when `pixel_at` returns none, and in that case the press falls back to
    // A.
    if (scene.running && cx.touch_screen && cx.touch_screen->index < scene.screens) {
        for (size_t i = 0; i < scene.placements.size(); ++i) {
            const auto& p = scene.placements[i];
            if (p.screen != cx.touch_screen->index || !p.inside(px, py)) continue;
            if (auto pixel = pixel_at(p, cx.touch_screen->width, cx.touch_screen->height, px, py))
                touch = PointerTouch{i, pixel->first, pixel->second};
            break;
        }
    }
    // Without any held control of the Touch kind, a stored `touch_point` is cleared before the new
    // press.
    if (!in.controls.holds(bindings::Held::make(bindings::HeldKind::Touch))) in.touch_point.reset();
    if (touch)
        in.pointer_touch = touch;
    else
        in.controls.set("mouse:left", bindings::Held::of(emu_core::input::Button::A), true);
    in.sync(cx, out);
}

void pointer_move(GameInput& in, const PointerScene& scene, const InputContext& cx, float px, float py,
                  Commands& out) {
    // Moves with no touch in progress do nothing, so a held A is never turned into a touch.
    if (!in.pointer_touch) return;
    std::optional<Pixel> next;
    // The placement index saved at the press is checked against the current placements, which can
    // shrink between drawings.
    if (scene.running && cx.touch_screen && cx.touch_screen->index < scene.screens &&
        in.pointer_touch->placement < scene.placements.size()) {
        const auto& p = scene.placements[in.pointer_touch->placement];
        // `pixel_nearest` keeps a drag that leaves the placement touching the edge pixel instead
        // of ending it.
        if (p.screen == cx.touch_screen->index)
            next = pixel_nearest(p, cx.touch_screen->width, cx.touch_screen->height, px, py);
    }
    if (next) {
        // The same pixel again returns without `sync`, so no command is sent.
        if (next->first == in.pointer_touch->x && next->second == in.pointer_touch->y) return;
        in.pointer_touch->x = next->first;
        in.pointer_touch->y = next->second;
    } else {
        // When the player changed, the game stopped or the placement moved to another screen, the
        // touch ends.
        in.pointer_touch.reset();
    }
    in.sync(cx, out);
}

void pointer_up(GameInput& in, const InputContext& cx, Commands& out) {
    in.pointer_touch.reset();
    in.controls.set("mouse:left", std::nullopt, false);
    in.sync(cx, out);
}

// Starting `right` at 0 means a layout whose screens all end at or left of 0 never reveals the
// pill. With a rightmost edge at 512, px must be at least 528.
bool reveals_guide_pill(std::span<const Placed> placements, float px) {
    if (placements.empty()) return false;
    float right = 0;
    for (const auto& p : placements) right = std::max(right, p.x + p.width);
    return right > 0 && px >= right + 16;
}

}  // namespace kivrel::view::input
