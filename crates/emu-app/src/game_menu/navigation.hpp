#pragma once
// Moving the keyboard focus of the in-game menu between its tiles, rows and buttons.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kivrel::game_menu {

// Keyboard focus of the in-game menu.
struct MenuFocus {
    enum class Page : uint8_t { Main = 0, Cheats = 1, StartOver = 2, Randomizer = 3 };
    enum Tile : uint8_t { Resume = 0, CheatsTile = 1, RandomizerTile = 2, StartOverTile = 3, CloseGame = 4 };
    Page page = Page::Main;
    size_t index = 0;  // tile of the main page, else row or button
    bool operator==(const MenuFocus&) const = default;
};

struct MenuShape {
    size_t cheats = 0;          // cheat rows (the edit row comes after them)
    bool randomizer = false;    // the Randomizer tile exists
    bool spoiler_log = false;   // the Randomizer page shows its second button
    size_t columns = 4;         // tile columns of the main page
};

// Moves the focus for a key other than Return, Space and Escape; `row` becomes the row to show.
MenuFocus menu_move(const MenuFocus& focus, const MenuShape& shape, std::string_view key, size_t& row);

}  // namespace kivrel::game_menu
