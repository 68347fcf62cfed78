#include "x11_window_manager.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace uifw::detail {

namespace {

// The 32-bit items of a window's property of the given type; empty when it has none (or the window is gone).
template <class F>
void each_item(Display* d, ::Window w, Atom name, Atom type, F fn) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, name, 0, 4096, False, type, &actual, &format, &count, &after, &data) != Success)
        return;
    if (data && actual == type && format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i)
            if (fn(items[i])) break;
    }
    if (data) XFree(data);
}

::Window supporting_window(Display* d, ::Window w, Atom check) {
    ::Window found = None;
    each_item(d, w, check, XA_WINDOW, [&](unsigned long v) {
        found = v;
        return true;
    });
    return found;
}

}  // namespace

bool window_system_grants_fullscreen(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return true;
    Display* d = info.info.x11.display;
    const ::Window root = DefaultRootWindow(d);
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const ::Window wm = supporting_window(d, root, check);
    // A window manager that has quit may leave the root's property behind: its window must still name itself.
    if (wm == None || supporting_window(d, wm, check) != wm) return false;
    const Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    bool supported = false;
    each_item(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, [&](unsigned long a) {
        return supported = a == fullscreen;
    });
    return supported;
}

}  // namespace uifw::detail
