/*
 * Reads the X screen for the desktop tests through Xlib. Each public function opens its own
 * display through Connection, which installs the error handler and closes the display when the
 * function returns. Windows are located by WM_CLASS with find, searching down from the root
 * through up to three levels of viewable children, and rect_of puts a found window into root
 * coordinates. EWMH properties on the root or the found window are read with XGetWindowProperty,
 * checked for type, format 32 and count before use, and freed afterwards. stop_as_shown watches
 * map events and grabs the server while it searches, so no other client is served between the
 * window being found and the signal.
 */
#include "screen.hpp"

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kivrel_test {

namespace {

// A window may close while it is looked at: that error is no reason to end the test (Xlib's own
// handler would end the process).
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Member initializers run before the constructor body, so the display is opened before the handler
// is set. d stays null when no display opens, and every caller checks that first.
struct Connection {
    Connection() { XSetErrorHandler(ignore_errors); }
    Display* d = XOpenDisplay(nullptr);
    ~Connection() {
        if (d) XCloseDisplay(d);
    }
};

// Matches either half of WM_CLASS, the class or the instance name. A window without the property
// never matches. Both strings Xlib returns are freed whichever one matched.
bool has_class(Display* d, ::Window w, const std::string& wm_class) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return false;
    bool same = (hint.res_class && wm_class == hint.res_class) || (hint.res_name && wm_class == hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
    return same;
}

// The window of that class at or under `w`, `depth` levels deep: a window manager's frame holds the
// program's window, or a window of its own that holds it (IceWM's). Only shown windows are looked in.
std::optional<::Window> find(Display* d, ::Window w, const std::string& wm_class, int depth) {
    // The window itself is tested before depth is, so even a call with depth 0 still tests w.
    if (has_class(d, w, wm_class)) return w;
    if (depth == 0) return std::nullopt;
    ::Window root, parent, *children = nullptr;
    unsigned n = 0;
    std::optional<::Window> found;
    // A failed query, such as a window that is gone meanwhile, ends this branch with nothing
    // found.
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
    // XQueryTree lists children bottom to top in stacking order. Counting down from n therefore
    // looks at the topmost first, and the first match stops the loop.
    for (unsigned i = n; i-- > 0 && !found;) {
        XWindowAttributes a;
        // Unmapped windows, and windows with an unmapped ancestor, are not IsViewable. A child
        // that vanished fails the query. Both are skipped.
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        found = find(d, children[i], wm_class, depth - 1);
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

std::optional<Screenshot> take_screenshot() {
    Connection c;
    if (!c.d) return std::nullopt;
    const ::Window root = DefaultRootWindow(c.d);
    XWindowAttributes a;
    if (!XGetWindowAttributes(c.d, root, &a)) return std::nullopt;
    // The whole root is read in ZPixmap form with all planes, so each pixel holds its full value
    // for the masks below.
    XImage* image = XGetImage(c.d, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    Screenshot s;
    s.width = a.width;
    s.height = a.height;
    s.pixels.resize(size_t(a.width) * size_t(a.height));
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            auto channel = [&](unsigned long mask) {
                if (!mask) return 0u;
                // The mask's lowest set bit gives the channel's shift. __builtin_ctzl is reached
                // only after the zero check, since it is undefined for 0.
                int shift = __builtin_ctzl(mask);
                // Scales the channel to 0..255. For a 5-bit mask 0xF800 the shift is 11: bits 31
                // give 31*255/31 = 255, and bits 16 give 16*255/31 = 131.
                return unsigned((p & mask) >> shift) * 255u / unsigned(mask >> shift);
            };
            // Packed as 0xRRGGBB, row after row, which is the layout Screenshot::at indexes.
            s.pixels[size_t(y) * size_t(a.width) + size_t(x)] =
                channel(image->red_mask) << 16 | channel(image->green_mask) << 8 | channel(image->blue_mask);
        }
    XDestroyImage(image);
    return s;
}

bool keys_do_not_repeat() {
    Connection c;
    if (!c.d) return false;
    // Auto-repeat is a server-wide keyboard setting, so this affects every client. The result is
    // read back rather than assumed.
    XAutoRepeatOff(c.d);
    XKeyboardState state;
    XGetKeyboardControl(c.d, &state);
    return state.global_auto_repeat == AutoRepeatModeOff;
}

bool window_manager_runs() {
    Connection c;
    if (!c.d) return false;
    const Atom check = XInternAtom(c.d, "_NET_SUPPORTING_WM_CHECK", False);
    auto named = [&](::Window w) -> ::Window {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        ::Window found = None;
        // Format-32 data comes back as one long per item, whatever the size of long, so one long
        // is read.
        if (XGetWindowProperty(c.d, w, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
                Success &&
            data && type == XA_WINDOW && format == 32 && count == 1)
            found = ::Window(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return found;
    };
    const ::Window wm = named(DefaultRootWindow(c.d));
    // A property left behind by a window manager that has exited names a window that no longer
    // names itself. That is why both lookups must agree.
    return wm != None && named(wm) == wm;
}

namespace {

// The attributes' x and y are relative to the parent, which is a frame once the window is
// reparented. The origin is therefore translated to root coordinates, while the size excludes the
// border.
std::optional<ScreenRect> rect_of(Display* d, ::Window w) {
    XWindowAttributes a;
    ::Window child;
    int x = 0, y = 0;
    if (!XGetWindowAttributes(d, w, &a) || !XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child))
        return std::nullopt;
    return ScreenRect{x, y, a.width, a.height};
}

}  // namespace

std::optional<ScreenRect> work_area() {
    Connection c;
    if (!c.d) return std::nullopt;
    const ::Window root = DefaultRootWindow(c.d);
    XWindowAttributes a;
    if (!XGetWindowAttributes(c.d, root, &a)) return std::nullopt;
    // This is the fallback when no window manager sets _NET_WORKAREA: the whole root.
    ScreenRect area{0, 0, a.width, a.height};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Only the first four longs are read: x, y, width and height of the first desktop.
    if (XGetWindowProperty(c.d, root, XInternAtom(c.d, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && count == 4) {
        const auto* v = reinterpret_cast<unsigned long*>(data);
        area = ScreenRect{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
    }
    if (data) XFree(data);
    return area;
}

std::optional<ScreenRect> window_rect(const std::string& wm_class) {
    Connection c;
    if (!c.d) return std::nullopt;
    // Depth 3 reaches a client three levels below the root: root, frame, the frame's inner window,
    // then the client.
    auto w = find(c.d, DefaultRootWindow(c.d), wm_class, 3);
    return w ? rect_of(c.d, *w) : std::nullopt;
}

std::optional<ScreenRect> frame_rect(const std::string& wm_class) {
    Connection c;
    if (!c.d) return std::nullopt;
    auto w = find(c.d, DefaultRootWindow(c.d), wm_class, 3);
    if (!w) return std::nullopt;
    const auto own = rect_of(c.d, *w);
    if (!own) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<ScreenRect> told;
    const Atom extents = XInternAtom(c.d, "_NET_FRAME_EXTENTS", False);
    if (XGetWindowProperty(c.d, *w, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && type == XA_CARDINAL && format == 32 && count == 4) {
        const auto* e = reinterpret_cast<unsigned long*>(data);  // left, right, top, bottom
        // With extents 0, 0, 30, 0 and the window at (100, 130) sized 200x100, the frame is at
        // (100, 100) and sized 200x130.
        told = ScreenRect{own->x - int(e[0]), own->y - int(e[2]), own->width + int(e[0] + e[1]),
                          own->height + int(e[2] + e[3])};
    }
    if (data) XFree(data);
    if (told) return told;
    // Untold, the frame is the window's ancestor that is the root's child, border and all.
    const ::Window root = DefaultRootWindow(c.d);
    ::Window top = *w;
    // Climbs parent by parent until the parent is the root; a parent of None also ends the climb.
    for (;;) {
        ::Window at_root = None, parent = None, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(c.d, top, &at_root, &parent, &children, &n)) return std::nullopt;
        if (children) XFree(children);
        if (parent == root || parent == None) break;
        top = parent;
    }
    XWindowAttributes outer;
    // A window that is itself a child of the root has nothing framing it. That case, and a frame
    // whose attributes can't be read, give the window's own rectangle.
    if (top == *w || !XGetWindowAttributes(c.d, top, &outer)) return own;
    // The frame's x and y are its outer corner relative to the root, so the size gains the border
    // on both sides. A 200x130 frame with border 2 gives 204x134.
    return ScreenRect{outer.x, outer.y, outer.width + 2 * outer.border_width, outer.height + 2 * outer.border_width};
}

std::string window_states(const std::string& wm_class) {
    Connection c;
    if (!c.d) return {};
    auto w = find(c.d, DefaultRootWindow(c.d), wm_class, 3);
    if (!w) return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string names;
    // At most 64 atoms are read. Each is named with XGetAtomName and joined with single spaces, so
    // an empty string means no states or no window.
    if (XGetWindowProperty(c.d, *w, XInternAtom(c.d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data && type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(c.d, Atom(atoms[i]));
            if (!name) continue;
            names += (names.empty() ? "" : " ") + std::string(name);
            XFree(name);
        }
    }
    if (data) XFree(data);
    return names;
}

bool window_active(const std::string& wm_class) {
    Connection c;
    if (!c.d) return false;
    auto w = find(c.d, DefaultRootWindow(c.d), wm_class, 3);
    if (!w) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool active = false;
    // Compared with the client window that find returns, since EWMH's _NET_ACTIVE_WINDOW names the
    // client, not its frame.
    if (XGetWindowProperty(c.d, DefaultRootWindow(c.d), XInternAtom(c.d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && type == XA_WINDOW && format == 32 && count == 1)
        active = ::Window(*reinterpret_cast<unsigned long*>(data)) == *w;
    if (data) XFree(data);
    return active;
}

bool stop_as_shown(int pid, const std::string& wm_class, int seconds) {
    Connection c;
    if (!c.d) return false;
    const ::Window root = DefaultRootWindow(c.d);
    // At first only children of the root are watched, whose MapNotify events arrive on the root.
    // XSync makes the selection take effect before the loop starts.
    XSelectInput(c.d, root, SubstructureNotifyMask);
    XSync(c.d, False);
    // Its state, after its name in parentheses, is T.
    auto stopped = [pid] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // Events Xlib already queued are taken first, since poll would not see them. Otherwise the
        // socket is polled 100 ms at a time so the deadline is checked even when nothing comes.
        pollfd p{ConnectionNumber(c.d), POLLIN, 0};
        if (!XPending(c.d) && poll(&p, 1, 100) <= 0) continue;
        XEvent e;
        XNextEvent(c.d, &e);
        if (e.type != MapNotify) continue;
        // A frame's children are watched too: a window manager may map the window after its frame.
        if (e.xmap.event == root) XSelectInput(c.d, e.xmap.window, SubstructureNotifyMask);
        // From here to the ungrab, every other client waits. The process is signalled and checked
        // before anyone can react to the map.
        XGrabServer(c.d);
        XSync(c.d, False);
        // The XSync just before makes the tree searched here reflect the map event.
        const bool shown = find(c.d, root, wm_class, 3).has_value();
        if (shown) {
            kill(pid, SIGSTOP);
            // Waits up to about a second, 1 ms at a time, for /proc to show the stop, while the
            // server is still grabbed.
            for (int i = 0; i < 1000 && !stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        XUngrabServer(c.d);
        XSync(c.d, False);
        // Once the window is found, no more events are awaited; the answer is whether the stop
        // took.
        if (shown) return stopped();
    }
    return false;
}

bool ask_window_state(const std::string& wm_class, bool add, const std::vector<std::string>& states) {
    Connection c;
    // The message has room for two states, in data.l[1] and l[2], because l[3] holds the source
    // indication.
    if (!c.d || states.empty() || states.size() > 2) return false;
    auto w = find(c.d, DefaultRootWindow(c.d), wm_class, 3);
    if (!w) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = *w;
    e.xclient.message_type = XInternAtom(c.d, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    // 1 adds and 0 removes; EWMH's 2, toggle, is never sent.
    e.xclient.data.l[0] = add ? 1 : 0;
    for (size_t i = 0; i < states.size(); ++i) e.xclient.data.l[1 + i] = long(XInternAtom(c.d, states[i].c_str(), False));
    e.xclient.data.l[3] = 2;  // the user's own doing
    // Sent to the root with the redirect and notify masks, where a window manager selecting
    // SubstructureRedirect receives it. True only means the window was found and the message sent.
    XSendEvent(c.d, DefaultRootWindow(c.d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(c.d, False);
    return true;
}

}  // namespace kivrel_test
