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
// when none is given); given "held", the moment lasts until the window manager is sent SIGUSR1, and it says "held"
// on its standard output as the moment starts. Given "late", it shows a window in its place at once, and the moment
// comes before it carries out the first request to move the window instead (as a busy pekwm does): it handles
// nothing meanwhile. It answers no _NET_REQUEST_FRAME_EXTENTS. It holds no states unless given "states": then it
// maximizes a window (its frame covering the screen, the title bar on top) and makes it full screen (the window
// covering the screen) when asked by _NET_WM_STATE, and gives back its frame's place and the window's size as they
// were. Given "state-late", it holds them so too, but puts a window where a state puts it at once and tells the
// state (_NET_WM_STATE) only after the moment (as a busy Fluxbox may), and has no moment as it shows a window.
// Requests to move or size a window it manages are carried out on its frame, whose corner goes where the window asks
// (north-west gravity); given "content-moves", the window's content's corner goes there (as Fvwm3
// does). Once it manages the screen it says "ready" on its standard output; it runs until it is ended.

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
#include <vector>

namespace {

int title = 30;  // the frame's title bar; no borders
auto step = std::chrono::milliseconds(1500);
bool held = false;    // the moment lasts until SIGUSR1
bool late = false;    // the moment comes before a window's first move, not before it shows
bool states = false;  // it holds _NET_WM_STATE's maximized and full-screen states
bool state_late = false;  // the moment comes between placing a window for a state and telling the state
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
std::map<::Window, bool> moved;       // client -> whether a request has moved it yet

// A window's states, and its frame's place and the window's size before it left the plain state.
struct Held {
    bool maximized = false, fullscreen = false;
    int x = 0, y = 0, width = 0, height = 0;
};
std::map<::Window, Held> held_states;

// The busy moment.
void moment() {
    if (held) {
        std::printf("held\n");
        std::fflush(stdout);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        int sig = 0;
        sigwait(&usr1, &sig);
    } else {
        std::this_thread::sleep_for(step);
    }
}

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
    if (!late && !state_late) moment();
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
    if ((r.value_mask & (CWX | CWY)) && late && !moved[r.window]) {
        XSync(d, False);
        moment();
    }
    if (r.value_mask & (CWX | CWY)) moved[r.window] = true;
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
    moved.erase(client);
    held_states.erase(client);
    auto it = frames.find(client);
    if (it == frames.end()) return;
    XDestroyWindow(d, it->second);
    frames.erase(it);
}

Atom atom(const char* name) { return XInternAtom(d, name, False); }

// Puts a window in the states asked (_NET_WM_STATE's action, and the one or two states it names).
void change_states(const XClientMessageEvent& m) {
    auto it = frames.find(m.window);
    if (it == frames.end()) return;
    const ::Window client = it->first, frame = it->second;
    Held& h = held_states[client];
    const bool was_plain = !h.maximized && !h.fullscreen;
    for (int i = 1; i <= 2; ++i) {
        const Atom a = (Atom)m.data.l[i];
        bool* state = a == atom("_NET_WM_STATE_FULLSCREEN")                                              ? &h.fullscreen
                      : a == atom("_NET_WM_STATE_MAXIMIZED_VERT") || a == atom("_NET_WM_STATE_MAXIMIZED_HORZ") ? &h.maximized
                                                                                                              : nullptr;
        if (state) *state = m.data.l[0] == 2 ? !*state : m.data.l[0] == 1;
    }
    XWindowAttributes f, c;
    if (!XGetWindowAttributes(d, frame, &f) || !XGetWindowAttributes(d, client, &c)) return;
    if (was_plain) h.x = f.x, h.y = f.y, h.width = c.width, h.height = c.height;
    std::vector<Atom> now;
    if (h.maximized) now.insert(now.end(), {atom("_NET_WM_STATE_MAXIMIZED_VERT"), atom("_NET_WM_STATE_MAXIMIZED_HORZ")});
    if (h.fullscreen) now.push_back(atom("_NET_WM_STATE_FULLSCREEN"));
    auto tell_state = [&] {
        XChangeProperty(d, client, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(now.data()), (int)now.size());
    };
    if (!state_late) tell_state();
    const long extents[4] = {0, 0, h.fullscreen ? 0 : title, 0};
    if (told)
        XChangeProperty(d, client, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(extents), 4);
    const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    if (h.fullscreen) {
        XMoveResizeWindow(d, frame, 0, 0, (unsigned)sw, (unsigned)sh);
        XMoveResizeWindow(d, client, 0, 0, (unsigned)sw, (unsigned)sh);
    } else if (h.maximized) {
        XMoveResizeWindow(d, frame, 0, 0, (unsigned)sw, (unsigned)sh);
        XMoveResizeWindow(d, client, 0, title, (unsigned)sw, (unsigned)(sh - title));
    } else {
        XMoveResizeWindow(d, frame, h.x, h.y, (unsigned)h.width, (unsigned)(h.height + title));
        XMoveResizeWindow(d, client, 0, title, (unsigned)h.width, (unsigned)h.height);
    }
    tell_configured(client);
    if (state_late) {
        XSync(d, False);
        moment();
        tell_state();
    }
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
        } else if (way == "late") {
            late = true;
        } else if (way == "states") {
            states = true;
        } else if (way == "state-late") {
            states = state_late = true;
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
    signal(SIGPIPE, SIG_IGN);  // what it says is for whoever still listens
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
    std::vector<Atom> supported{supporting};
    if (listed) supported.push_back(atom("_NET_FRAME_EXTENTS"));
    if (states)
        supported.insert(supported.end(), {atom("_NET_WM_STATE"), atom("_NET_WM_STATE_FULLSCREEN"),
                                           atom("_NET_WM_STATE_MAXIMIZED_VERT"), atom("_NET_WM_STATE_MAXIMIZED_HORZ")});
    XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported.data()), (int)supported.size());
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
            case ClientMessage:
                if (states && e.xclient.message_type == atom("_NET_WM_STATE")) change_states(e.xclient);
                break;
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
