/*
 * Checks three input helpers with table rows: a latch that keeps short presses and touches visible
 * for a minimum number of frames, a turbo that switches a held button on and off by a period, and
 * a script joypad override together with the text a failed script reports. frames_after feeds all
 * presses into a fresh Latch, then alternates shown() and age(), so each expected vector reads
 * frame by frame from the moment right after the presses. Turbo is driven the same way, with
 * pressed() read before each advance().
 */
#include <gtest/gtest.h>

#include <vector>

#include "latch/latch.hpp"
#include "scripting/scripting.hpp"
#include "turbo/turbo.hpp"

namespace {

using emu_core::PlayerInput;
using kivrel::latch::Latch;
using kivrel::turbo::Turbo;

// Raw button masks; the rows treat A (bit 0) differently from the directions in bits 4 to 7.
constexpr uint16_t A = 1u << 0;
constexpr uint16_t RIGHT = 1u << 4;
constexpr uint16_t LEFT = 1u << 5;
constexpr uint16_t UP = 1u << 6;
constexpr uint16_t DOWN = 1u << 7;

// Only buttons and touch are set; every other PlayerInput field keeps its default.
PlayerInput in(uint16_t buttons, std::optional<emu_core::input::Touch> touch = std::nullopt) {
    PlayerInput p;
    p.buttons = emu_core::Buttons(buttons);
    p.touch = touch;
    return p;
}

// The buttons shown for each of `frames` frames after the presses, ageing in between.
std::vector<uint16_t> frames_after(const std::vector<PlayerInput>& presses, int frames) {
    Latch l;
    for (auto& p : presses) l.press(p);
    std::vector<uint16_t> out;
    for (int i = 0; i < frames; ++i) {
        // Read before ageing, so the first entry is what shows right after every press has landed.
        out.push_back(l.shown().buttons.bits);
        l.age();
    }
    return out;
}

// Rows trace the rules: a tapped A shows for two frames, a tapped direction for one, a reversal
// shows only the new direction, both directions together stay together, and a direction still held
// keeps showing.
TEST(Latch, ShortPressesAndReversals) {
    struct Row {
        const char* what;
        std::vector<PlayerInput> presses;
        std::vector<uint16_t> shown;
    };
    std::vector<Row> rows = {
        {"tap A", {in(A), in(0)}, {A, A, 0}},
        {"tap right", {in(RIGHT), in(0)}, {RIGHT, 0, 0}},
        {"hold A", {in(A)}, {A, A, A}},
        {"right then left", {in(RIGHT), in(0), in(LEFT), in(0)}, {LEFT, 0}},
        {"left and right together", {in(LEFT | RIGHT), in(0)}, {LEFT | RIGHT, 0}},
        {"up then down", {in(UP), in(0), in(DOWN)}, {DOWN, DOWN}},
    };
    // Each row reads as many frames as its expected vector is long, so the row decides how far
    // ahead it looks.
    for (auto& r : rows) EXPECT_EQ(frames_after(r.presses, static_cast<int>(r.shown.size())), r.shown) << r.what;
}

TEST(Latch, TouchAndRelease) {
    Latch l;
    l.press(in(0, emu_core::input::Touch{10, 20}));
    // The touch is released at once, yet the three-frame minimum still holds.
    l.press(in(0));
    // A touch that begins stays for three frames.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(l.shown().touch.has_value()) << i;
        EXPECT_EQ(l.shown().touch->x, 10);
        l.age();
    }
    // Gone after the third age even though the live input never had a touch after the release.
    EXPECT_FALSE(l.shown().touch.has_value());

    // A touch arriving while one is shown sets no new mark: it goes with the live touch.
    l.press(in(0, emu_core::input::Touch{1, 1}));
    l.age();
    l.age();
    l.press(in(0, emu_core::input::Touch{2, 2}));
    l.age();
    l.press(in(0));
    EXPECT_FALSE(l.shown().touch.has_value());

    PlayerInput full = in(A | RIGHT, emu_core::input::Touch{5, 5});
    full.tilt = 1;
    full.loudness = 200;
    l.press(full);
    // Fields other than buttons and touch, such as loudness, show at once.
    EXPECT_EQ(l.shown().loudness, 200);
    // Release empties both the shown and the live input, touch and latched presses included.
    l.release();
    EXPECT_EQ(l.shown(), PlayerInput{});
    EXPECT_EQ(l.live(), PlayerInput{});
}

// A period of 0 is stored as 1; each pattern is `period` pressed frames, then `period` released
// frames, then it repeats.
TEST(Turbo, PeriodsAndRelease) {
    struct Row {
        uint8_t period;
        uint8_t stored;
        std::vector<uint16_t> pattern;
    };
    std::vector<Row> rows = {
        {0, 1, {A, 0, A, 0}},
        {1, 1, {A, 0, A, 0}},
        {2, 2, {A, A, 0, 0, A}},
        {3, 3, {A, A, A, 0, 0, 0, A}},
    };
    for (auto& r : rows) {
        Turbo t;
        t.start(A, r.period);
        EXPECT_EQ(t.period(), r.stored);
        std::vector<uint16_t> got;
        for (size_t i = 0; i < r.pattern.size(); ++i) {
            got.push_back(t.pressed());
            t.advance();
        }
        // Cast so a uint8_t period prints as a number rather than a character.
        EXPECT_EQ(got, r.pattern) << int(r.period);
    }
}

TEST(Turbo, LettingGoInThePressedHalfFinishesThatHalf) {
    Turbo t;
    t.start(A, 3);
    t.advance();      // second pressed frame next
    // Passing no buttons lets go; the pressed half already begun still completes (A, A) before the
    // output stays at 0.
    t.start(0, 3);    // the control is let go
    std::vector<uint16_t> got;
    for (int i = 0; i < 6; ++i) {
        got.push_back(t.pressed());
        t.advance();
    }
    EXPECT_EQ(got, (std::vector<uint16_t>{A, A, 0, 0, 0, 0}));

    // Clearing restarts held controls at phase 0 and stops the others.
    t.start(A, 3);
    t.advance();
    t.advance();
    t.advance();
    EXPECT_EQ(t.pressed(), 0);
    // Clear sends the still-held A back to phase 0, so it shows pressed again at once.
    t.clear();
    EXPECT_EQ(t.pressed(), A);
    // Release drops the held set too, so nothing can restart it.
    t.release();
    EXPECT_EQ(t.pressed(), 0);
    EXPECT_EQ(t.held(), 0);
}

TEST(Scripting, JoypadOverridesAndFailureTexts) {
    // Trace: LEFT|UP with the second mask's RIGHT|LEFT taken away is UP, then the first mask adds
    // A|RIGHT; RIGHT sits in both masks and ends up on.
    kivrel::scripting::Joypad pad{A | RIGHT, RIGHT | LEFT};
    EXPECT_EQ(pad.apply(LEFT | UP), A | RIGHT | UP);
    // A default Joypad passes the input through unchanged.
    EXPECT_EQ(kivrel::scripting::Joypad{}.apply(LEFT), LEFT);

    // A message that already begins with the name and a colon is kept whole; otherwise the name
    // and ": " are put in front.
    EXPECT_EQ(kivrel::scripting::failure("intro.lua", "intro.lua:3: attempt to call a nil value"),
              "intro.lua:3: attempt to call a nil value \u00B7 script stopped");
    EXPECT_EQ(kivrel::scripting::failure("intro.lua", "out of memory"),
              "intro.lua: out of memory \u00B7 script stopped");
    // A message that is only the name, with no colon, still gets the prefix.
    EXPECT_EQ(kivrel::scripting::failure("intro.lua", "intro.lua"), "intro.lua: intro.lua \u00B7 script stopped");
}

}  // namespace
