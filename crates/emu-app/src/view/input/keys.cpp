/*
 * Routes keyboard events to the library, a menu, the Guide or the game, and remembers where each
 * key's press went so that its repeats and release stay with that target. Keys bound for the game
 * set `key:` controls in GameInput and sync them. A release clears the control under the name its
 * press used.
 */
#include "view/input/keys.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace kivrel::view::input {

namespace {

// Unshifted and shifted characters of one key, used to match a release to its press when shift
// changed in between.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> SHIFT_PAIRS{{
    {"`", "~"}, {"1", "!"}, {"2", "@"}, {"3", "#"}, {"4", "$"}, {"5", "%"}, {"6", "^"},
    {"7", "&"}, {"8", "*"}, {"9", "("}, {"0", ")"}, {"-", "_"}, {"=", "+"}, {"[", "{"},
    {"]", "}"}, {"\\", "|"}, {";", ":"}, {"'", "\""}, {",", "<"}, {".", ">"}, {"/", "?"},
}};

// The order gives precedence: with no running game everything goes to the library, then open
// menus, then the focused Guide.
KeyTarget target_of(const KeyScene& s) {
    if (!s.running) return KeyTarget::Library;
    if (s.game_menu_open || s.app_menu_open) return KeyTarget::Menu;
    if (s.guide_focused) return KeyTarget::Guide;
    return KeyTarget::Game;
}

// Only the Guide target gets SwallowStop.
KeyDown swallow(KeyTarget target) {
    KeyDown d;
    d.route = target == KeyTarget::Guide ? KeyDown::Route::SwallowStop : KeyDown::Route::Swallow;
    return d;
}

}  // namespace

std::optional<std::string_view> shift_partner(std::string_view key) {
    for (const auto& [a, b] : SHIFT_PAIRS) {
        if (key == a) return b;
        if (key == b) return a;
    }
    return std::nullopt;
}

KeyDown KeyRouter::key_down(const KeyStroke& stroke, const KeyScene& scene, GameInput& in, const InputContext& cx) {
    KeyTarget target = target_of(scene);
    bool repeat = false;
    auto found = pressed_.empty() ? pressed_.end() : pressed_.find(stroke.key);
    // A key already down stays with its first target. Presses towards another target are
    // swallowed, and ones towards the same target are flagged as repeats. A repeat with no
    // recorded press is swallowed too.
    if (found != pressed_.end()) {
        if (found->second != target) return swallow(target);
        repeat = true;
    } else if (stroke.repeat) {
        return swallow(target);
    } else if (!stroke.mods.command) {
        pressed_.emplace(stroke.key, target);
    }

    KeyDown d;
    d.repeat = repeat;
    switch (target) {
        case KeyTarget::Guide: d.route = KeyDown::Route::Guide; return d;
        case KeyTarget::Library: d.route = KeyDown::Route::Library; return d;
        // With only the app menu open, the key falls through to the game route.
        case KeyTarget::Menu:
            if (scene.game_menu_open) {
                d.route = KeyDown::Route::Menu;
                return d;
            }
            break;
        case KeyTarget::Game: break;
    }
    d.route = KeyDown::Route::Game;
    // Repeats take the game route but set no control and send no command.
    if (repeat) return d;
    const auto& m = stroke.mods;
    if (stroke.key == "escape" && !m.control && !m.alt && !m.command) {
        d.route = KeyDown::Route::OpenMenu;
        return d;
    }
    if (!m.control && !m.command) {
        auto action = in.bindings.key_action(stroke.key);
        in.controls.set("key:" + stroke.key, action, true);
        in.sync(cx, d.commands);
    }
    return d;
}

Commands KeyRouter::key_up(const std::string& key, GameInput& in, const InputContext& cx) {
    std::string name = key;
    // A release not recorded under its own name takes its shift partner's record: '1' pressed,
    // then shift, then '!' released clears key:1.
    if (!pressed_.empty() && !pressed_.count(key))
        if (auto partner = shift_partner(key); partner && pressed_.count(std::string(*partner)))
            name = std::string(*partner);
    pressed_.erase(name);
    in.controls.set("key:" + name, std::nullopt, false);
    Commands out;
    in.sync(cx, out);
    return out;
}

Commands KeyRouter::modifiers(const Modifiers& mods, const KeyScene& scene, GameInput& in, const InputContext& cx) {
    // Shift counts as a game key only while the game is the target; otherwise key:shift is
    // released.
    bool counts = mods.shift && target_of(scene) == KeyTarget::Game;
    std::optional<bindings::Held> action;
    if (counts) action = in.bindings.key_action("shift");
    in.controls.set("key:shift", action, counts);
    Commands out;
    in.sync(cx, out);
    // Pressing command lets go of every key. The names are collected first so the held table is
    // not changed while it is being iterated.
    if (mods.command) {
        pressed_.clear();
        std::vector<std::string> keys;
        for (const auto& [name, held] : in.controls.held())
            if (name.rfind("key:", 0) == 0) keys.push_back(name);
        for (const auto& k : keys) in.controls.set(k, std::nullopt, false);
        in.sync(cx, out);
    }
    return out;
}

Commands menu_opening(GameInput& in, const InputContext& cx) {
    // Everything is released before pausing and saving checkpoint 0.
    Commands out = in.release_all(cx);
    out.emplace_back(emulator::Command::Debug{debugger::Command::Pause{}});
    out.emplace_back(emulator::Command::SaveCheckpoint{0});
    return out;
}

}  // namespace kivrel::view::input
