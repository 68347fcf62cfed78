#pragma once
// What the X window manager takes on itself; kept apart so Xlib's macros stay out of the platform code.

#include <cstdint>
#include <optional>

struct SDL_Window;
union SDL_Event;

namespace uifw::detail {

// Whether the window system puts the window in full screen when asked: a window manager that runs and
// supports EWMH's _NET_WM_STATE_FULLSCREEN, or any display that is not X11's. A bare X server has
// none, and a request to it changes nothing on the screen.
bool window_system_grants_fullscreen(SDL_Window* window);

// An X11 window manager runs, which frames the window and holds its states.
bool x11_window_manager_runs(SDL_Window* window);
// The window manager that runs: the window it names itself by (EWMH's _NET_SUPPORTING_WM_CHECK), which a window
// manager that replaces it does not share; 0 with none, and off X11.
uint64_t x11_window_manager_id(SDL_Window* window);

// Where the window's content is on the screen as the X server has it; none off X11. SDL's own record
// misses a move to the place its last notice of the window named (a window no window manager placed
// was never noticed anywhere: SDL takes that to be 0,0).
struct ScreenPoint {
    int x = 0, y = 0;
};
std::optional<ScreenPoint> content_corner(SDL_Window* window);

// The states the window system holds the window in, whoever asked for them: a window manager's own
// title bar button or key binding as well as the program.
struct ManagedState {
    bool maximized = false;   // either way: a window maximized one way only has no size of its own either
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
// asked before it shows: all zero with no window manager, none from one that does not tell in a moment
// (or cannot be asked), which tells it once the window shows, or never (the window tree has it then).
struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
};
std::optional<FrameExtents> frame_to_come(SDL_Window* window);
// The frame the window manager put around the window (_NET_FRAME_EXTENTS); none before it tells. Waits up to
// `wait_ms` for it to tell. A window manager that ends leaves the frame it told on the window: none is told under
// one that tells no frames (_NET_FRAME_EXTENTS is not among what it supports), nor under none.
std::optional<FrameExtents> frame_extents(SDL_Window* window, int wait_ms = 0);
// The frame the window is in as the X server's window tree has it, for a window manager that never tells it (one
// that draws a title bar too): a reparenting window manager puts the window in a frame window that is the root's
// child, and the frame's sides are the window's place and size within it; all zero where the window is the root's
// child itself. None off X11, and while the window is not viewable: a window manager may frame it in steps, and a
// window not shown yet is the root's child.
std::optional<FrameExtents> frame_in_tree(SDL_Window* window);

// Where the window the X server's window tree has at the root around the window is, border and all: a reparenting
// window manager's frame window, which is where the frame is the moment the window manager moves it (the frame it
// tells may come later), or the window itself. None off X11, and once the window is gone.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};
std::optional<ScreenRect> top_level_rect(SDL_Window* window);

// Whether the window is viewable: mapped, and so is every window it is in. A window manager may keep the frame
// it put the window in unmapped a while after it mapped the window itself, and SDL counts the window shown from
// then on. True off X11.
bool viewable(SDL_Window* window);

// Whether the window manager has placed the window it was asked to show: the window is on the screen in its
// frame (viewable), with the frame told where the window manager tells frames. Until then the X server may have
// it wherever the window manager put it while framing it (KWin frames it at the screen's corner first, and may
// tell the frame before it moves it). True with no window manager, and off X11.
bool placed_by_window_manager(SDL_Window* window);

// The X window an X event SDL passes on as SDL_SYSWMEVENT tells of, where it may change the window's
// place or state (and SDL itself may take no notice): the window moved or changed size, its window
// manager's states changed (whatever its size), or its frame became known or changed.
std::optional<uint64_t> window_notice(const SDL_Event& event);
// Whether the X display of that name takes a connection: one that does not answer, and one that does while the
// video system could not start on it, are told apart.
bool x11_display_answers(const char* name);

// The X window SDL shows the window in; 0 off X11.
uint64_t x11_window_id(SDL_Window* window);

}  // namespace uifw::detail
