/*
 * Chooses how frames are drawn and at what size. It maps the picture setting to a drawing style,
 * sizes each placement's image in device pixels within a shared pixel budget, picks a whole-number
 * enlargement for quick images, and decides when smooth pictures go to the GPU. It also derives
 * the 3D render scale from the chosen resolution and the size at which the screens appear.
 */
#include "view/screens/picture.hpp"

#include <algorithm>
#include <cmath>

#include "game/starting.hpp"

namespace kivrel::view::screens {

DrawingStyle drawing_style(settings::PictureStyle picture, emu_core::System system) {
    using P = settings::PictureStyle;
    switch (picture) {
        // Auto draws 3DS games smooth and every other system sharp.
        case P::Auto: return system == emu_core::System::N3ds ? DrawingStyle::Smooth : DrawingStyle::Sharp;
        case P::SharpPixels: return DrawingStyle::Sharp;
        case P::Smooth: return DrawingStyle::Smooth;
        case P::RoundedPixels: return DrawingStyle::Rounded;
        case P::LcdGrid: return DrawingStyle::LcdGrid;
        default: return DrawingStyle::Scanlines;
    }
}

uint8_t texture_upscaling_level(settings::PictureStyle picture) { return kivrel::game::texture_upscaling(picture); }

std::vector<TargetSize> target_sizes(std::span<const layout::Placement> placements, float scale_factor) {
    std::vector<TargetSize> out;
    out.reserve(placements.size());
    double sum = 0.0;
    for (const auto& p : placements) {
        const auto w = static_cast<uint32_t>(std::max(0.0f, std::round(p.width * scale_factor)));
        const auto h = static_cast<uint32_t>(std::max(0.0f, std::round(p.height * scale_factor)));
        out.push_back({w, h});
        sum += double(w) * double(h);
    }
    // Both axes are multiplied by √(budget ÷ sum), so the total area shrinks by budget ÷ sum. A
    // total of 12,000,000 px gives k ≈ 0.707. Rounding down can leave the total just under budget,
    // and the minimum of 1 keeps each target non-empty.
    if (sum > PIXEL_BUDGET) {
        const double k = std::sqrt(PIXEL_BUDGET / sum);
        for (auto& t : out) {
            t.width = std::max<uint32_t>(1, static_cast<uint32_t>(std::floor(t.width * k)));
            t.height = std::max<uint32_t>(1, static_cast<uint32_t>(std::floor(t.height * k)));
        }
    }
    return out;
}

uint32_t quick_factor(float placement_width, float scale_factor, uint32_t frame_width) {
    if (frame_width == 0) return 1;
    const float k = std::floor(placement_width * scale_factor / float(frame_width));
    // NaN or anything below 1 gives 1, and the factor is capped at 6. A 400-point placement at
    // scale 2 over a 256-pixel frame gives floor(3.125) = 3.
    if (!(k >= 1.0f)) return 1;
    return static_cast<uint32_t>(std::min(k, 6.0f));
}

bool smooth_wants_gpu(TargetSize target, uint32_t frame_width, uint32_t frame_height) {
    if (frame_width == 0 || frame_height == 0) return false;
    const double rx = double(target.width) / double(frame_width);
    const double ry = double(target.height) / double(frame_height);
    // A ratio within 10 % either way on both axes counts as near enough. A 256-pixel frame drawn
    // at 270 (ratio ≈ 1.05) returns false.
    auto inside = [](double r) { return r >= 1.0 / 1.1 && r <= 1.1; };
    return !inside(rx) || !inside(ry);
}

}  // namespace kivrel::view::screens

namespace kivrel::view {

uint32_t render_scale(picture::Resolution3d choice, emu_core::System system,
                      std::span<const emu_core::video::ScreenSize> screens,
                      std::span<const layout::Placement> placements, float scale_factor) {
    // A fixed choice is used as is, with 0 raised to 1.
    if (choice.is_fixed()) return std::max<uint32_t>(choice.factor, 1);
    uint32_t cap = 0;
    if (system == emu_core::System::Nds) cap = 2;
    else if (system == emu_core::System::N3ds) cap = 4;
    if (cap == 0 || placements.empty()) return 1;
    uint32_t best = 0;
    // This is ceil(device ÷ native − ¼): the smallest factor that brings native × factor within a
    // quarter of the native size of the device size. Device 600 over native 256 gives ceil(2.09) =
    // 3.
    auto axis = [](double device, double native) -> uint32_t {
        if (native <= 0.0) return 0;
        const double num = std::max(0.0, 4.0 * device - native);
        return static_cast<uint32_t>(std::ceil(num / (4.0 * native)));
    };
    for (const auto& p : placements) {
        if (p.screen >= screens.size()) continue;
        double nw = screens[p.screen].width, nh = screens[p.screen].height;
        // Under a quarter turn the screen's native width lies along the placement's height, so the
        // native sizes are swapped.
        if (layout::is_quarter_turn(p.rotation)) std::swap(nw, nh);
        const double dw = std::round(double(p.width * scale_factor));
        const double dh = std::round(double(p.height * scale_factor));
        best = std::max({best, axis(dw, nw), axis(dh, nh)});
    }
    // The largest need over all placements is clamped to [1, cap].
    return std::clamp<uint32_t>(best, 1, cap);
}

}  // namespace kivrel::view
