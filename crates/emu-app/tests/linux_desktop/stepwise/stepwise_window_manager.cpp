// A window manager of the desktop tests' own that frames a window in steps, as KWin does on a busy machine: it
// puts the window in a frame at the screen's corner, shows the window there in the frame not yet shown, and
// tells its frame (_NET_FRAME_EXTENTS); only a moment later does it move the frame where the window asked to be
// and show it. Given "shown", it shows the frame at the corner at once, the window at the frame's own corner
// (KWin's other way): the window is on the screen, framed, in a place nobody chose, for that moment. Given
// "elsewhere", it places the frame 40 px right of and below where the window asked to be. It answers
// no _NET_REQUEST_FRAME_EXTENTS, and holds no states. Requests to move or size a window it manages are carried
// out on its frame, whose corner goes where the window asks (north-west gravity). Runs until it is ended.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

namespace {

constexpr int TITLE = 30;  // the frame's title bar; no borders
constexpr auto STEP = std::chrono::milliseconds(1500);

bool shown_at_corner = false;
int shift = 0;  // how far right and down of where it asked to be a window's frame is placed
bool other_manager = false;
int note_other_manager(Display*, XErrorEvent*) {
    other_manager = true;
    return 0;
}
int ignore_errors(Display*, XErrorEvent*) { return 0; }

Display* d = nullptr;
::Window root = None;
std::map<::Window, ::Window> frames;  // client -> frame

void tell_configured(::Window client) {
    XWindowAttributes a;
    ::Window child;
    int x = 0, y = 0;
    if (!XGetWindowAttributes(d, client, &a) || !XTranslateCoordinates(d, client, root, 0, 0, &x, &y, &child)) return;
    XEvent e{};
    e.xconfigure.type = ConfigureNotify;
    e.xconfigure.event = client;
    e.xconfigure.window = client;
    e.xconfigure.x = x;
    e.xconfigure.y = y;
    e.xconfigure.width = a.width;
    e.xconfigure.height = a.height;
    XSendEvent(d, client, False, StructureNotifyMask, &e);
}

void manage(::Window client) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, client, &a)) return;
    // Where the window asked to be: its frame's corner goes there.
    const int x = a.x, y = a.y;
    const ::Window frame = XCreateSimpleWindow(d, root, 0, 0, (unsigned)a.width, (unsigned)(a.height + TITLE), 0, 0,
                                               0x404040);
    XSelectInput(d, frame, SubstructureRedirectMask | SubstructureNotifyMask);
    XAddToSaveSet(d, client);
    XReparentWindow(d, client, frame, 0, 0);
    frames[client] = frame;
    XMapWindow(d, client);
    if (shown_at_corner) XMapWindow(d, frame);
    const long extents[4] = {0, 0, TITLE, 0};
    XChangeProperty(d, client, XInternAtom(d, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(extents), 4);
    XSync(d, False);
    // The busy moment.
    std::this_thread::sleep_for(STEP);
    XMoveWindow(d, client, 0, TITLE);
    XMoveWindow(d, frame, x + shift, y + shift);
    XMapWindow(d, frame);
    XSetInputFocus(d, client, RevertToPointerRoot, CurrentTime);
    tell_configured(client);
    XSync(d, False);
}

void configure(const XConfigureRequestEvent& r) {
    auto it = frames.find(r.window);
    if (it == frames.end()) {
        XWindowChanges c{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
        XConfigureWindow(d, r.window, (unsigned)r.value_mask & ~(CWSibling | CWStackMode), &c);
        return;
    }
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, r.window, &a)) return;
    int width = a.width, height = a.height;
    if (r.value_mask & CWWidth) width = r.width;
    if (r.value_mask & CWHeight) height = r.height;
    XResizeWindow(d, r.window, (unsigned)width, (unsigned)height);
    XResizeWindow(d, it->second, (unsigned)width, (unsigned)(height + TITLE));
    if (r.value_mask & (CWX | CWY)) {
        XWindowAttributes f;
        if (XGetWindowAttributes(d, it->second, &f))
            XMoveWindow(d, it->second, (r.value_mask & CWX) ? r.x : f.x, (r.value_mask & CWY) ? r.y : f.y);
    }
    tell_configured(r.window);
}

void forget(::Window client) {
    auto it = frames.find(client);
    if (it == frames.end()) return;
    XDestroyWindow(d, it->second);
    frames.erase(it);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string way = argc > 1 ? argv[1] : "";
    shown_at_corner = way == "shown";
    if (way == "elsewhere") shift = 40;
    d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "stepwise window manager: no display\n");
        return 1;
    }
    root = DefaultRootWindow(d);
    XSetErrorHandler(note_other_manager);
    XSelectInput(d, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(d, False);
    if (other_manager) {
        std::fprintf(stderr, "stepwise window manager: another window manager runs\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    // Who it is, and what it supports.
    const ::Window check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom supporting = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    for (::Window w : {root, check})
        XChangeProperty(d, w, supporting, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&check),
                        1);
    const Atom supported[] = {supporting, XInternAtom(d, "_NET_FRAME_EXTENTS", False)};
    XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported), 2);
    XSync(d, False);
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        switch (e.type) {
            case MapRequest:
                if (frames.count(e.xmaprequest.window)) XMapWindow(d, e.xmaprequest.window);
                else manage(e.xmaprequest.window);
                break;
            case ConfigureRequest: configure(e.xconfigurerequest); break;
            case DestroyNotify: forget(e.xdestroywindow.window); break;
            case UnmapNotify:
                // A window withdrawn by its program leaves its frame.
                if (frames.count(e.xunmap.window) && e.xunmap.event != root) {
                    XUnmapWindow(d, frames[e.xunmap.window]);
                    XReparentWindow(d, e.xunmap.window, root, 0, 0);
                    forget(e.xunmap.window);
                }
                break;
            default: break;
        }
        XFlush(d);
    }
}
