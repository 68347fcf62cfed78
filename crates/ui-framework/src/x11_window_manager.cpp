/*
 * Answers and requests what an X11 window manager does for an SDL window, following EWMH. Each
 * public function first maps the SDL window to its Xlib display and window with x11_window, and
 * gives an SDL-based or neutral answer when the window is not on X11. A running manager is
 * recognised by the two-way _NET_SUPPORTING_WM_CHECK link, and its abilities by _NET_SUPPORTED on
 * the root window. Requests go as client messages to the root window. Frames are read from
 * _NET_FRAME_EXTENTS, polled for a while when asked, or computed from the window tree's geometry.
 */
#include "x11_window_manager.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>
#include <vector>

namespace uifw::detail {

namespace {

// The 32-bit items of a window's property of the given type; empty when it has none (or the window is gone).
template <class F>
void each_item(Display* d, ::Window w, Atom name, Atom type, F fn) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads up to 4096 items without deleting the property. A failed request (for instance on a
    // window that no longer exists) calls fn for nothing.
    if (XGetWindowProperty(d, w, name, 0, 4096, False, type, &actual, &format, &count, &after, &data) != Success)
        return;
    // A property of another type or format counts as empty. With format 32, Xlib hands the items
    // back as an array of unsigned long.
    if (data && actual == type && format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i)
            if (fn(items[i])) break;
    }
    // Xlib's buffer is freed whether or not the type matched.
    if (data) XFree(data);
}

::Window supporting_window(Display* d, ::Window w, Atom check) {
    ::Window found = None;
    // Only the first window id is taken; returning true stops the walk.
    each_item(d, w, check, XA_WINDOW, [&](unsigned long v) {
        found = v;
        return true;
    });
    return found;
}

struct X11Window {
    Display* display = nullptr;
    ::Window window = None;
};

std::optional<X11Window> x11_window(SDL_Window* window) {
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo needs the caller's SDL version filled in first. It fails, as does a
    // subsystem other than X11, which gives none.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
    return X11Window{info.info.x11.display, info.info.x11.window};
}

// The window manager's own window: the root names it, and it names itself (one that has quit may leave the root's
// property behind); None with no window manager.
::Window manager_window(Display* d) {
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const ::Window wm = supporting_window(d, DefaultRootWindow(d), check);
    // The root's property must name a window whose own property names itself. A stale root entry
    // left by a manager that quit names a window that fails this, and gives None.
    return wm != None && supporting_window(d, wm, check) == wm ? wm : None;
}

bool manager_runs(Display* d) { return manager_window(d) != None; }

bool manager_supports(Display* d, const char* name) {
    const Atom wanted = XInternAtom(d, name, False);
    bool supported = false;
    each_item(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, [&](unsigned long a) {
        // The callback's result stops the walk at the first match, leaving true; with no match the
        // last assignment leaves false.
        return supported = a == wanted;
    });
    return supported;
}

// An EWMH request about the window, sent to the root window, where the window manager hears it.
void ask_manager(const X11Window& x, const char* message, long a = 0, long b = 0) {
    // Zero-initialised so data.l[2] and data.l[4] stay 0. The fields follow EWMH's layout: l[0] is
    // the action or first argument, l[1] the property, l[3] the source indication.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = x.window;
    e.xclient.message_type = XInternAtom(x.display, message, False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = a;
    e.xclient.data.l[1] = b;
    e.xclient.data.l[3] = 1;  // from a normal application
    // The root window with these masks is where a manager that redirects substructure receives the
    // request. XFlush sends it now rather than leaving it in Xlib's output buffer.
    XSendEvent(x.display, DefaultRootWindow(x.display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(x.display);
}

// The frame a window manager put around the window; none before it tells.
std::optional<FrameExtents> read_frame(const X11Window& x) {
    std::vector<long> sides;
    each_item(x.display, x.window, XInternAtom(x.display, "_NET_FRAME_EXTENTS", False), XA_CARDINAL,
              [&](unsigned long v) {
                  sides.push_back((long)v);
                  return false;
              });
    // Anything but exactly four items counts as not told yet; their order is left, right, top,
    // bottom, as FrameExtents has it.
    if (sides.size() != 4) return std::nullopt;
    return FrameExtents{(int)sides[0], (int)sides[1], (int)sides[2], (int)sides[3]};
}

bool is_viewable(const X11Window& x) {
    XWindowAttributes a;
    // False both when the window is not mapped up to the root and when its attributes cannot be
    // read.
    return XGetWindowAttributes(x.display, x.window, &a) && a.map_state == IsViewable;
}

// The window's ancestor that is the root's child: a reparenting window manager's frame, the window itself with
// none; None when the window is gone.
::Window top_level(const X11Window& x) {
    // Climbs parents one XQueryTree at a time until the parent is the root. With no window manager
    // frame, the window itself is returned on the first pass.
    const ::Window root = DefaultRootWindow(x.display);
    for (::Window w = x.window;;) {
        ::Window at_root = None, parent = None, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x.display, w, &at_root, &parent, &children, &count)) return None;
        if (children) XFree(children);
        if (parent == root || parent == None) return w;
        w = parent;
    }
}

}  // namespace

bool window_system_grants_fullscreen(SDL_Window* window) {
    auto x = x11_window(window);
    // Off X11, fullscreen is taken to be granted.
    if (!x) return true;
    return manager_runs(x->display) && manager_supports(x->display, "_NET_WM_STATE_FULLSCREEN");
}

bool x11_window_manager_runs(SDL_Window* window) {
    auto x = x11_window(window);
    return x && manager_runs(x->display);
}

uint64_t x11_window_manager_id(SDL_Window* window) {
    auto x = x11_window(window);
    // The manager's check window id changes when another manager replaces it, and is 0 with none.
    return x ? (uint64_t)manager_window(x->display) : 0;
}

std::optional<ScreenPoint> content_corner(SDL_Window* window) {
    auto x = x11_window(window);
    if (!x) return std::nullopt;
    ::Window child = None;
    ScreenPoint p;
    // Translates the window's own origin into root coordinates, which is where its content starts
    // on screen.
    if (!XTranslateCoordinates(x->display, x->window, DefaultRootWindow(x->display), 0, 0, &p.x, &p.y, &child))
        return std::nullopt;
    return p;
}

std::optional<ManagedState> managed_state(SDL_Window* window) {
    auto x = x11_window(window);
    if (!x) {
        const Uint32 flags = SDL_GetWindowFlags(window);
        // Off X11, SDL's own flags answer.
        return ManagedState{(flags & SDL_WINDOW_MAXIMIZED) != 0, (flags & SDL_WINDOW_FULLSCREEN) != 0};
    }
    if (!manager_runs(x->display)) return std::nullopt;
    Display* d = x->display;
    const Atom vert = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False),
               horz = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False),
               full = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    bool v = false, h = false;
    ManagedState s;
    // The manager may list the vertical and horizontal maximised states separately; either one
    // counts as maximised below.
    each_item(d, x->window, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, [&](unsigned long a) {
        v = v || a == vert;
        h = h || a == horz;
        s.fullscreen = s.fullscreen || a == full;
        return false;
    });
    s.maximized = v || h;
    return s;
}

void enter_managed_fullscreen(SDL_Window* window) {
    auto x = x11_window(window);
    if (!x) {
        SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
        return;
    }
    // The atom is kept as a long so that it serves both as the client message's argument and as
    // one item of format-32 property data.
    const long full = (long)XInternAtom(x->display, "_NET_WM_STATE_FULLSCREEN", False);
    // A window not shown yet says so in its own property, which the window manager reads as it maps it.
    if (!(SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN)) {
        // Appending keeps any states already written to the property before the window is mapped.
        XChangeProperty(x->display, x->window, XInternAtom(x->display, "_NET_WM_STATE", False), XA_ATOM, 32,
                        PropModeAppend, reinterpret_cast<const unsigned char*>(&full), 1);
        XFlush(x->display);
        return;
    }
    // Action 1 asks the manager to add the state; leave_managed_fullscreen sends 0 to remove it.
    ask_manager(*x, "_NET_WM_STATE", 1 /* add */, full);
}

void leave_managed_fullscreen(SDL_Window* window) {
    auto x = x11_window(window);
    if (!x) {
        SDL_SetWindowFullscreen(window, 0);
        return;
    }
    ask_manager(*x, "_NET_WM_STATE", 0 /* remove */, (long)XInternAtom(x->display, "_NET_WM_STATE_FULLSCREEN", False));
}

std::optional<FrameExtents> frame_to_come(SDL_Window* window) {
    auto x = x11_window(window);
    // With no X11 or no running manager there will be no frame, so all sides are zero.
    if (!x || !manager_runs(x->display)) return FrameExtents{};
    if (!manager_supports(x->display, "_NET_REQUEST_FRAME_EXTENTS")) return std::nullopt;
    ask_manager(*x, "_NET_REQUEST_FRAME_EXTENTS");
    // After the request, the told frame is polled for up to 250 ms.
    return frame_extents(window, 250);
}

// Polls every 2 ms until the frame is told or wait_ms has passed. With wait_ms of 0, the property
// is read exactly once.
std::optional<FrameExtents> frame_extents(SDL_Window* window, int wait_ms) {
    auto x = x11_window(window);
    if (!x || !manager_runs(x->display) || !manager_supports(x->display, "_NET_FRAME_EXTENTS")) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (auto told = read_frame(*x)) return told;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Compares the window's place on screen with its top-level frame window's. Example: frame at
// 100,50 sized 820×630 with no border, content at 110,80 sized 800×590, gives left 10, right 100 +
// 820 - 910 = 10, top 30, bottom 50 + 630 - 670 = 10.
std::optional<FrameExtents> frame_in_tree(SDL_Window* window) {
    auto x = x11_window(window);
    if (!x || !is_viewable(*x)) return std::nullopt;
    const ::Window frame = top_level(*x);
    if (frame == None) return std::nullopt;
    if (frame == x->window) return FrameExtents{};
    XWindowAttributes own, outer;
    auto at = content_corner(window);
    if (!at || !XGetWindowAttributes(x->display, x->window, &own) || !XGetWindowAttributes(x->display, frame, &outer))
        return std::nullopt;
    // The frame's corner and size with its border, as north-west gravity places it.
    const int width = outer.width + 2 * outer.border_width, height = outer.height + 2 * outer.border_width;
    const FrameExtents sides{at->x - outer.x, outer.x + width - (at->x + own.width), at->y - outer.y,
                             outer.y + height - (at->y + own.height)};
    // A negative side means the content does not yet sit inside the frame window, as while it is
    // still being framed, so no frame is given.
    if (sides.left < 0 || sides.right < 0 || sides.top < 0 || sides.bottom < 0) return std::nullopt;
    return sides;
}

std::optional<ScreenRect> top_level_rect(SDL_Window* window) {
    auto x = x11_window(window);
    if (!x) return std::nullopt;
    const ::Window top = top_level(*x);
    XWindowAttributes a;
    if (top == None || !XGetWindowAttributes(x->display, top, &a)) return std::nullopt;
    // The border counts twice in each direction, matching how frame_in_tree measures the frame.
    return ScreenRect{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
}

bool viewable(SDL_Window* window) {
    auto x = x11_window(window);
    // Off X11, every window counts as viewable.
    return !x || is_viewable(*x);
}

bool placed_by_window_manager(SDL_Window* window) {
    auto x = x11_window(window);
    if (!x || !manager_runs(x->display)) return true;
    if (!is_viewable(*x)) return false;
    // Once viewable, the window counts as placed when its frame has been told, or when the manager
    // never tells frames.
    return read_frame(*x) || !manager_supports(x->display, "_NET_FRAME_EXTENTS");
}

std::optional<uint64_t> window_notice(const SDL_Event& event) {
    if (event.type != SDL_SYSWMEVENT || !event.syswm.msg || event.syswm.msg->subsystem != SDL_SYSWM_X11)
        return std::nullopt;
    const XEvent& e = event.syswm.msg->msg.x11.event;
    // Only a ConfigureNotify reported on the window itself counts; the same event sent to a parent
    // for its children has a different `event` window.
    if (e.type == ConfigureNotify && e.xconfigure.event == e.xconfigure.window)
        return e.xconfigure.window;
    if (e.type != PropertyNotify) return std::nullopt;
    // The atoms, asked once for the connection SDL reads its events from.
    static Display* asked = nullptr;
    static Atom state = None, frame = None;
    // The cache is static, so the atoms are interned again only when events arrive from a
    // different display connection.
    if (asked != e.xproperty.display) {
        asked = e.xproperty.display;
        state = XInternAtom(asked, "_NET_WM_STATE", False);
        frame = XInternAtom(asked, "_NET_FRAME_EXTENTS", False);
    }
    if (e.xproperty.atom == state || e.xproperty.atom == frame) return e.xproperty.window;
    return std::nullopt;
}

bool x11_display_answers(const char* name) {
    // Opens and closes a connection just to see whether one can be made.
    Display* d = XOpenDisplay(name);
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

uint64_t x11_window_id(SDL_Window* window) {
    auto x = x11_window(window);
    // The window's XID, or 0 when the window is not on X11.
    return x ? (uint64_t)x->window : 0;
}

}  // namespace uifw::detail
