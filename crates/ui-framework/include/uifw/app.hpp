#pragma once
// The app context: entities with notify/observe and emit/subscribe, globals, windows, actions,
// menus, timers, foreground posting and the background pool.

#include <any>
#include <array>
#include <tuple>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "uifw/action.hpp"
#include "uifw/clock.hpp"
#include "uifw/element.hpp"
#include "uifw/error.hpp"
#include "uifw/gamepad.hpp"
#include "uifw/menu.hpp"
#include "uifw/window.hpp"

namespace uifw {

class App;
template <class T>
class Context;
template <class T>
class Entity;
template <class T>
class WeakEntity;
template <class V>
class WindowHandle;

// Unregisters when dropped unless detached.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> drop) : drop_(std::move(drop)) {}
    Subscription(Subscription&& o) noexcept : drop_(std::move(o.drop_)) { o.drop_ = nullptr; }
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            reset();
            drop_ = std::move(o.drop_);
            o.drop_ = nullptr;
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void detach() { drop_ = nullptr; }
    void reset() {
        if (drop_) {
            auto d = std::move(drop_);
            drop_ = nullptr;
            d();
        }
    }

private:
    std::function<void()> drop_;
};

// A pending timer or background job; dropping it cancels (the callback never runs) unless detached.
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<bool> cancelled, std::function<void()> on_cancel = nullptr)
        : cancelled_(std::move(cancelled)), on_cancel_(std::move(on_cancel)) {}
    Task(Task&& o) noexcept : cancelled_(std::move(o.cancelled_)), on_cancel_(std::move(o.on_cancel_)) {
        o.on_cancel_ = nullptr;
    }
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            cancel();
            cancelled_ = std::move(o.cancelled_);
            on_cancel_ = std::move(o.on_cancel_);
            o.on_cancel_ = nullptr;
        }
        return *this;
    }
    ~Task() { cancel(); }
    void detach() {
        cancelled_.reset();
        on_cancel_ = nullptr;
    }
    void cancel() {
        if (cancelled_) *cancelled_ = true;
        cancelled_.reset();
        if (on_cancel_) {
            auto f = std::move(on_cancel_);
            on_cancel_ = nullptr;
            f();
        }
    }

private:
    std::shared_ptr<bool> cancelled_;
    std::function<void()> on_cancel_;
};

namespace detail {
struct EntitySlot {
    uint64_t id = 0;
    std::string type_name;
    App* app = nullptr;
    std::shared_ptr<void> value;
    size_t strong = 0;
    bool updating = false;
    bool released = false;
    uint64_t notifies = 0;  // cached views compare it
    std::vector<std::function<void(App&)>> release_hooks;
};
struct PostQueue;
struct AppState;
}  // namespace detail

// Posts closures to the UI thread from any thread; wakes the event loop.
class ForegroundPoster {
public:
    ForegroundPoster() = default;
    explicit ForegroundPoster(std::shared_ptr<detail::PostQueue> q) : q_(std::move(q)) {}
    // False once the app is gone.
    bool post(std::function<void(App&)> fn) const;

private:
    std::shared_ptr<detail::PostQueue> q_;
};

struct AssetSource {
    std::function<std::vector<std::string>(const std::string& dir)> list;
    std::function<std::optional<std::vector<uint8_t>>(const std::string& path)> load;
};

enum class Backend { Headless, Sdl };

// SIGTERM and SIGINT quit the SDL app the way its Quit does (a second one ends the process at once).
// The first SDL app installs this; a program calls it earlier so that a request during its own
// start-up is honoured too: one that comes before the app runs ends the run before its launch.
void install_quit_signals();

struct Display {
    uint32_t id = 0;
    std::optional<std::array<uint8_t, 16>> uuid;
    Bounds bounds;
    std::optional<float> refresh_rate_hz;
};

struct AboutOptions {
    std::string name;
    std::string version;
    std::vector<uint8_t> icon;  // PNG or JPEG, optional
};

// A named kind of files a chooser offers, by extension (without the dot, ASCII case ignored); no
// extensions: every file.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};
struct PathPromptOptions {
    bool files = true, directories = false, multiple = false;
    std::optional<std::string> button_label;
    std::vector<FileFilter> filters;  // the first is chosen at first; none: every file is shown
};
struct PromptAnswer {
    enum class Kind { Paths, Cancelled, Error };
    Kind kind = Kind::Cancelled;
    std::vector<std::string> paths;
    Error error;
};

class App {
public:
    // Headless apps use a FakeClock unless one is given; SDL apps the real clock.
    static std::unique_ptr<App> create(Backend backend, std::shared_ptr<Clock> clock = nullptr);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    App& with_assets(AssetSource assets);
    const AssetSource& assets() const;
    // SDL: runs the event loop until quit. Headless: calls on_launched and settles.
    void run(std::function<void(App&)> on_launched);
    Backend backend() const;

    // Entities.
    template <class T, class F>
    Entity<T> new_entity(F&& build);

    // Globals.
    template <class G>
    void set_global(G value) {
        set_global_any(typeid(G), std::make_shared<G>(std::move(value)));
    }
    template <class G>
    G& global() {
        return *static_cast<G*>(global_any(typeid(G)));
    }
    template <class G>
    bool has_global() const {
        return has_global_any(typeid(G));
    }
    template <class G, class F>
    auto update_global(F&& f) {
        return f(global<G>(), *this);
    }

    // Actions and keys.
    template <class A>
    void on_action(std::function<void(const A&, App&)> f) {
        add_app_action(typeid(A), [f = std::move(f)](const Action& a, App& app) { f(static_cast<const A&>(a), app); });
    }
    void bind_keys(std::vector<KeyBinding> bindings);
    Keymap& keymap();
    OsKind os() const { return OsKind::Linux; }
    void set_menus(std::vector<Menu> menus);
    const std::vector<Menu>& menus() const;
    // "Ctrl+Shift+S" for an action item's best binding, empty when unbound.
    std::string key_label(const MenuItem& item);
    // Choosing a menu item: to the active window's focus path, else app handlers.
    void dispatch_menu_action(const Action& action);
    // App-wide handlers only; true when one ran.
    bool dispatch_app_action(const Action& action);

    // Windows.
    template <class V>
    Result<WindowHandle<V>> open_window(WindowOptions options, std::function<Entity<V>(Window&, App&)> build);
    std::vector<Window*> windows();
    Window* window(uint64_t id);
    Window* active_window();
    std::vector<Display> displays();
    std::optional<Display> primary_display();
    Subscription on_window_closed(std::function<void(App&, uint64_t window_id)> fn);
    Subscription on_app_quit(std::function<void(App&)> fn);
    void quit();
    bool quitting() const;
    void activate();

    // Runs after the current effects flush.
    void defer(std::function<void(App&)> fn);
    void stop_propagation();
    void propagate();
    bool propagation_stopped() const;

    // Time and executors.
    Instant now() const;
    Clock& clock();
    Task spawn_after(Duration delay, std::function<void(App&)> fn);
    // Runs `work` on the pool, then `done` on the UI thread (dropped if the task is).
    template <class T>
    Task spawn_background(std::function<T()> work, std::function<void(T, App&)> done) {
        auto result = std::make_shared<std::optional<T>>();
        return spawn_background_any([work = std::move(work), result] { result->emplace(work()); },
                                    [done = std::move(done), result](App& app) { done(std::move(**result), app); });
    }
    Task spawn_background_any(std::function<void()> work, std::function<void(App&)> done);
    ForegroundPoster poster();
    size_t background_threads() const;

    // Platform services.
    void write_to_clipboard(const std::string& text);
    std::optional<std::string> read_from_clipboard();
    void open_url(const std::string& url);
    void reveal_path(const std::string& path);
    void prompt_for_paths(PathPromptOptions options, std::function<void(PromptAnswer, App&)> done);
    bool reduce_motion();
    // PNG or JPEG bytes; scaled to 256x256 and set on present and future windows.
    void set_app_icon(const std::vector<uint8_t>& encoded);
    // A small window drawn by the layer: icon, name and version.
    Result<uint64_t> show_about_panel(AboutOptions options);
    void hide_app();         // iconify every window
    void hide_other_apps() {}  // nothing to do on Linux
    void unhide_all();       // restore and raise every window
    // Starts game controller events (SDL opens pads as they connect); they go to gamepads().
    void enable_gamepads();
    std::shared_ptr<GamepadSink> gamepads();

    // Loop pieces (the test driver uses them; the SDL loop calls them).
    void flush_effects();
    // Runs posted closures, due timers and finished background jobs until none is left.
    void run_until_parked();
    // Moves a FakeClock, firing due timers in deadline order.
    void advance_clock(Duration d);
    std::optional<Instant> next_timer_deadline() const;
    void draw_dirty_windows();

    // Internals used by the templates below.
    std::shared_ptr<detail::EntitySlot> insert_entity(std::string type_name);
    void begin_update(detail::EntitySlot& slot);
    void end_update(detail::EntitySlot& slot);
    void retain(detail::EntitySlot& slot) { ++slot.strong; }
    void release(detail::EntitySlot& slot);
    void notify(uint64_t entity_id);
    void emit_any(uint64_t entity_id, std::type_index type, std::shared_ptr<const void> event);
    Subscription observe_any(uint64_t entity_id, std::function<bool(App&)> fn);
    Subscription subscribe_any(uint64_t entity_id, std::type_index type, std::function<bool(const void*, App&)> fn);
    Subscription observe_release_any(uint64_t entity_id, std::function<void(App&)> fn);
    Result<Window*> open_window_any(WindowOptions options, std::function<void(Window&)> install_root);
    void set_global_any(std::type_index t, std::shared_ptr<void> v);
    void* global_any(std::type_index t);
    bool has_global_any(std::type_index t) const;
    void add_app_action(std::type_index t, std::function<void(const Action&, App&)> fn);
    detail::AppState& state() { return *s_; }

private:
    App();
    std::unique_ptr<detail::AppState> s_;
};

using Application = App;

template <class T>
class WeakEntity;

template <class T>
class Entity {
public:
    Entity() = default;
    explicit Entity(std::shared_ptr<detail::EntitySlot> s) : s_(std::move(s)) { hold(); }
    Entity(const Entity& o) : s_(o.s_) { hold(); }
    Entity(Entity&& o) noexcept : s_(std::move(o.s_)) {}
    Entity& operator=(Entity o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Entity() { drop(); }

    uint64_t entity_id() const { return s_->id; }
    explicit operator bool() const { return s_ != nullptr; }
    bool operator==(const Entity& o) const { return s_ == o.s_; }
    const T& read(const App&) const { return *static_cast<const T*>(s_->value.get()); }
    template <class F>
    auto update(App& app, F&& f) const;
    WeakEntity<T> downgrade() const;
    const std::shared_ptr<detail::EntitySlot>& slot() const { return s_; }

private:
    void hold() {
        if (s_ && s_->app) s_->app->retain(*s_);
    }
    void drop() {
        if (s_ && s_->app) s_->app->release(*s_);
        s_.reset();
    }
    std::shared_ptr<detail::EntitySlot> s_;
};

template <class T>
class WeakEntity {
public:
    WeakEntity() = default;
    explicit WeakEntity(std::weak_ptr<detail::EntitySlot> s) : s_(std::move(s)) {}
    std::optional<Entity<T>> upgrade() const {
        auto s = s_.lock();
        if (!s || s->released || !s->app) return std::nullopt;
        return Entity<T>(s);
    }
    // Runs f if the entity is alive; nullopt (or false for void) otherwise.
    template <class F>
    auto update(App& app, F&& f) const {
        using R = decltype(f(std::declval<T&>(), std::declval<Context<T>&>()));
        auto e = upgrade();
        if constexpr (std::is_void_v<R>) {
            if (!e) return false;
            e->update(app, std::forward<F>(f));
            return true;
        } else {
            if (!e) return std::optional<R>();
            return std::optional<R>(e->update(app, std::forward<F>(f)));
        }
    }
    bool is_alive() const {
        auto s = s_.lock();
        return s && !s->released;
    }

private:
    std::weak_ptr<detail::EntitySlot> s_;
};

template <class T>
WeakEntity<T> Entity<T>::downgrade() const {
    return WeakEntity<T>(s_);
}

namespace detail {
template <class F>
struct callable_args : callable_args<decltype(&std::decay_t<F>::operator())> {};
template <class C, class R, class... A>
struct callable_args<R (C::*)(A...) const> {
    template <size_t I>
    using arg = std::tuple_element_t<I, std::tuple<A...>>;
};
template <class C, class R, class... A>
struct callable_args<R (C::*)(A...)> {
    template <size_t I>
    using arg = std::tuple_element_t<I, std::tuple<A...>>;
};
}  // namespace detail

template <class T>
class Context {
public:
    Context(App& app, std::shared_ptr<detail::EntitySlot> slot) : app_(app), slot_(std::move(slot)) {}
    operator App&() { return app_; }
    App& app() { return app_; }
    uint64_t entity_id() const { return slot_->id; }
    Entity<T> entity() const { return Entity<T>(slot_); }
    WeakEntity<T> weak_entity() const { return WeakEntity<T>(slot_); }

    void notify() { app_.notify(slot_->id); }
    template <class E>
    void emit(E event) {
        app_.emit_any(slot_->id, typeid(E), std::make_shared<const E>(std::move(event)));
    }
    // f(T&, Entity<W>, Context<T>&) after each notify of `other`.
    template <class W, class F>
    Subscription observe(const Entity<W>& other, F f) {
        auto weak = weak_entity();
        auto target = other.downgrade();
        return app_.observe_any(other.entity_id(), [weak, target, f](App& app) {
            auto t = target.upgrade();
            if (!t) return false;
            return weak.update(app, [&](T& self, Context<T>& cx) { f(self, *t, cx); });
        });
    }
    // f(T&, Entity<W>, const E&, Context<T>&) for each event E emitted by `other`.
    template <class W, class F>
    Subscription subscribe(const Entity<W>& other, F f) {
        using E = std::decay_t<typename detail::callable_args<F>::template arg<2>>;
        auto weak = weak_entity();
        auto target = other.downgrade();
        return app_.subscribe_any(other.entity_id(), typeid(E), [weak, target, f](const void* ev, App& app) {
            auto t = target.upgrade();
            if (!t) return false;
            return weak.update(app, [&](T& self, Context<T>& cx) { f(self, *t, *static_cast<const E*>(ev), cx); });
        });
    }
    // f(T&, App&) when `other` is released.
    template <class W, class F>
    Subscription observe_release(const Entity<W>& other, F f) {
        auto weak = weak_entity();
        return app_.observe_release_any(other.entity_id(), [weak, f](App& app) {
            if (auto e = weak.upgrade()) {
                auto* self = static_cast<T*>(e->slot()->value.get());
                f(*self, app);
            }
        });
    }
    // Runs with the value just before it is destroyed.
    void on_release(std::function<void(T&, App&)> f) {
        auto* slot = slot_.get();
        slot_->release_hooks.push_back([slot, f](App& app) { f(*static_cast<T*>(slot->value.get()), app); });
    }
    // An element callback updating this entity; a no-op once it is released.
    template <class F>
    auto listener(F f) {
        auto weak = weak_entity();
        return [weak, f](const auto& event, Window& window, App& app) {
            weak.update(app, [&](T& self, Context<T>& cx) { f(self, event, window, cx); });
        };
    }
    // f(T&, Context<T>&) after `delay`, if the entity is still alive.
    Task spawn_after(Duration delay, std::function<void(T&, Context<T>&)> f) {
        auto weak = weak_entity();
        return app_.spawn_after(delay, [weak, f](App& app) { weak.update(app, f); });
    }
    template <class R>
    Task spawn_background(std::function<R()> work, std::function<void(T&, R, Context<T>&)> done) {
        auto weak = weak_entity();
        return app_.spawn_background<R>(std::move(work), [weak, done](R r, App& app) {
            weak.update(app, [&](T& self, Context<T>& cx) { done(self, std::move(r), cx); });
        });
    }
    FocusHandle focus_handle() const { return FocusHandle(); }
    // f(T&, Window&, Context<T>&) when focus enters (leaves) h's subtree.
    Subscription on_focus_in(const FocusHandle& h, Window& window, std::function<void(T&, Window&, Context<T>&)> f) {
        auto weak = weak_entity();
        return window.on_focus_in(h, [weak, f](Window& w, App& app) {
            weak.update(app, [&](T& self, Context<T>& cx) { f(self, w, cx); });
        });
    }
    Subscription on_focus_out(const FocusHandle& h, Window& window, std::function<void(T&, Window&, Context<T>&)> f) {
        auto weak = weak_entity();
        return window.on_focus_out(h, [weak, f](Window& w, App& app) {
            weak.update(app, [&](T& self, Context<T>& cx) { f(self, w, cx); });
        });
    }
    // f(T&, Window&, Context<T>&) after each frame of `window` that reached the screen.
    Subscription on_presented(Window& window, std::function<void(T&, Window&, Context<T>&)> f) {
        auto weak = weak_entity();
        return window.observe_presented([weak, f](Window& w, App& app) {
            weak.update(app, [&](T& self, Context<T>& cx) { f(self, w, cx); });
        });
    }
    // f(T&, Window&, Context<T>&) when `window` stops being seen (hidden or minimized).
    Subscription on_hidden(Window& window, std::function<void(T&, Window&, Context<T>&)> f) {
        auto weak = weak_entity();
        return window.observe_hidden([weak, f](Window& w, App& app) {
            weak.update(app, [&](T& self, Context<T>& cx) { f(self, w, cx); });
        });
    }
    void stop_propagation() { app_.stop_propagation(); }
    void propagate() { app_.propagate(); }
    void defer(std::function<void(App&)> f) { app_.defer(std::move(f)); }

private:
    App& app_;
    std::shared_ptr<detail::EntitySlot> slot_;
};

template <class T>
template <class F>
auto Entity<T>::update(App& app, F&& f) const {
    app.begin_update(*s_);
    struct Guard {
        App& app;
        detail::EntitySlot& slot;
        ~Guard() { app.end_update(slot); }
    } guard{app, *s_};
    Context<T> cx(app, s_);
    return f(*static_cast<T*>(s_->value.get()), cx);
}

template <class T, class F>
Entity<T> App::new_entity(F&& build) {
    auto slot = insert_entity(typeid(T).name());
    Entity<T> handle(slot);
    begin_update(*slot);
    struct Guard {
        App& app;
        detail::EntitySlot& slot;
        ~Guard() { app.end_update(slot); }
    } guard{*this, *slot};
    Context<T> cx(*this, slot);
    slot->value = std::make_shared<T>(build(cx));
    return handle;
}

// A view renders an element tree: AnyElement render(Window&, Context<V>&).
template <class V>
concept View = requires(V& v, Window& w, Context<V>& cx) {
    { v.render(w, cx) } -> std::convertible_to<AnyElement>;
};

template <View V>
AnyElement view(const Entity<V>& e) {
    auto el = std::make_unique<ViewElement>();
    el->slot = e.slot();
    auto weak = e.downgrade();
    el->render = [weak](Window& w, App& app) -> AnyElement {
        auto r = weak.update(app, [&](V& v, Context<V>& cx) { return AnyElement(v.render(w, cx)); });
        return r ? std::move(*r) : AnyElement();
    };
    return AnyElement(std::unique_ptr<Element>(std::move(el)));
}

// A child view in its own box styled by `root_style`, whose element tree is kept between frames until a view
// drawn in it is notified, it asks for an animation frame, or the scale changes.
template <View V>
AnyElement cached_view(const Entity<V>& e, StyleBuilder root_style) {
    auto el = std::make_unique<CachedViewElement>();
    root_style.refinement.apply(el->style);
    el->slot = e.slot();
    auto weak = e.downgrade();
    el->render = [weak](Window& w, App& app) -> AnyElement {
        auto r = weak.update(app, [&](V& v, Context<V>& cx) { return AnyElement(v.render(w, cx)); });
        return r ? std::move(*r) : AnyElement();
    };
    return AnyElement(std::unique_ptr<Element>(std::move(el)));
}

template <class V>
class WindowHandle {
public:
    WindowHandle() = default;
    WindowHandle(uint64_t id, Entity<V> root) : id_(id), root_(std::move(root)) {}
    uint64_t id() const { return id_; }
    const Entity<V>& root() const { return root_; }
    bool is_alive(App& app) const { return app.window(id_) != nullptr; }
    // f(V&, Window&, Context<V>&); fails with "window not found" once the window is gone.
    template <class F>
    Result<void> update(App& app, F&& f) const {
        Window* w = app.window(id_);
        if (!w) return fail("window not found");
        root_.update(app, [&](V& v, Context<V>& cx) { f(v, *w, cx); });
        return emu_core::ok;
    }

private:
    uint64_t id_ = 0;
    Entity<V> root_;
};

template <class V>
Result<WindowHandle<V>> App::open_window(WindowOptions options, std::function<Entity<V>(Window&, App&)> build) {
    static_assert(View<V>, "a window's root must be a view");
    Entity<V> root;
    auto r = open_window_any(std::move(options), [&](Window& w) {
        root = build(w, *this);
        w.set_root(root.slot(), [weak = root.downgrade()](Window& win, App& app) -> AnyElement {
            auto e = weak.update(app, [&](V& v, Context<V>& cx) { return AnyElement(v.render(win, cx)); });
            return e ? std::move(*e) : AnyElement();
        });
    });
    if (!r) return emu_core::err(std::move(r.error()));
    return WindowHandle<V>((*r)->id(), std::move(root));
}

}  // namespace uifw
