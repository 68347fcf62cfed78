// Tearing the UI layer down in any order: subscriptions to a window or the app that are dropped
// after their owner is gone must not touch it.

#include "fixture.hpp"

using namespace uifw_test;

namespace {

// A root view holding subscriptions to its own window and to the app; the app drops it after the windows.
struct Holder {
    std::vector<Subscription> subs;
    AnyElement render(Window&, Context<Holder>&) { return div(); }
};

TEST(Teardown, ViewsHoldingWindowSubscriptionsAreDroppedAfterTheirWindow) {
    int calls = 0;
    {
        test::TestApp t;
        t.open_window<Holder>({100, 100}, 1, [&](Window& w, App& a) {
            return a.new_entity<Holder>([&](Context<Holder>& cx) {
                Holder h;
                h.subs.push_back(w.observe_bounds([&](Window&, App&) { ++calls; }));
                h.subs.push_back(w.observe_activation([&](Window&, App&) { ++calls; }));
                h.subs.push_back(w.on_focus_in(cx.focus_handle(), [&](Window&, App&) { ++calls; }));
                h.subs.push_back(a.on_app_quit([&](App&) { ++calls; }));
                h.subs.push_back(a.on_window_closed([&](App&, uint64_t) { ++calls; }));
                return h;
            });
        });
    }
    EXPECT_EQ(calls, 0);
}

TEST(Teardown, SubscriptionsOutlivingTheAppAreHarmless) {
    std::vector<Subscription> subs;
    int calls = 0;
    {
        test::TestApp t;
        App& app = t.app();
        auto h = open(t, [] { return div(); });
        Window& w = t.window(h.id());
        subs.push_back(w.observe_bounds([&](Window&, App&) { ++calls; }));
        subs.push_back(w.observe_activation([&](Window&, App&) { ++calls; }));
        subs.push_back(app.on_app_quit([&](App&) { ++calls; }));
        subs.push_back(app.on_window_closed([&](App&, uint64_t) { ++calls; }));
        // While both live, dropping one unregisters it.
        subs.back().reset();
        app.quit();
        t.run_until_parked();
        EXPECT_EQ(calls, 1);  // the quit observer only
    }
    subs.clear();
    EXPECT_EQ(calls, 1);
}

}  // namespace
