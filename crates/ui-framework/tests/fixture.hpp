#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "uifw/app.hpp"
#include "uifw/test.hpp"

namespace uifw_test {

using namespace uifw;

// A root view whose tree comes from a function (rebuilt each frame), inside a window-sized block.
struct Scratch {
    std::function<AnyElement()> build;
    AnyElement render(Window&, Context<Scratch>&) { return div().child(build()); }
};

inline WindowHandle<Scratch> open(test::TestApp& t, std::function<AnyElement()> build, Size size = {400, 300},
                                  float scale = 1) {
    return t.open_window<Scratch>(size, scale, [build](Window&, App& app) {
        return app.new_entity<Scratch>([&](Context<Scratch>&) { return Scratch{build}; });
    });
}

inline Bounds B(float x, float y, float w, float h) { return {{x, y}, {w, h}}; }

// A 3 x 17 px bar blinking through `a`: opaque while the progress is below 0.5, clear from 0.5.
inline AnimationElement blinking_bar(Animation a) {
    return with_animation(div().w(px(3)).h(px(17)).bg(rgb(0x3366ff)), "blink", std::move(a),
                          [](Div d, float p) { return std::move(d).opacity(p < 0.5f ? 1.f : 0.f); });
}
// The opacity the last frame painted the bar with; nullopt when it painted none.
inline std::optional<float> bar_opacity(Window& w) {
    for (const auto& p : w.scene().primitives)
        if (const auto* q = std::get_if<Quad>(&p.kind); q && q->bounds.size.width == 3 && q->bounds.size.height == 17)
            return p.opacity;
    return std::nullopt;
}
// One turn of a 60 Hz loop on the test clock: the time of a frame passes, then due timers and dirty windows.
inline void loop_turn(test::TestApp& t) {
    t.app().advance_clock(std::chrono::nanoseconds(16'666'667));
    t.run_turn();
}

inline void expect_bounds(test::TestApp& t, Window& w, const std::string& id, Bounds want) {
    auto b = t.bounds_of(w, id);
    ASSERT_TRUE(b.has_value()) << "no element " << id << "\n" << w.dump_tree();
    EXPECT_NEAR(b->origin.x, want.origin.x, 0.02) << id << "\n" << w.dump_tree();
    EXPECT_NEAR(b->origin.y, want.origin.y, 0.02) << id << "\n" << w.dump_tree();
    EXPECT_NEAR(b->size.width, want.size.width, 0.02) << id << "\n" << w.dump_tree();
    EXPECT_NEAR(b->size.height, want.size.height, 0.02) << id << "\n" << w.dump_tree();
}

}  // namespace uifw_test
