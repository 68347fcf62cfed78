// The search field's blinking caret: what it shows over time and how often the window draws for it.

#include "fixture.hpp"

namespace {

// The opacity the last frame painted the caret with (a bar 16 px high and under 3 px wide inside the
// search field); nullopt when it painted none.
std::optional<float> caret_opacity(uifw::Window& w, uifw::Bounds field) {
    for (const auto& p : w.scene().primitives)
        if (const auto* q = std::get_if<uifw::Quad>(&p.kind)) {
            const uifw::Bounds& b = q->bounds;
            if (b.size.height == 16 && b.size.width > 0 && b.size.width < 3 && b.left() > field.left() &&
                b.right() < field.right() && b.top() > field.top() && b.bottom() < field.bottom())
                return p.opacity;
        }
    return std::nullopt;
}

}  // namespace

TEST(LibrarySearch, TheCaretShowsForHalfOfEachBlinkAndTheWindowDrawsOnlyWhenItTurns) {
    struct Case {
        const char* what;
        bool cached;  // the view in a cached view of its host
        bool typed;   // activated by typing a letter, else by a click on the empty field
    };
    for (const Case& c : {Case{"typed, drawn with its host", false, true},
                          Case{"clicked, in a cached view", true, false}}) {
        Fixture f({game("Zelda", Platform::Gb, "/games/zelda.gb"), game("Metroid", Platform::Gba, "/games/metroid.gba")},
                  {800, 600});
        uifw::Window& w = f.t.window(f.h.id());
        if (c.cached) {
            (void)f.h.update(f.t.app(), [](Host& host, uifw::Window&, uifw::Context<Host>& cx) {
                host.cached = true;
                cx.notify();
            });
            f.t.draw();
        }
        auto field = f.t.bounds_of(w, "search");
        ASSERT_TRUE(field) << w.dump_tree();
        ASSERT_FALSE(caret_opacity(w, *field)) << c.what << ": no caret before the field is active";
        if (c.typed)
            f.key("z", "z");
        else
            f.t.click(w, field->center());
        ASSERT_TRUE(f.with([](lv::LibraryView& v, lv::LibraryView::Cx&) { return v.search_active; })) << c.what;
        const uifw::Instant start = f.t.app().now();
        const int frames = f.t.frames_presented(w);
        // 636 turns of a 60 Hz loop on the test clock: ten blinks of 1.06 s.
        for (int i = 0; i < 636; ++i) {
            f.t.app().advance_clock(std::chrono::nanoseconds(16'666'667));
            f.t.run_turn();
            const bool shown = (f.t.app().now() - start) % std::chrono::milliseconds(1060) < std::chrono::milliseconds(530);
            ASSERT_EQ(caret_opacity(w, *field), shown ? 1.f : 0.f) << c.what << " at turn " << i;
        }
        EXPECT_EQ(f.t.frames_presented(w) - frames, 20) << c.what;
    }
}
