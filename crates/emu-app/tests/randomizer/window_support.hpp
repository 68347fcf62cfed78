#pragma once
// The Randomize window in a headless window of its own size, focused, over given candidates.
#include <optional>
#include <vector>

#include "randomize_window/randomize_window.hpp"
#include "uifw/test.hpp"

namespace randomizer_test {

inline uifw::WindowHandle<kivrel::randomize_window::RandomizeWindow> open_randomize_window(
    uifw::test::TestApp& t, const std::vector<kivrel::randomizer::Candidate>& list,
    const std::optional<std::filesystem::path>& path) {
    namespace rw = kivrel::randomize_window;
    return t.open_window<rw::RandomizeWindow>({520, 560}, 1, [&](uifw::Window& w, uifw::App& app) {
        return app.new_entity<rw::RandomizeWindow>([&](rw::RandomizeWindow::Cx& cx) {
            auto v = rw::RandomizeWindow::make(list, path);
            v.focus = cx.focus_handle();
            v.focus.focus(w);
            v.own_window = w.id();
            return v;
        });
    });
}

}  // namespace randomizer_test
