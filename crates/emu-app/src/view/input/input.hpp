#pragma once
// What the player holds now and what the running session was last told: keys, the pointer and
// gamepads change the held-control table, and `sync` turns what changed into session commands.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings/bindings.hpp"
#include "bindings/controls.hpp"
#include "emu_core/video.hpp"
#include "emulator/command.hpp"
#include "gamepad/gamepad.hpp"
#include "view/input/chords.hpp"

namespace kivrel::view::input {

using Commands = std::vector<emulator::Command>;

struct TouchScreen {
    uint32_t index = 0;  // among all screens of the session
    uint16_t width = 0;
    uint16_t height = 0;
    bool operator==(const TouchScreen&) const = default;
};

// Built by every caller just before a sync or release.
struct InputContext {
    std::optional<TouchScreen> touch_screen;
    std::optional<double> fast_forward;  // none: as fast as possible
    double slow_motion = 0.5;
};

// The touch screen of the current player's console: `touch_index` is the core's touch screen
// within one console, `screens` every screen of the session in console order.
std::optional<TouchScreen> touch_screen_of(std::optional<uint32_t> touch_index,
                                           std::span<const emu_core::video::ScreenSize> screens, size_t players,
                                           size_t player);

struct PointerTouch {
    size_t placement = 0;  // position in the window's list of placed screens
    uint16_t x = 0;
    uint16_t y = 0;
    bool operator==(const PointerTouch&) const = default;
};

// Where the pad pump's events may go.
struct PadGate {
    bool active = true;      // the main window is the active window
    bool menu_open = false;  // the in-game menu is open
    uint8_t rotation = 0;    // the layout's quarter turns clockwise
};

class GameInput {
public:
    static constexpr float POINTER_SPEED = 192.0f;  // touch pixels per second at full deflection

    std::optional<PointerTouch> pointer_touch;
    controls::Controls controls;
    bool fast_forward_on = false;
    bool slow_motion_on = false;
    bindings::Bindings bindings;
    chords::Chords chords;
    uint32_t player = 0;
    std::optional<std::pair<float, float>> touch_point;  // where the touch control presses
    uint8_t mic_level = 0;

    // Appends Input, Turbo, Speed and Rewind, each only when it changed since the last send.
    void sync(const InputContext& cx, Commands& out);
    // Lets go of everything the current player holds, ending with Release of that player.
    void release_player_into(const InputContext& cx, Commands& out);
    // Releases, then restates the (empty) held state as one Input.
    Commands release_all(const InputContext& cx);
    // Gives the input to another console; none when nothing happens. `cx` is the old player's
    // context; `per_console` the session's bindings of each console (may be empty).
    std::optional<Commands> switch_player(uint32_t to, size_t players, bool menu_open, const InputContext& cx,
                                          std::span<const bindings::Bindings> per_console);
    // A new microphone level: the Input to send when it changed.
    std::optional<emulator::Command> microphone(uint8_t level);
    // The last sent state as one Input (traced as a send).
    emulator::Command resend();
    // One pad event as the main window's pump handles it; answers the hotkey actions to run
    // after the commands were sent.
    std::vector<bindings::HotkeyAction> pad_event(const gamepad::PadEvent& event, const PadGate& gate,
                                                  const InputContext& cx, Commands& out);

    // What decides repainting of the touch cursor.
    struct Look {
        bool touch_held = false;
        std::optional<std::pair<float, float>> point;
        bool operator==(const Look&) const = default;
    };
    Look look() const { return {last_.touch_held, touch_point}; }

    struct Sent {
        std::optional<emu_core::input::Touch> touch;
        uint16_t buttons = 0;
        uint16_t turbo = 0;
        uint8_t speed = 0;  // 0 normal, 1 fast-forward, 2 slow motion
        bool rewind = false;
        bool touch_held = false;
        bool blow = false;
        bool tilt = false;
    };
    const Sent& last_sent() const { return last_; }

private:
    emulator::Command restate() const;
    Sent last_;
};

std::string player_notice(uint32_t player);

}  // namespace kivrel::view::input
