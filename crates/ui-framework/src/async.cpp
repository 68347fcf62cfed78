/*
 * Runs coroutine tasks for an App. spawn builds the coroutine at once, keeps its RootTask in a
 * process-wide set, and first resumes it through app.defer. resume_task drives each resumption and
 * calls finish when the root frame is done or the shared cancelled flag is set. finish destroys
 * the frame and drops the task; drop_tasks cancels every task of one App.
 */
#include "uifw/async.hpp"

#include <set>

namespace uifw {

namespace detail {

namespace {
// Running coroutines are owned here until they finish or are cancelled.
std::set<std::shared_ptr<RootTask>>& running() {
    static std::set<std::shared_ptr<RootTask>> r;
    return r;
}

void finish(const std::shared_ptr<RootTask>& t) {
    if (t->finished) return;
    t->finished = true;
    // The frame is destroyed before fn is cleared, because a coroutine made from a lambda can
    // still refer to captures that fn owns.
    auto h = std::exchange(t->root, nullptr);
    if (h) h.destroy();
    t->fn = nullptr;
    running().erase(t);
}
}  // namespace

void resume_task(const std::shared_ptr<RootTask>& t, std::coroutine_handle<> h) {
    if (*t->cancelled || t->finished) return;
    t->running = true;
    h.resume();
    t->running = false;
    if (*t->cancelled || (t->root && t->root.done())) finish(t);
}

void drop_tasks(App* app) {
    // Tasks are copied out first, because finish erases from the set being walked.
    std::vector<std::shared_ptr<RootTask>> mine;
    for (auto& t : running())
        if (t->app == app) mine.push_back(t);
    for (auto& t : mine) {
        *t->cancelled = true;
        finish(t);
    }
}

}  // namespace detail

Task spawn(App& app, std::function<Async<void>(AsyncApp&)> fn) {
    auto t = std::make_shared<detail::RootTask>();
    t->app = &app;
    t->fn = std::move(fn);
    t->cx = std::make_unique<AsyncApp>(app, t);
    Async<void> coro = t->fn(*t->cx);
    t->root = coro.release();
    detail::running().insert(t);
    std::weak_ptr<detail::RootTask> weak = t;
    app.defer([weak](App&) {
        if (auto s = weak.lock()) detail::resume_task(s, s->root);
    });
    return Task(t->cancelled, [weak] {
        auto s = weak.lock();
        if (!s) return;
        // Destroyed now unless it is running; then when it next suspends.
        if (!s->running) detail::finish(s);
    });
}

}  // namespace uifw
