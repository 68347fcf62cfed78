#pragma once
// The cached image of each placed screen, rebuilt only when what it shows changes. This is
// the processor path: quick images made at once from the newest frames.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "color/color.hpp"
#include "emu_core/video.hpp"
#include "layout/layout.hpp"
#include "uifw/image.hpp"
#include "view/screens/picture.hpp"
#include "view/screens/upscaler.hpp"

namespace kivrel::view::screens {

struct ImageKey {
    uint32_t screen = 0;
    uint32_t width = 0;  // target size in device pixels
    uint32_t height = 0;
    uint64_t serial = 0;  // the session's count of frames taken
    DrawingStyle style = DrawingStyle::Sharp;
    layout::Rotation rotation = layout::Rotation::Upright;
    bool operator==(const ImageKey&) const = default;
};

struct Slot {
    std::optional<ImageKey> key;
    std::optional<uifw::Image> image;         // a processor picture
    std::optional<uifw::GpuTexture> texture;  // or the upscaler's, lent by it
    bool quick = false;                       // a processor stand-in for a GPU picture still to come
    bool shows() const { return image || texture; }
};

// What one refresh draws from.
struct Source {
    std::span<const emu_core::video::Frame* const> frames;  // by screen index; null: none
    std::span<const emu_core::video::ScreenSize> native;    // the cores' screen sizes
    uint64_t serial = 0;
    const color::Table* table = nullptr;  // given when colour correction is on
    DrawingStyle style = DrawingStyle::Sharp;
    bool upscaler_failed = false;  // rounded pixels then fall back to Scale2x / Scale3x
    float scale_factor = 1.0f;     // device pixels per window point
};

struct Refreshed {
    std::vector<uifw::Image> freed;  // for the window to free
    std::optional<gpu_upscale::GpuError> error;
    bool in_flight = false;  // a batch is on the GPU
};

class Slots {
public:
    // Brings the slots up to date with the placements; returns the images no longer shown,
    // for the window to free.
    std::vector<uifw::Image> refresh(std::span<const layout::Placement> placements, const Source& source);
    // The same with the GPU upscaler: requests its pictures, installs finished ones.
    Refreshed refresh(std::span<const layout::Placement> placements, const Source& source, Upscaler& upscaler);
    // Installs the pictures of a finished batch whose slots still want them; the others go
    // back to the upscaler.
    void place_upscaled(std::vector<uifw::GpuTexture> textures, std::span<const std::optional<ImageKey>> wanted,
                        std::vector<uifw::Image>& freed, Upscaler& upscaler);
    // Forces a full rebuild on the next refresh.
    void invalidate();
    // Empties every slot; its images are for the window to free, its textures for the upscaler
    // (`take_textures` first).
    std::vector<uifw::Image> take_images() {
        std::vector<uifw::Image> out;
        for (auto& s : slots_)
            if (s.image) out.push_back(*s.image);
        slots_.clear();
        in_flight_.clear();
        return out;
    }
    std::vector<uifw::GpuTexture> take_textures() {
        std::vector<uifw::GpuTexture> out;
        for (auto& s : slots_)
            if (s.texture) out.push_back(*s.texture), s.texture.reset();
        return out;
    }

    const std::vector<Slot>& slots() const { return slots_; }

private:
    Refreshed refresh_with(std::span<const layout::Placement> placements, const Source& source, Upscaler* upscaler);
    // Empties a slot's picture: an image to `freed`, a texture back to the upscaler.
    static void clear_picture(Slot& slot, std::vector<uifw::Image>& freed, Upscaler* upscaler);
    struct InFlight {
        size_t slot = 0;
        ImageKey key;
    };
    std::vector<Slot> slots_;
    std::vector<InFlight> in_flight_;  // the batch on the GPU, in request order
};

// The prepared frame of one screen: colour-corrected when a table is given, then turned.
emu_core::video::Frame prepare(const emu_core::video::Frame& frame, const color::Table* table,
                               layout::Rotation rotation);

// The quick image's pixels for a prepared frame.
emu_core::video::Frame quick_picture(const emu_core::video::Frame& prepared, DrawingStyle style, uint32_t k,
                                     uint32_t frame_factor, layout::Rotation rotation, bool upscaler_failed);

}  // namespace kivrel::view::screens
