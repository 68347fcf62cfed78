/*
 * Runs the application core: it owns the entities, windows, timers, globals, actions and the
 * platform, and drives them from one foreground thread. A fixed worker pool does background work,
 * whose results come back through a locked queue that the foreground drains with `run_posted`.
 * Entity updates nest by `update_depth`, and notifications, events, releases and deferred calls
 * queue as effects until the outermost update ends and `flush_effects` drains them. Timers sit in
 * a map ordered by deadline and then creation sequence. `run_until_parked` and `advance_clock`
 * step all of this to rest for headless tests under a fake clock.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal.hpp"
#include "uifw/async.hpp"
#include "services.hpp"

namespace uifw {

using namespace detail;

// ---- thread pool ----

ThreadPool::ThreadPool(size_t n) {
    // Each worker takes jobs even after `stop_` is set and returns only once the queue is empty,
    // so jobs queued before destruction still run.
    for (size_t i = 0; i < n; ++i)
        threads_.emplace_back([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock l(m_);
                    cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
                    if (jobs_.empty()) return;
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                // The job runs outside the lock so that other workers can take jobs and `spawn`
                // can queue more while it runs.
                job();
            }
        });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard l(m_);
        stop_ = true;
    }
    cv_.notify_all();
    // Joining waits for every job still queued, because workers drain the queue before they
    // return.
    for (auto& t : threads_) t.join();
}

void ThreadPool::spawn(std::function<void()> job) {
    {
        std::lock_guard l(m_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

bool ForegroundPoster::post(std::function<void(App&)> fn) const {
    // With no queue, or once the app has closed it, the function is dropped and false tells the
    // caller.
    if (!q_) return false;
    std::function<void()> wake;
    {
        std::lock_guard l(q_->mutex);
        if (q_->closed) return false;
        q_->items.push_back(std::move(fn));
        // The wake callback is copied under the lock and called after it is released, so it never
        // runs while the queue mutex is held.
        wake = q_->wake;
    }
    if (wake) wake();
    return true;
}

// ---- app ----

App::App() : s_(std::make_unique<AppState>()) { s_->app = this; }

std::unique_ptr<App> App::create(Backend backend, std::shared_ptr<Clock> clock) {
    std::unique_ptr<App> app(new App());
    auto& s = *app->s_;
    s.backend = backend;
    // Headless apps get a fake clock unless one is given; `fake` stays null for any other clock,
    // and `advance_clock` then does nothing.
    if (!clock) {
        if (backend == Backend::Headless) clock = std::make_shared<FakeClock>();
        else clock = std::make_shared<RealClock>();
    }
    s.clock = clock;
    s.fake = dynamic_cast<FakeClock*>(clock.get());
    s.text = std::make_unique<TextSystem>();
    unsigned cores = std::thread::hardware_concurrency();
    // Headless runs a single worker; otherwise one fewer than the cores, but at least 2: 8 cores
    // give 7 workers, 2 cores give 2, and an unknown count (0) gives 2.
    size_t workers = backend == Backend::Headless ? 1 : std::max<size_t>(2, cores > 1 ? cores - 1 : 1);
    s.pool = std::make_unique<ThreadPool>(workers);
    if (backend == Backend::Headless) s.platform = make_headless_platform();
    else s.platform = make_sdl_platform(*app);
    return app;
}

App::~App() {
    detail::drop_tasks(this);
    s_->gamepads->close();
    {
        // Closing the queue first means background jobs that finish during shutdown cannot post,
        // and results already queued are discarded before the pool joins.
        std::lock_guard l(s_->posts->mutex);
        s_->posts->closed = true;
        s_->posts->items.clear();
    }
    s_->pool.reset();  // joins workers
    for (auto& w : s_->windows) w->state().tree = AnyElement();
    // Views go before their windows, while the windows' GPUs still hold what they free: first
    // whatever may hold a view (timers, queued work, observers, globals), then the views.
    for (auto& [id, slot] : s_->entities) slot->app = nullptr;
    s_->timers.clear();
    s_->deferred.clear();
    s_->effects.clear();
    s_->pending_release.clear();
    s_->observers.clear();
    s_->subscribers.clear();
    s_->release_observers.clear();
    s_->globals.clear();
    s_->entities.clear();
    s_->windows.clear();
    s_->platform.reset();
}

App& App::with_assets(AssetSource assets) {
    s_->assets = std::move(assets);
    return *this;
}
const AssetSource& App::assets() const { return s_->assets; }
Backend App::backend() const { return s_->backend; }

void App::run(std::function<void(App&)> on_launched) { s_->platform->run(*this, std::move(on_launched)); }

// Entities and effects.

std::shared_ptr<EntitySlot> App::insert_entity(std::string type_name) {
    auto slot = std::make_shared<EntitySlot>();
    slot->id = s_->next_entity++;
    slot->type_name = std::move(type_name);
    slot->app = this;
    s_->entities[slot->id] = slot;
    return slot;
}

// Updating the same entity while it is already being updated aborts. The depth counter defers
// effect flushing until the outermost update ends.
void App::begin_update(EntitySlot& slot) {
    if (slot.updating) {
        fprintf(stderr, "kivrel: entity already being updated: %s\n", slot.type_name.c_str());
        std::abort();
    }
    slot.updating = true;
    ++s_->update_depth;
}

void App::end_update(EntitySlot& slot) {
    slot.updating = false;
    // Only the outermost update's end flushes the queued effects.
    if (--s_->update_depth == 0) flush_effects();
}

void App::release(EntitySlot& slot) {
    // A zero count returns early so it cannot wrap. At zero the slot is only queued:
    // `flush_effects` rechecks `strong`, so a handle taken again before the flush keeps the entity
    // alive.
    if (slot.strong == 0) return;
    if (--slot.strong == 0 && !slot.released) {
        auto it = s_->entities.find(slot.id);
        if (it != s_->entities.end()) s_->pending_release.push_back(it->second);
    }
}

// Besides queueing the notify effect, this marks dirty every window whose last frame drew this
// view. It flushes at once only when no update is running.
void App::notify(uint64_t id) {
    if (auto it = s_->entities.find(id); it != s_->entities.end()) ++it->second->notifies;
    s_->effects.push_back(Effect{true, id, s_->seq++});
    for (auto& w : s_->windows)
        if (w->state().views_drawn.count(id)) w->refresh();
    if (s_->update_depth == 0) flush_effects();
}

void App::emit_any(uint64_t id, std::type_index type, std::shared_ptr<const void> event) {
    s_->effects.push_back(Effect{false, id, s_->seq++, type, std::move(event)});
    if (s_->update_depth == 0) flush_effects();
}

Subscription App::observe_any(uint64_t id, std::function<bool(App&)> fn) {
    // The sequence number stamped here keeps the observer from seeing notifies queued before it
    // existed. Cancelling only marks it dead, and the next flush for that entity erases it.
    auto o = std::make_shared<Observer>(Observer{s_->seq++, true, std::move(fn)});
    s_->observers[id].push_back(o);
    return Subscription([o] { o->alive = false; });
}

Subscription App::subscribe_any(uint64_t id, std::type_index type, std::function<bool(const void*, App&)> fn) {
    auto o = std::make_shared<Subscriber>(Subscriber{s_->seq++, true, type, std::move(fn)});
    s_->subscribers[id].push_back(o);
    return Subscription([o] { o->alive = false; });
}

Subscription App::observe_release_any(uint64_t id, std::function<void(App&)> fn) {
    auto o = std::make_shared<ReleaseObserver>(ReleaseObserver{true, std::move(fn)});
    s_->release_observers[id].push_back(o);
    return Subscription([o] { o->alive = false; });
}

void App::flush_effects() {
    // The re-entrancy guard and the raised depth make effects queued by callbacks join this loop
    // instead of starting a nested flush.
    if (s_->flushing) return;
    s_->flushing = true;
    ++s_->update_depth;
    // Priority order: every queued effect first, then pending releases, then one deferred call.
    // After each step the loop starts over from the effects.
    for (;;) {
        if (!s_->effects.empty()) {
            Effect e = std::move(s_->effects.front());
            s_->effects.pop_front();
            if (e.notify) {
                auto list = s_->observers[e.entity];  // copy: callbacks may register more
                for (auto& o : list) {
                    // The sequence check skips observers made after the effect: with a notify at
                    // seq 10, an observer registered at seq 12 inside a callback misses it but
                    // sees later ones. A callback that returns false unsubscribes itself.
                    if (!o->alive || o->seq > e.seq) continue;
                    if (!o->fn(*this)) o->alive = false;
                }
                auto& live = s_->observers[e.entity];
                live.erase(std::remove_if(live.begin(), live.end(), [](auto& o) { return !o->alive; }), live.end());
            } else {
                auto list = s_->subscribers[e.entity];
                for (auto& o : list) {
                    // Subscribers also filter by event type, so only those for the emitted type
                    // run.
                    if (!o->alive || o->seq > e.seq || o->type != e.type) continue;
                    if (!o->fn(e.event.get(), *this)) o->alive = false;
                }
                auto& live = s_->subscribers[e.entity];
                live.erase(std::remove_if(live.begin(), live.end(), [](auto& o) { return !o->alive; }), live.end());
            }
            continue;
        }
        if (!s_->pending_release.empty()) {
            // The list is taken out of the state so that releases caused by hooks or destructors
            // gather in a fresh list for the next pass.
            auto list = std::move(s_->pending_release);
            s_->pending_release.clear();
            for (auto& slot : list) {
                // Skipped when a handle was taken again after the count hit zero, or when an
                // earlier pass already released the slot.
                if (slot->strong > 0 || slot->released) continue;
                slot->released = true;
                // The steps run in a set order: release hooks, then live release observers, then
                // the entity's observers, subscribers and map entry are erased, and its value is
                // destroyed last.
                auto hooks = std::move(slot->release_hooks);
                for (auto& h : hooks) h(*this);
                auto ro = s_->release_observers.find(slot->id);
                if (ro != s_->release_observers.end()) {
                    auto obs = std::move(ro->second);
                    s_->release_observers.erase(ro);
                    for (auto& o : obs)
                        if (o->alive) o->fn(*this);
                }
                s_->observers.erase(slot->id);
                s_->subscribers.erase(slot->id);
                s_->entities.erase(slot->id);
                auto value = std::move(slot->value);
                value.reset();  // destructor runs here; it may drop further handles
            }
            continue;
        }
        if (!s_->deferred.empty()) {
            auto fn = std::move(s_->deferred.front());
            s_->deferred.pop_front();
            fn(*this);
            continue;
        }
        break;
    }
    --s_->update_depth;
    s_->flushing = false;
}

void App::defer(std::function<void(App&)> fn) {
    // Deferred calls run only after all pending effects and releases, one per turn of the flush
    // loop.
    s_->deferred.push_back(std::move(fn));
    if (s_->update_depth == 0) flush_effects();
}

void App::stop_propagation() { s_->stopped = true; }
void App::propagate() { s_->propagating = true; }
bool App::propagation_stopped() const { return s_->stopped; }

// Globals.

void App::set_global_any(std::type_index t, std::shared_ptr<void> v) { s_->globals[t] = std::move(v); }
void* App::global_any(std::type_index t) {
    auto it = s_->globals.find(t);
    if (it == s_->globals.end()) {
        fprintf(stderr, "kivrel: no global of type %s\n", t.name());
        std::abort();
    }
    return it->second.get();
}
bool App::has_global_any(std::type_index t) const { return s_->globals.count(t) > 0; }

// Actions, keys, menus.

void App::add_app_action(std::type_index t, std::function<void(const Action&, App&)> fn) {
    s_->app_actions.emplace_back(t, std::move(fn));
}
void App::bind_keys(std::vector<KeyBinding> bindings) {
    for (auto& b : bindings) s_->keymap.add(std::move(b));
}
Keymap& App::keymap() { return s_->keymap; }
void App::set_menus(std::vector<Menu> menus) { s_->menus = std::move(menus); }
const std::vector<Menu>& App::menus() const { return s_->menus; }

bool App::dispatch_app_action(const Action& action) {
    // The handler list is copied so that handlers may register actions while running. Handlers for
    // the action's type run in registration order. One that calls `propagate()` passes to the
    // next, the first that does not ends dispatch with true, and false means none ended it.
    auto list = s_->app_actions;
    for (auto& [t, fn] : list) {
        if (t != action.type_id()) continue;
        s_->propagating = false;
        fn(action, *this);
        bool pass = s_->propagating;
        s_->propagating = false;
        if (!pass) return true;
    }
    return false;
}

void App::dispatch_menu_action(const Action& action) {
    // With an active window the action takes the window's route. Otherwise only app handlers see
    // it, inside a raised depth so their effects flush once afterwards.
    if (Window* w = active_window()) {
        w->dispatch_action(action);
        return;
    }
    ++s_->update_depth;
    dispatch_app_action(action);
    --s_->update_depth;
    flush_effects();
}

// Windows.

Result<Window*> App::open_window_any(WindowOptions options, std::function<void(Window&)> install_root) {
    // The id is consumed even when the platform fails to open the window, and the Window is then
    // destroyed without being listed.
    auto id = s_->next_window++;
    auto win = std::unique_ptr<Window>(new Window(*this, id));
    win->state().options = options;
    auto pw = s_->platform->open_window(options, *win);
    if (!pw) return emu_core::err(std::move(pw.error()));
    auto& ws = win->state();
    ws.platform = std::move(*pw);
    ws.size = ws.platform->logical_size();
    ws.scale = ws.platform->scale();
    ws.observed_place = {ws.platform->bounds(), ws.platform->window_bounds(), ws.platform->placed()};
    Window* raw = win.get();
    s_->windows.push_back(std::move(win));
    // The new window becomes active when it asks for focus or when no window is active yet.
    if (options.focus || !s_->active_window) s_->active_window = id;
    // The root is installed inside an update, so the effects of building it flush once afterwards.
    ++s_->update_depth;
    install_root(*raw);
    --s_->update_depth;
    flush_effects();
    return raw;
}

std::vector<Window*> App::windows() {
    std::vector<Window*> v;
    // Removed windows stay stored but are never returned.
    for (auto& w : s_->windows)
        if (!w->state().removed) v.push_back(w.get());
    return v;
}
Window* App::window(uint64_t id) {
    for (auto& w : s_->windows)
        if (w->id() == id && !w->state().removed) return w.get();
    return nullptr;
}
Window* App::active_window() { return s_->active_window ? window(*s_->active_window) : nullptr; }
std::vector<Display> App::displays() { return s_->platform->displays(); }
std::optional<Display> App::primary_display() {
    auto d = displays();
    if (d.empty()) return std::nullopt;
    return d.front();
}

Subscription App::on_window_closed(std::function<void(App&, uint64_t)> fn) {
    return detail::observe(s_->window_closed, std::make_shared<std::function<void(App&, uint64_t)>>(std::move(fn)));
}
Subscription App::on_app_quit(std::function<void(App&)> fn) {
    return detail::observe(s_->quit_observers, std::make_shared<std::function<void(App&)>>(std::move(fn)));
}

void App::quit() {
    // Quitting runs only once. Quit observers run from a copy, before any window is removed.
    if (s_->quit) return;
    s_->quit = true;
    auto obs = *s_->quit_observers;
    for (auto& o : obs) (*o)(*this);
    // By id: removing one window can close another (a window that goes with the main one), which is
    // then erased before this loop reaches it.
    std::vector<uint64_t> ids;
    for (auto* w : windows()) ids.push_back(w->id());
    for (uint64_t id : ids)
        if (auto* w = window(id)) w->remove();
    // Waking the platform lets its loop notice the quit.
    s_->platform->wake();
}
bool App::quitting() const { return s_->quit; }
void App::activate() { s_->platform->record("activate"); }

// Time and executors.

Instant App::now() const { return s_->clock->now(); }
Clock& App::clock() { return *s_->clock; }

Task App::spawn_after(Duration delay, std::function<void(App&)> fn) {
    auto cancelled = std::make_shared<bool>(false);
    // Keys are (deadline, sequence), so timers with equal deadlines run in creation order. The
    // shared flag lets the returned Task cancel the timer.
    s_->timers.emplace(std::make_pair(now() + delay, s_->seq++), Timer{cancelled, std::move(fn)});
    return Task(cancelled);
}

Task App::spawn_background_any(std::function<void()> work, std::function<void(App&)> done) {
    auto cancelled = std::make_shared<bool>(false);
    auto posts = s_->posts;
    auto* st = s_.get();
    // The in-flight count drops only after the result is posted, so `run_until_parked` waking at
    // zero finds the result already queued.
    ++st->background_in_flight;
    s_->pool->spawn([work = std::move(work), done = std::move(done), cancelled, posts, st]() mutable {
        work();
        ForegroundPoster(posts).post([done = std::move(done), cancelled](App& app) {
            // A cancelled task's work still runs, but its `done` is skipped on the foreground.
            if (!*cancelled) done(app);
        });
        {
            std::lock_guard l(st->background_mutex);
            --st->background_in_flight;
        }
        st->background_done.notify_all();
    });
    return Task(cancelled);
}

ForegroundPoster App::poster() { return ForegroundPoster(s_->posts); }
size_t App::background_threads() const { return s_->pool->size(); }

bool AppState::run_posted() {
    std::deque<std::function<void(App&)>> items;
    {
        std::lock_guard l(posts->mutex);
        // All queued items are taken at once and run outside the lock. Items posted while they run
        // wait for the next call.
        items.swap(posts->items);
    }
    for (auto& fn : items) {
        ++update_depth;
        fn(*app);
        --update_depth;
        app->flush_effects();
    }
    return !items.empty();
}

bool AppState::run_due_timers() {
    bool any = false;
    // Only timers made before this pass: one a timer sets for "now" waits for the next turn of the
    // loop, so a chain of them leaves room for input and drawing in between.
    const uint64_t made_before = seq;
    for (;;) {
        auto it = timers.begin();
        while (it != timers.end() && it->first.first <= clock->now() && it->first.second >= made_before) ++it;
        if (it == timers.end() || it->first.first > clock->now()) break;
        Timer t = std::move(it->second);
        timers.erase(it);
        if (*t.cancelled) continue;
        any = true;
        ++update_depth;
        t.fn(*app);
        --update_depth;
        app->flush_effects();
    }
    return any;
}

std::optional<Instant> App::next_timer_deadline() const {
    for (auto& [k, t] : s_->timers)
        if (!*t.cancelled) return k.first;
    return std::nullopt;
}

void App::run_until_parked() {
    for (;;) {
        flush_effects();
        bool did = s_->run_posted();
        did |= s_->run_due_timers();
        if (did) continue;
        // While background jobs are in flight the loop blocks until all finish, then goes round
        // again to run what they posted.
        if (s_->background_in_flight > 0) {
            std::unique_lock l(s_->background_mutex);
            s_->background_done.wait(l, [&] { return s_->background_in_flight == 0; });
            continue;
        }
        {
            // The final check under the queue lock catches items posted since the last drain
            // before the app is declared parked.
            std::lock_guard l(s_->posts->mutex);
            if (!s_->posts->items.empty()) continue;
        }
        break;
    }
}

// The fake clock steps through each timer deadline up to the target and runs all work at each, so
// timers fire at their own times. With timers at +10 and +30 ms, advancing 50 ms sets the clock to
// 10, 30 and then 50. Timers made along the way are picked up too, because the next deadline is
// read again each round.
void App::advance_clock(Duration d) {
    if (!s_->fake) return;
    auto target = s_->fake->now() + d;
    run_until_parked();
    for (;;) {
        auto next = next_timer_deadline();
        if (!next || *next > target) break;
        // A deadline already passed leaves the clock alone, so it never moves backwards.
        if (*next > s_->fake->now()) s_->fake->set(*next);
        run_until_parked();
    }
    s_->fake->set(target);
    run_until_parked();
}

void App::draw_dirty_windows() {
    for (auto* w : windows())
        if (w->is_dirty()) w->draw();
}

// Services.

void App::write_to_clipboard(const std::string& text) { s_->platform->write_clipboard(text); }
std::optional<std::string> App::read_from_clipboard() { return s_->platform->read_clipboard(); }
void App::open_url(const std::string& url) { s_->platform->open_url(url); }
void App::reveal_path(const std::string& path) { s_->platform->reveal(path); }
void App::prompt_for_paths(PathPromptOptions options, std::function<void(PromptAnswer, App&)> done) {
    auto poster = this->poster();
    // The platform's answer is posted to the foreground queue, so `done` runs on the app's thread
    // inside an update.
    s_->platform->prompt_for_paths(options, [poster, done](PromptAnswer a) {
        poster.post([done, a = std::move(a)](App& app) { done(a, app); });
    });
}

void App::set_app_icon(const std::vector<uint8_t>& encoded) {
    Image im = Image::from_encoded(encoded);
    // An icon that does not decode only warns, and the current icon stays.
    if (!im.ok()) {
        detail::warn("the app icon is not an image");
        return;
    }
    s_->platform->set_app_icon(im);
}
namespace {
struct AboutView {
    AboutOptions options;
    std::optional<Image> icon;
    AnyElement render(Window&, Context<AboutView>&) {
        auto col = div().size_full().flex_col().items_center().justify_center().gap(px(8)).bg(rgb(0xf4f4f5))
                       .text_color(rgb(0x18181b));
        if (icon) col = std::move(col).child(img(*icon).size(px(64)));
        return std::move(col)
            .child(div().text_size(px(18)).font_weight(700).child(options.name))
            .child(div().text_size(px(13)).text_color(rgb(0x52525b)).child(options.version));
    }
};
}  // namespace

Result<uint64_t> App::show_about_panel(AboutOptions options) {
    WindowOptions o;
    o.title = options.name;
    o.bounds = WindowBounds::centered({300, 200});
    o.resizable = false;
    o.minimizable = false;
    o.kind = WindowKind::PopUp;
    auto h = open_window<AboutView>(o, [&](Window&, App& app) {
        return app.new_entity<AboutView>([&](Context<AboutView>&) {
            AboutView v{options, std::nullopt};
            // A missing or undecodable icon leaves the panel text-only.
            if (!options.icon.empty()) {
                Image im = Image::from_encoded(options.icon);
                if (im.ok()) v.icon = im;
            }
            return v;
        });
    });
    if (!h) return emu_core::err(std::move(h.error()));
    return h->id();
}

void App::hide_app() {
    for (auto* w : windows())
        if (w->state().platform) w->state().platform->hide();
}
void App::unhide_all() {
    for (auto* w : windows())
        if (w->state().platform) w->state().platform->unhide();
}
void App::enable_gamepads() { s_->platform->enable_gamepads(); }
std::shared_ptr<GamepadSink> App::gamepads() { return s_->gamepads; }

bool App::reduce_motion() {
    // Computed once and cached. Only the SDL backend asks GNOME's `enable-animations` setting.
    // Trailing newlines and spaces are trimmed, and only an exact "false" means reduce. A failed
    // command, and the headless backend, give false.
    if (!s_->reduce_motion) {
        bool reduce = false;
        if (s_->backend == Backend::Sdl) {
            auto r = detail::run_capture({"gsettings", "get", "org.gnome.desktop.interface", "enable-animations"});
            if (r && r->status == 0) {
                std::string out = r->out;
                while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
                reduce = out == "false";
            }
        }
        s_->reduce_motion = reduce;
    }
    return *s_->reduce_motion;
}

}  // namespace uifw
