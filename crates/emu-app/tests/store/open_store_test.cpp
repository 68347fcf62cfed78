// The "kivrel::OpenStore" action of the main window.

#include <gtest/gtest.h>

#include "../common/temp_dir.hpp"
#include "../support/bare_session.hpp"
#include "actions/actions.hpp"
#include "keys/keys.hpp"
#include "library/pictures.hpp"
#include "library_view/library_view.hpp"
#include "uifw/test.hpp"
#include "view/emulator_view.hpp"
#include "view_fixture.hpp"

using kivrel::view::EmulatorView;
namespace lv = kivrel::library_view;

// With a game running, OpenStore leaves the store closed and sets a notice naming the close
// shortcut. After close_game the same action opens the store.
TEST(OpenStore, OpensTheStoreWithoutAGameAndTellsTheKeyWithOne) {
    kivrel_test::TempDir dir;
    kivrel_test::ScopedEnv home("KIVREL_HOME", dir.path().string());
    // The cache root comes from KIVREL_HOME, and empty catalogs are cached there so the store
    // reads no catalog from the network.
    ASSERT_TRUE(kivrel::library::cache_root());
    store_test::fresh_empty_catalogs(*kivrel::library::cache_root());
    uifw::test::TestApp t;
    lv::LibraryView::Options library;
    // A look-up job that does nothing, set as an app global before the window is opened.
    library.look_up_job = [](const auto&, const auto&, auto&, const auto&) {};
    t.app().set_global(std::move(library));
    auto h = t.open_window<EmulatorView>({800, 600}, 1, [](uifw::Window& w, uifw::App& app) {
        return app.new_entity<EmulatorView>(
            [&](EmulatorView::Cx& cx) { return EmulatorView::create({}, std::nullopt, w, cx); });
    });
    t.run_until_parked();
    t.draw();
    // Reads store_open from the library view that the emulator view holds.
    auto store_open = [&] {
        bool open = false;
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
            open = v.library_view(cx).read(cx.app()).store_open;
        });
        return open;
    };

    (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
        // Starts a bare Game Boy session so a game is running when the action arrives.
        v.game.run(kivrel_test::bare_session(emu_core::System::Gb, dir.path()));
        cx.notify();
    });
    t.draw();
    t.dispatch_action(*t.app().window(h.id()), kivrel::actions::OpenStore());
    t.run_until_parked();
    EXPECT_FALSE(store_open());
    std::optional<std::string> notice;
    (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) { notice = v.notice(); });
    EXPECT_EQ(notice, "Close the game with " + kivrel::keys::shortcut("secondary-w") + " to open the store");

    (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) { v.close_game(w, cx); });
    t.run_until_parked();
    t.draw();
    t.dispatch_action(*t.app().window(h.id()), kivrel::actions::OpenStore());
    t.run_until_parked();
    EXPECT_TRUE(store_open());
}
