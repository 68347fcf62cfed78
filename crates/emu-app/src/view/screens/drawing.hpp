#pragma once
// What the main window's drawing keeps per session: the frames taken from the session, the
// screens' images, the display the window was last on, the render scale and its governor,
// and the ambient backdrop with its re-render timer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "ambient/ambient.hpp"
#include "emu_core/video.hpp"
#include "governor/governor.hpp"
#include "layout/layout.hpp"
#include "uifw/app.hpp"
#include "uifw/image.hpp"
#include "view/screens/slots.hpp"

namespace kivrel::view::screens {

struct AmbientState {
    std::vector<layout::Placement> placements;  // what it was made for
    uint64_t frame = 0;                         // the frame number it was made from
    ambient::Fade fade;
    std::optional<uifw::Image> image;  // the shown backdrop
};

struct SessionDrawing {
    std::vector<emu_core::video::Frame> frames;  // the taken screens
    uint64_t taken = 0;                          // the frame number last taken
    uint64_t serial = 0;                         // frames taken so far
    bool opaque = false;                         // every pixel of the taken screens is opaque
    std::optional<std::chrono::steady_clock::time_point> last_new_frame;
    // Unset until the first render; then the display the window was on (none: unknown).
    std::optional<std::optional<uint32_t>> display;
    governor::Governor governor;
    Slots slots;
    std::optional<AmbientState> ambient;
    std::optional<uifw::Task> render_task;  // the backdrop's re-render timer

    // Every image shown for the session (screens and backdrop), for the window to free.
    std::vector<uifw::Image> take_images() {
        std::vector<uifw::Image> out = slots.take_images();
        if (ambient && ambient->image) out.push_back(*ambient->image);
        ambient.reset();
        return out;
    }
};

}  // namespace kivrel::view::screens
