/*
 * Computes where one key press moves the in-game menu's focus and which row to show. The main page
 * is a grid of tiles filled row by row, with the Randomizer tile only when the shape has one. Each
 * sub-page handles its own keys, and Left returns to that page's tile on the main grid from Cheats
 * and from the Randomizer page's first two positions.
 */
#include "game_menu/navigation.hpp"

#include <algorithm>
#include <vector>

namespace kivrel::game_menu {

MenuFocus menu_move(const MenuFocus& f, const MenuShape& shape, std::string_view key, size_t& row) {
    bool left = key == "left" || key == "a", right = key == "right" || key == "d";
    bool up = key == "up" || key == "w", down = key == "down" || key == "s";
    // Zero columns count as one, so the divisions and row steps stay defined.
    size_t columns = std::max<size_t>(shape.columns, 1);
    std::vector<uint8_t> tiles{MenuFocus::Resume, MenuFocus::CheatsTile};
    if (shape.randomizer) tiles.push_back(MenuFocus::RandomizerTile);
    tiles.push_back(MenuFocus::StartOverTile);
    tiles.push_back(MenuFocus::CloseGame);
    auto position = [&](uint8_t tile) {
        auto it = std::find(tiles.begin(), tiles.end(), tile);
        return it == tiles.end() ? size_t{0} : static_cast<size_t>(it - tiles.begin());
    };
    auto main_on = [&](uint8_t tile) {
        row = position(tile) / columns;
        return MenuFocus{MenuFocus::Page::Main, tile};
    };
    MenuFocus n = f;
    switch (f.page) {
        case MenuFocus::Page::Main: {
            size_t count = tiles.size(), p = position(static_cast<uint8_t>(f.index));
            if (left && p > 0) --p;
            if (right && p + 1 < count) ++p;
            if (up && p >= columns) p -= columns;
            // Down needs a tile a full row below: with five tiles in four columns, position 0 goes
            // to 4 but position 1 stays where it is.
            if (down && p + columns <= count - 1) p += columns;
            return main_on(tiles[p]);
        }
        case MenuFocus::Page::Cheats:
            if (left) return main_on(MenuFocus::CheatsTile);
            if (up && n.index > 0) --n.index;
            // The index may reach `shape.cheats`, which is the edit row after the cheat rows.
            if (down && n.index < shape.cheats) ++n.index;
            row = n.index + (shape.cheats == 0 ? 1 : 0);
            return n;
        case MenuFocus::Page::StartOver:
            if (left) n.index = 0;
            if (right) n.index = 1;
            row = 1;
            return n;
        case MenuFocus::Page::Randomizer: {
            uint8_t last = shape.spoiler_log ? 2 : 1;
            if (up) n.index = 0;
            else if (down && n.index == 0) n.index = 1;
            else if (left && n.index <= 1) return main_on(MenuFocus::RandomizerTile);
            else if (left) n.index = 1;
            else if (right && n.index > 0 && n.index < last) ++n.index;
            row = n.index == 0 ? 0 : 2;
            return n;
        }
    }
    return n;
}

}  // namespace kivrel::game_menu
