// Keys reaching the main window through the framework's headless driver.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "uifw/test.hpp"
#include "view/emulator_view.hpp"
#include "view/input/wiring.hpp"

using kivrel::view::EmulatorView;

namespace {

class InputWindow : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kivrel-input-XXXXXX";
        home = mkdtemp(tmpl);
        setenv("KIVREL_HOME", home.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KIVREL_HOME");
        std::filesystem::remove_all(home);
    }

    std::filesystem::path home;
    uifw::test::TestApp t;
};

}  // namespace

TEST_F(InputWindow, GameKeysAreHeldUntilReleasedByThePressName) {
    auto h = t.open_window<EmulatorView>({512, 768}, 1, [](uifw::Window& w, uifw::App& app) {
        return app.new_entity<EmulatorView>(
            [&](EmulatorView::Cx& cx) { return EmulatorView::create({}, std::nullopt, w, cx); });
    });
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
        v.game.run(std::make_unique<kivrel::view::Session>());
        w.focus(v.focus);
        cx.notify();
    });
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
