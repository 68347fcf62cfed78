// Cached child views and virtual lists.

#include "fixture.hpp"
#include "uifw/list.hpp"

using namespace uifw_test;

namespace {

// Test view that counts its renders and draws a 20 px row with id "leaf" showing its label; when
// animate is set, every render also asks the window for another frame.
struct Leaf {
    std::string label = "leaf";
    int renders = 0;
    bool animate = false;
    AnyElement render(Window& w, Context<Leaf>&) {
        ++renders;
        // Asking for a frame here is what makes the next draw render this view again even with
        // nothing notified, which AnimationFrameRequestsRenderTheNextFrameToo relies on.
        if (animate) w.request_animation_frame();
        return div().id("leaf").h(px(20)).child(label);
    }
};

// The view that Outer caches: it draws the Leaf through view(leaf) and a 10 px "button" whose
// click listener counts into clicks.
struct Middle {
    Entity<Leaf> leaf;
    int renders = 0;
    int clicks = 0;
    AnyElement render(Window&, Context<Middle>& cx) {
        ++renders;
        // The listener goes through cx.listener, so a click reaches this Middle's state; the first
        // test clicks it after several frames that reused the cached tree.
        return div().flex_col().child(view(leaf)).child(
            div().id("button").h(px(10)).on_click(cx.listener([](Middle& m, const ClickEvent&, Window&, Context<Middle>&) {
                ++m.clicks;
            })));
    }
};

// Root view that wraps middle in cached_view with a 200 px width, so Middle's output can be reused
// when only Outer draws again.
struct Outer {
    Entity<Middle> middle;
    int renders = 0;
    AnyElement render(Window&, Context<Outer>&) {
        ++renders;
        return div().size_full().child(cached_view(middle, style().w(px(200))));
    }
};

TEST(CachedViews, RenderAgainOnlyWhenSomethingTheyDrewChanged) {
    test::TestApp t;
    Entity<Leaf> leaf;
    Entity<Middle> middle;
    // Leaf is created before Middle and Middle before Outer because each constructor captures the
    // entity made just before it.
    auto h = t.open_window<Outer>({400, 300}, 1, [&](Window&, App& app) {
        leaf = app.new_entity<Leaf>([](Context<Leaf>&) { return Leaf{}; });
        middle = app.new_entity<Middle>([&](Context<Middle>&) { return Middle{leaf}; });
        return app.new_entity<Outer>([&](Context<Outer>&) { return Outer{middle}; });
    });
    Window& w = t.window(h.id());
    // Returns render counts in the order outer, middle, leaf, the same order as Case::after.
    auto counts = [&] {
        return std::tuple(h.root().read(t.app()).renders, middle.read(t.app()).renders, leaf.read(t.app()).renders);
    };
    // Opening the window has already drawn one frame, so each view has rendered once.
    EXPECT_EQ(counts(), std::tuple(1, 1, 1));

    struct Case {
        const char* what;
        std::function<void()> act;
        std::tuple<int, int, int> after;  // outer, middle, leaf renders
    };
    // The counts accumulate because the cases run in order, so reordering them changes every later
    // expectation. Notifying Outer alone gives {2,1,1}, so Middle is kept; notifying Middle or
    // Leaf renders all three; a refresh renders only Outer ({5,3,3}); a new scale renders all
    // three again ({6,4,4}).
    std::vector<Case> cases{
        {"the parent alone", [&] { h.root().update(t.app(), [](Outer&, Context<Outer>& cx) { cx.notify(); }); },
         {2, 1, 1}},
        {"the cached view", [&] { middle.update(t.app(), [](Middle&, Context<Middle>& cx) { cx.notify(); }); },
         {3, 2, 2}},
        {"a view drawn inside it",
         [&] { leaf.update(t.app(), [](Leaf& l, Context<Leaf>& cx) { l.label = "changed"; cx.notify(); }); },
         {4, 3, 3}},
        {"a refresh", [&] { w.refresh(); }, {5, 3, 3}},
        {"a new scale", [&] { w.handle_resize({400, 300}, 2); }, {6, 4, 4}},
    };
    for (auto& c : cases) {
        c.act();
        t.draw();
        EXPECT_EQ(counts(), c.after) << c.what;
    }
    // The kept tree shows the last render and its listeners still work.
    EXPECT_NE(w.dump_tree().find("\"changed\""), std::string::npos) << w.dump_tree();
    // The button is looked up in the tree kept through the refresh, so the click checks that a
    // reused tree still carries Middle's listener.
    auto b = t.bounds_of(w, "button");
    ASSERT_TRUE(b);
    t.click(w, b->center());
    EXPECT_EQ(middle.read(t.app()).clicks, 1);
    // The click does not notify and no draw follows it, so Middle's render count stays at the 4
    // reached by the scale case.
    EXPECT_EQ(std::get<1>(counts()), 4);
}

TEST(CachedViews, AnimationFrameRequestsRenderTheNextFrameToo) {
    test::TestApp t;
    Entity<Leaf> leaf;
    Entity<Middle> middle;
    auto h = t.open_window<Outer>({400, 300}, 1, [&](Window&, App& app) {
        // Aggregate initialisation in field order: label "x", zero renders, animate true.
        leaf = app.new_entity<Leaf>([](Context<Leaf>&) { return Leaf{"x", 0, true}; });
        middle = app.new_entity<Middle>([&](Context<Middle>&) { return Middle{leaf}; });
        return app.new_entity<Outer>([&](Context<Outer>&) { return Outer{middle}; });
    });
    Window& w = t.window(h.id());
    // The opening render asked for a frame, so the window is dirty before the test draws anything.
    EXPECT_TRUE(w.is_dirty());
    t.draw();
    // The requested frame renders the cached Leaf a second time even though nothing was notified.
    EXPECT_EQ(leaf.read(t.app()).renders, 2);
    // This update does not notify; the next draw still renders Leaf because the previous render
    // asked for a frame.
    leaf.update(t.app(), [](Leaf& l, Context<Leaf>&) { l.animate = false; });
    t.draw();  // renders once more (it asked last time), then rests
    t.draw();
    // The third draw renders nothing: the last render did not ask for a frame, so the count stops
    // at 3 and the window is clean.
    EXPECT_EQ(leaf.read(t.app()).renders, 3);
    EXPECT_FALSE(w.is_dirty());
}

// A view holding a bar that blinks in two steps of 530 ms.
struct Blink {
    // Counts renders so the test can check that the view draws again at each blink step and at no
    // other time.
    int renders = 0;
    AnyElement render(Window&, Context<Blink>&) {
        ++renders;
        return div().h(px(20)).child(blinking_bar(Animation{std::chrono::milliseconds(1060), true, nullptr, 2}));
    }
};

// A view whose tree comes from a function.
struct Holder {
    std::function<AnyElement()> build;
    AnyElement render(Window&, Context<Holder>&) { return build(); }
};

// For each way of nesting the blinking view, a fresh app checks that the bar's opacity follows the
// 530 ms phase and counts the frames and renders over three cycles.
TEST(CachedViews, ABlinkInsideRendersAgainAtEachStepAndOnlyThen) {
    struct Case {
        const char* what;
        // The window's tree around the blinking view, given it and a view of its own to cache.
        std::function<AnyElement(Entity<Blink>, Entity<Holder>)> around;
        std::function<AnyElement(Entity<Blink>)> inner;  // what that own view draws
    };
    // Gives every cached view here a fixed 200 x 40 px column, so its size does not change between
    // frames.
    auto box = [] { return style().w(px(200)).h(px(40)).flex_col(); };
    // Used only by the list case; item 1 holds the blinking view.
    ListState rows(3, ListAlignment::Top, 0);
    // In the first case inner is null, so the Holder draws an empty div and around ignores it; in
    // the other two the Blink view is reached only through the cached Holder.
    std::vector<Case> cases{
        {"a cached view", [&](Entity<Blink> b, Entity<Holder>) { return cached_view(b, box()); }, nullptr},
        {"a cached view in a cached view", [&](Entity<Blink>, Entity<Holder> m) { return cached_view(m, box()); },
         [&](Entity<Blink> b) { return AnyElement(div().child(cached_view(b, box()))); }},
        {"an item of a list in a cached view", [&](Entity<Blink>, Entity<Holder> m) { return cached_view(m, box()); },
         [&](Entity<Blink> b) {
             return AnyElement(div().flex_1().flex_col().child(
                 list(rows, [b](size_t i, Window&, App&) {
                     // Only item 1 holds the blinking view; the other items are 10 px fillers, so
                     // the bar sits below item 0.
                     return i == 1 ? AnyElement(div().child(view(b))) : AnyElement(div().h(px(10)));
                 }).flex_1()));
         }},
    };
    for (const Case& c : cases) {
        test::TestApp t;
        Entity<Blink> blink;
        Entity<Holder> middle;
        int outer_renders = 0;
        auto h = t.open_window<Holder>({400, 300}, 1, [&](Window&, App& app) {
            blink = app.new_entity<Blink>([](Context<Blink>&) { return Blink{}; });
            middle = app.new_entity<Holder>([&](Context<Holder>&) {
                // Captures the case by reference and blink by value; a null inner draws an empty
                // div.
                return Holder{[&c, blink]() -> AnyElement { return c.inner ? c.inner(blink) : AnyElement(div()); }};
            });
            return app.new_entity<Holder>([&](Context<Holder>&) {
                // The window's root; each of its renders adds to outer_renders, which includes the
                // opening render.
                return Holder{[&c, &outer_renders, blink, middle]() -> AnyElement {
                    ++outer_renders;
                    return div().size_full().child(c.around(blink, middle));
                }};
            });
        });
        Window& w = t.window(h.id());
        ASSERT_EQ(bar_opacity(w), 1.f) << c.what << "\n" << w.dump_tree();
        // The time, the frame count and the render count are taken after the opening frame, so the
        // checks below count only the loop's own frames.
        const Instant start = t.app().now();
        const int frames = t.frames_presented(w);
        const int renders = blink.read(t.app()).renders;
        for (int i = 0; i < 191; ++i) {  // three cycles and a frame
            if (i == 40) w.refresh();     // a frame for something else between two steps keeps the kept tree
            loop_turn(t);
            // Expected phase: within each 1060 ms period the bar shows for the first 530 ms, so at
            // 600 ms it is hidden (600 % 1060 = 600 ≥ 530) and at 1100 ms it shows again (40 <
            // 530).
            const bool shown = (t.app().now() - start) % std::chrono::milliseconds(1060) < std::chrono::milliseconds(530);
            ASSERT_EQ(bar_opacity(w), shown ? 1.f : 0.f) << c.what << " at turn " << i;
        }
        // Three cycles give six blink steps with one presented frame each, plus the one frame for
        // the refresh at turn 40.
        EXPECT_EQ(t.frames_presented(w) - frames, 6 + 1) << c.what;
        // Blink renders once per step; the refresh at turn 40 reuses its cached output and does
        // not render it.
        EXPECT_EQ(blink.read(t.app()).renders - renders, 6) << c.what;
        // One render at opening, one for each of the six steps and one for the refresh.
        EXPECT_EQ(outer_renders, 1 + 6 + 1) << c.what;
    }
}

// ---- lists ----

struct Rows {
    // Height of each item in px; items are measured only when the list builds them.
    std::vector<float> heights;
    // Every index the list asked the builder for, in order.
    std::vector<size_t> built;
    ListState state{0, ListAlignment::Top, 0};
    std::vector<ListScrollEvent> scrolls;
    // The builder gets a weak entity and reads the height through weak.update; if that yields
    // nothing the item gets height 0.
    AnyElement render(Window&, Context<Rows>& cx) {
        auto weak = cx.weak_entity();
        return div().size_full().child(
            list(state, [weak](size_t i, Window&, App& app) -> AnyElement {
                auto h = weak.update(app, [&](Rows& r, Context<Rows>&) {
                    r.built.push_back(i);
                    return r.heights[i];
                });
                // The "item" id with the index yields paths such as "list/item#1" for
                // expect_bounds; the list below has 16 px of bottom padding, which appears in the
                // figures as 100 - 16.
                return div().id("item", (long long)i).h(px(h.value_or(0))).child(std::to_string(i));
            }).id("list").size_full().pb(px(16)));
    }
};

// Opens a 200 x 100 px window whose Rows holds the given heights, a ListState with that many
// items, that alignment and that overdraw, and a scroll handler that stores every event in
// Rows::scrolls.
WindowHandle<Rows> open_rows(test::TestApp& t, std::vector<float> heights, ListAlignment a, float overdraw) {
    return t.open_window<Rows>({200, 100}, 1, [&](Window&, App& app) {
        return app.new_entity<Rows>([&](Context<Rows>& cx) {
            Rows r;
            r.heights = heights;
            // The default state has zero items; it is replaced so the item count matches heights.
            r.state = ListState(heights.size(), a, overdraw);
            auto weak = cx.weak_entity();
            r.state.set_scroll_handler([weak](const ListScrollEvent& e, Window&, App& app) {
                weak.update(app, [&](Rows& r, Context<Rows>&) { r.scrolls.push_back(e); });
            });
            return r;
        });
    });
}

// Collects the items for which the list reports bounds, that is, the ones it laid out.
std::vector<size_t> drawn_items(const Rows& r, const ListState& s) {
    std::vector<size_t> v;
    for (size_t i = 0; i < s.item_count(); ++i)
        if (s.bounds_for_item(i)) v.push_back(i);
    return v;
}

TEST(Lists, VariableHeightsDrawOnlyNearTheViewport) {
    test::TestApp t;
    // A hundred 30 px items, except item 1 at 50 px, so later offsets differ from a plain multiple
    // of 30.
    std::vector<float> heights(100, 30);
    heights[1] = 50;
    auto h = open_rows(t, heights, ListAlignment::Top, 40);
    Window& w = t.window(h.id());
    const Rows& r = h.root().read(t.app());
    // 0..30, 30..80, 80..110 visible; 110..140 within the overdraw.
    EXPECT_EQ(drawn_items(r, r.state), (std::vector<size_t>{0, 1, 2, 3}));
    // The range is half-open: items 0 to 2 meet the 100 px viewport, and item 3 (110 to 140) is
    // drawn only because of the 40 px overdraw.
    EXPECT_EQ(r.state.visible_range(), (std::pair<size_t, size_t>{0, 3}));
    expect_bounds(t, w, "list/item#1", B(0, 30, 200, 50));

    // The wheel moves by pixels and tells the handler what is visible.
    t.scroll(w, {100, 50}, ScrollDelta{false, 0, -45});
    // Scrolling 45 px down passes item 0 (0 to 30), so the top is item 1 at offset 45 - 30 = 15.
    EXPECT_EQ(r.state.logical_scroll_top(), (ListOffset{1, 15}));
    ASSERT_EQ(r.scrolls.size(), 1u);
    EXPECT_EQ(r.scrolls[0].visible_range, (std::pair<size_t, size_t>{1, 5}));  // the padding box scrolls
    EXPECT_TRUE(r.scrolls[0].is_scrolled);
    // Item 2 starts at 80 in the content, so it is drawn at 80 - 45 = 35.
    expect_bounds(t, w, "list/item#2", B(0, 35, 200, 30));

    // Scrolling to the end keeps the last item (and the bottom padding) in view; further wheel steps down pass on.
    h.root().update(t.app(), [](Rows& r, Context<Rows>& cx) {
        // Scrolling to an index equal to the item count moves to the end of the list.
        r.state.scroll_to({r.state.item_count(), 0});
        cx.notify();
    });
    t.draw();
    // The last item ends where the 16 px bottom padding begins, so it starts at 100 - 16 - 30 =
    // 54.
    expect_bounds(t, w, "list/item#99", B(0, 100 - 16 - 30, 200, 30));
    EXPECT_EQ(r.state.visible_range().second, 100u);
    size_t events = r.scrolls.size();
    // The list is already at its end, so this step scrolls nothing and the handler gets no new
    // event.
    t.scroll(w, {100, 50}, ScrollDelta{false, 0, -20});
    EXPECT_EQ(r.scrolls.size(), events);
    // Only items ever near the viewport were measured, not the whole list.
    EXPECT_LT(r.state.measurements(), 15u);
}

TEST(Lists, SpliceMeasuresOnlyTheReplacedItems) {
    test::TestApp t;
    // Ten 10 px items with no overdraw, so every item starting above 100 px gets measured.
    auto h = open_rows(t, std::vector<float>(10, 10), ListAlignment::Top, 0);
    Window& w = t.window(h.id());
    const Rows& r = h.root().read(t.app());
    EXPECT_EQ(r.state.measurements(), 10u);  // item 9 starts at 90 px, inside the 100 px padding box
    h.root().update(t.app(), [](Rows& r, Context<Rows>& cx) {
        r.heights[2] = 25;
        r.heights.insert(r.heights.begin() + 3, 5.f);
        // Replaces the one item in [2, 3) with two new ones (25 px and 5 px), so the count goes
        // from 10 to 11; the heights vector was edited to match first.
        r.state.splice(2, 3, 2);
        cx.notify();
    });
    t.draw();
    EXPECT_EQ(r.state.item_count(), 11u);
    EXPECT_EQ(r.state.measurements(), 12u);  // the two new items
    // Item 4 now starts after 10 + 10 + 25 + 5 = 50 px.
    expect_bounds(t, w, "list/item#4", B(0, 10 + 10 + 25 + 5, 200, 10));
    h.root().update(t.app(), [](Rows& r, Context<Rows>& cx) {
        // Drops every measurement; with tops at 0, 10, 20, 45, 50, 60, 70, 80 and 90, nine items
        // start inside the 100 px box and are measured again.
        r.state.reset(11);
        cx.notify();
    });
    t.draw();
    EXPECT_EQ(r.state.measurements(), 12u + 9u);  // everything drawn, again
    // Replacing the items under the top (a growing last answer) keeps the reader where they were.
    t.scroll(w, {100, 50}, ScrollDelta{false, 0, -14});
    // Items 0 and 1 take 0 to 10 and 10 to 20, so a 14 px scroll puts the top in item 1 at offset
    // 4.
    EXPECT_EQ(r.state.logical_scroll_top(), (ListOffset{1, 4}));
    h.root().update(t.app(), [](Rows& r, Context<Rows>& cx) {
        // Replaces items 1 to 10 with ten items, leaving 10; the top item stays item 1 at offset
        // 4.
        r.state.splice(1, 11, 10);
        cx.notify();
    });
    t.draw();
    EXPECT_EQ(r.state.logical_scroll_top(), (ListOffset{1, 4}));
}

TEST(Lists, RevealingAFarItemMeasuresOnlyAroundIt) {
    test::TestApp t;
    // Ten thousand 30 px items with no overdraw, so measuring everything between the targets would
    // pass the 40 bound.
    auto h = open_rows(t, std::vector<float>(10000, 30), ListAlignment::Top, 0);
    Window& w = t.window(h.id());
    const Rows& r = h.root().read(t.app());
    // item, where it is drawn once revealed: below comes up to the bottom, in view stays, above goes to the top
    const std::vector<std::pair<size_t, float>> cases = {{5000, 70}, {4999, 40}, {5002, 70}, {9999, 100 - 16 - 30}, {10, 0}};
    for (const auto& [item, y] : cases) {
        h.root().update(t.app(), [item](Rows& r, Context<Rows>& cx) {
            r.state.scroll_to_reveal_item(item);
            cx.notify();
        });
        t.draw();
        expect_bounds(t, w, "list/item#" + std::to_string(item), B(0, y, 200, 30));
    }
    // Only the items near each place were measured, none of those between.
    EXPECT_LT(r.state.measurements(), 40u);
}

TEST(Lists, BottomAlignedListsStartAtTheEndAndFollowIt) {
    test::TestApp t;
    // Three 20 px items, bottom aligned, in a 100 px view: less content than space.
    auto h = open_rows(t, std::vector<float>(3, 20), ListAlignment::Bottom, 0);
    Window& w = t.window(h.id());
    // Short content sits at the bottom.
    expect_bounds(t, w, "list/item#2", B(0, 100 - 16 - 20, 200, 20));
    expect_bounds(t, w, "list/item#0", B(0, 100 - 16 - 60, 200, 20));
    h.root().update(t.app(), [](Rows& r, Context<Rows>& cx) {
        for (int i = 0; i < 5; ++i) r.heights.push_back(20);
        // Inserts five items at the end without replacing any, so the count goes from 3 to 8 and
        // the bottom-aligned list keeps showing item 7 on the bottom padding.
        r.state.splice(3, 3, 5);
        cx.notify();
    });
    t.draw();
    expect_bounds(t, w, "list/item#7", B(0, 100 - 16 - 20, 200, 20));
    // Revealing an item above scrolls to it with the least move.
    h.root().update(t.app(), [](Rows& r, Context<Rows>& cx) {
        r.state.scroll_to_reveal_item(1);
        cx.notify();
    });
    t.draw();
    // Item 1 lies above the view, so revealing it scrolls just far enough to put it at the top.
    expect_bounds(t, w, "list/item#1", B(0, 0, 200, 20));
}

// A thousand rows of 24 px each; the builder gets a half-open range of row indices and records
// every range it is asked for in asked.
struct Grid {
    size_t count = 1000;
    ScrollHandle scroll;
    std::vector<std::pair<size_t, size_t>> asked;
    AnyElement render(Window&, Context<Grid>& cx) {
        auto weak = cx.weak_entity();
        return div().size_full().child(
            uniform_list("rows", count,
                         [weak](std::pair<size_t, size_t> r, Window&, App& app) {
                             weak.update(app, [&](Grid& g, Context<Grid>&) { g.asked.push_back(r); });
                             std::vector<AnyElement> v;
                             for (size_t i = r.first; i < r.second; ++i)
                                 v.push_back(div().id("row", (long long)i).h(px(24)).child(std::to_string(i)));
                             return v;
                         })
                .track_scroll(scroll)
                .size_full());
    }
};

// A list in a cached view: its first item holds a view, the others count their builds.
struct Listed {
    Entity<Leaf> leaf;
    ListState state{20, ListAlignment::Top, 0};
    // Counts every item build, of any index, so the test can tell whether the kept list was
    // rebuilt.
    size_t builds = 0;
    bool animate = false;
    AnyElement render(Window&, Context<Listed>& cx) {
        auto weak = cx.weak_entity();
        return div().flex_1().flex_col().child(list(state, [weak](size_t i, Window& w, App& app) -> AnyElement {
                                           // The item is built inside weak.update; if that yields
                                           // nothing, an empty div is drawn instead.
                                           auto r = weak.update(app, [&](Listed& l, Context<Listed>&) {
                                               ++l.builds;
                                               // Item 0 returns before the animate check, so only
                                               // items 1 and later ask for frames.
                                               if (i == 0) return AnyElement(div().h(px(20)).child(view(l.leaf)));
                                               if (l.animate) w.request_animation_frame();
                                               return AnyElement(div().id("item", (long long)i).h(px(20)));
                                           });
                                           return r ? std::move(*r) : AnyElement(div());
                                       }).id("list").flex_1());
    }
};

struct ListHost {
    Entity<Listed> listed;
    float height = 100;
    AnyElement render(Window&, Context<ListHost>&) {
        // Caches the list's view at a size taken from height, so changing height gives the cached
        // view a new size.
        return div().size_full().child(cached_view(listed, style().w(px(200)).h(px(height)).flex_col()));
    }
};

TEST(Lists, AKeptListKeepsItsItemsUntilSomethingTheyShowChanges) {
    test::TestApp t;
    Entity<Leaf> leaf;
    Entity<Listed> listed;
    auto h = t.open_window<ListHost>({200, 100}, 1, [&](Window&, App& app) {
        leaf = app.new_entity<Leaf>([](Context<Leaf>&) { return Leaf{}; });
        listed = app.new_entity<Listed>([&](Context<Listed>&) { return Listed{leaf}; });
        return app.new_entity<ListHost>([&](Context<ListHost>&) { return ListHost{listed}; });
    });
    Window& w = t.window(h.id());
    // Build counts only grow; each case compares the counts before and after its own draw.
    auto builds = [&] { return listed.read(t.app()).builds; };
    struct Case {
        const char* what;
        std::function<void()> act;
        bool built;
    };
    // The parent's notify and plain refreshes reuse the kept items; a change in the Leaf shown by
    // item 0, a notify of the list's view, the wheel, a scroll set from outside and a new size
    // each rebuild them.
    std::vector<Case> cases{
        {"the parent alone", [&] { h.root().update(t.app(), [](ListHost&, Context<ListHost>& cx) { cx.notify(); }); },
         false},
        {"a refresh", [&] { w.refresh(); }, false},
        {"a view inside an item",
         [&] { leaf.update(t.app(), [](Leaf& l, Context<Leaf>& cx) { l.label = "changed"; cx.notify(); }); }, true},
        {"the list's view", [&] { listed.update(t.app(), [](Listed&, Context<Listed>& cx) { cx.notify(); }); }, true},
        {"the wheel", [&] { t.scroll(w, {50, 50}, ScrollDelta{false, 0, -30}); }, true},
        {"a move from outside",
         [&] {
             // This update does not notify; since a plain refresh reuses the items, the rebuild
             // comes from the changed scroll position.
             listed.update(t.app(), [](Listed& l, Context<Listed>&) { l.state.scroll_to({0, 0}); });
             w.refresh();
         },
         true},
        {"a new size",
         [&] {
             h.root().update(t.app(), [](ListHost& l, Context<ListHost>& cx) {
                 l.height = 120;
                 cx.notify();
             });
         },
         true},
        {"the parent again", [&] { w.refresh(); }, false},
    };
    for (auto& c : cases) {
        const size_t before = builds();
        c.act();
        t.draw();
        EXPECT_EQ(builds() > before, c.built) << c.what;
    }
    // The kept items still answer the pointer, and show the view's last drawing.
    EXPECT_NE(w.dump_tree().find("\"changed\""), std::string::npos);
    // The earlier scroll to {0, 0} puts item 1 right below the 20 px item 0.
    expect_bounds(t, w, "list/item#1", B(0, 20, 200, 20));

    // Items that ask for frames are built for each frame.
    listed.update(t.app(), [](Listed& l, Context<Listed>& cx) {
        // Notifying here rebuilds the items once; from then on the frames the items ask for keep
        // the window dirty, and every draw rebuilds them.
        l.animate = true;
        cx.notify();
    });
    t.draw();
    for (int i = 0; i < 3; ++i) {
        const size_t before = builds();
        ASSERT_TRUE(w.is_dirty());
        t.draw();
        EXPECT_GT(builds(), before);
    }
}

TEST(Lists, UniformRowsBuildOnlyTheVisibleRange) {
    test::TestApp t;
    auto h = t.open_window<Grid>({200, 100}, 1, [](Window&, App& app) {
        return app.new_entity<Grid>([](Context<Grid>&) { return Grid{}; });
    });
    Window& w = t.window(h.id());
    const Grid& g = h.root().read(t.app());
    ScrollHandle scroll = g.scroll;  // shares the list's position
    EXPECT_EQ(g.asked.back(), (std::pair<size_t, size_t>{1, 5}));  // row 0 sets the height, then rows 1..4
    // The content is 1000 × 24 = 24000 px tall, so the largest offset is 24000 - 100 = 23900.
    EXPECT_FLOAT_EQ(g.scroll.max_offset().y, 1000 * 24 - 100);
    struct Case {
        const char* what;
        std::function<void()> act;
        float offset;
        const char* row;
        float row_y;
    };
    // The wheel case expects a 60 px offset, which puts row 3 (top 72) at 12. Revealing row 500
    // below places its bottom at the view's bottom: offset 501 × 24 - 100 = 11924, row at 76.
    // Revealing row 20 above puts it at the top: offset 480. Index 5000 is past the end, so the
    // offset stops at 23900 with row 999 at 76.
    std::vector<Case> cases{
        {"wheel", [&] { t.scroll(w, {50, 50}, ScrollDelta{true, 0, -3}); }, 60, "rows/row#3", 72 - 60},
        {"reveal below", [&] { scroll.scroll_to_item(500); }, 501 * 24 - 100, "rows/row#500", 100 - 24},
        {"reveal above", [&] { scroll.scroll_to_item(20); }, 20 * 24, "rows/row#20", 0},
        {"past the end", [&] { scroll.scroll_to_item(5000); }, 1000 * 24 - 100, "rows/row#999", 100 - 24},
    };
    for (auto& c : cases) {
        c.act();
        // Every case is followed by a refresh and a draw so the new offset is laid out before it
        // is checked.
        w.refresh();
        t.draw();
        EXPECT_FLOAT_EQ(g.scroll.offset().y, c.offset) << c.what;
        expect_bounds(t, w, c.row, B(0, c.row_y, 200, 24));
        auto dumped = w.dump_tree();
        size_t rows = 0;
        // Counts occurrences of the row path prefix in the dump, which shows how many rows were
        // built for the 100 px view.
        for (size_t at = 0; (at = dumped.find("#rows/row#", at)) != std::string::npos; ++at) ++rows;
        EXPECT_LE(rows, 6u) << c.what;
    }
    // At the end the wheel passes on.
    auto before = g.scroll.offset();
    // The list is at its end after the last case, so this wheel step leaves the offset unchanged.
    t.scroll(w, {50, 50}, ScrollDelta{true, 0, -1});
    EXPECT_EQ(g.scroll.offset(), before);
}

}  // namespace
// Each item is wrapped in a 100 ms "fade" animation, and the progress that item 1 is drawn with is
// recorded in seen.
TEST(Lists, AnimationsInItemsRunFromWhenTheItemFirstShowed) {
    // The items are built at prepaint, every frame while an animation in them runs.
    test::TestApp t;
    std::vector<float> seen;
    ListState rows(3, ListAlignment::Top, 0);
    auto h = open(t, [&] {
        return AnyElement(div().w(px(200)).h(px(100)).flex_col().child(
            list(rows, [&](size_t i, Window&, App&) {
                return AnyElement(with_animation(div().h(px(10)), "fade", Animation{std::chrono::milliseconds(100)},
                                                 [&seen, i](Div d, float p) {
                                                     if (i == 1) seen.push_back(p);
                                                     return d;
                                                 }));
            }).flex_1()));
    });
    // The first frame draws item 1 with progress 0.
    ASSERT_EQ(seen, std::vector<float>{0});
    // Each 30 ms step advances progress by 0.3, counted from the frame where item 1 first showed,
    // so the items are built again on every frame.
    for (float want : {0.3f, 0.6f, 0.9f}) {
        t.advance_clock(std::chrono::milliseconds(30));
        EXPECT_NEAR(seen.back(), want, 1e-4);
    }
    // The total of 190 ms passes the 100 ms duration, so the progress stays at 1.
    t.advance_clock(std::chrono::milliseconds(100));
    EXPECT_NEAR(seen.back(), 1, 1e-4);
}
