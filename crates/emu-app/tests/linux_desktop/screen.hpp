#pragma once
// The X screen as a person sees it: its pixels, and where a program's window is on it. Xlib stays in
// screen.cpp, away from the tests' headers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivrel_test {

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};

struct Screenshot {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB, row after row
    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// The root window of $DISPLAY, as drawn.
std::optional<Screenshot> take_screenshot();
// Keys held down do not repeat: a key xdotool presses and releases is one press, however long the
// release is kept waiting on a busy machine.
bool keys_do_not_repeat();
// Whether a window manager runs (EWMH: the root names its window, which names itself).
bool window_manager_runs();
// The part of the screen a window manager gives windows, clear of its panels (EWMH's _NET_WORKAREA of the
// first desktop); the whole screen when none says.
std::optional<ScreenRect> work_area();
// The shown top-level window whose class is `wm_class`, in screen coordinates.
std::optional<ScreenRect> window_rect(const std::string& wm_class);
// The same window with the frame a window manager drew around it: as EWMH's _NET_FRAME_EXTENTS tells it, else the
// window's ancestor that is the root's child (a reparenting window manager's frame window); the window's own
// rectangle when nothing frames it.
std::optional<ScreenRect> frame_rect(const std::string& wm_class);
// The states a window manager holds that window in (EWMH's _NET_WM_STATE), their names joined by spaces.
std::string window_states(const std::string& wm_class);
// Stops the process `pid` (SIGSTOP) the moment a window of class `wm_class` can first be seen, before the X server
// serves anybody else: it is held (grabbed) from each window's mapping until the window is looked at, so that what a
// program asks on seeing its window shown waits for the stopped process (a window manager) to go on. Whether it
// was stopped within the time.
bool stop_as_shown(int pid, const std::string& wm_class, int seconds);
// Whether that window is the one the window manager holds active (EWMH's _NET_ACTIVE_WINDOW): it has the keyboard,
// and the window manager knows it has.
bool window_active(const std::string& wm_class);
// Asks the window manager to add or remove states of that window (EWMH's _NET_WM_STATE, such as
// "_NET_WM_STATE_FULLSCREEN"), as its title bar buttons and key bindings do; whether the window was found.
bool ask_window_state(const std::string& wm_class, bool add, const std::vector<std::string>& states);

}  // namespace kivrel_test
