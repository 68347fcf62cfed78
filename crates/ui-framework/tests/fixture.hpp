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

inline void expect_bounds(test::TestApp& t, Window& w, const std::string& id, Bounds want) {
    auto b = t.bounds_of(w, id);
    ASSERT_TRUE(b.has_value()) << "no element " << id << "\n" << w.dump_tree();
    EXPECT_NEAR(b->origin.x, want.origin.x, 0.02) << id << "\n" << w.dump_tree();
    EXPECT_NEAR(b->origin.y, want.origin.y, 0.02) << id << "\n" << w.dump_tree();
    EXPECT_NEAR(b->size.width, want.size.width, 0.02) << id << "\n" << w.dump_tree();
    EXPECT_NEAR(b->size.height, want.size.height, 0.02) << id << "\n" << w.dump_tree();
}

}  // namespace uifw_test
