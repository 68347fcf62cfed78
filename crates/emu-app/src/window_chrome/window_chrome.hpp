#pragma once
// The platform window behind a UI window: its standard buttons and its screen's refresh rate.

namespace uifw {
class Window;
}

namespace kivrel::window_chrome {

// Shows or hides the window's close, minimise and zoom buttons (drawn by the layer when the
// window has client-side decorations; the window manager's own otherwise).
void set_controls_visible(uifw::Window& window, bool visible);

// The refresh rate of the screen the window is on, in frames per second.
float refresh_rate(const uifw::Window& window);

}  // namespace kivrel::window_chrome
