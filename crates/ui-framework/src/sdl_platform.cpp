// SDL2 windows, events and services; drawing through the GL renderer on one shared context.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <cmath>
#include <cstring>
#include <thread>

#include <SDL.h>
#include <epoxy/gl.h>
#include <systemd/sd-bus.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include "gl_gpu.hpp"
#include "gl_renderer.hpp"
#include "internal.hpp"
#include "keyboard.hpp"
#include "services.hpp"
#include "x11_errors.hpp"
#include "x11_window_manager.hpp"

extern char** environ;

namespace uifw::detail {

namespace {

// SIGTERM and SIGINT end the app the way its Quit does. The handler only writes a byte to a pipe; a watcher
// thread turns it into SDL_QUIT, which wakes the loop however it waits. A second request ends the process at once.
// A request that comes before the platform is live stays `requested`: the platform passes it on when it starts,
// and an app that has not launched yet quits without launching. The request is served when the platform ends.
namespace quit_signals {

std::atomic<int> write_fd{-1};
std::atomic<bool> requested{false};
std::atomic<bool> platform_live{false};

void push_quit() {
    SDL_Event e{};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
}

void on_signal(int sig) {
    if (requested.exchange(true)) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    int saved = errno;
    char b = 1;
    if (int fd = write_fd.load(); fd >= 0) (void)!write(fd, &b, 1);
    errno = saved;
}

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        write_fd = fds[1];
        std::thread([rfd = fds[0]] {
            for (;;) {
                char b;
                ssize_t n = read(rfd, &b, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                if (platform_live) push_quit();
            }
        }).detach();
    });
    if (write_fd < 0) return;
    // At every start: a signal set back to its default since the last one is caught again.
    for (int sig : {SIGTERM, SIGINT}) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler != SIG_DFL) continue;  // ours already, or ignored (nohup, a background job)
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

}  // namespace quit_signals

std::string env_text(const char* name) {
    const char* v = SDL_getenv(name);
    return v && *v ? std::string(v) : std::string();
}

// X11 when DISPLAY names a server (as SDL itself prefers), else Wayland; none without either.
const char* display_driver() {
    if (!env_text("DISPLAY").empty()) return "x11";
    if (!env_text("WAYLAND_DISPLAY").empty()) return "wayland";
    return nullptr;
}

// Whether a Wayland compositor listens on the socket WAYLAND_DISPLAY names (a path, or a name in
// XDG_RUNTIME_DIR).
bool wayland_display_answers(const std::string& name) {
    const std::string path = name[0] == '/' ? name : env_text("XDG_RUNTIME_DIR") + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

// Why no window can open: no display is named, the one named does not answer, or the video system failed on one
// that does (`video_error`: its own words).
std::string display_failure(const std::string& video_error) {
    std::string x = env_text("DISPLAY"), wayland = env_text("WAYLAND_DISPLAY");
    if (x.empty() && wayland.empty()) return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    const std::string used = !x.empty() ? "DISPLAY=" + x : "WAYLAND_DISPLAY=" + wayland;
    if (!x.empty() ? x11_display_answers(x.c_str()) : wayland_display_answers(wayland))
        return "cannot start the video system on " + used + ": " + video_error;
    std::string named = used;
    if (!x.empty() && !wayland.empty()) named += " and WAYLAND_DISPLAY=" + wayland;
    return "no display: " + named + " does not answer";
}

std::string key_name(SDL_Keycode k) {
    switch (k) {
        case SDLK_SPACE: return "space";
        case SDLK_RETURN:
        case SDLK_KP_ENTER: return "enter";
        case SDLK_ESCAPE: return "escape";
        case SDLK_BACKSPACE: return "backspace";
        case SDLK_DELETE: return "delete";
        case SDLK_TAB: return "tab";
        case SDLK_UP: return "up";
        case SDLK_DOWN: return "down";
        case SDLK_LEFT: return "left";
        case SDLK_RIGHT: return "right";
        case SDLK_HOME: return "home";
        case SDLK_END: return "end";
        case SDLK_PAGEUP: return "pageup";
        case SDLK_PAGEDOWN: return "pagedown";
        case SDLK_INSERT: return "insert";
        default: break;
    }
    if (k >= SDLK_F1 && k <= SDLK_F12) return "f" + std::to_string(k - SDLK_F1 + 1);
    if (k >= SDLK_F13 && k <= SDLK_F24) return "f" + std::to_string(k - SDLK_F13 + 13);
    if (k >= SDLK_KP_1 && k <= SDLK_KP_9) return std::to_string(k - SDLK_KP_1 + 1);
    if (k == SDLK_KP_0) return "0";
    if (k > 32 && k < 127) return std::string(1, (char)k);
    if (k >= 0x80 && k < 0x40000000) {
        // A non-ASCII character key: its UTF-8 form.
        char buf[8] = {};
        uint32_t c = (uint32_t)k;
        if (c < 0x800) {
            buf[0] = (char)(0xc0 | (c >> 6));
            buf[1] = (char)(0x80 | (c & 0x3f));
        } else {
            buf[0] = (char)(0xe0 | (c >> 12));
            buf[1] = (char)(0x80 | ((c >> 6) & 0x3f));
            buf[2] = (char)(0x80 | (c & 0x3f));
        }
        return buf;
    }
    return {};
}

bool is_modifier_key(SDL_Keycode k) {
    switch (k) {
        case SDLK_LCTRL: case SDLK_RCTRL: case SDLK_LSHIFT: case SDLK_RSHIFT: case SDLK_LALT: case SDLK_RALT:
        case SDLK_LGUI: case SDLK_RGUI: case SDLK_MODE: case SDLK_CAPSLOCK: return true;
        default: return false;
    }
}

Modifiers mods_of(uint16_t m) {
    Modifiers r;
    r.control = m & KMOD_CTRL;
    r.shift = m & KMOD_SHIFT;
    r.alt = m & KMOD_ALT;
    r.platform = m & KMOD_GUI;
    return r;
}

MouseButton button_of(uint8_t b) {
    switch (b) {
        case SDL_BUTTON_RIGHT: return MouseButton::Right;
        case SDL_BUTTON_MIDDLE: return MouseButton::Middle;
        case SDL_BUTTON_X1: return MouseButton::Back;
        case SDL_BUTTON_X2: return MouseButton::Forward;
        default: return MouseButton::Left;
    }
}

uint64_t fnv1a(const std::string& s, uint64_t h) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

class SdlPlatform;

// The part of a display windows are given: without the panels a window manager keeps clear (its work area,
// _NET_WORKAREA), else the whole display.
bool usable_area(int display, SDL_Rect& area) {
    if (display < 0) return false;
    if (SDL_GetDisplayUsableBounds(display, &area) == 0 && area.w > 0 && area.h > 0) return true;
    return SDL_GetDisplayBounds(display, &area) == 0;
}

// A frame as large as window managers' usual ones, for a window whose window manager tells its frame only once
// it shows (KWin's Breeze: a 41 px title bar).
constexpr FrameExtents USUAL_FRAME{8, 8, 48, 8};

// How a window manager reads the corner a window asks to be at, as it shows the window and as it moves it. ICCCM's
// north-west gravity, which a window has unless it names another, puts the frame's corner there, and most window
// managers do; some put the window's own corner there: pekwm as it shows a window, Fvwm3 as it moves one. No
// gravity the window could name brings them all to one reading (pekwm moves a window by its frame's corner
// whatever its gravity), and none tells its own: it is learned from where the first window it placed ended up,
// once for each way.
enum class CornerReading { Unknown, Frame, Content };
struct CornerReadings {
    uint64_t manager = 0;  // the window manager they were learned of
    CornerReading shown = CornerReading::Unknown, moved = CornerReading::Unknown;
};

// As learned of the window manager that runs: none of one that replaced it.
CornerReadings& corner_readings(SDL_Window* window) {
    static CornerReadings learned;
    const uint64_t manager = x11_window_manager_id(window);
    if (learned.manager != manager) learned = CornerReadings{manager};
    return learned;
}

// What a window's place tells of how its window manager read the corner asked for: the frame's corner is there, or
// the content's. Unknown with no frame above or left of the content (the two are one), and with neither there (the
// window manager chose a place of its own).
CornerReading reading_of(int x, int y, SDL_Point content, const FrameExtents& frame) {
    if (frame.left == 0 && frame.top == 0) return CornerReading::Unknown;
    if (content.x - frame.left == x && content.y - frame.top == y) return CornerReading::Frame;
    if (content.x == x && content.y == y) return CornerReading::Content;
    return CornerReading::Unknown;
}

// Fits a window to the usable area of its display. A window too large for it, its frame reaching the area's
// width or height, is made smaller than the area, so that no window manager takes it for a maximized one (KWin
// maximizes such a window itself, and Mutter one that fills most of the area): each side of the frame longer
// than 7/8 of the area's is made 7/8 of it, and the frame is put inside the area. The frame's corner is never
// off the area's top or left. `x`, `y`: the frame's corner; `width`, `height`: the window's own size. Whether
// anything changed.
bool fit_into(const SDL_Rect& area, const FrameExtents& frame, int& x, int& y, int& width, int& height) {
    const int was[4] = {x, y, width, height};
    const int sides = frame.left + frame.right, ends = frame.top + frame.bottom;
    if (width + sides >= area.w || height + ends >= area.h) {
        const int most_w = area.w * 7 / 8, most_h = area.h * 7 / 8;
        if (width + sides > most_w) width = std::max(1, most_w - sides);
        if (height + ends > most_h) height = std::max(1, most_h - ends);
        x = std::min(x, area.x + area.w - width - sides);
        y = std::min(y, area.y + area.h - height - ends);
    }
    x = std::max(x, area.x);
    y = std::max(y, area.y);
    return was[0] != x || was[1] != y || was[2] != width || was[3] != height;
}

// Borderless windows: a 40 px drag strip at the top (outside the buttons) and 6 px resize edges.
SDL_HitTestResult client_hit_test(SDL_Window* win, const SDL_Point* p, void*) {
    int w, h;
    SDL_GetWindowSize(win, &w, &h);
    const int e = 6;
    bool l = p->x < e, r = p->x >= w - e, t = p->y < e, b = p->y >= h - e;
    if (t && l) return SDL_HITTEST_RESIZE_TOPLEFT;
    if (t && r) return SDL_HITTEST_RESIZE_TOPRIGHT;
    if (b && l) return SDL_HITTEST_RESIZE_BOTTOMLEFT;
    if (b && r) return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    if (t) return SDL_HITTEST_RESIZE_TOP;
    if (b) return SDL_HITTEST_RESIZE_BOTTOM;
    if (l) return SDL_HITTEST_RESIZE_LEFT;
    if (r) return SDL_HITTEST_RESIZE_RIGHT;
    if (p->y < 40 && p->x > 80) return SDL_HITTEST_DRAGGABLE;
    return SDL_HITTEST_NORMAL;
}

class SdlWindow final : public PlatformWindow {
public:
    SdlWindow(SdlPlatform& p, SDL_Window* w, Window& owner) : p_(p), w_(w), owner_(owner) {}
    ~SdlWindow() override;
    Size logical_size() const override {
        int w, h;
        SDL_GetWindowSize(w_, &w, &h);
        return {(float)w, (float)h};
    }
    float scale() const override {
        int w, h, dw, dh;
        SDL_GetWindowSize(w_, &w, &h);
        SDL_GL_GetDrawableSize(w_, &dw, &dh);
        return w > 0 ? (float)dw / (float)w : 1.f;
    }
    // The frame's corner: where a window manager frames the window, the content's corner is inside it, while
    // a window opened at a corner has its frame put there. As last read with its state.
    Bounds bounds() const override { return noted_ ? place_ : where(); }
    std::optional<uint32_t> display() const override {
        int d = SDL_GetWindowDisplayIndex(w_);
        if (d < 0) return std::nullopt;
        return (uint32_t)d + 1;
    }
    float refresh_rate() const override {
        SDL_DisplayMode m;
        int d = SDL_GetWindowDisplayIndex(w_);
        if (d >= 0 && SDL_GetCurrentDisplayMode(d, &m) == 0 && m.refresh_rate > 0) return (float)m.refresh_rate;
        return 60;
    }
    void set_title(const std::string& t) override { SDL_SetWindowTitle(w_, t.c_str()); }
    bool present(const Scene& scene) override;
    void set_cursor(Cursor c) override;
    // Full screen however it came: the window covering its display itself, SDL's (where the display is not
    // X11's), or the window manager's, its own key binding's too.
    bool is_fullscreen() const override {
        return covering_ || sdl_fullscreen() || (managed_ && managed_->fullscreen);
    }
    bool is_maximized() const {
        return managed_ ? managed_->maximized : (SDL_GetWindowFlags(w_) & SDL_WINDOW_MAXIMIZED) != 0;
    }
    // Bounds that cover the whole display, frame and all, are no plain window: the plain one takes their place, or
    // the default one where that covers it too.
    WindowBounds window_bounds() const override {
        auto kept = [&](const Bounds& b) {
            if (!covers_display(b)) return b;
            return covers_display(plain_) ? default_window() : plain_;
        };
        const auto state = wanted_state();
        if (state != WindowBounds::Kind::Windowed) return {state, kept(plain_)};
        // Asked to leave a state it is still seen in: it goes back to the plain bounds.
        if (seen_state() != WindowBounds::Kind::Windowed) return WindowBounds::windowed(kept(plain_));
        return WindowBounds::windowed(kept(bounds()));
    }
    // Whether the window system has placed the window: with a window manager, once it shows the window in its
    // frame, and the frame is where it was put when the window manager took its corner for the content's (or a
    // while after that was asked); until then the window is where the program put it.
    bool placed() const override { return placed_ && !(correcting_ && !correcting_->overdue); }
    // Reads what the window system holds the window in, after every event that may change it; while the
    // window is neither maximized nor full screen its bounds are the plain ones it takes again after those.
    // A window manager may move and size the window, and change its frame, on its way to a state before the
    // state says so: once the window is seen in the state the program asked for, its plain bounds are the
    // ones it had when it asked; in one the window manager gave of itself, bounds it had only for a moment
    // before give way to the ones it had before. It may also end a state before it gives back the plain
    // size: bounds that cover the whole display are no plain window, and are not taken for one once the
    // window has had its first.
    //
    // Where the window manager read the corner asked for as the content's, the move that puts the frame there is
    // part of placing the window: until it lands the window's place is the corner asked for, whatever state comes
    // meanwhile, and its landing is no change of place.
    void note_place() {
        managed_ = managed_state(w_);
        if (asking_) {
            if (seen_state() != asking_->kind) asking_->passed = true;
            else if (asking_->passed) asking_.reset();
        }
        const bool shown = SDL_GetWindowFlags(w_) & SDL_WINDOW_SHOWN;
        const bool was_placed = placed_;
        if (shown && !placed_) placed_ = settled();
        if (!shown || placed_) place_ = where();
        if (placed_ && !was_placed) read_shown_corner();
        else read_move();
        const auto now = std::chrono::steady_clock::now();
        if (correcting_) {
            if (place_.origin != correcting_->from) {
                correcting_.reset();  // landed, or moved on
            } else {
                place_.origin = correcting_->to;
                // A window manager that has not moved it a while after is waited for no longer: the window counts
                // as placed, and its corner stays the one asked for until it moves.
                if (now - correcting_->since >= MOVE_READ_FOR) correcting_->overdue = true;
                if (!correcting_->overdue) look_again();
            }
        }
        if (!shown) {
            put_at_ = place_.origin;
            shown_since_.reset();
        }
        noted_ = true;
        if (is_fullscreen() || is_maximized()) {
            if (asked_) keep_plain(*asked_);
            else if (managed_ && now - plain_since_ < PLAIN_SETTLES) keep_plain(settled_plain_);
            asked_.reset();
            unfitted_ = false;
            return;
        }
        if (!plain_known_) {
            keep_plain(place_);
            plain_known_ = true;
            return;
        }
        const bool covering = covers_display_now();
        if (back_to_plain_) {
            if (now < *back_to_plain_ && covering) {
                put_back_plain();
                return;
            }
            back_to_plain_.reset();
        }
        if (place_ == plain_ || covering) return;
        if (now - plain_since_ >= PLAIN_SETTLES) settled_plain_ = plain_;
        plain_ = place_;
        plain_since_ = now;
    }
    // The program asks the window system for a state: once the window is seen in one, its plain bounds are
    // the ones it has now (or those it opened with, when it asks as it opens).
    void asking_state() {
        keep_plain(opening_ ? *opening_ : plain_);
        asked_ = plain_;
    }
    // The state the window is seen in.
    WindowBounds::Kind seen_state() const {
        if (is_fullscreen()) return WindowBounds::Kind::Fullscreen;
        return is_maximized() ? WindowBounds::Kind::Maximized : WindowBounds::Kind::Windowed;
    }
    // The state last asked of the window manager while it is on its way, else the one the window is seen in. A
    // window manager may size the window for a state well before it tells the state (a busy Fluxbox does): what
    // was asked last is what the player sees coming, for the next toggle and for the place kept at a quit.
    WindowBounds::Kind wanted_state() const {
        if (asking_ && std::chrono::steady_clock::now() - asking_->since < STATE_WAITED_FOR) return asking_->kind;
        return seen_state();
    }
    void ask_for(WindowBounds::Kind kind) {
        asking_ = Asking{kind, seen_state() != kind, std::chrono::steady_clock::now()};
    }
    // The plain bounds from now on, until the window is plain again.
    void keep_plain(Bounds b) {
        plain_ = settled_plain_ = b;
        plain_since_ = {};
    }
    // What the window system told of the window: a move SDL may have taken no notice of, a change of state
    // that came with none of size, or its frame. A window opened before its frame was known is fitted to its
    // display once its window manager has placed it, unless it has been maximized or full screen since it
    // showed (the plain window is then the one its window manager gives back); `wait_ms`: how long the window
    // manager may take to place it.
    void noticed(int wait_ms = 0) {
        note_place();
        if (!placed_ && wait_ms > 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
            while (!settled() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            note_place();
        }
        fit_once_placed();
        ask_waiting_state();
    }
    // The state a window opened plain is to be in, asked for once its window manager has placed it: asked
    // before, the window manager may keep as the plain window the bounds it had while it framed it (KWin: the
    // screen's corner), and give those back. A state the program asks for meanwhile takes its place.
    void ask_once_placed(WindowBounds::Kind kind) {
        state_to_ask_ = kind;
        ask_waiting_state();
    }
    void fit_once_placed() {
        if (!unfitted_ || !placed()) return;
        auto frame = known_frame();
        SDL_Rect screen;
        if (!frame || !usable_area(SDL_GetWindowDisplayIndex(w_), screen)) return;
        unfitted_ = false;
        int x = (int)place_.origin.x, y = (int)place_.origin.y, width, height;
        SDL_GetWindowSize(w_, &width, &height);
        if (!fit_into(screen, *frame, x, y, width, height)) return;
        SDL_SetWindowSize(w_, width, height);
        place_frame(x, y);
        keep_plain({{(float)x, (float)y}, {(float)width, (float)height}});
        if (opening_) opening_ = plain_;
        note_place();
    }
    void ask_waiting_state() {
        if (!placed() || !state_to_ask_) return;
        const auto kind = *state_to_ask_;
        state_to_ask_.reset();
        note_place();
        if (kind == WindowBounds::Kind::Fullscreen && !is_fullscreen()) toggle_fullscreen();
        if (kind == WindowBounds::Kind::Maximized && !is_maximized() && !is_fullscreen()) zoom();
    }
    // The window opens before its frame is known: it is fitted to its display once it is.
    void fit_when_framed() { unfitted_ = true; }
    // A look asked for by settled() or present() has come.
    void looked_again() { look_pending_ = false; }
    // A frame went unseen as the window was not viewable yet: whether it is now, so that it is drawn again (the
    // window manager's showing it may tell nothing SDL draws on). Until then it is looked at again.
    bool viewable_at_last() {
        if (!unseen_) return false;
        if (!shown_now()) {
            unseen_ = false;  // hidden meanwhile: its showing again is told, and draws it
            return false;
        }
        if (!known_viewable()) {
            look_again();
            return false;
        }
        unseen_ = false;
        return true;
    }
    // Hidden, minimized or unmapped: whether it is viewable is asked again when it is next drawn.
    void forget_viewable() { viewable_ = false; }
    // While the window opens, the bounds it was placed at are its plain ones: a window manager may place a
    // window it shows in steps.
    void opening(bool now) { opening_ = now ? std::optional<Bounds>(plain_) : std::nullopt; }
    // The plain window's size where the bounds it had give none.
    void set_default_size(Size s) { default_size_ = s; }
    // Full screen is the window system's to give. Where it would not (a bare X server), SDL would count the
    // window full screen while it keeps its size: the window then covers its display itself, and goes back
    // to where it was.
    void toggle_fullscreen() override {
        state_to_ask_.reset();
        note_place();
        if (covering_) uncover();
        else if (sdl_fullscreen()) SDL_SetWindowFullscreen(w_, 0);
        else if (managed_ && wanted_state() == WindowBounds::Kind::Fullscreen) {
            leave_managed_fullscreen(w_);
            leaving_state();
            ask_for(is_maximized() ? WindowBounds::Kind::Maximized : WindowBounds::Kind::Windowed);
        } else {
            asking_state();
            if (window_system_grants_fullscreen(w_)) {
                enter_managed_fullscreen(w_);
                ask_for(WindowBounds::Kind::Fullscreen);
            } else {
                cover();
            }
        }
    }
    void minimize() override { SDL_MinimizeWindow(w_); }
    void zoom() override {
        state_to_ask_.reset();
        note_place();
        if (wanted_state() == WindowBounds::Kind::Maximized) {
            SDL_RestoreWindow(w_);
            if (managed_) {
                leaving_state();
                ask_for(WindowBounds::Kind::Windowed);
            }
            return;
        }
        asking_state();
        SDL_MaximizeWindow(w_);
        if (managed_) ask_for(WindowBounds::Kind::Maximized);
    }
    void activate() override { SDL_RaiseWindow(w_); }
    void hide() override { SDL_MinimizeWindow(w_); }
    void unhide() override {
        SDL_RestoreWindow(w_);
        SDL_RaiseWindow(w_);
    }
    void set_icon(SDL_Surface* s) { SDL_SetWindowIcon(w_, s); }
    void drop_image(uint64_t id) override;
    Result<void> capture_png(const std::string& path) override;
    bool draws() const override { return true; }
    Gpu* gpu() override;

    void set_text_input(std::optional<Bounds> rect) override {
        text_input_ = rect;
        if (SDL_GetKeyboardFocus() == w_) apply_text_input();
    }
    // SDL's text input is global and stays on (views without a handler read typed text from key presses); the
    // window with keyboard focus places the candidate window.
    void apply_text_input() {
        if (!text_input_) return;
        SDL_Rect r{(int)std::floor(text_input_->left()), (int)std::floor(text_input_->top()),
                   std::max(1, (int)std::ceil(text_input_->size.width)),
                   std::max(1, (int)std::ceil(text_input_->size.height))};
        SDL_SetTextInputRect(&r);
        if (!SDL_IsTextInputActive()) SDL_StartTextInput();
    }

    SDL_Window* sdl() const { return w_; }
    uint64_t x11_id() const { return x11_id_; }
    Window& owner() { return owner_; }
    uint32_t id() const { return SDL_GetWindowID(w_); }
    Point mouse{-1, -1};
    bool focus_gained_in_batch = false;

private:
    SdlPlatform& p_;
    SDL_Window* w_;
    Window& owner_;
    uint64_t x11_id_ = x11_window_id(w_);
    // Where the window is now: its frame's corner and its size. The X server's record of the place and the
    // frame, where there is one: SDL's may miss a move, and tell the frame later than the place.
    Bounds where() const {
        const SDL_Point at = position();
        // Not shown yet, it has its frame put where it is.
        FrameExtents frame;
        if (SDL_GetWindowFlags(w_) & SDL_WINDOW_SHOWN) frame = shown_frame();
        return {{(float)(at.x - frame.left), (float)(at.y - frame.top)}, logical_size()};
    }
    FrameExtents shown_frame() const { return known_frame().value_or(FrameExtents{}); }
    // The frame around the window: the one its window manager tells, else, once the window is placed, the one the
    // X server's window tree gives (a window manager may frame a window with a title bar and never tell it; one
    // that tells may hold invisible borders in its frame window, as Mutter does); none while unknown.
    std::optional<FrameExtents> known_frame() const {
        if (!x11_id_) {
            FrameExtents frame;
            if (SDL_GetWindowBordersSize(w_, &frame.top, &frame.left, &frame.bottom, &frame.right) != 0) return {};
            return frame;
        }
        if (auto told = frame_extents(w_)) return told;
        if (placed_) return frame_in_tree(w_);
        return std::nullopt;
    }
    // The content's corner on the screen: the X server's record where there is one, which SDL's may miss.
    SDL_Point position() const {
        if (auto at = content_corner(w_)) return {at->x, at->y};
        SDL_Point at;
        SDL_GetWindowPosition(w_, &at.x, &at.y);
        return at;
    }
    // Puts the frame's corner there. The corner asked of the window manager is the frame's, or the content's where
    // it reads moves so; SDL asks for the point it is given less its own record of the frame. A move asked before
    // it is known how the window manager reads them is looked at once the window has moved.
    void place_frame(int x, int y) {
        auto& readings = corner_readings(w_);
        std::optional<FrameExtents> frame;
        if (placed_ && readings.manager) frame = known_frame();
        int ask_x = x, ask_y = y;
        if (frame && readings.moved == CornerReading::Content) {
            ask_x += frame->left;
            ask_y += frame->top;
        }
        const SDL_Point was = position();
        int top = 0, left = 0;
        if (SDL_GetWindowBordersSize(w_, &top, &left, nullptr, nullptr) != 0) top = left = 0;
        SDL_SetWindowPosition(w_, ask_x + left, ask_y + top);
        if (frame && readings.moved == CornerReading::Unknown) {
            move_asked_ = AskedMove{x, y, was, std::chrono::steady_clock::now()};
            read_move();
        }
    }
    // The window manager has placed the window it showed: its content's corner where the frame's was put before it
    // showed tells that the window manager reads so the corners of the windows it shows, and the frame is put there.
    void read_shown_corner() {
        auto& readings = corner_readings(w_);
        const auto frame = known_frame();
        if (!readings.manager || !frame) return;
        const SDL_Point at = position();
        const int x = (int)put_at_.x, y = (int)put_at_.y;
        if (readings.shown == CornerReading::Unknown) readings.shown = reading_of(x, y, at, *frame);
        if (readings.shown != CornerReading::Content || at.x != x || at.y != y) return;
        correct_to(put_at_);
    }
    // Puts the frame's corner where it belongs, the window manager having put the content's there: the move is part
    // of placing the window (see note_place()).
    void correct_to(Point corner) {
        const Point from = where().origin;
        place_frame((int)corner.x, (int)corner.y);
        place_ = where();
        if (place_.origin == from && from != corner)
            correcting_ = Correction{from, corner, std::chrono::steady_clock::now()};
    }
    // A move asked while it is not known how the window manager reads moves, once the window has moved: its
    // content's corner where the frame's was asked for tells that it reads them so, and the frame is put there. A
    // window that has not moved a while after is let be.
    void read_move() {
        if (!move_asked_) return;
        const AskedMove asked = *move_asked_;
        const SDL_Point at = position();
        if (at.x == asked.from.x && at.y == asked.from.y) {
            if (std::chrono::steady_clock::now() - asked.since >= MOVE_READ_FOR) move_asked_.reset();
            return;
        }
        move_asked_.reset();
        auto& readings = corner_readings(w_);
        const auto frame = known_frame();
        if (!frame || readings.moved != CornerReading::Unknown) return;
        readings.moved = reading_of(asked.x, asked.y, at, *frame);
        if (readings.moved == CornerReading::Content) correct_to({(float)asked.x, (float)asked.y});
    }
    bool display_bounds(SDL_Rect& screen) const {
        const int d = SDL_GetWindowDisplayIndex(w_);
        return d >= 0 && SDL_GetDisplayBounds(d, &screen) == 0;
    }
    // Whether the window at those bounds (its frame's corner and its own size) covers its whole display with its
    // frame.
    bool covers_display(const Bounds& b) const {
        SDL_Rect screen;
        FrameExtents frame;
        if (SDL_GetWindowFlags(w_) & SDL_WINDOW_SHOWN) frame = shown_frame();
        return display_bounds(screen) && b.origin.x <= screen.x && b.origin.y <= screen.y &&
               b.origin.x + b.size.width + frame.left + frame.right >= screen.x + screen.w &&
               b.origin.y + b.size.height + frame.top + frame.bottom >= screen.y + screen.h;
    }
    // Whether the window as it is now covers its whole display with its frame: the frame known, or the window at
    // the root around it (a window manager may tell the frame it changed only after it moved it).
    bool covers_display_now() const {
        if (covers_display(place_)) return true;
        SDL_Rect screen;
        const auto top = top_level_rect(w_);
        return top && display_bounds(screen) && top->x <= screen.x && top->y <= screen.y &&
               top->x + top->width >= screen.x + screen.w && top->y + top->height >= screen.y + screen.h;
    }
    // The plain window where its bounds give none: the default size, centred on the display.
    Bounds default_window() const {
        SDL_Rect screen;
        if (!display_bounds(screen)) return {{0, 0}, default_size_};
        const float w = std::min((float)screen.w, default_size_.width), h = std::min((float)screen.h, default_size_.height);
        return {{(float)(screen.x + (screen.w - (int)w) / 2), (float)(screen.y + (screen.h - (int)h) / 2)}, {w, h}};
    }
    // The content covers the display, its frame (a window manager's that grants no full screen) beyond it.
    void cover() {
        SDL_Rect screen;
        if (!display_bounds(screen)) return;
        const FrameExtents frame = shown_frame();
        windowed_ = {(int)place_.origin.x + frame.left, (int)place_.origin.y + frame.top, 0, 0};
        SDL_GetWindowSize(w_, &windowed_.w, &windowed_.h);
        covering_ = true;
        place_frame(screen.x - frame.left, screen.y - frame.top);
        SDL_SetWindowSize(w_, screen.w, screen.h);
        SDL_RaiseWindow(w_);
    }
    // The content goes back where it was. Bounds that cover the whole display are no plain window: the default one
    // takes their place, centred.
    void uncover() {
        covering_ = false;
        const FrameExtents frame = shown_frame();
        const SDL_Rect was = windowed_;
        Bounds to{{(float)(was.x - frame.left), (float)(was.y - frame.top)}, {(float)was.w, (float)was.h}};
        if (covers_display(to)) to = default_window();
        SDL_SetWindowSize(w_, (int)to.size.width, (int)to.size.height);
        place_frame((int)to.origin.x, (int)to.origin.y);
    }
    // The program asked its window manager to end a state. One that took the window over in that state (having
    // replaced the one that held it so) knows no plain window of it, and gives back one that covers the display: the
    // plain window is put back in its place, a while after the asking.
    void leaving_state() { back_to_plain_ = std::chrono::steady_clock::now() + MOVE_READ_FOR; }
    void put_back_plain() {
        const Bounds to = covers_display(plain_) ? default_window() : plain_;
        SDL_SetWindowSize(w_, (int)to.size.width, (int)to.size.height);
        place_frame((int)to.origin.x, (int)to.origin.y);
    }
    bool sdl_fullscreen() const { return SDL_GetWindowFlags(w_) & SDL_WINDOW_FULLSCREEN_DESKTOP; }
    bool shown_now() const {
        const Uint32 flags = SDL_GetWindowFlags(w_);
        return (flags & SDL_WINDOW_SHOWN) && !(flags & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED));
    }
    // Asked of the window system only until it is known (see forget_viewable()).
    bool known_viewable() {
        if (!viewable_) viewable_ = viewable(w_);
        return viewable_;
    }
    // Whether its window manager has placed the window: it shows the window in its frame, and the frame is where
    // the program put it, or has stayed a moment where the window manager put it instead, its corner on a
    // display. On a busy machine KWin shows the window at the screen's corner and tells its frame, the frame's
    // corner then above the screen, before it moves the frame where it belongs: a place taken then (fitting the
    // window to the screen from there, asking for a state the window manager then leaves to that place) would
    // be no place anybody chose. A while after the window was shown it is placed wherever it is, once it is
    // viewable: a window manager may keep its own place off every display, or never tell the frame it tells
    // other windows'. Meanwhile the window is looked at again every little while, as time alone may place it;
    // after that while, its becoming viewable is told (it is exposed).
    bool settled() {
        const auto now = std::chrono::steady_clock::now();
        if (!shown_since_) shown_since_ = now;
        const bool at_last = now - *shown_since_ >= PLACED_AT_LAST;
        if (!placed_by_window_manager(w_)) {
            still_.reset();
            if (at_last) return viewable(w_);
            look_again();
            return false;
        }
        if (!x11_window_manager_runs(w_)) return true;
        const Point at = where().origin;
        if (at == put_at_) return true;
        if (!still_ || still_->first != at) still_ = {at, now};
        if (now - still_->second >= PLACE_SETTLES && on_a_display(at)) return true;
        if (at_last) return true;
        look_again();
        return false;
    }
    static bool on_a_display(Point p) {
        for (int i = 0, n = SDL_GetNumVideoDisplays(); i < n; ++i) {
            SDL_Rect r;
            if (SDL_GetDisplayBounds(i, &r) == 0 && p.x >= r.x && p.y >= r.y && p.x < r.x + r.w && p.y < r.y + r.h)
                return true;
        }
        return false;
    }
    void look_again();
    bool covering_ = false;  // covers its display in place of the window system's full screen
    SDL_Rect windowed_{};    // where its content was before, and its size
    std::optional<ManagedState> managed_;  // none: no window manager to hold it in any state
    Bounds place_;           // where it was when its state was last read
    bool noted_ = false;
    bool placed_ = false;    // the window manager has placed it (see settled())
    Point put_at_;           // the frame's corner where the program put the window before it showed
    // Since when it is shown (not yet placed), and where its frame has been since when, shown framed elsewhere
    // than it was put.
    std::optional<std::chrono::steady_clock::time_point> shown_since_;
    std::optional<std::pair<Point, std::chrono::steady_clock::time_point>> still_;
    // How long a window manager's own place for the window stands before it is taken for placed, on a display;
    // how long after it was shown the window is placed wherever it is.
    static constexpr std::chrono::milliseconds PLACE_SETTLES{1000};
    static constexpr std::chrono::seconds PLACED_AT_LAST{10};
    bool look_pending_ = false;  // a look at the window is on its way (settled(), present())
    bool viewable_ = false;      // known viewable since it was last hidden (known_viewable())
    bool unseen_ = false;        // its last frame was presented while it was not viewable yet
    std::optional<WindowBounds::Kind> state_to_ask_;  // see ask_once_placed()
    Bounds plain_;           // the bounds it last had while neither maximized nor full screen
    bool plain_known_ = false;
    // How long plain bounds stand before they are more than a window manager's step toward a state.
    static constexpr std::chrono::milliseconds PLAIN_SETTLES{1000};
    std::chrono::steady_clock::time_point plain_since_;  // when they were taken (none: kept)
    Bounds settled_plain_;                  // the ones before them
    std::optional<Bounds> asked_;           // the program asked for a state: its plain bounds then
    std::optional<Bounds> opening_;         // the bounds it was placed at, while it opens
    bool unfitted_ = false;  // opened before its frame was known, and not fitted to its display since
    // A move asked while it is not known how the window manager reads moves (see read_move()): the frame's corner
    // asked for, where the content was, and when.
    struct AskedMove {
        int x, y;
        SDL_Point from;
        std::chrono::steady_clock::time_point since;
    };
    std::optional<AskedMove> move_asked_;
    // The frame's corner being put where it belongs, the window manager having put the content's there
    // (correct_to()): where the window manager put the frame, where it is being put, and since when; the window counts
    // as placed once it has moved, or a while after (overdue).
    struct Correction {
        Point from, to;
        std::chrono::steady_clock::time_point since;
        bool overdue = false;
    };
    std::optional<Correction> correcting_;
    std::optional<std::chrono::steady_clock::time_point> back_to_plain_;  // until when (see leaving_state())
    // A state asked of the window manager and not told yet (see wanted_state()): which, whether the window has been
    // seen in another since (only then does seeing it in this one tell that it came), and since when. A window
    // manager that has not told it a while after is taken to have refused it.
    struct Asking {
        WindowBounds::Kind kind;
        bool passed;
        std::chrono::steady_clock::time_point since;
    };
    std::optional<Asking> asking_;
    static constexpr std::chrono::seconds STATE_WAITED_FOR{5};
    static constexpr std::chrono::seconds MOVE_READ_FOR{5};
    Size default_size_{1024, 768};
    GlRenderer::ImageCache images_;
    std::optional<std::string> capture_path_;
    std::optional<Result<void>> capture_result_;
    std::optional<Bounds> text_input_;
};

class SdlPlatform final : public Platform {
public:
    explicit SdlPlatform(App& app) : app_(app) {
        SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
        SDL_SetHint(SDL_HINT_IME_SUPPORT_EXTENDED_TEXT, "1");
        SDL_SetHint(SDL_HINT_IME_SHOW_UI, "1");
        SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
        SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // ours below end the app through its quit
        // Unless SDL_VIDEODRIVER asks for one, the driver is the display's: without this SDL falls back to
        // drawing off screen when no display answers, and a window there is never seen.
        const char* asked = SDL_getenv("SDL_VIDEODRIVER");
        bool ours = !asked || !*asked;
        if (ours) {
            const char* driver = display_driver();
            if (driver) SDL_SetHint(SDL_HINT_VIDEODRIVER, driver);
            else ok_ = false;
        }
        // Before SDL starts: its X11 driver keeps the handler it finds under its own, calls it on
        // errors, and puts it back before closing its connections, whose stale-window errors may
        // only then be read.
        uifw::detail::tolerate_stale_x_windows();
        if (ok_ && SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
            const std::string error = SDL_GetError();
            no_display_ = ours ? display_failure(error) : "cannot start the video system: " + error;
            ok_ = false;
        }
        if (!ok_) {
            if (no_display_.empty()) no_display_ = display_failure({});
            SDL_InitSubSystem(SDL_INIT_EVENTS);
        } else {
            // The window system's own events, each turned into a notice to the window it tells of, or dropped.
            // (Setting the filter drops what waits: nothing does yet.)
            notice_event_ = SDL_RegisterEvents(1);
            SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
            SDL_SetEventFilter(take_notices, &notice_event_);
        }
        quit_signals::install();
        quit_signals::platform_live = true;
        // A request that came while SDL started (or before): the watcher did not pass it on.
        if (quit_signals::requested) quit_signals::push_quit();
        wake_event_ = SDL_RegisterEvents(1);
        auto q = app.state().posts;
        uint32_t ev = wake_event_;
        std::lock_guard l(q->mutex);
        q->wake = [ev] {
            SDL_Event e{};
            e.type = ev;
            SDL_PushEvent(&e);
        };
    }
    ~SdlPlatform() override {
        // A file chooser still open is closed with the app rather than left behind it.
        end_captured_programs();
        quit_signals::platform_live = false;
        quit_signals::requested = false;
        {
            auto q = app_.state().posts;
            std::lock_guard l(q->mutex);
            q->wake = nullptr;
        }
        gpu_.reset();
        for (auto& [id, c] : cursors_) SDL_FreeCursor(c);
        for (auto& [id, gc] : pads_) SDL_GameControllerClose(gc);
        if (icon_) SDL_FreeSurface(icon_);
        if (ctx_) SDL_GL_DeleteContext(ctx_);
        renderer_.reset();
        if (hidden_) SDL_DestroyWindow(hidden_);
        SDL_SetEventFilter(nullptr, nullptr);
        SDL_Quit();
    }

    Result<std::unique_ptr<PlatformWindow>> open_window(const WindowOptions& o, Window& owner) override {
        if (!ok_) return fail(no_display_);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
        Bounds b{{0, 0}, {1024, 768}};
        if (o.bounds) b = o.bounds->bounds;
        const bool fullscreen = o.bounds && o.bounds->kind == WindowBounds::Kind::Fullscreen;
        const bool maximized = o.bounds && o.bounds->kind == WindowBounds::Kind::Maximized;
        bool placed = o.bounds && o.bounds->placed;
        // A full-screen or maximized window whose plain bounds cover its whole display has no plain window: it
        // takes the default one, centred.
        if ((fullscreen || maximized) && covers(o.display, b)) {
            b.size = o.default_size.value_or(Size{1024, 768});
            placed = false;
        }
        // Hidden until it is placed, and a full-screen window made so, once it is known who makes it so.
        uint32_t flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
        if (o.resizable) flags |= SDL_WINDOW_RESIZABLE;
        if (o.decorations == WindowDecorations::Client) flags |= SDL_WINDOW_BORDERLESS;
        if (o.kind == WindowKind::PopUp) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
        const int centred = (int)SDL_WINDOWPOS_CENTERED_DISPLAY(o.display ? *o.display - 1 : 0);
        int x = centred, y = centred;
        if (placed) {
            x = (int)b.origin.x;
            y = (int)b.origin.y;
        }
        if (!o.app_id.empty()) SDL_SetHint(SDL_HINT_APP_NAME, o.app_id.c_str());
        SDL_Window* w = SDL_CreateWindow(o.title.c_str(), x, y, (int)b.size.width, (int)b.size.height, flags);
        if (!w) return fail("cannot open a window", {SDL_GetError()});
        if (o.min_size) SDL_SetWindowMinimumSize(w, (int)o.min_size->width, (int)o.min_size->height);
        if (o.decorations == WindowDecorations::Client) SDL_SetWindowHitTest(w, client_hit_test, nullptr);
        if (!ctx_) {
            ctx_ = SDL_GL_CreateContext(w);
            if (!ctx_) {
                std::string e = SDL_GetError();
                SDL_DestroyWindow(w);
                return fail("cannot create an OpenGL 3.3 context", {e});
            }
            SDL_GL_MakeCurrent(w, ctx_);
            SDL_GL_SetSwapInterval(1);
            renderer_ = std::make_unique<GlRenderer>(*app_.state().text, app_.assets());
            renderer_->init();
        }
        if (icon_) SDL_SetWindowIcon(w, icon_);
        // Its plain bounds, which a maximized or full-screen window takes when it leaves that state.
        const bool framed = fit_to_display(w, o);
        auto pw = std::make_unique<SdlWindow>(*this, w, owner);
        windows_.push_back(pw.get());
        if (o.default_size) pw->set_default_size(*o.default_size);
        if (!framed) pw->fit_when_framed();
        pw->note_place();
        // A window manager gives back the plain window it was shown as: one shown maximized or full screen
        // from the start has none it knows, and is shown plain first. Elsewhere the window is made so before
        // it shows (with no window manager it covers its display itself).
        const bool plain_first = o.show && x11_window_manager_runs(w);
        if (fullscreen && !plain_first) pw->toggle_fullscreen();
        if (maximized && !plain_first) SDL_MaximizeWindow(w);
        if (o.show) {
            pw->opening(true);
            SDL_ShowWindow(w);
            // Placed, and fitted, before it leaves the plain state, where its window manager is quick to.
            pw->noticed((fullscreen || maximized) && plain_first ? 250 : 0);
        }
        if (fullscreen && plain_first) pw->ask_once_placed(WindowBounds::Kind::Fullscreen);
        if (maximized && plain_first) pw->ask_once_placed(WindowBounds::Kind::Maximized);
        pw->opening(false);
        return std::unique_ptr<PlatformWindow>(std::move(pw));
    }

    // Whether bounds cover the whole display (the given one, else the primary).
    static bool covers(std::optional<uint32_t> display, const Bounds& b) {
        SDL_Rect screen;
        if (SDL_GetDisplayBounds(display ? (int)*display - 1 : 0, &screen) != 0) return false;
        return b.origin.x <= screen.x && b.origin.y <= screen.y && b.origin.x + b.size.width >= screen.x + screen.w &&
               b.origin.y + b.size.height >= screen.y + screen.h;
    }
    // A window too large for its display's usable area, with the frame a window manager puts around it, is made
    // smaller than the area (fit_into); its frame's corner is put in the area. Where the window manager tells the
    // frame only once the window shows, a usual one is reckoned with. Whether the frame was known.
    static bool fit_to_display(SDL_Window* w, const WindowOptions& o) {
        const int index = o.display ? (int)*o.display - 1 : SDL_GetWindowDisplayIndex(w);
        SDL_Rect screen;
        if (!usable_area(index, screen)) return true;
        std::optional<FrameExtents> frame = FrameExtents{};
        if (o.decorations != WindowDecorations::Client) frame = frame_to_come(w);
        int x, y, width, height;
        SDL_GetWindowPosition(w, &x, &y);
        SDL_GetWindowSize(w, &width, &height);
        if (fit_into(screen, frame.value_or(USUAL_FRAME), x, y, width, height)) {
            SDL_SetWindowSize(w, width, height);
            SDL_SetWindowPosition(w, x, y);
        }
        return frame.has_value();
    }

    // A notice to the window in `ms` milliseconds, from SDL's timer thread.
    void notice_later(uint64_t x11_window, uint32_t ms) {
        if (!notice_event_ || !x11_window) return;
        later_type_ = notice_event_;
        SDL_AddTimer(
            ms,
            [](uint32_t, void* window) -> uint32_t {
                SDL_Event notice{};
                notice.type = later_type_;
                notice.user.code = LOOK_AGAIN;
                notice.user.data1 = window;
                SDL_PushEvent(&notice);
                return 0;
            },
            reinterpret_cast<void*>((uintptr_t)x11_window));
    }
    static constexpr int32_t LOOK_AGAIN = 1;  // a notice's code: asked for by the window itself
    void forget(SdlWindow* w) { windows_.erase(std::remove(windows_.begin(), windows_.end(), w), windows_.end()); }
    SDL_GLContext context() const { return ctx_; }
    GlGpu& gl_gpu(SDL_Window* w) {
        gpu_window_ = w;
        if (!gpu_)
            gpu_ = std::make_unique<GlGpu>([this] {
                SDL_Window* target = gpu_window_ ? gpu_window_ : (windows_.empty() ? nullptr : windows_.front()->sdl());
                return target && SDL_GL_MakeCurrent(target, ctx_) == 0;
            });
        return *gpu_;
    }
    unsigned gpu_texture(uint64_t id) const { return gpu_ ? gpu_->gl_texture(id) : 0; }
    void window_gone(SDL_Window* w) {
        if (gpu_window_ == w) gpu_window_ = nullptr;
    }
    GlRenderer& renderer() { return *renderer_; }

    SdlWindow* find(uint32_t sdl_id) {
        for (auto* w : windows_)
            if (w->id() == sdl_id) return w;
        return nullptr;
    }
    // The window keyboard input belongs to. Without a window manager the X server's focus may
    // follow the pointer (PointerRoot); SDL then knows no keyboard focus and reports window 0,
    // and the keys belong to the window under the pointer.
    SdlWindow* find_for_keys(uint32_t sdl_id) {
        if (SdlWindow* w = find(sdl_id)) return w;
        if (SDL_Window* under = SDL_GetMouseFocus()) return find(SDL_GetWindowID(under));
        return nullptr;
    }

    SDL_Cursor* cursor(Cursor c) {
        auto it = cursors_.find(c);
        if (it != cursors_.end()) return it->second;
        SDL_SystemCursor sc = SDL_SYSTEM_CURSOR_ARROW;
        switch (c) {
            case Cursor::PointingHand: sc = SDL_SYSTEM_CURSOR_HAND; break;
            case Cursor::IBeam: sc = SDL_SYSTEM_CURSOR_IBEAM; break;
            case Cursor::ResizeLeftRight: sc = SDL_SYSTEM_CURSOR_SIZEWE; break;
            case Cursor::ResizeUpDown: sc = SDL_SYSTEM_CURSOR_SIZENS; break;
            case Cursor::NotAllowed: sc = SDL_SYSTEM_CURSOR_NO; break;
            case Cursor::Arrow: break;
        }
        return cursors_[c] = SDL_CreateSystemCursor(sc);
    }

    void run(App& app, std::function<void(App&)> on_launched) override;
    void wake() override {
        SDL_Event e{};
        e.type = wake_event_;
        SDL_PushEvent(&e);
    }

    std::vector<Display> displays() override {
        std::vector<Display> out;
        int n = SDL_GetNumVideoDisplays();
        for (int i = 0; i < n; ++i) {
            Display d;
            d.id = (uint32_t)i + 1;
            SDL_Rect r;
            if (SDL_GetDisplayBounds(i, &r) == 0) d.bounds = {{(float)r.x, (float)r.y}, {(float)r.w, (float)r.h}};
            SDL_DisplayMode m;
            std::string key = SDL_GetDisplayName(i) ? SDL_GetDisplayName(i) : "";
            if (SDL_GetDesktopDisplayMode(i, &m) == 0) {
                if (m.refresh_rate > 0) d.refresh_rate_hz = (float)m.refresh_rate;
                key += "|" + std::to_string(m.w) + "x" + std::to_string(m.h) + "@" + std::to_string(m.refresh_rate);
            }
            uint64_t a = fnv1a(key, 14695981039346656037ull), b = fnv1a(key + "#", 0x84222325cbf29ce4ull);
            std::array<uint8_t, 16> u{};
            for (int k = 0; k < 8; ++k) {
                u[k] = (uint8_t)(a >> (k * 8));
                u[8 + k] = (uint8_t)(b >> (k * 8));
            }
            d.uuid = u;
            out.push_back(d);
        }
        return out;
    }

    void write_clipboard(const std::string& t) override { SDL_SetClipboardText(t.c_str()); }
    std::optional<std::string> read_clipboard() override {
        if (!SDL_HasClipboardText()) return std::nullopt;
        char* t = SDL_GetClipboardText();
        std::string s = t ? t : "";
        SDL_free(t);
        return s;
    }
    void open_url(const std::string& url) override { spawn_detached({"xdg-open", url}); }
    void reveal(const std::string& path) override { reveal_in_file_manager(path); }
    // One chooser at a time: a request while one is open is answered as dismissed, and opens nothing.
    void prompt_for_paths(const PathPromptOptions& o, std::function<void(PromptAnswer)> done) override {
        if (prompting_->exchange(true)) {
            done(PromptAnswer{PromptAnswer::Kind::Cancelled, {}, {}});
            return;
        }
        std::optional<std::string> xid;
        prompt_paths_async(o, xid, [prompting = prompting_, done = std::move(done)](PromptAnswer a) {
            *prompting = false;
            done(std::move(a));
        });
    }

    void set_app_icon(const Image& im) override {
        // Nearest-neighbour scale to 256x256 (icons are square).
        const int n = 256;
        icon_pixels_.resize((size_t)n * n * 4);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                uint32_t sx = (uint32_t)x * im.width() / n, sy = (uint32_t)y * im.height() / n;
                memcpy(&icon_pixels_[((size_t)y * n + x) * 4], im.rgba() + ((size_t)sy * im.width() + sx) * 4, 4);
            }
        if (icon_) SDL_FreeSurface(icon_);
        icon_ = SDL_CreateRGBSurfaceWithFormatFrom(icon_pixels_.data(), n, n, 32, n * 4, SDL_PIXELFORMAT_RGBA32);
        for (auto* w : windows_) w->set_icon(icon_);
    }
    void enable_gamepads() override {
        if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER)) SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);
    }

private:
    // Runs where SDL reads the window system's events (and on every event pushed, from any thread).
    static int SDLCALL take_notices(void* notice_event, SDL_Event* e) {
        if (e->type != SDL_SYSWMEVENT) return 1;
        if (auto n = window_notice(*e)) {
            SDL_Event notice{};
            notice.type = *static_cast<uint32_t*>(notice_event);
            notice.user.data1 = reinterpret_cast<void*>((uintptr_t)*n);
            SDL_PushEvent(&notice);
        }
        return 0;
    }
    void handle(const SDL_Event& e, std::vector<SDL_Event>& batch, size_t index);
    void pad_event(const SDL_Event& e);
    std::map<int32_t, SDL_GameController*> pads_;
    std::vector<uint8_t> icon_pixels_;

    App& app_;
    bool ok_ = true;
    std::string no_display_;
    uint32_t wake_event_ = 0;
    uint32_t notice_event_ = 0;  // a window notice: user.data1 names its X window
    static inline std::atomic<uint32_t> later_type_{0};  // notice_event_, for SDL's timer thread
    SDL_GLContext ctx_ = nullptr;
    SDL_Window* hidden_ = nullptr;
    SDL_Surface* icon_ = nullptr;
    std::unique_ptr<GlRenderer> renderer_;
    std::unique_ptr<GlGpu> gpu_;
    SDL_Window* gpu_window_ = nullptr;
    std::vector<SdlWindow*> windows_;
    std::map<Cursor, SDL_Cursor*> cursors_;
    std::vector<std::string> drops_;
    uint32_t drop_window_ = 0;
    // A chooser is open; shared with its thread, which may end after the platform.
    std::shared_ptr<std::atomic<bool>> prompting_ = std::make_shared<std::atomic<bool>>(false);
};

void SdlWindow::look_again() {
    if (look_pending_) return;
    look_pending_ = true;
    p_.notice_later(x11_id_, 50);
}

SdlWindow::~SdlWindow() {
    if (p_.context()) {
        SDL_GL_MakeCurrent(w_, p_.context());
        p_.renderer().release(images_);
    }
    p_.forget(this);
    p_.window_gone(w_);
    SDL_DestroyWindow(w_);
}

Gpu* SdlWindow::gpu() { return &p_.gl_gpu(w_); }

void SdlWindow::drop_image(uint64_t id) {
    SDL_GL_MakeCurrent(w_, p_.context());
    p_.renderer().drop_image(images_, id);
}

bool SdlWindow::present(const Scene& scene) {
    SDL_GL_MakeCurrent(w_, p_.context());
    int dw, dh;
    SDL_GL_GetDrawableSize(w_, &dw, &dh);
    p_.renderer().draw(scene, scale(), dw, dh, images_, [this](uint64_t id) { return p_.gpu_texture(id); });
    if (capture_path_) {
        auto px = p_.renderer().read_pixels(dw, dh);
        if (stbi_write_png(capture_path_->c_str(), dw, dh, 4, px.data(), dw * 4))
            capture_result_ = Result<void>();
        else
            capture_result_ = Result<void>(fail("cannot write " + *capture_path_));
        capture_path_.reset();
    }
    SDL_GL_SwapWindow(w_);
    // Seen only where the window is viewable: SDL counts it shown once it is mapped, while its window manager may
    // keep its frame unmapped a while longer.
    const bool shown = shown_now();
    unseen_ = shown && !known_viewable();
    if (unseen_) look_again();
    return shown && !unseen_;
}

Result<void> SdlWindow::capture_png(const std::string& path) {
    capture_path_ = path;
    capture_result_.reset();
    owner_.draw();
    capture_path_.reset();
    if (!capture_result_) return fail("the window drew nothing");
    auto r = std::move(*capture_result_);
    capture_result_.reset();
    return r;
}

void SdlWindow::set_cursor(Cursor c) { SDL_SetCursor(p_.cursor(c)); }

// An input method's provisional text; SDL gives its selection in characters, the handler takes UTF-16 units.
static void compose(SdlWindow& w, const char* text, int start, int length) {
    std::string t = text ? text : "";
    auto utf16_at = [&](int chars) {
        size_t units = 0;
        int seen = 0;
        for (size_t i = 0; i < t.size() && seen < chars;) {
            unsigned char c = t[i];
            int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
            units += n == 4 ? 2 : 1;
            i += n;
            ++seen;
        }
        return units;
    };
    std::optional<Utf16Range> sel;
    if (start >= 0) sel = Utf16Range{utf16_at(start), utf16_at(start + std::max(0, length))};
    w.owner().handle_composition(t, sel);
}

void SdlPlatform::handle(const SDL_Event& e, std::vector<SDL_Event>& batch, size_t index) {
    auto window_for = [&](uint32_t id) -> SdlWindow* { return find(id); };
    if (notice_event_ && e.type == notice_event_) {
        for (SdlWindow* w : windows_)
            if (w->x11_id() && w->x11_id() == (uint64_t)(uintptr_t)e.user.data1) {
                if (e.user.code == LOOK_AGAIN) w->looked_again();
                w->noticed();
                w->owner().handle_resize(w->logical_size(), w->scale());
                if (w->viewable_at_last()) w->owner().refresh();
                break;
            }
        return;
    }
    switch (e.type) {
        case SDL_QUIT: app_.quit(); break;
        case SDL_WINDOWEVENT: {
            SdlWindow* w = window_for(e.window.windowID);
            if (!w) break;
            Window& win = w->owner();
            switch (e.window.event) {
                case SDL_WINDOWEVENT_CLOSE: win.request_close(); break;
                // A change of place, size or state (the window manager's maximizing and full screen come
                // with a new size), whoever made it.
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                case SDL_WINDOWEVENT_RESIZED:
                case SDL_WINDOWEVENT_MOVED:
                case SDL_WINDOWEVENT_MAXIMIZED:
                case SDL_WINDOWEVENT_RESTORED:
                case SDL_WINDOWEVENT_DISPLAY_CHANGED:
                    w->noticed();
                    win.handle_resize(w->logical_size(), w->scale());
                    if (e.window.event == SDL_WINDOWEVENT_RESTORED) win.refresh();  // shown again, whatever its size
                    break;
                case SDL_WINDOWEVENT_EXPOSED:
                case SDL_WINDOWEVENT_SHOWN:
                    // Shown on the screen: its window manager may have placed it with nothing else to tell.
                    if (!w->placed()) {
                        w->noticed();
                        win.handle_resize(w->logical_size(), w->scale());
                    }
                    win.refresh();
                    break;
                case SDL_WINDOWEVENT_HIDDEN:
                case SDL_WINDOWEVENT_MINIMIZED:
                    w->forget_viewable();
                    win.handle_hidden();
                    break;
                case SDL_WINDOWEVENT_FOCUS_GAINED:
                    w->focus_gained_in_batch = true;
                    w->apply_text_input();
                    win.handle_activation(true);
                    break;
                case SDL_WINDOWEVENT_FOCUS_LOST: win.handle_activation(false); break;
                case SDL_WINDOWEVENT_LEAVE:
                    w->mouse = {-1, -1};
                    win.handle_mouse_move(MouseMoveEvent{{-1e6f, -1e6f}, std::nullopt, mods_of(SDL_GetModState())});
                    break;
                default: break;
            }
            break;
        }
        case SDL_MOUSEMOTION: {
            SdlWindow* w = window_for(e.motion.windowID);
            if (!w) break;
            w->mouse = {(float)e.motion.x, (float)e.motion.y};
            std::optional<MouseButton> pressed;
            if (e.motion.state & SDL_BUTTON_LMASK) pressed = MouseButton::Left;
            else if (e.motion.state & SDL_BUTTON_RMASK) pressed = MouseButton::Right;
            w->owner().handle_mouse_move(MouseMoveEvent{w->mouse, pressed, mods_of(SDL_GetModState())});
            break;
        }
        case SDL_MOUSEBUTTONDOWN: {
            SdlWindow* w = window_for(e.button.windowID);
            if (!w) break;
            w->mouse = {(float)e.button.x, (float)e.button.y};
            bool first = !w->owner().is_window_active() || w->focus_gained_in_batch;
            w->owner().handle_mouse_down(
                MouseDownEvent{button_of(e.button.button), w->mouse, mods_of(SDL_GetModState()), e.button.clicks, first});
            break;
        }
        case SDL_MOUSEBUTTONUP: {
            SdlWindow* w = window_for(e.button.windowID);
            if (!w) break;
            w->mouse = {(float)e.button.x, (float)e.button.y};
            w->owner().handle_mouse_up(
                MouseUpEvent{button_of(e.button.button), w->mouse, mods_of(SDL_GetModState()), e.button.clicks});
            break;
        }
        case SDL_MOUSEWHEEL: {
            SdlWindow* w = window_for(e.wheel.windowID);
            if (!w) break;
            float dx = e.wheel.preciseX, dy = e.wheel.preciseY;
            if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
                dx = -dx;
                dy = -dy;
            }
            w->owner().handle_scroll(ScrollWheelEvent{w->mouse, ScrollDelta{true, dx, dy}, mods_of(SDL_GetModState())});
            break;
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            SdlWindow* w = find_for_keys(e.key.windowID);
            if (!w) break;
            Modifiers mods = mods_of(e.key.keysym.mod);
            if (is_modifier_key(e.key.keysym.sym)) {
                w->owner().handle_modifiers(ModifiersChangedEvent{mods});
                break;
            }
            Keystroke k;
            k.modifiers = mods;
            k.key = key_name(e.key.keysym.sym);
            if (k.key.empty()) break;
            if (e.type == SDL_KEYDOWN) {
                // The text this key typed arrives as the next event of the same pump; a wake-up pushed
                // by another thread may stand between them.
                size_t next = index + 1;
                while (next < batch.size() && (batch[next].type == wake_event_ || batch[next].type == SDL_FIRSTEVENT))
                    ++next;
                if (next < batch.size() && batch[next].type == SDL_TEXTINPUT && !mods.control && !mods.platform) {
                    k.key_char = batch[next].text.text;
                    batch[next].type = SDL_FIRSTEVENT;  // consumed
                }
                apply_shift_and_char(k);
                w->owner().handle_key_down(KeyDownEvent{k, e.key.repeat != 0});
            } else {
                apply_shift_and_char(k);
                w->owner().handle_key_up(KeyUpEvent{k});
            }
            break;
        }
        case SDL_TEXTINPUT: {
            // Text no key press claimed: an input method's commit.
            SdlWindow* w = find_for_keys(e.text.windowID);
            if (w) w->owner().handle_text_input(e.text.text);
            break;
        }
        case SDL_TEXTEDITING: {
            SdlWindow* w = find_for_keys(e.edit.windowID);
            if (w) compose(*w, e.edit.text, e.edit.start, e.edit.length);
            break;
        }
        case SDL_TEXTEDITING_EXT: {
            SdlWindow* w = find_for_keys(e.editExt.windowID);
            if (w && e.editExt.text) compose(*w, e.editExt.text, e.editExt.start, e.editExt.length);
            SDL_free(e.editExt.text);
            break;
        }
        case SDL_DROPBEGIN:
            drops_.clear();
            drop_window_ = e.drop.windowID;
            break;
        case SDL_DROPFILE:
            if (e.drop.file) {
                drops_.push_back(e.drop.file);
                SDL_free(e.drop.file);
            }
            if (!drop_window_) drop_window_ = e.drop.windowID;
            break;
        case SDL_DROPCOMPLETE: {
            SdlWindow* w = window_for(drop_window_ ? drop_window_ : e.drop.windowID);
            if (w && !drops_.empty()) {
                int gx, gy, wx, wy;
                SDL_GetGlobalMouseState(&gx, &gy);
                SDL_GetWindowPosition(w->sdl(), &wx, &wy);
                w->owner().handle_file_drop(FileDropEvent{drops_, {(float)(gx - wx), (float)(gy - wy)}});
            }
            drops_.clear();
            drop_window_ = 0;
            break;
        }
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_CONTROLLERDEVICEREMOVED:
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
        case SDL_CONTROLLERAXISMOTION: pad_event(e); break;
        default: break;
    }
}

void SdlPlatform::pad_event(const SDL_Event& e) {
    auto& sink = *app_.state().gamepads;
    GamepadEvent g;
    auto describe = [&](SDL_GameController* gc) {
        SDL_Joystick* js = SDL_GameControllerGetJoystick(gc);
        SDL_JoystickGUID guid = SDL_JoystickGetGUID(js);
        memcpy(g.guid.data(), guid.data, 16);
        const char* name = SDL_GameControllerName(gc);
        g.name = name ? name : "";
    };
    switch (e.type) {
        case SDL_CONTROLLERDEVICEADDED: {
            SDL_GameController* gc = SDL_GameControllerOpen(e.cdevice.which);
            if (!gc) return;
            g.kind = GamepadEvent::Kind::Added;
            g.instance = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gc));
            if (pads_.count(g.instance)) {
                SDL_GameControllerClose(gc);
                return;
            }
            pads_[g.instance] = gc;
            describe(gc);
            break;
        }
        case SDL_CONTROLLERDEVICEREMOVED: {
            g.kind = GamepadEvent::Kind::Removed;
            g.instance = e.cdevice.which;
            auto it = pads_.find(g.instance);
            if (it != pads_.end()) {
                describe(it->second);
                SDL_GameControllerClose(it->second);
                pads_.erase(it);
            }
            break;
        }
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            g.kind = e.type == SDL_CONTROLLERBUTTONDOWN ? GamepadEvent::Kind::ButtonDown : GamepadEvent::Kind::ButtonUp;
            g.instance = e.cbutton.which;
            g.button = e.cbutton.button;
            break;
        default:
            g.kind = GamepadEvent::Kind::Axis;
            g.instance = e.caxis.which;
            g.axis = e.caxis.axis;
            g.value = e.caxis.value;
            break;
    }
    sink.push(std::move(g));
}

void SdlPlatform::run(App& app, std::function<void(App&)> on_launched) {
    auto& st = app.state();
    if (quit_signals::requested) {
        // Asked to end before it launched: nothing to set up, nothing to save.
        app.quit();
    } else if (on_launched) {
        ++st.update_depth;
        on_launched(app);
        --st.update_depth;
        app.flush_effects();
    }
    auto last_frame = std::chrono::steady_clock::now();
    std::vector<SDL_Event> batch;
    for (;;) {
        // A request that came during the launch quits before anything is drawn.
        if (quit_signals::requested && !app.quitting()) app.quit();
        st.run_posted();
        st.run_due_timers();
        app.flush_effects();
        if (app.quitting() && app.windows().empty()) break;
        bool animating = false;
        for (auto* w : app.windows())
            if (w->state().animation_frame) animating = true;
        auto now = std::chrono::steady_clock::now();
        auto frame = std::chrono::microseconds(16667);
        bool any_dirty = false;
        for (auto* w : app.windows())
            if (w->is_dirty()) any_dirty = true;
        bool drew = false;
        if (any_dirty && (!animating || now - last_frame >= frame)) {
            app.draw_dirty_windows();
            last_frame = std::chrono::steady_clock::now();
            for (auto* w : windows_) w->focus_gained_in_batch = false;
            drew = true;
        }
        // Input is read on every turn: after a draw without waiting (however long the draw took, so a slow draw
        // lowers the frame rate, never the responsiveness), else sleeping until an event, the next timer or the
        // next animation frame.
        int timeout = -1;
        if (auto next = app.next_timer_deadline()) {
            auto d = std::chrono::duration_cast<std::chrono::milliseconds>(*next - app.now()).count();
            timeout = (int)std::clamp<long long>(d + 1, 0, 1 << 30);
        }
        if (any_dirty) {
            auto d = std::chrono::duration_cast<std::chrono::milliseconds>(last_frame + frame - now).count();
            int ft = (int)std::max<long long>(0, d + 1);
            timeout = timeout < 0 ? ft : std::min(timeout, ft);
        }
        {
            std::lock_guard l(st.posts->mutex);
            if (!st.posts->items.empty()) timeout = 0;
        }
        if (drew) timeout = 0;
        SDL_Event ev;
        int got = timeout == 0 ? SDL_PollEvent(&ev) : timeout < 0 ? SDL_WaitEvent(&ev) : SDL_WaitEventTimeout(&ev, timeout);
        if (!got) continue;
        batch.clear();
        batch.push_back(ev);
        while (SDL_PollEvent(&ev)) batch.push_back(ev);
        for (size_t i = 0; i < batch.size(); ++i) {
            if (batch[i].type == SDL_FIRSTEVENT || batch[i].type == wake_event_) continue;
            handle(batch[i], batch, i);
        }
    }
}

}  // namespace

std::unique_ptr<Platform> make_sdl_platform(App& app) { return std::make_unique<SdlPlatform>(app); }

}  // namespace uifw::detail

namespace uifw {

void install_quit_signals() { detail::quit_signals::install(); }

}  // namespace uifw
