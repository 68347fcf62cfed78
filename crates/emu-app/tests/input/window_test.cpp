// Keys reaching the main window through the framework's headless driver.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "../common/temp_dir.hpp"
#include "uifw/test.hpp"
#include "view/emulator_view.hpp"
#include "view/input/wiring.hpp"

using kivrel::view::EmulatorView;

namespace {

// KIVREL_HOME points at a fresh temporary directory for the life of the test. The members must
// stay in this order, because home reads dir and home_env reads home.
class InputWindow : public ::testing::Test {
protected:
    kivrel_test::TempDir dir;
    std::filesystem::path home = dir.path();
    kivrel_test::ScopedEnv home_env{"KIVREL_HOME", home.string()};
    uifw::test::TestApp t;
};

}  // namespace

// Through the headless driver, a key held under "d" is stored as the control "key:d". A "1"
// released as "!" still clears "key:1", and after the last release both the controls and the
// pressed set are empty.
TEST_F(InputWindow, GameKeysAreHeldUntilReleasedByThePressName) {
    auto h = t.open_window<EmulatorView>({512, 768}, 1, [](uifw::Window& w, uifw::App& app) {
        return app.new_entity<EmulatorView>(
            [&](EmulatorView::Cx& cx) { return EmulatorView::create({}, std::nullopt, w, cx); });
    });
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
        v.game.run(std::make_unique<kivrel::view::Session>());
        // The view's focus handle must hold focus, or the driver's key events do not reach its
        // input.
        w.focus(v.focus);
        cx.notify();
    });
    // Lets the update and notify settle before the input state is read.
    t.run_until_parked();
    auto input = [&] { return h.root().read(t.app()).input; };
    ASSERT_TRUE(input());

    t.key_down(*t.app().window(h.id()), "d");
    EXPECT_TRUE(input()->in.controls.get("key:d"));
    EXPECT_EQ(input()->keys.pressed().count("d"), 1u);
    t.key_down(*t.app().window(h.id()), "1");
    t.key_up(*t.app().window(h.id()), "!");
    EXPECT_FALSE(input()->in.controls.get("key:1"));
    t.key_up(*t.app().window(h.id()), "d");
    EXPECT_TRUE(input()->in.controls.empty());
    EXPECT_TRUE(input()->keys.pressed().empty());
}
