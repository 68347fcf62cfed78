#pragma once
// The picture choices: drawing style from the picture style, the texture-upscaling level,
// the image target sizes in device pixels and the 3D render scale.

#include <cstdint>
#include <span>
#include <vector>

#include "emu_core/system.hpp"
#include "emu_core/video.hpp"
#include "layout/layout.hpp"
#include "settings/vocab.hpp"

namespace kivrel::view::screens {

enum class DrawingStyle : uint8_t { Sharp = 0, Smooth = 1, Rounded = 2, LcdGrid = 3, Scanlines = 4 };

DrawingStyle drawing_style(settings::PictureStyle picture, emu_core::System system);

// The level sent to the core: 1 for Smooth, 2 for Rounded Pixels, 0 otherwise.
uint8_t texture_upscaling_level(settings::PictureStyle picture);

struct TargetSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const TargetSize&) const = default;
};

inline constexpr double PIXEL_BUDGET = 6'000'000.0;

// Each placement's size in device pixels, shrunk evenly when all together exceed the budget.
std::vector<TargetSize> target_sizes(std::span<const layout::Placement> placements, float scale_factor);

// Whole-number enlargement of a quick image: placement width in device pixels ÷ frame width,
// rounded down, within [1, 6].
uint32_t quick_factor(float placement_width, float scale_factor, uint32_t frame_width);

// Whether a smooth picture is worth upscaling on the GPU: the target differs from the frame
// by more than 10 % on some axis.
bool smooth_wants_gpu(TargetSize target, uint32_t frame_width, uint32_t frame_height);

}  // namespace kivrel::view::screens

namespace kivrel::view {

// The 3D render scale, at least 1. `screens` are the session's native screen sizes.
uint32_t render_scale(picture::Resolution3d choice, emu_core::System system,
                      std::span<const emu_core::video::ScreenSize> screens,
                      std::span<const layout::Placement> placements, float scale_factor);

}  // namespace kivrel::view
