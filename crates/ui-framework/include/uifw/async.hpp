#pragma once
// Foreground coroutines: `app.spawn([](AsyncApp& cx) -> Async<void> { co_await cx.timer(1s); … })`.
// They run only on the UI thread; dropping the returned Task destroys the coroutine at its suspension
// point (it never resumes). Entities are reached through weak handles, which fail quietly once released.

#include <coroutine>
#include <deque>
#include <mutex>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "uifw/app.hpp"

namespace uifw {

template <class T>
class Async;
class AsyncApp;

namespace detail {
struct RootTask {
    App* app = nullptr;
    std::function<Async<void>(AsyncApp&)> fn;  // owns the lambda's captures for the coroutine's life
    std::unique_ptr<AsyncApp> cx;
    std::coroutine_handle<> root;
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
    bool running = false;
    bool finished = false;
};
void resume_task(const std::shared_ptr<RootTask>& t, std::coroutine_handle<> h);
// Destroys the coroutines of an app that is going away.
void drop_tasks(App* app);

template <class T>
struct AsyncPromiseBase {
    std::coroutine_handle<> continuation;
    struct Final {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            auto c = h.promise().continuation;
            return c ? c : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    std::suspend_always initial_suspend() noexcept { return {}; }
    Final final_suspend() noexcept { return {}; }
    void unhandled_exception() { std::terminate(); }
};
}  // namespace detail

template <class T = void>
class [[nodiscard]] Async {
public:
    struct promise_type : detail::AsyncPromiseBase<T> {
        std::optional<T> value;
        Async get_return_object() { return Async(std::coroutine_handle<promise_type>::from_promise(*this)); }
        void return_value(T v) { value = std::move(v); }
    };
    Async() = default;
    explicit Async(std::coroutine_handle<promise_type> h) : h_(h) {}
    Async(Async&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Async& operator=(Async&& o) noexcept {
        if (h_) h_.destroy();
        h_ = std::exchange(o.h_, nullptr);
        return *this;
    }
    ~Async() {
        if (h_) h_.destroy();
    }
    // Awaiting a child coroutine runs it to completion first.
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
        h_.promise().continuation = parent;
        return h_;
    }
    T await_resume() { return std::move(*h_.promise().value); }
    std::coroutine_handle<promise_type> handle() const { return h_; }

private:
    std::coroutine_handle<promise_type> h_;
};

template <>
class [[nodiscard]] Async<void> {
public:
    struct promise_type : detail::AsyncPromiseBase<void> {
        Async get_return_object() { return Async(std::coroutine_handle<promise_type>::from_promise(*this)); }
        void return_void() {}
    };
    Async() = default;
    explicit Async(std::coroutine_handle<promise_type> h) : h_(h) {}
    Async(Async&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Async& operator=(Async&& o) noexcept {
        if (h_) h_.destroy();
        h_ = std::exchange(o.h_, nullptr);
        return *this;
    }
    ~Async() {
        if (h_) h_.destroy();
    }
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
        h_.promise().continuation = parent;
        return h_;
    }
    void await_resume() {}
    std::coroutine_handle<promise_type> handle() const { return h_; }
    std::coroutine_handle<promise_type> release() { return std::exchange(h_, nullptr); }

private:
    std::coroutine_handle<promise_type> h_;
};

// Resumes the awaiting coroutine on the UI thread when a callback delivers a value.
template <class T>
struct CallbackAwaiter {
    std::shared_ptr<detail::RootTask> task;
    std::function<void(std::function<void(T)>)> start;
    std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        auto t = task;
        auto v = value;
        start([t, v, h](T result) {
            if (*t->cancelled || t->finished) return;
            *v = std::move(result);
            detail::resume_task(t, h);
        });
    }
    T await_resume() { return std::move(**value); }
};

class AsyncApp {
public:
    AsyncApp(App& app, std::weak_ptr<detail::RootTask> t) : app_(&app), weak_(std::move(t)) {}
    App& app() { return *app_; }
    operator App&() { return *app_; }
    // Resumes after `d` on the app clock.
    CallbackAwaiter<bool> timer(Duration d) {
        App* a = app_;
        return {task(), [a, d](std::function<void(bool)> done) {
                    a->spawn_after(d, [done](App&) { done(true); }).detach();
                }};
    }
    // Runs `work` on the pool; resumes with its result on the UI thread.
    template <class R>
    CallbackAwaiter<R> background(std::function<R()> work) {
        App* a = app_;
        return {task(), [a, work](std::function<void(R)> done) {
                    a->spawn_background<R>(work, [done](R r, App&) { done(std::move(r)); }).detach();
                }};
    }
    CallbackAwaiter<PromptAnswer> prompt_for_paths(PathPromptOptions o) {
        App* a = app_;
        return {task(), [a, o](std::function<void(PromptAnswer)> done) {
                    a->prompt_for_paths(o, [done](PromptAnswer p, App&) { done(std::move(p)); });
                }};
    }
    // f(T&, Context<T>&) on a live entity; nullopt (false for void) once it is gone.
    template <class T, class F>
    auto update(const WeakEntity<T>& e, F&& f) {
        return e.update(*app_, std::forward<F>(f));
    }

    std::shared_ptr<detail::RootTask> task() const { return weak_.lock(); }

private:
    App* app_;
    std::weak_ptr<detail::RootTask> weak_;
};

namespace detail {
template <class T>
struct UiChannel {
    std::mutex m;
    std::deque<T> q;
    size_t senders = 1;
    bool receiver_alive = true;
    ForegroundPoster poster;
    std::function<void()> waiter;  // UI thread only
    bool ready() {
        std::lock_guard l(m);
        return !q.empty() || senders == 0;
    }
    // On the UI thread: resumes a waiting receiver when there is something to take.
    void wake() {
        if (waiter && ready()) std::exchange(waiter, nullptr)();
    }
};
}  // namespace detail

// The sending end of a UI channel: any thread; each send wakes the UI loop. Dropping every sender closes it.
template <class T>
class UiSender {
public:
    explicit UiSender(std::shared_ptr<detail::UiChannel<T>> s) : s_(std::move(s)) {}
    UiSender(const UiSender& o) : s_(o.s_) {
        std::lock_guard l(s_->m);
        ++s_->senders;
    }
    UiSender(UiSender&&) noexcept = default;
    UiSender& operator=(const UiSender&) = delete;
    ~UiSender() {
        if (!s_) return;
        {
            std::lock_guard l(s_->m);
            --s_->senders;
        }
        auto s = s_;
        s_->poster.post([s](App&) { s->wake(); });
    }
    // False once the receiver is gone.
    bool send(T v) const {
        {
            std::lock_guard l(s_->m);
            if (!s_->receiver_alive) return false;
            s_->q.push_back(std::move(v));
        }
        auto s = s_;
        return s_->poster.post([s](App&) { s->wake(); });
    }

private:
    std::shared_ptr<detail::UiChannel<T>> s_;
};

// The receiving end, on the UI thread: `while (auto v = co_await rx.recv(cx)) …` (nullopt once closed and drained).
template <class T>
class UiReceiver {
public:
    explicit UiReceiver(std::shared_ptr<detail::UiChannel<T>> s) : s_(std::move(s)) {}
    UiReceiver(UiReceiver&&) noexcept = default;
    ~UiReceiver() {
        if (!s_) return;
        std::lock_guard l(s_->m);
        s_->receiver_alive = false;
        s_->q.clear();
    }
    std::optional<T> try_recv() {
        std::lock_guard l(s_->m);
        if (s_->q.empty()) return std::nullopt;
        T v = std::move(s_->q.front());
        s_->q.pop_front();
        return v;
    }
    struct Awaiter {
        UiReceiver* rx;
        std::shared_ptr<detail::RootTask> task;
        bool await_ready() { return rx->s_->ready(); }
        void await_suspend(std::coroutine_handle<> h) {
            auto t = task;
            rx->s_->waiter = [t, h] {
                if (!*t->cancelled && !t->finished) detail::resume_task(t, h);
            };
        }
        std::optional<T> await_resume() { return rx->try_recv(); }
    };
    Awaiter recv(AsyncApp& cx) { return Awaiter{this, cx.task()}; }

private:
    std::shared_ptr<detail::UiChannel<T>> s_;
};

template <class T>
std::pair<UiSender<T>, UiReceiver<T>> ui_channel(App& app) {
    auto s = std::make_shared<detail::UiChannel<T>>();
    s->poster = app.poster();
    return {UiSender<T>(s), UiReceiver<T>(s)};
}

// Starts a foreground coroutine; it first runs once the current effects have flushed.
Task spawn(App& app, std::function<Async<void>(AsyncApp&)> fn);

}  // namespace uifw
