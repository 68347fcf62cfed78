#pragma once
// What the X window manager takes on itself; kept apart so Xlib's macros stay out of the platform code.

#include <optional>

struct SDL_Window;

namespace uifw::detail {

// Whether the window system puts the window in full screen when asked: a window manager that runs and
// supports EWMH's _NET_WM_STATE_FULLSCREEN, or any display that is not X11's. A bare X server has
// none, and a request to it changes nothing on the screen.
bool window_system_grants_fullscreen(SDL_Window* window);

// The states the window system holds the window in, whoever asked for them: a window manager's own
// title bar button or key binding as well as the program.
struct ManagedState {
    bool maximized = false;   // both ways
    bool fullscreen = false;
    bool operator==(const ManagedState&) const = default;
};
// Read from EWMH's _NET_WM_STATE on X11 (SDL's flags elsewhere); none on an X server with no window
// manager, where that property holds only what the program itself wrote.
std::optional<ManagedState> managed_state(SDL_Window* window);

// Asks the window manager to hold the window in full screen (SDL's full screen where the display is not
// X11's): the window manager's state is then the one record of it, whoever ends it.
void enter_managed_fullscreen(SDL_Window* window);
// Asks the window manager to end the full screen it holds the window in.
void leave_managed_fullscreen(SDL_Window* window);

// The frame a window manager will put around a window not shown yet (EWMH's _NET_REQUEST_FRAME_EXTENTS),
// asked before it shows; all zero with no window manager, or one that does not tell in a moment.
struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
};
FrameExtents frame_to_come(SDL_Window* window);

}  // namespace uifw::detail
