#pragma once
// Shared internals of the app, windows and platforms.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "image_cache.hpp"
#include "uifw/app.hpp"
#include "uifw/text_input.hpp"
#include "uifw/window.hpp"

namespace uifw::detail {

// Observers kept by an app or a window. The list is shared so that a subscription that outlives
// its owner (an entity dropped after the windows, say) finds it gone instead of freed.
template <class T>
using Observers = std::shared_ptr<std::vector<std::shared_ptr<T>>>;

template <class T>
Observers<T> make_observers() {
    return std::make_shared<std::vector<std::shared_ptr<T>>>();
}

// Adds item to the list; the subscription removes it while the list still exists.
template <class T>
Subscription observe(const Observers<T>& list, std::shared_ptr<T> item) {
    list->push_back(item);
    std::weak_ptr<std::vector<std::shared_ptr<T>>> weak = list;
    return Subscription([weak, item = std::move(item)] {
        if (auto v = weak.lock()) std::erase(*v, item);
    });
}

inline void warn(const std::string& m) { fprintf(stderr, "kivrel: %s\n", m.c_str()); }

struct PostQueue {
    std::mutex mutex;
    std::deque<std::function<void(App&)>> items;
    std::function<void()> wake;  // thread-safe
    bool closed = false;
};

class PlatformWindow {
public:
    virtual ~PlatformWindow() = default;
    virtual Size logical_size() const = 0;
    virtual float scale() const = 0;
    virtual Bounds bounds() const = 0;
    virtual std::optional<uint32_t> display() const { return 0; }
    virtual float refresh_rate() const { return 60; }
    virtual void set_title(const std::string&) {}
    // Draws the scene; whether it reached the screen (a window that can be seen).
    virtual bool present(const Scene&) { return true; }
    virtual void set_cursor(Cursor) {}
    virtual bool is_fullscreen() const { return false; }
    virtual bool placed() const { return true; }
    virtual WindowBounds window_bounds() const {
        return {is_fullscreen() ? WindowBounds::Kind::Fullscreen : WindowBounds::Kind::Windowed, bounds()};
    }
    virtual void toggle_fullscreen() {}
    virtual void minimize() {}
    virtual void zoom() {}
    virtual void activate() {}
    virtual void drop_image(uint64_t) {}
    virtual Result<void> capture_png(const std::string&) { return fail("screenshots need a drawing window"); }
    virtual bool draws() const { return false; }
    virtual Gpu* gpu() { return nullptr; }
    virtual void hide() {}
    virtual void unhide() {}
    // Platform text input on (with the candidate window's rectangle, window coordinates) or off.
    virtual void set_text_input(std::optional<Bounds> rect) {}
};

class Platform {
public:
    virtual ~Platform() = default;
    virtual Result<std::unique_ptr<PlatformWindow>> open_window(const WindowOptions& o, Window& w) = 0;
    // Runs the loop until the app quits.
    virtual void run(App& app, std::function<void(App&)> on_launched) = 0;
    virtual void wake() {}
    virtual std::vector<Display> displays() = 0;
    virtual void write_clipboard(const std::string& t) = 0;
    virtual std::optional<std::string> read_clipboard() = 0;
    virtual void open_url(const std::string& url) = 0;
    virtual void reveal(const std::string& path) = 0;
    virtual void prompt_for_paths(const PathPromptOptions& o, std::function<void(PromptAnswer)> done) = 0;
    virtual void record(const std::string&) {}
    virtual void set_app_icon(const Image&) {}
    virtual void enable_gamepads() {}
};

std::unique_ptr<Platform> make_headless_platform();
std::unique_ptr<Platform> make_sdl_platform(App& app);

class ThreadPool {
public:
    explicit ThreadPool(size_t n);
    ~ThreadPool();
    void spawn(std::function<void()> job);
    size_t size() const { return threads_.size(); }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

struct Observer {
    uint64_t seq;
    bool alive = true;
    std::function<bool(App&)> fn;
};
struct Subscriber {
    uint64_t seq;
    bool alive = true;
    std::type_index type;
    std::function<bool(const void*, App&)> fn;
};
struct ReleaseObserver {
    bool alive = true;
    std::function<void(App&)> fn;
};
struct Effect {
    bool notify;
    uint64_t entity;
    uint64_t seq;
    std::type_index type = typeid(void);
    std::shared_ptr<const void> event;
};
struct Timer {
    std::shared_ptr<bool> cancelled;
    std::function<void(App&)> fn;
};

struct AppState {
    App* app = nullptr;
    Backend backend = Backend::Headless;
    std::shared_ptr<Clock> clock;
    FakeClock* fake = nullptr;
    std::unique_ptr<Platform> platform;
    AssetSource assets;
    std::unique_ptr<TextSystem> text;

    uint64_t next_entity = 1;
    std::unordered_map<uint64_t, std::shared_ptr<EntitySlot>> entities;
    int update_depth = 0;
    bool flushing = false;
    uint64_t seq = 1;
    std::unordered_map<uint64_t, std::vector<std::shared_ptr<Observer>>> observers;
    std::unordered_map<uint64_t, std::vector<std::shared_ptr<Subscriber>>> subscribers;
    std::unordered_map<uint64_t, std::vector<std::shared_ptr<ReleaseObserver>>> release_observers;
    std::deque<Effect> effects;
    std::vector<std::shared_ptr<EntitySlot>> pending_release;
    std::deque<std::function<void(App&)>> deferred;

    std::map<std::type_index, std::shared_ptr<void>> globals;
    std::vector<std::pair<std::type_index, std::function<void(const Action&, App&)>>> app_actions;
    Keymap keymap;
    std::vector<Menu> menus;

    std::vector<std::unique_ptr<Window>> windows;
    uint64_t next_window = 1;
    std::optional<uint64_t> active_window;
    Observers<std::function<void(App&, uint64_t)>> window_closed = make_observers<std::function<void(App&, uint64_t)>>();
    Observers<std::function<void(App&)>> quit_observers = make_observers<std::function<void(App&)>>();
    bool stopped = false, propagating = false, quit = false;
    std::optional<bool> reduce_motion;
    std::shared_ptr<GamepadSink> gamepads = std::make_shared<GamepadSink>();

    std::map<std::pair<Instant, uint64_t>, Timer> timers;
    std::shared_ptr<PostQueue> posts = std::make_shared<PostQueue>();
    std::unique_ptr<ThreadPool> pool;
    std::atomic<int> background_in_flight{0};
    std::mutex background_mutex;
    std::condition_variable background_done;

    bool run_posted();
    bool run_due_timers();
};

struct Hitbox {
    Element* element;
    Bounds bounds;
};

struct WindowState {
    App* app = nullptr;
    uint64_t id = 0;
    std::unique_ptr<PlatformWindow> platform;
    std::shared_ptr<EntitySlot> root_slot;
    std::function<AnyElement(Window&, App&)> render_root;
    WindowOptions options;

    bool dirty = true;
    bool animation_frame = false;
    // Frames asked for at an instant: by the frame being drawn, and outside a drawing (each kept until a
    // frame draws at or after it); the timer that wakes the loop for the earliest of them.
    bool drawing = false;
    std::optional<Instant> frame_at, frame_timer_at;
    std::set<Instant> asked_at;
    Task frame_timer;
    bool active = true;
    bool removed = false;
    Size size{1024, 768};
    float scale = 1;

    AnyElement tree;  // last frame
    std::vector<Hitbox> hitboxes;
    struct DeferredPlace {
        Element* element;
        Point parent_origin, scroll;
    };
    std::vector<DeferredPlace> deferred_places;
    std::vector<Element*> deferred_paints;
    std::set<const Element*> hovered;
    std::vector<std::set<std::string>> rendered_views;
    std::set<uint64_t> views_drawn;
    Scene scene;
    Cursor cursor = Cursor::Arrow;
    std::optional<Cursor> paint_cursor;
    Point mouse{-1, -1};
    std::optional<MouseButton> pressed_button;
    std::vector<std::string> pressed_ids;  // clickable ids under the press, front first
    MouseDownEvent last_down;
    std::string active_id;

    std::optional<uint64_t> focused;
    std::map<std::string, Point> scroll_offsets;
    std::map<std::string, Instant> animation_starts, seen_animation_starts;
    ImageCache images{[this](uint64_t id) {
        if (platform) platform->drop_image(id);
    }};
    uint64_t path_image_loads = 0;  // finished loads, so kept layouts know a picture may have come

    std::vector<Bounds> mask_stack;
    std::vector<float> opacity_stack{1.f};

    Observers<std::function<void(Window&, App&)>> activation_observers = make_observers<std::function<void(Window&, App&)>>();
    Observers<std::function<void(Window&, App&)>> bounds_observers = make_observers<std::function<void(Window&, App&)>>();
    Observers<std::function<void(Window&, App&)>> presented_observers = make_observers<std::function<void(Window&, App&)>>();
    Observers<std::function<void(Window&, App&)>> hidden_observers = make_observers<std::function<void(Window&, App&)>>();
    // The bounds and the kept placement the bounds observers were last told of.
    std::tuple<Bounds, WindowBounds, bool> observed_place;
    std::function<bool(Window&, App&)> should_close;
    bool buttons_visible = true;
    std::string tooltip_owner;
    bool tooltip_shown = false, tooltip_suppressed = false;
    Point tooltip_at;
    Task tooltip_timer;
    struct FocusWatch {
        FocusHandle handle;
        bool entering;
        bool was = false;
        std::function<void(Window&, App&)> fn;
    };
    Observers<FocusWatch> focus_watches = make_observers<FocusWatch>();
    // The clickable text range under the last press: (global id, range index).
    std::optional<std::pair<std::string, size_t>> text_press;

    // Window-wide mouse listeners of the last frame; the frame being painted fills `next_mouse_listeners`.
    struct MouseListener {
        std::type_index type;
        std::function<void(const void*, Window&, App&)> fn;
    };
    std::vector<MouseListener> mouse_listeners, next_mouse_listeners;
    bool painting = false;
    struct InputRegistration {
        FocusHandle focus;
        Bounds bounds;
        std::shared_ptr<InputHandler> handler;
    };
    std::optional<InputRegistration> input, next_input;
    bool text_input_on = false;
    std::optional<Bounds> text_input_rect;

    // Cached views of the last frame by entity id (elements of `tree`), and those of the frame being built.
    std::map<uint64_t, CachedViewElement*> cached_views, next_cached_views;
    std::vector<CachedViewElement*> cache_stack;
    // Scroll positions of uniform lists without a handle, by global id.
    std::map<std::string, ScrollHandle> list_scrolls, next_list_scrolls;
};

}  // namespace uifw::detail
