// The Settings window opened from the main window under the headless driver: one window at a
// time, picks reaching the main window and settings.toml, the keyboard, and the OpenRouter buttons.

#include <gtest/gtest.h>

#include "../common/temp_dir.hpp"
#include "actions/actions.hpp"
#include "app/key_map.hpp"
#include "settings/settings.hpp"
#include "settings_window/settings_window.hpp"
#include "theme/theme.hpp"
#include "uifw/test.hpp"
#include "view/emulator_view.hpp"

using kivrel::settings_window::SettingsWindow;
using kivrel::view::EmulatorView;
namespace openrouter = kivrel::openrouter;

namespace {

// Fixture for one app per test. `home` is declared before `home_env` and `t` because members are
// built in declaration order: `home_env` reads `home.path()`, and KIVREL_HOME is set before the
// TestApp exists.
class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The router is installed in SetUp, before any test body opens a window. The Settings
        // window's OpenRouter buttons then have an entity to act on, and the tests read its
        // sign-in state and status through `router`.
        router = openrouter::OpenRouter::install(t.app(), emu_guide::key::KeyStore{home / "OpenRouter"},
                                                 emu_guide::api::Endpoints{"http://127.0.0.1:9"});
    }

    // This is where the tests expect the app to write settings.toml while KIVREL_HOME points at
    // `home`. Tests delete it to check that a pick saved nothing.
    std::filesystem::path settings_file() const {
        return home.path() / "Library/Application Support/kivrel/settings.toml";
    }
    // Records a non-fatal failure when the file cannot be loaded, then returns default settings so
    // the test goes on to its next check.
    kivrel::settings::Settings saved() {
        auto s = kivrel::settings::Settings::load(settings_file());
        EXPECT_TRUE(s);
        return s ? *s : kivrel::settings::Settings{};
    }

    // Opens the main window with an EmulatorView root built from empty settings and no game. Tests
    // that need the Settings window call this first.
    void open_main() {
        main = t.open_window<EmulatorView>({512, 768}, 1, [](uifw::Window& w, uifw::App& app) {
            return app.new_entity<EmulatorView>(
                [&](EmulatorView::Cx& cx) { return EmulatorView::create({}, std::nullopt, w, cx); });
        });
    }
    // Reads the main view at the moment of the call, so a call made after run_until_parked sees
    // every change applied so far.
    const EmulatorView& view() { return main.root().read(t.app()); }
    // Sends OpenSettings to the main window as a key binding would. It then runs pending work and
    // draws, so the Settings window exists and is laid out before any assertion.
    void open_settings() {
        t.dispatch_action(t.window(main.id()), kivrel::actions::OpenSettings{});
        t.run_until_parked();
        t.draw();
    }
    // Returns null both when the main view holds no handle and when its handle names a window that
    // has since closed, because `app().window` gives null for a closed id.
    uifw::Window* settings_window() {
        if (!view().settings_window) return nullptr;
        return t.app().window(view().settings_window->id());
    }
    // Dereferences the handle without a check, so settings must have been opened first.
    const SettingsWindow& settings_view() { return view().settings_window->root().read(t.app()); }
    // Sends a space-separated run of keystrokes to the Settings window, then settles and draws so
    // the effects of the picks can be read. The Settings window must be open.
    void keys(const std::string& strokes) {
        t.simulate_keystrokes(*settings_window(), strokes);
        t.run_until_parked();
        t.draw();
    }

    kivrel_test::TempDir home;
    kivrel_test::ScopedEnv home_env{"KIVREL_HOME", home.path().string()};
    uifw::test::TestApp t;
    uifw::Entity<openrouter::OpenRouter> router;
    // Stays empty until open_main. ClosesWhenTheMainWindowGoes clears it after removing the
    // window.
    uifw::WindowHandle<EmulatorView> main;
};

}  // namespace

TEST_F(SettingsWindowTest, OpenSettingsTwiceKeepsOneWindowAndOpensAfreshAfterClosing) {
    open_main();
    open_settings();
    ASSERT_NE(settings_window(), nullptr);
    const uint64_t first = settings_window()->id();
    EXPECT_EQ(t.app().windows().size(), 2u);
    // The Settings window has its own width of 720, not the main window's 512.
    EXPECT_EQ(settings_window()->viewport_size().width, 720);

    // A second OpenSettings while the window is open creates no new window; the same id remains.
    open_settings();
    EXPECT_EQ(t.app().windows().size(), 2u);
    EXPECT_EQ(settings_window()->id(), first);

    t.key_down(*settings_window(), "escape");  // the window is gone before the key comes up
    t.run_until_parked();
    EXPECT_EQ(t.app().windows().size(), 1u);
    ASSERT_TRUE(view().settings_window);  // kept, now stale

    // The stale handle does not block reopening: a new window with a different id appears, and the
    // count returns to two.
    open_settings();
    ASSERT_NE(settings_window(), nullptr);
    EXPECT_NE(settings_window()->id(), first);
    EXPECT_EQ(t.app().windows().size(), 2u);
}

TEST_F(SettingsWindowTest, KeyboardPicksAreSavedAtOnceAndCurrentPicksSaveNothing) {
    open_main();
    open_settings();
    keys("right");  // Arrangement is already... Stacked: Right picks Side by Side
    // A pick takes effect at once in the main view and in the file, with no confirm step.
    EXPECT_EQ(view().settings.layout.arrangement, kivrel::layout::Arrangement::Horizontal);
    EXPECT_EQ(saved().layout.arrangement, kivrel::layout::Arrangement::Horizontal);
    // Three downs move focus from row 0 to row 3, and Right picks that row's next choice. The test
    // expects the gap to become 16.
    keys("down down down right");
    EXPECT_EQ(settings_view().focused, 3u);
    EXPECT_EQ(view().settings.layout.gap, 16.0f);
    EXPECT_EQ(saved().layout.gap, 16.0f);
    // The Settings window's own copy of the settings is updated as well as the main view's.
    EXPECT_EQ(settings_view().settings.layout.gap, 16.0f);

    // Left at the first choice of a row picks nothing.
    std::filesystem::remove(settings_file());
    // Three ups return to row 0. Left then steps from Side by Side back to Stacked (Vertical),
    // which the next check shows is the row's first choice.
    keys("up up up left");
    EXPECT_EQ(view().settings.layout.arrangement, kivrel::layout::Arrangement::Vertical);
    keys("left");
    EXPECT_EQ(view().settings.layout.arrangement, kivrel::layout::Arrangement::Vertical);
    // The file is removed again so the existence check below shows that none of the following
    // three picks wrote anything.
    std::filesystem::remove(settings_file());
    (void)view().settings_window->update(t.app(), [](SettingsWindow& w, uifw::Window& win, SettingsWindow::Cx& cx) {
        w.pick(0, 0, win, cx);  // already current
        w.pick(99, 0, win, cx);  // past the end
        w.pick(10, 0, win, cx);  // the OpenRouter entry
    });
    // Settles before the check, so any save those picks queued would already have reached the
    // disk.
    t.run_until_parked();
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(SettingsWindowTest, EachStepReachesTheMainWindowAndTheFile) {
    open_main();
    open_settings();
    // Picks directly by entry and choice index, bypassing the keyboard. The indices follow the
    // rows: 2 rotation, 4 picture, 5 backdrop, 6 3D resolution, 7 controls, 8 thinking, 9 lookups,
    // 11 accent, 12 app icon. Entry 10 is OpenRouter and is skipped.
    auto pick = [&](size_t entry, size_t choice) {
        (void)view().settings_window->update(t.app(), [&](SettingsWindow& w, uifw::Window& win,
                                                          SettingsWindow::Cx& cx) { w.pick(entry, choice, win, cx); });
        t.run_until_parked();
        t.draw();
    };
    pick(2, 1);
    EXPECT_EQ(saved().layout.rotation, kivrel::layout::Rotation::Cw90);
    pick(4, 2);
    EXPECT_EQ(view().settings.picture, kivrel::settings::PictureStyle::Smooth);
    EXPECT_EQ(saved().picture, kivrel::settings::PictureStyle::Smooth);
    pick(5, 1);
    EXPECT_FALSE(saved().backdrop);
    // The test expects choice 6 of the 3D resolution row to be a fixed scale of 8.
    pick(6, 6);
    EXPECT_EQ(saved().resolution_3d, kivrel::picture::Resolution3d::fixed(8));
    pick(7, 1);
    EXPECT_FALSE(view().settings.controls);
    EXPECT_FALSE(saved().controls);
    pick(8, 3);
    EXPECT_EQ(saved().thinking, kivrel::settings::Thinking::High);
    pick(9, 1);
    EXPECT_FALSE(saved().lookups);
    pick(11, 1);
    EXPECT_EQ(saved().accent, kivrel::theme::Accent::Teal);
    // Picking an accent also changes theme::ACCENT itself, not only the saved value.
    EXPECT_EQ(kivrel::theme::ACCENT, kivrel::theme::accent_color(kivrel::theme::Accent::Teal));
    pick(12, 2);
    EXPECT_EQ(saved().app_icon, kivrel::settings::AppIcon::Ink);
    // A direct pick leaves focus on the entry it picked.
    EXPECT_EQ(settings_view().focused, 12u);
    // The window's copy follows every change.
    EXPECT_EQ(settings_view().settings, view().settings);
}

TEST_F(SettingsWindowTest, FollowsTheMainWindowAndTheSideBySideOverride) {
    open_main();
    open_settings();
    (void)main.update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
        v.settings.layout.gap = 48;
        v.fixed_layout = true;
        v.settings.layout.arrangement = kivrel::layout::Arrangement::Single;
        cx.notify();
    });
    t.run_until_parked();
    EXPECT_EQ(settings_view().settings.layout.gap, 48.0f);
    // While fixed_layout is set, the Settings window shows Side by Side even though the main
    // view's stored arrangement is Single.
    EXPECT_EQ(settings_view().settings.layout.arrangement, kivrel::layout::Arrangement::Horizontal);

    // Side by Side under the override changes nothing; another arrangement clears it.
    (void)view().settings_window->update(t.app(), [](SettingsWindow& w, uifw::Window& win, SettingsWindow::Cx& cx) {
        // Choice 1, Side by Side, matches what is shown, so the override stays and no file is
        // written.
        w.pick(0, 1, win, cx);
    });
    t.run_until_parked();
    EXPECT_TRUE(view().fixed_layout);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    (void)view().settings_window->update(t.app(), [](SettingsWindow& w, uifw::Window& win, SettingsWindow::Cx& cx) {
        // Choice 3, Hybrid, clears the override and is saved like any other pick.
        w.pick(0, 3, win, cx);
    });
    t.run_until_parked();
    EXPECT_FALSE(view().fixed_layout);
    EXPECT_EQ(view().settings.layout.arrangement, kivrel::layout::Arrangement::Hybrid);
    EXPECT_EQ(saved().layout.arrangement, kivrel::layout::Arrangement::Hybrid);
}

TEST_F(SettingsWindowTest, ClosesWhenTheMainWindowGoes) {
    open_main();
    open_settings();
    ASSERT_EQ(t.app().windows().size(), 2u);
    const uint64_t settings_id = settings_window()->id();
    // Removing the main window is expected to take the Settings window with it.
    t.window(main.id()).remove();
    // Clears the fixture's handle so nothing later refers to the removed window.
    main = {};
    t.run_until_parked();
    EXPECT_EQ(t.app().window(settings_id), nullptr);
}

TEST_F(SettingsWindowTest, OpenRouterButtons) {
    open_main();
    open_settings();
    // Enter on the OpenRouter entry while not connected starts the sign-in.
    keys("down down down down down down down down down down");
    EXPECT_EQ(settings_view().focused, 10u);
    EXPECT_FALSE(router.read(t.app()).signing_in());
    // Enter while not connected starts a sign-in, so the status becomes Connecting.
    keys("enter");
    EXPECT_TRUE(router.read(t.app()).signing_in());
    EXPECT_EQ(router.read(t.app()).status().kind, openrouter::Status::Kind::Connecting);
    // Enter again cancels it.
    keys("enter");
    EXPECT_FALSE(router.read(t.app()).signing_in());
    EXPECT_EQ(router.read(t.app()).status().kind, openrouter::Status::Kind::NotConnected);
    // Cancel with nothing pending and Disconnect with no key file change nothing and report no error.
    (void)view().settings_window->update(t.app(), [](SettingsWindow& w, uifw::Window& win, SettingsWindow::Cx& cx) {
        w.press(kivrel::settings_window::ConnectionButton::Cancel, win, cx);
        w.press(kivrel::settings_window::ConnectionButton::Disconnect, win, cx);
    });
    t.run_until_parked();
    EXPECT_EQ(router.read(t.app()).status().kind, openrouter::Status::Kind::NotConnected);
}

TEST_F(SettingsWindowTest, ControlWClosesOnlyTheSettingsWindow) {
    // Binds the app's default key map so ctrl-w resolves through the same bindings the app uses.
    t.app().bind_keys(kivrel::app::default_key_map());
    open_main();
    open_settings();
    ASSERT_NE(settings_window(), nullptr);
    const uint64_t settings_id = settings_window()->id();
    // Makes the Settings window the active one, so the check below shows that ctrl-w acts on that
    // window alone.
    settings_window()->activate();
    t.run_until_parked();
    ASSERT_EQ(t.app().active_window()->id(), settings_id);
    t.key_down(*settings_window(), "ctrl-w");
    t.run_until_parked();
    EXPECT_EQ(t.app().window(settings_id), nullptr);
    // The main window stays open.
    ASSERT_NE(t.app().window(main.id()), nullptr);
}
