/*
 * Tests GameInput's table of held controls: controls.set records each named source's Held value,
 * and sync turns the whole table into commands, sending only what changed. The tests cover how
 * speed controls combine, the touch control, one button held from two sources, and turbo, rewind,
 * blowing and tilt. They also cover release_all, switching player, microphone level and picking
 * the touch screen of the current player's console.
 */
#include <gtest/gtest.h>

#include "describe.hpp"
#include "view/input/input.hpp"

using namespace kivrel::view::input;
using kivrel::bindings::Held;
using kivrel::bindings::HeldKind;
using B = emu_core::input::Button;
using input_test::Lines;
using input_test::lines;

namespace {

InputContext ds_context() {
    InputContext cx;
    cx.touch_screen = TouchScreen{1, 256, 192};
    cx.fast_forward = 4.0;
    cx.slow_motion = 0.5;
    return cx;
}

// Records one source's state, then syncs and returns only the commands that change produced.
Lines step(GameInput& in, const InputContext& cx, const std::string& name, std::optional<Held> h, bool down) {
    in.controls.set(name, h, down);
    Commands out;
    in.sync(cx, out);
    return lines(out);
}

}  // namespace

TEST(HeldControls, SpeedFoldsFastOverSlow) {
    GameInput in;
    auto cx = ds_context();
    auto ff = Held::make(HeldKind::FastForward), slow = Held::make(HeldKind::SlowMotion);
    EXPECT_EQ(step(in, cx, "key:tab", ff, true), (Lines{"Speed 4"}));
    // Fast forward wins while both are held, so adding slow motion sends nothing.
    EXPECT_EQ(step(in, cx, "key:1", slow, true), Lines{});
    EXPECT_EQ(step(in, cx, "key:tab", {}, false), (Lines{"Speed 0.5"}));
    EXPECT_EQ(step(in, cx, "key:1", {}, false), (Lines{"Speed 1"}));

    in.fast_forward_on = true;
    // The fast_forward_on toggle takes effect at the next sync, even one caused by an unrelated
    // key.
    EXPECT_EQ(step(in, cx, "key:x", {}, false), (Lines{"Speed 4"}));
    EXPECT_EQ(step(in, cx, "key:1", slow, true), Lines{});

    GameInput unlimited;
    cx.fast_forward.reset();
    EXPECT_EQ(step(unlimited, cx, "key:tab", ff, true), (Lines{"Speed unlimited"}));
}

TEST(HeldControls, TouchControlStartsAtTheCentreAndOnlyWithATouchScreen) {
    GameInput in;
    auto cx = ds_context();
    // The touch control starts at the centre of a 256 by 192 screen.
    EXPECT_EQ(step(in, cx, "key:t", Held::make(HeldKind::Touch), true), (Lines{"Input 0 0x0 touch 128,96"}));
    ASSERT_TRUE(in.touch_point);
    EXPECT_EQ(*in.touch_point, (std::pair{128.0f, 96.0f}));
    EXPECT_TRUE(in.look().touch_held);

    GameInput gb;
    InputContext none;
    EXPECT_EQ(step(gb, none, "key:t", Held::make(HeldKind::Touch), true), Lines{});
    EXPECT_FALSE(gb.touch_point);
}

TEST(HeldControls, OneButtonFromTwoSourcesStaysHeldUntilBothLetGo) {
    GameInput in;
    auto cx = ds_context();
    EXPECT_EQ(step(in, cx, "key:k", Held::of(B::A), true), (Lines{"Input 0 0x1"}));
    EXPECT_EQ(step(in, cx, "pad:00:East", Held::of(B::A), true), Lines{});
    // The button stays down while any source still holds it.
    EXPECT_EQ(step(in, cx, "key:k", {}, false), Lines{});
    EXPECT_EQ(step(in, cx, "pad:00:East", {}, false), (Lines{"Input 0 0x0"}));
}

TEST(HeldControls, TurboAndRewindAndBlowAndTilt) {
    GameInput in;
    auto cx = ds_context();
    EXPECT_EQ(step(in, cx, "k1", Held::turbo(B::A), true), (Lines{"Turbo 0 0x1 3"}));
    // Turbo masks combine, 0x1 and 0x2 giving 0x3, with the default period of 3.
    EXPECT_EQ(step(in, cx, "k2", Held::turbo(B::B), true), (Lines{"Turbo 0 0x3 3"}));
    EXPECT_EQ(step(in, cx, "k1", {}, false), (Lines{"Turbo 0 0x2 3"}));
    EXPECT_EQ(step(in, cx, "k3", Held::make(HeldKind::Rewind), true), (Lines{"Rewind true"}));
    EXPECT_EQ(step(in, cx, "k4", Held::make(HeldKind::Blow), true), (Lines{"Input 0 0x0 loud 255"}));
    // Tilt adds to the blow that is still held, so the loudness stays 255.
    EXPECT_EQ(step(in, cx, "k5", Held::make(HeldKind::TiltGently), true), (Lines{"Input 0 0x0 tilt loud 255"}));
    // An unchanged table sends nothing.
    EXPECT_EQ(step(in, cx, "k9", {}, false), Lines{});
}

TEST(HeldControls, ReleaseAll) {
    GameInput fresh;
    auto cx = ds_context();
    EXPECT_EQ(lines(fresh.release_all(cx)), (Lines{"Release 0", "Input 0 0x0"}));

    GameInput in;
    in.controls.set("key:d", Held::of(B::Right), true);
    in.controls.set("key:r", Held::make(HeldKind::Rewind), true);
    in.pointer_touch = PointerTouch{0, 5, 6};
    Commands sink;
    in.sync(cx, sink);
    in.mic_level = 40;
    // Buttons and rewind are dropped while the microphone level of 40 is kept; the table is
    // emptied and the pointer touch cleared.
    EXPECT_EQ(lines(in.release_all(cx)), (Lines{"Input 0 0x0 loud 40", "Rewind false", "Release 0", "Input 0 0x0 loud 40"}));
    EXPECT_TRUE(in.controls.empty());
    EXPECT_FALSE(in.pointer_touch);
}

TEST(HeldControls, SwitchPlayer) {
    GameInput in;
    InputContext cx;
    in.controls.set("key:d", Held::of(B::Right), true);
    Commands sink;
    in.sync(cx, sink);
    std::vector<kivrel::bindings::Bindings> per(2);
    per[1].turbo_frames = 5;

    EXPECT_FALSE(in.switch_player(1, 2, true, cx, per));   // menu open
    EXPECT_FALSE(in.switch_player(0, 2, false, cx, per));  // current player
    EXPECT_FALSE(in.switch_player(1, 1, false, cx, per));  // one player
    EXPECT_FALSE(in.switch_player(2, 2, false, cx, per));  // no such player

    // The old player's buttons are cleared before the console is released, then the new player
    // starts empty with turbo period 5 taken from their own bindings.
    auto out = in.switch_player(1, 2, false, cx, per);
    ASSERT_TRUE(out);
    EXPECT_EQ(lines(*out), (Lines{"Input 0 0x0", "Release 0", "Input 1 0x0", "Turbo 1 0x0 5"}));
    EXPECT_EQ(in.player, 1u);
    EXPECT_EQ(in.bindings.turbo_frames, 5);
    EXPECT_EQ(player_notice(in.player), "Controlling player 2");
}

TEST(HeldControls, MicrophoneLevel) {
    GameInput in;
    EXPECT_EQ(input_test::line(*in.microphone(30)), "Input 0 0x0 loud 30");
    // A second call with an unchanged level returns nothing.
    EXPECT_FALSE(in.microphone(30));
}

TEST(HeldControls, TouchScreenOfThePlayersConsole) {
    std::vector<emu_core::video::ScreenSize> ds2{{256, 192}, {256, 192}, {256, 192}, {256, 192}};
    std::vector<emu_core::video::ScreenSize> gb{{160, 144}};
    struct Case {
        std::optional<uint32_t> touch;
        std::span<const emu_core::video::ScreenSize> screens;
        size_t players, player;
        std::optional<uint32_t> index;
    } cases[] = {
        {1, std::span(ds2).first(2), 1, 0, 1},
        {1, ds2, 2, 0, 1},
        {1, ds2, 2, 1, 3},
        {std::nullopt, gb, 1, 0, std::nullopt},
        {1, gb, 1, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = touch_screen_of(c.touch, c.screens, c.players, c.player);
        EXPECT_EQ(t ? std::optional(t->index) : std::nullopt, c.index) << c.players << " " << c.player;
    }
}
