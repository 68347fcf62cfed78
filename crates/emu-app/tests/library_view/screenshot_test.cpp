// A picture of a small library on a real window, written when KIVREL_LIBRARY_SHOT names a file
// and DISPLAY an X server (checked by eye; skipped otherwise).

#include <gtest/gtest.h>

#include <cstdlib>

#include "icons/icons.hpp"
#include "library_view/library_view.hpp"

namespace lv = kivrel::library_view;

namespace {

// The window's root, filled edge to edge by the library view, so the captured picture holds the
// library screen and nothing else.
struct Shot {
    uifw::Entity<lv::LibraryView> screen;
    uifw::AnyElement render(uifw::Window&, uifw::Context<Shot>&) { return uifw::div().size_full().child(uifw::view(screen)); }
};

TEST(LibraryShot, WritesAPictureOfAFewGames) {
    const char* out = std::getenv("KIVREL_LIBRARY_SHOT");
    // Both variables must be set: the path to write and an X display for a real SDL window;
    // otherwise the test is skipped and writes nothing.
    if (!out || !std::getenv("DISPLAY")) GTEST_SKIP() << "no display or no picture asked for";
    using kivrel::rom_info::Platform;
    kivrel::library::Library lib;
    auto add = [&](const char* title, Platform p, const char* path) {
        kivrel::library::Game g;
        g.title = title;
        g.platform = p;
        g.path = path;
        // Games are appended one at a time, so the grid shows them in this order.
        lib.append({g});
    };
    add("DMG Acid Test", Platform::Gb, "/games/dmg-acid2.gb");
    add("CGB Acid Test", Platform::Gbc, "/games/cgb-acid2.gbc");
    add("ARMWrestler", Platform::Nds, "/games/armwrestler.nds");
    add("The Legend of a Rather Long Advance Title", Platform::Gba, "/games/long.gba");
    add("Pocket Puzzle", Platform::N3ds, "/games/puzzle.3ds");

    auto app = uifw::App::create(uifw::Backend::Sdl);
    app->with_assets(kivrel::icons::Icons::source());
    uifw::WindowOptions o;
    o.bounds = uifw::WindowBounds::centered({720, 560});
    std::string path = out;
    std::optional<uifw::Entity<lv::LibraryView>> held;
    app->run([&](uifw::App& a) {
        auto h = a.open_window<Shot>(o, [&](uifw::Window&, uifw::App& b) {
            return b.new_entity<Shot>([&](uifw::Context<Shot>& cx) {
                auto screen = cx.app().new_entity<lv::LibraryView>([&](lv::LibraryView::Cx& lcx) {
                    return lv::LibraryView::create(lib, std::nullopt, std::nullopt, {.housekeeping = false}, lcx);
                });
                // The view's entity is kept outside the window so the timed task below can change
                // it after the window is open.
                held = screen;
                return Shot{screen};
            });
        });
        ASSERT_TRUE(h.ok());
        uint64_t id = h->id();
        // At 400 ms one tile gets a played time two hours back, and notify redraws it, so the
        // picture shows a played game beside unplayed ones.
        a.spawn_after(std::chrono::milliseconds(400), [&](uifw::App& app) {
             held->update(app, [](lv::LibraryView& v, lv::LibraryView::Cx& cx) {
                 v.pictures[kivrel::library::path_key("/games/armwrestler.nds")].played =
                     std::chrono::system_clock::now() - std::chrono::hours(2);
                 cx.notify();
             });
         }).detach();
        // At 800 ms, after the earlier change has had time to draw, the window is captured to the
        // asked path; the app quits even if the window is gone, which ends run.
        a.spawn_after(std::chrono::milliseconds(800), [id, path](uifw::App& app) {
             if (auto* w = app.window(id)) {
                 EXPECT_TRUE(w->capture_png(path).ok());
             }
             app.quit();
         }).detach();
    });
}

}  // namespace
