/*
 * Keeps the current player's held controls and turns them into session commands by comparing them
 * with what was last sent. Every key, pointer and pad change ends in `sync`. It folds the held
 * table into button and turbo bitmasks, a speed, rewind and a touch point, and appends only what
 * differs from `last_`. `restate` rebuilds one Input from `last_` alone, so state can be resent
 * without rereading controls. Switching players releases everything under the old bindings before
 * taking the new ones.
 */
#include "view/input/input.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "trace/trace.hpp"

namespace kivrel::view::input {

using bindings::HeldKind;
using emulator::Command;

// Screens are split into one group per console only when there are more screens than players.
// Example: 4 screens, 2 players, touch_index 1, player 1 gives per = 2 and index = 1 + 2 = 3. With
// 2 screens and 2 players there is one group, shared by every player.
std::optional<TouchScreen> touch_screen_of(std::optional<uint32_t> touch_index,
                                           std::span<const emu_core::video::ScreenSize> screens, size_t players,
                                           size_t player) {
    if (!touch_index) return std::nullopt;
    size_t s = screens.size();
    size_t p1 = std::max<size_t>(players, 1);
    size_t consoles = s > p1 ? p1 : 1;
    size_t per = s / consoles;
    size_t index = *touch_index + per * std::min(player, consoles - 1);
    if (index >= s) return std::nullopt;
    return TouchScreen{static_cast<uint32_t>(index), screens[index].width, screens[index].height};
}

// NaN and values at or below zero give 0; larger values are capped at 65535 and truncated.
static uint16_t to_u16(float v) {
    if (!(v > 0)) return 0;
    if (v >= 65535.0f) return 65535;
    return static_cast<uint16_t>(v);
}

void GameInput::sync(const InputContext& cx, Commands& out) {
    uint16_t buttons = 0, turbo = 0;
    bool fast = fast_forward_on, slow = slow_motion_on, rewind = false, touch = false, blow = false, tilt = false;
    for (const auto& [name, h] : controls.held()) {
        switch (h.kind) {
            case HeldKind::Button: buttons |= static_cast<uint16_t>(1u << h.button); break;
            case HeldKind::Turbo: turbo |= static_cast<uint16_t>(1u << h.button); break;
            case HeldKind::FastForward: fast = true; break;
            case HeldKind::SlowMotion: slow = true; break;
            case HeldKind::Rewind: rewind = true; break;
            case HeldKind::Touch: touch = true; break;
            case HeldKind::Blow: blow = true; break;
            case HeldKind::TiltGently: tilt = true; break;
        }
    }
    // Fast-forward wins when fast-forward and slow motion are both on.
    uint8_t speed = fast ? 1 : slow ? 2 : 0;
    std::optional<emu_core::input::Touch> point;
    // A pointer touch takes precedence over the touch control. The touch control starts at the
    // screen's centre, e.g. 256x192 gives (128, 96).
    if (pointer_touch) {
        point = emu_core::input::Touch{pointer_touch->x, pointer_touch->y};
    } else if (touch && cx.touch_screen) {
        if (!touch_point)
            touch_point = std::pair{static_cast<float>(cx.touch_screen->width / 2),
                                    static_cast<float>(cx.touch_screen->height / 2)};
        point = emu_core::input::Touch{to_u16(touch_point->first), to_u16(touch_point->second)};
    }
    if (buttons != last_.buttons || point != last_.touch || blow != last_.blow || tilt != last_.tilt) {
        last_.buttons = buttons;
        last_.blow = blow;
        last_.tilt = tilt;
        last_.touch = point;
        kivrel::trace::event("send", {buttons});
        out.emplace_back(restate());
    }
    if (turbo != last_.turbo) {
        last_.turbo = turbo;
        out.emplace_back(Command::Turbo{player, turbo, bindings.turbo_frames});
    }
    if (speed != last_.speed) {
        // Normal speed is 1.0; a fast-forward of none is passed on as none.
        std::optional<double> factor = 1.0;
        if (speed == 1) factor = cx.fast_forward;
        if (speed == 2) factor = cx.slow_motion;
        out.emplace_back(Command::Speed{factor});
    }
    if (rewind != last_.rewind) out.emplace_back(Command::Rewind{rewind});
    last_.speed = speed;
    last_.rewind = rewind;
    // Kept only for `look`; it is not part of the Input.
    last_.touch_held = touch;
}

Command GameInput::restate() const {
    emu_core::PlayerInput in;
    in.touch = last_.touch;
    in.buttons = emu_core::Buttons(last_.buttons);
    in.tilt = last_.tilt ? 1 : 0;
    // Blowing sends full loudness 255 whatever the microphone level is.
    in.loudness = last_.blow ? 255 : mic_level;
    return Command::Input{player, in};
}

void GameInput::release_player_into(const InputContext& cx, Commands& out) {
    pointer_touch.reset();
    controls.clear();
    chords.clear();
    // The sync sends the emptied state before Release, so the session sees every held button let
    // go.
    sync(cx, out);
    out.emplace_back(Command::Release{player});
}

Commands GameInput::release_all(const InputContext& cx) {
    Commands out;
    release_player_into(cx, out);
    kivrel::trace::event("send", {last_.buttons});
    // Sent again even though the sync may already have sent the same state.
    out.emplace_back(restate());
    return out;
}

std::optional<Commands> GameInput::switch_player(uint32_t to, size_t players, bool menu_open,
                                                 const InputContext& cx,
                                                 std::span<const bindings::Bindings> per_console) {
    if (players <= 1 || to >= players || to == player || menu_open) return std::nullopt;
    // The new bindings are copied first, while the release still runs under the old player and
    // bindings; a missing entry keeps the current bindings.
    std::optional<bindings::Bindings> next;
    if (to < per_console.size()) next = per_console[to];
    Commands out;
    release_player_into(cx, out);
    player = to;
    if (next) bindings = std::move(*next);
    kivrel::trace::event("send", {last_.buttons});
    out.emplace_back(restate());
    // After the release last_.turbo is 0, so this clears turbo for the new player with its own
    // turbo_frames.
    out.emplace_back(Command::Turbo{player, last_.turbo, bindings.turbo_frames});
    return out;
}

std::optional<Command> GameInput::microphone(uint8_t level) {
    if (level == mic_level) return std::nullopt;
    mic_level = level;
    kivrel::trace::event("send", {last_.buttons});
    return restate();
}

Command GameInput::resend() {
    kivrel::trace::event("send", {last_.buttons});
    return restate();
}

std::vector<bindings::HotkeyAction> GameInput::pad_event(const gamepad::PadEvent& event, const PadGate& gate,
                                                         const InputContext& cx, Commands& out) {
    std::vector<bindings::HotkeyAction> actions;
    if (const auto* mv = std::get_if<gamepad::PadEvent::Move>(&event.kind)) {
        if (!gate.active || gate.menu_open || !cx.touch_screen) return actions;
        float dx = mv->dx, dy = mv->dy, sx = dx, sy = dy;
        // Rotates the stick deflection into the screen's axes. Example: rotation 1 with the stick
        // right (dx 1, dy 0) gives sx 0, sy -1, which moves the point up.
        switch (gate.rotation & 3) {
            case 1: sx = dy, sy = -dx; break;
            case 2: sx = -dx, sy = -dy; break;
            case 3: sx = -dy, sy = dx; break;
            default: break;
        }
        float w = cx.touch_screen->width, h = cx.touch_screen->height;
        if (!touch_point)
            touch_point = std::pair{static_cast<float>(cx.touch_screen->width / 2),
                                    static_cast<float>(cx.touch_screen->height / 2)};
        // Each axis moves by deflection times POINTER_SPEED (0.5 moves 96) and stays within
        // 0..width-1; the max keeps a zero-sized screen at 0.
        touch_point->first = std::clamp(touch_point->first + sx * POINTER_SPEED, 0.0f, std::max(w - 1, 0.0f));
        touch_point->second = std::clamp(touch_point->second + sy * POINTER_SPEED, 0.0f, std::max(h - 1, 0.0f));
        sync(cx, out);
        return actions;
    }
    const auto& in = std::get<gamepad::PadEvent::Input>(event.kind);
    // Releases still pass while the window is inactive, so held controls can be let go; with the
    // menu open nothing passes.
    if (in.pressed && !gate.active) return actions;
    if (gate.menu_open) return actions;
    for (auto& e : chords.event(in.pad, in.input, in.pressed, bindings.hotkeys)) {
        if (auto* i = std::get_if<chords::Effect::Input>(&e.kind)) {
            const auto& map = bindings.pad_map(in.pad);
            std::optional<bindings::Held> control;
            // The control is none when this pad's map has no entry for the input.
            if (auto f = map.find(i->input); f != map.end()) control = f->second;
            controls.set("pad:" + in.pad + ":" + i->input, control, i->pressed);
            sync(cx, out);
        } else if (auto* c = std::get_if<chords::Effect::Control>(&e.kind)) {
            controls.set("pad:" + in.pad + ":" + c->input, c->control, true);
            sync(cx, out);
        } else {
            actions.push_back(std::get<chords::Effect::Action>(e.kind).action);
        }
    }
    return actions;
}

// Players are shown 1-based, so player 0 reads as "Controlling player 1".
std::string player_notice(uint32_t player) { return fmt::format("Controlling player {}", player + 1); }

}  // namespace kivrel::view::input
