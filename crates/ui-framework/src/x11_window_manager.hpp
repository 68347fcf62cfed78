#pragma once
// What the X window manager takes on itself; kept apart so Xlib's macros stay out of the platform code.

struct SDL_Window;

namespace uifw::detail {

// Whether the window system puts the window in full screen when asked: a window manager that runs and
// supports EWMH's _NET_WM_STATE_FULLSCREEN, or any display that is not X11's. A bare X server has
// none, and a request to it changes nothing on the screen.
bool window_system_grants_fullscreen(SDL_Window* window);

}  // namespace uifw::detail
