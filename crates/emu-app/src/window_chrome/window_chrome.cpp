/*
 * Passes the window's button visibility and screen refresh rate straight through to the UI
 * framework's window.
 */
#include "window_chrome/window_chrome.hpp"

#include "uifw/window.hpp"

namespace kivrel::window_chrome {

void set_controls_visible(uifw::Window& window, bool visible) { window.set_window_buttons_visible(visible); }

float refresh_rate(const uifw::Window& window) { return window.refresh_rate_hz(); }

}  // namespace kivrel::window_chrome
