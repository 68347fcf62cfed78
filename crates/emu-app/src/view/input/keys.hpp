#pragma once
// Where each key of the main window goes: the Guide's question field, the in-game menu, the
// library view or the running game as a held control.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "game_menu/navigation.hpp"
#include "view/input/input.hpp"

namespace kivrel::view::input {

enum class KeyTarget : uint8_t { Library = 0, Menu = 1, Game = 2, Guide = 3 };

struct Modifiers {
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool command = false;  // the Super key on Linux
    bool function = false;
};

struct KeyStroke {
    std::string key;  // the framework's key name: "a", "left", "escape", …
    Modifiers mods;
    bool repeat = false;  // the framework's auto-repeat flag
};

// What the window shows when a key arrives.
struct KeyScene {
    bool running = false;
    bool game_menu_open = false;
    bool app_menu_open = false;
    bool guide_focused = false;  // Guide panel shown and its question field focused
};

struct KeyDown {
    enum class Route : uint8_t {
        Swallow,      // a press that went elsewhere: nothing happens
        SwallowStop,  // likewise, and the event stops here (the question field must not see it)
        Guide,        // the event continues to the question field
        Library,      // hand to the library view with `repeat`
        Menu,         // the in-game menu keys with `repeat`
        OpenMenu,     // Escape: open the in-game menu
        Game,         // `commands` go to the session
    };
    Route route = Route::Swallow;
    bool repeat = false;
    Commands commands;
};

// The other character of a US shift pair ("1" ↔ "!"), none for other keys.
std::optional<std::string_view> shift_partner(std::string_view key);

class KeyRouter {
public:
    KeyDown key_down(const KeyStroke& stroke, const KeyScene& scene, GameInput& in, const InputContext& cx);
    Commands key_up(const std::string& key, GameInput& in, const InputContext& cx);
    Commands modifiers(const Modifiers& mods, const KeyScene& scene, GameInput& in, const InputContext& cx);

    const std::unordered_map<std::string, KeyTarget>& pressed() const { return pressed_; }

private:
    std::unordered_map<std::string, KeyTarget> pressed_;
};

// The in-game menu's own keys move its focus.
using game_menu::menu_move;
using game_menu::MenuFocus;
using game_menu::MenuShape;

}  // namespace kivrel::view::input

namespace kivrel::view::input {
// What opening the in-game menu tells the session: every held control let go, the core paused
// and the resume point saved.
Commands menu_opening(GameInput& in, const InputContext& cx);
}  // namespace kivrel::view::input
