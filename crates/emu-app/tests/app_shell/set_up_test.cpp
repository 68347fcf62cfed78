// The application set-up on the headless framework: handlers, key map, menu bar, the main
// window, and the window actions acting on the active window.

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/actions.hpp"
#include "app/key_map.hpp"
#include "app/run.hpp"
#include "settings/settings.hpp"
#include "shell_fixture.hpp"
#include "theme/theme.hpp"
#include "uifw/test.hpp"
#include "view/emulator_view.hpp"

using namespace kivrel::app;

namespace {

// Members are built in order: the temporary home, then KIVREL_HOME pointing at it, then the app.
// The app therefore starts with the private home already set.
class AppSetUp : public ::testing::Test {
protected:
    // set_up changes the global accent from the saved settings, so it is reset to 0x0070B5 for
    // later tests.
    void TearDown() override { kivrel::theme::ACCENT = 0x0070B5; }
    shell_test::TempDir home;
    kivrel_test::ScopedEnv home_env{"KIVREL_HOME", home.path().string()};
    uifw::test::TestApp t;
};

TEST_F(AppSetUp, OpensOneMainWindowWithTheRememberedLook) {
    kivrel::settings::Settings s;
    s.accent = kivrel::theme::Accent::Violet;
    kivrel::settings::WindowPlace place;
    // A 100 × 100 size is below the minimum, so the window opens at 256 × 192.
    place.x = 100, place.y = 50, place.width = 100, place.height = 100;
    s.window = place;
    ASSERT_TRUE(s.save(home.path() / "Library/Application Support/kivrel/settings.toml"));

    set_up(t.app(), {}, std::nullopt, std::string("Client"));
    t.run_until_parked();
    ASSERT_EQ(t.app().windows().size(), 1u);
    EXPECT_EQ(t.app().windows()[0]->viewport_size(), (uifw::Size{256, 192}));
    // The default key map, then the Guide composer's bindings in one batch after it.
    const auto& keys = t.app().keymap().bindings();
    const size_t own = default_bindings().size();
    // The count of 45 is the composer's batch, and the first and last names pin where that batch
    // sits.
    ASSERT_EQ(keys.size(), own + 45u);
    EXPECT_EQ(keys[own].action->name(), "guide_composer::Submit");
    EXPECT_EQ(keys.back().action->name(), "guide_composer::ShowCharacterPalette");
    EXPECT_EQ(t.app().menus().size(), 5u);
    // The saved Violet accent has been applied to the global colour.
    EXPECT_EQ(kivrel::theme::ACCENT, 0x6D4AD6u);
    const auto& calls = t.recorded_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "activate"), calls.end());
}

TEST_F(AppSetUp, CloseWindowOnTheLastWindowQuits) {
    set_up(t.app(), {}, std::nullopt, std::nullopt);
    t.run_until_parked();
    ASSERT_EQ(t.app().windows().size(), 1u);
    // About opens a second window without ending the app.
    t.app().dispatch_menu_action(About());
    t.run_until_parked();
    ASSERT_EQ(t.app().windows().size(), 2u);
    EXPECT_FALSE(t.app().quitting());

    // The About window is active: closing it leaves the main window.
    t.app().dispatch_menu_action(CloseWindow());
    t.run_until_parked();
    ASSERT_EQ(t.app().windows().size(), 1u);
    EXPECT_FALSE(t.app().quitting());

    t.app().windows()[0]->activate();
    t.run_until_parked();
    if (!t.app().active_window()) GTEST_SKIP() << "the headless framework keeps no active window";
    t.app().dispatch_menu_action(CloseWindow());
    t.run_until_parked();
    // Closing the last window both removes it and makes the app quit.
    EXPECT_TRUE(t.app().windows().empty());
    EXPECT_TRUE(t.app().quitting());
}

TEST_F(AppSetUp, QuitEndsTheAppWithoutAWindow) {
    // Only the handlers are registered, so the app has no window at all.
    register_app_handlers(t.app());
    // Each action is allocated on the heap so it is dispatched through the base pointer, then
    // freed.
    for (const uifw::Action* a : std::initializer_list<const uifw::Action*>{new Zoom(), new Minimize(), new CloseWindow()}) {
        t.app().dispatch_menu_action(*a);  // no window: nothing happens
        delete a;
    }
    t.run_until_parked();
    // Window actions with no window do not quit the app, not even CloseWindow.
    EXPECT_FALSE(t.app().quitting());
    t.app().dispatch_menu_action(Quit());
    t.run_until_parked();
    EXPECT_TRUE(t.app().quitting());
}

}  // namespace
