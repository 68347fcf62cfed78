#pragma once
// What the main window's drawing keeps per session: the frames taken from the session, the
// screens' images in the window's image store and their buffers, the ambient backdrop and the
// upscaling job. Filled by the presentation.

#include <optional>
#include <vector>

#include "emu_core/video.hpp"
#include "uifw/app.hpp"
#include "uifw/image.hpp"
#include "view/screens/slots.hpp"

namespace kivrel::view::screens {

struct SessionDrawing {
    std::vector<emu_core::video::Frame> frames;
    std::vector<std::optional<uifw::Image>> images;
    std::vector<emu_core::video::Frame> image_buffers;
    Slots slots;
    std::optional<uifw::Task> render_task;
};

}  // namespace kivrel::view::screens
