/*
 * Tests the gamepad thread and how GameInput turns its pad events into commands. Script drives run
 * with a fake Facility and a fake clock, recording each requested timeout and, once its steps run
 * out, every PadEvent the thread sent. The Pump helper feeds Input and Move events through
 * pad_event with a PadGate and InputContext, and collects both hotkey actions and command lines.
 * The tests cover stick hysteresis, release on disconnect, pointer speed and poll timeouts,
 * modifier chords, per-pad maps, gates and the touch point.
 */
#include <gtest/gtest.h>

#include <deque>

#include "describe.hpp"
#include "gamepad/gamepad.hpp"
#include "view/input/input.hpp"

using namespace kivrel::gamepad;
using kivrel::bindings::HotkeyAction;
using kivrel::view::input::Commands;
using kivrel::view::input::GameInput;
using kivrel::view::input::InputContext;
using kivrel::view::input::PadGate;
using kivrel::view::input::TouchScreen;
using input_test::Lines;
using input_test::lines;

namespace {

const PadGuid GUID{0x03, 0x00, 0xab, 0xcd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff};
// ID is the text pad_id must produce from GUID; inputs() marks events whose pad differs from it.
const std::string ID = "0300abcd0000000000000000000000ff";

// A facility playing a script on a fake clock: each wait without a scripted event lasts its
// whole timeout. When the script ends it takes what the thread sent and drops the receiver.
struct Script {
    // An empty step is an idle wait that advances the clock by the whole timeout.
    std::deque<std::optional<FacilityEvent>> steps;
    std::chrono::steady_clock::time_point clock{};
    std::vector<int> timeouts;
    std::optional<PadReceiver> rx;
    std::vector<PadEvent> sent;

    std::vector<PadEvent> play() {
        auto [tx, r] = emu_core::channel<PadEvent>();
        rx.emplace(std::move(r));
        // The factory hands the thread a Fake bound to this script, and the clock lambda makes it
        // read the script's fake time.
        run(std::move(tx), [this]() -> emu_core::Result<std::unique_ptr<Facility>, std::string> {
            return std::unique_ptr<Facility>(std::make_unique<Fake>(*this));
        }, [this] { return clock; });
        return sent;
    }

    struct Fake : Facility {
        Script& s;
        explicit Fake(Script& s) : s(s) {}
        std::optional<FacilityEvent> wait(std::chrono::milliseconds timeout) override {
            s.timeouts.push_back(static_cast<int>(timeout.count()));
            if (s.steps.empty()) {
                while (auto e = s.rx->try_recv()) s.sent.push_back(*e);
                s.rx.reset();
                return std::nullopt;
            }
            auto e = std::move(s.steps.front());
            s.steps.pop_front();
            // Only idle steps move the clock, so scripted events take no time at all.
            if (!e) s.clock += timeout;
            return e;
        }
    };
};

// Every event uses handle 1 and GUID, so all of them come from the one pad.
FacilityEvent axis(Axis a, float v) {
    FacilityEvent e;
    e.kind = FacilityEvent::Kind::Axis;
    e.handle = 1;
    e.guid = GUID;
    e.axis = a;
    e.value = v;
    return e;
}

FacilityEvent button(const std::string& name, bool down) {
    FacilityEvent e;
    e.kind = down ? FacilityEvent::Kind::ButtonDown : FacilityEvent::Kind::ButtonUp;
    e.handle = 1;
    e.guid = GUID;
    e.button = name;
    return e;
}

std::vector<std::string> inputs(const std::vector<PadEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (auto* i = std::get_if<PadEvent::Input>(&e.kind))
            out.push_back((i->pressed ? "+" : "-") + i->input + (i->pad == ID ? "" : " (other pad)"));
    return out;
}

}  // namespace

TEST(GamepadThread, PadIdIsTheGuidInLowercaseHex) { EXPECT_EQ(pad_id(GUID), ID); }

TEST(GamepadThread, StickDirectionsHaveHysteresis) {
    Script s;
    // A direction is pressed from 0.5 and released only below 0.3: 0.45 does nothing, 0.5 presses,
    // 0.4 and 0.3 hold, 0.29 releases, -0.6 swaps right for left, -0.35 holds left and 0.0 lets
    // go.
    for (float v : {0.45f, 0.5f, 0.4f, 0.3f, 0.29f, 0.6f, -0.6f, -0.35f, 0.0f})
        s.steps.push_back(axis(Axis::LeftX, v));
    s.steps.push_back(axis(Axis::LeftY, 0.7f));
    EXPECT_EQ(inputs(s.play()), (std::vector<std::string>{"+LeftStickRight", "-LeftStickRight", "+LeftStickRight",
                                                          "-LeftStickRight", "+LeftStickLeft", "-LeftStickLeft",
                                                          "+LeftStickUp"}));
}

TEST(GamepadThread, DisconnectReleasesWhatThePadHolds) {
    Script s;
    s.steps.push_back(button("South", true));
    s.steps.push_back(button("Start", true));
    s.steps.push_back(button("Start", false));
    s.steps.push_back(axis(Axis::LeftY, -0.9f));
    FacilityEvent gone;
    gone.kind = FacilityEvent::Kind::Disconnected;
    gone.handle = 1;
    gone.guid = GUID;
    s.steps.push_back(gone);
    auto got = inputs(s.play());
    ASSERT_EQ(got.size(), 6u);
    // The two releases caused by the disconnect may come in either order, so only that tail is
    // sorted; Start was already up and is not released again.
    std::sort(got.begin() + 4, got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"+South", "+Start", "-Start", "+LeftStickDown", "-LeftStickDown",
                                             "-South"}));
}

TEST(GamepadThread, RightStickMovesThePointer) {
    struct Case {
        float x, y;
        float length;  // per second
    } cases[] = {{0.15f, 0, 0}, {0, 0.1f, 0}, {1, 0, 1}, {0, 1, 1}, {0.575f, 0, 0.25f}};
    for (const auto& c : cases) {
        Script s;
        s.steps.push_back(axis(Axis::RightX, c.x));
        s.steps.push_back(axis(Axis::RightY, c.y));
        // While the pointer moves, each wait lasts 8 ms, so 125 idle waits make exactly one second
        // of fake time.
        for (int i = 0; i < 125; ++i) s.steps.push_back(std::nullopt);
        auto sent = s.play();
        float dx = 0, dy = 0;
        for (const auto& e : sent)
            if (auto* m = std::get_if<PadEvent::Move>(&e.kind)) dx += m->dx, dy += m->dy;
        float expect = c.length * (c.length > 0 ? 1.0f : 0);
        EXPECT_NEAR(std::hypot(dx, dy), expect, 0.02f) << c.x << "," << c.y;
        if (c.y > 0.5f) { EXPECT_LT(dy, 0); }  // up on the stick is up on the screen
        // A moving pointer polls every 8 ms, while a still one waits 250 ms.
        EXPECT_EQ(s.timeouts.back(), c.length > 0 ? 8 : 250) << c.x << "," << c.y;
    }
}

TEST(GamepadThread, UnavailableFacility) {
    auto [tx, rx] = emu_core::channel<PadEvent>();
    testing::internal::CaptureStderr();
    run(std::move(tx), []() -> emu_core::Result<std::unique_ptr<Facility>, std::string> {
        return emu_core::err(std::string("no game controller subsystem"));
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kivrel: gamepads unavailable: no game controller subsystem\n");
    // After the facility fails, the thread prints the reason and ends, closing the channel.
    EXPECT_FALSE(rx.recv());  // the thread's end closed the channel
}

namespace {

struct Pump {
    GameInput in;
    InputContext cx;
    PadGate gate;
    std::vector<HotkeyAction> actions;

    Lines press(const std::string& input, bool down, const std::string& pad = ID) {
        Commands out;
        // Hotkey actions are returned, while commands for the game go into out.
        auto a = in.pad_event(PadEvent{PadEvent::Input{pad, input, down}}, gate, cx, out);
        actions.insert(actions.end(), a.begin(), a.end());
        return lines(out);
    }
    Lines move(float dx, float dy) {
        Commands out;
        in.pad_event(PadEvent{PadEvent::Move{dx, dy}}, gate, cx, out);
        return lines(out);
    }
};

}  // namespace

TEST(GamepadChords, SelectTappedAloneReachesTheGame) {
    Pump p;
    EXPECT_EQ(p.press("Select", true), Lines{});
    // Select is held back on press and sent as a press and release only once it is known to be no
    // chord.
    EXPECT_EQ(p.press("Select", false), (Lines{"Input 0 0x4", "Input 0 0x0"}));
}

TEST(GamepadChords, HotkeysRunAndGiveTheGameNothing) {
    Pump p;
    p.press("Select", true);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(p.press("RightTrigger", true), Lines{});
        EXPECT_EQ(p.press("RightTrigger", false), Lines{});
    }
    EXPECT_EQ(p.press("Select", false), Lines{});
    EXPECT_EQ(p.actions, (std::vector{HotkeyAction::SaveState, HotkeyAction::SaveState}));
}

TEST(GamepadChords, ModifierPassedOnWhenAnotherInputComesFirst) {
    Pump p;
    p.press("Select", true);
    // Another input arriving first passes Select on to the game, after which RightTrigger counts
    // as a game button (0x100) and not a hotkey.
    EXPECT_EQ(p.press("South", true), (Lines{"Input 0 0x4", "Input 0 0x6"}));
    EXPECT_EQ(p.press("RightTrigger", true), (Lines{"Input 0 0x106"}));
    EXPECT_TRUE(p.actions.empty());
    EXPECT_EQ(p.press("Select", false), (Lines{"Input 0 0x102"}));
}

TEST(GamepadChords, PerPadMapReplacesTheGamepadMap) {
    Pump p;
    p.in.bindings.gamepads[ID] = {{"North", kivrel::bindings::Held::of(emu_core::input::Button::A)}};
    EXPECT_EQ(p.press("South", true), Lines{});
    EXPECT_EQ(p.press("North", true), (Lines{"Input 0 0x1"}));
    // Only the listed pad uses its own map, so South does nothing there; a different pad keeps the
    // default map, and its South adds 0x2 to the A already held.
    EXPECT_EQ(p.press("South", true, "00000000000000000000000000000001"), (Lines{"Input 0 0x3"}));
}

TEST(GamepadChords, WindowAndMenuGates) {
    Pump p;
    p.press("East", true);
    p.gate.active = false;
    EXPECT_EQ(p.press("West", true), Lines{});
    // An inactive window ignores new presses but still delivers the release, so no button stays
    // held.
    EXPECT_EQ(p.press("East", false), (Lines{"Input 0 0x0"}));
    p.gate.active = true;
    p.press("East", true);
    p.gate.menu_open = true;
    // With the menu open even the release yields no command.
    EXPECT_EQ(p.press("East", false), Lines{});
}

TEST(GamepadPointer, MovesTheRememberedPointAcrossTheTouchScreen) {
    Pump p;
    EXPECT_EQ(p.move(1, 0), Lines{});  // no touch screen: nothing
    EXPECT_FALSE(p.in.touch_point);

    p.cx.touch_screen = TouchScreen{1, 256, 192};
    p.move(0.25f, 0);
    // The first move starts from the centre, 128,96; 0.25 moves it 48 units across, to 176.
    EXPECT_EQ(*p.in.touch_point, (std::pair{176.0f, 96.0f}));
    p.move(10, 10);
    // The point is clamped to the last pixel, 255,191.
    EXPECT_EQ(*p.in.touch_point, (std::pair{255.0f, 191.0f}));
    // The touch control presses where the stick left it.
    EXPECT_EQ(p.press("RightThumb", true), (Lines{"Input 0 0x0 touch 255,191"}));

    Pump turned;
    turned.cx.touch_screen = TouchScreen{1, 256, 192};
    turned.gate.rotation = 1;
    turned.move(0.25f, 0);
    // With rotation 1, the same sideways stick move goes up the screen instead, from 96 to 48.
    EXPECT_EQ(*turned.in.touch_point, (std::pair{128.0f, 48.0f}));

    Pump inactive;
    inactive.cx.touch_screen = TouchScreen{1, 256, 192};
    inactive.gate.active = false;
    inactive.move(1, 0);
    EXPECT_FALSE(inactive.in.touch_point);
}
