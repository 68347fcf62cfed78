// A window manager of the desktop tests' own that frames a window in steps, as KWin does on a busy machine: it
// puts the window in a frame at the screen's corner, shows the window there in the frame not yet shown, and
// tells its frame (_NET_FRAME_EXTENTS); only a moment later does it move the frame where the window asked to be
// and show it. Its arguments, in any order, change that: given "shown", it shows the frame at the corner at
// once, the window at the frame's own corner (KWin's other way): the window is on the screen, framed, in a place
// nobody chose, for that moment. Given "elsewhere", it places the frame 40 px right of and below where the
// window asked to be. Given "untold", it never tells its frames, though _NET_FRAME_EXTENTS stays among what it
// supports; given "unlisted", it never tells them and _NET_FRAME_EXTENTS is not among what it supports. Such frames
// have no title bar unless "titled" is given too. Given "content", a window it shows has its content's corner, not
// its frame's, where the window asked to be (as pekwm does). A number is the moment's length in milliseconds (1500
// when none is given); given "held", the moment lasts until the window manager is sent SIGUSR1. It answers no
// _NET_REQUEST_FRAME_EXTENTS, and holds no states. Requests to move or size a window it manages are carried out
// on its frame, whose corner goes where the window asks (north-west gravity); given "content-moves", the window's
// content's corner goes there (as Fvwm3 does). Once it manages the screen it says "ready" on its standard output;
// it runs until it is ended.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace {

int title = 30;  // the frame's title bar; no borders
auto step = std::chrono::milliseconds(1500);
bool held = false;    // the moment lasts until SIGUSR1
bool told = true;     // the frame is told (_NET_FRAME_EXTENTS)
bool listed = true;   // _NET_FRAME_EXTENTS is among what it supports
bool titled = false;  // an untold frame has the title bar all the same

bool shown_at_corner = false;
bool content_shown = false;  // a window shown has its content's corner where it asked to be
bool content_moved = false;  // a window moved has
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
    const ::Window frame = XCreateSimpleWindow(d, root, 0, 0, (unsigned)a.width, (unsigned)(a.height + title), 0, 0,
                                               0x404040);
    XSelectInput(d, frame, SubstructureRedirectMask | SubstructureNotifyMask);
    XAddToSaveSet(d, client);
    XReparentWindow(d, client, frame, 0, 0);
    frames[client] = frame;
    XMapWindow(d, client);
    if (shown_at_corner) XMapWindow(d, frame);
    const long extents[4] = {0, 0, title, 0};
    if (told)
        XChangeProperty(d, client, XInternAtom(d, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(extents), 4);
    XSync(d, False);
    // The busy moment.
    if (held) {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        int sig = 0;
        sigwait(&usr1, &sig);
    } else {
        std::this_thread::sleep_for(step);
    }
    XMoveWindow(d, client, 0, title);
    XMoveWindow(d, frame, x + shift, y + shift - (content_shown ? title : 0));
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
    XResizeWindow(d, it->second, (unsigned)width, (unsigned)(height + title));
    if (r.value_mask & (CWX | CWY)) {
        XWindowAttributes f;
        if (XGetWindowAttributes(d, it->second, &f))
            XMoveWindow(d, it->second, (r.value_mask & CWX) ? r.x : f.x,
                        (r.value_mask & CWY) ? r.y - (content_moved ? title : 0) : f.y);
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
    for (int i = 1; i < argc; ++i) {
        const std::string way = argv[i];
        if (way == "shown") {
            shown_at_corner = true;
        } else if (way == "elsewhere") {
            shift = 40;
        } else if (way == "untold") {
            told = false;
        } else if (way == "unlisted") {
            told = listed = false;
        } else if (way == "content") {
            content_shown = true;
        } else if (way == "content-moves") {
            content_moved = true;
        } else if (way == "titled") {
            titled = true;
        } else if (way == "held") {
            held = true;
        } else if (!way.empty() && way.find_first_not_of("0123456789") == std::string::npos) {
            step = std::chrono::milliseconds(std::atoi(way.c_str()));
        } else if (way != "hidden") {
            std::fprintf(stderr, "stepwise window manager: unknown way \"%s\"\n", way.c_str());
            return 2;
        }
    }
    if (!told && !titled) title = 0;
    // SIGUSR1 is waited for, never delivered.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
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
                    reinterpret_cast<const unsigned char*>(supported), listed ? 2 : 1);
    XSync(d, False);
    std::printf("ready\n");
    std::fflush(stdout);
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
