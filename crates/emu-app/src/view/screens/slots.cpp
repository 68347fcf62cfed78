#include "view/screens/slots.hpp"

#include <algorithm>

#include "filter/filter.hpp"
#include "video/video.hpp"

namespace kivrel::view::screens {

using emu_core::video::Frame;

Frame prepare(const Frame& frame, const color::Table* table, layout::Rotation rotation) {
    if (table) return filter::turn(color::corrected(frame, *table), rotation);
    return filter::turn(frame, rotation);
}

Frame quick_picture(const Frame& prepared, DrawingStyle style, uint32_t k, uint32_t frame_factor,
                    layout::Rotation rotation, bool upscaler_failed) {
    const uint32_t factor = std::max<uint32_t>(frame_factor, 1);
    switch (style) {
        case DrawingStyle::Sharp:
        case DrawingStyle::Smooth: return filter::enlarge(prepared, k);
        case DrawingStyle::Rounded:
            if (upscaler_failed && factor == 1) return k <= 2 ? filter::scale2x(prepared) : filter::scale3x(prepared);
            return filter::enlarge(prepared, k);
        case DrawingStyle::LcdGrid:
        case DrawingStyle::Scanlines: {
            const uint32_t cell = k * factor;
            if (cell == 1) return prepared;
            const auto mask = style == DrawingStyle::LcdGrid ? filter::lcd_grid(cell) : filter::scanlines(cell);
            return filter::shade(prepared, k, mask.turned(rotation));
        }
    }
    return prepared;
}

void Slots::invalidate() {
    for (auto& s : slots_) {
        if (s.key) s.key->width = s.key->height = 0;
    }
}

std::vector<uifw::Image> Slots::refresh(std::span<const layout::Placement> placements, const Source& src) {
    std::vector<uifw::Image> freed;
    while (slots_.size() > placements.size()) {
        if (slots_.back().image) freed.push_back(*slots_.back().image);
        slots_.pop_back();
    }
    slots_.resize(placements.size());
    const auto targets = target_sizes(placements, src.scale_factor);
    for (size_t i = 0; i < placements.size(); ++i) {
        const auto& p = placements[i];
        const Frame* frame = p.screen < src.frames.size() ? src.frames[p.screen] : nullptr;
        if (!frame || frame->width == 0 || frame->height == 0) continue;  // keeps what it shows
        const ImageKey want{p.screen, targets[i].width, targets[i].height, src.serial, src.style, p.rotation};
        Slot& slot = slots_[i];
        if (slot.image && slot.key && *slot.key == want) continue;

        uint32_t frame_factor = 1;
        if (p.screen < src.native.size() && src.native[p.screen].width > 0)
            frame_factor = std::max<uint32_t>(1, frame->width / src.native[p.screen].width);
        const Frame prepared = prepare(*frame, src.table, p.rotation);
        const uint32_t k = quick_factor(p.width, src.scale_factor, prepared.width);
        const Frame pixels = quick_picture(prepared, src.style, k, frame_factor, p.rotation, src.upscaler_failed);
        if (slot.image) freed.push_back(*slot.image);
        slot.image = video::render_image(pixels, 1);
        slot.key = want;
    }
    return freed;
}

}  // namespace kivrel::view::screens
