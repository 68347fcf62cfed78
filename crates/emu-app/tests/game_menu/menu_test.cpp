// The in-game menu's model: tile columns by width, focus moves, choosing and going back.

#include <gtest/gtest.h>

#include "game_menu/game_menu.hpp"

using namespace kivrel::game_menu;
using K = GameMenuEvent::Kind;

namespace {

// The window width that gives a sheet content width of c (narrower than the widest sheet).
float window_for(float c) { return c + 34 + 32; }

// Cheats alternate on for even indexes and off for odd ones.
GameMenu menu(size_t cheats, bool randomizer, size_t columns = 4) {
    GameMenu m;
    for (size_t i = 0; i < cheats; ++i) m.cheats.push_back({"cheat " + std::to_string(i), i % 2 == 0});
    if (randomizer) m.randomizer = RandomizerRow{};
    m.columns = columns;
    return m;
}

}  // namespace

// window_for adds back the margins, so content always equals the case width. Every threshold is
// where a tile reaches 64 px, with gaps of 8: 352 px over 5 columns gives (352-32)/5 = 64, 208
// over 3 gives (208-16)/3 = 64, and 280 over 4 gives (280-24)/4 = 64. Half a pixel less drops to
// the next smaller count.
TEST(GameMenuColumns, ByContentWidth) {
    struct Case {
        float content;
        size_t tiles;
        size_t columns;
    } cases[] = {
        {386, 5, 5}, {352, 5, 5}, {351.5f, 5, 3}, {208, 5, 3}, {207.5f, 5, 2}, {150, 5, 2},
        {280, 4, 4}, {279.5f, 4, 2}, {120, 4, 2},
    };
    for (const auto& c : cases) {
        auto got = columns_for(window_for(c.content), c.tiles);
        EXPECT_FLOAT_EQ(got.content, c.content);
        EXPECT_EQ(got.columns, c.columns) << c.content << " px, " << c.tiles << " tiles";
        EXPECT_FLOAT_EQ(got.tile_width, (c.content - 8 * (c.columns - 1)) / c.columns);
    }
    // The widest sheet is 420 px, whatever the window.
    EXPECT_FLOAT_EQ(columns_for(1600, 5).sheet, 420);
    EXPECT_FLOAT_EQ(columns_for(1600, 5).content, 386);
}

TEST(GameMenuKeys, MainPageMovesByColumns) {
    auto m = menu(0, true, 3);  // [Resume, Cheats, Randomizer] [Restart, Library]
    struct Case {
        MenuTile from;
        const char* key;
        MenuTile to;
        size_t row;
    } cases[] = {
        {MenuTile::Cheats, "down", MenuTile::Library, 1},     {MenuTile::Randomizer, "s", MenuTile::Randomizer, 0},
        {MenuTile::Library, "up", MenuTile::Cheats, 0},       {MenuTile::Resume, "left", MenuTile::Resume, 0},
        {MenuTile::Library, "right", MenuTile::Library, 1},   {MenuTile::Randomizer, "d", MenuTile::Restart, 1},
        {MenuTile::Restart, "down", MenuTile::Restart, 1},    {MenuTile::Resume, "q", MenuTile::Resume, 0},
    };
    // Down from a column with no tile below stays put. Right from a row's end moves to the next
    // row's first tile, but never past the last tile. Left from the first tile stays put, and q
    // moves nothing. s and d act like down and right.
    for (const auto& c : cases) {
        m.focus = MenuPart::tile(c.from);
        m.navigate(c.key);
        EXPECT_EQ(m.focus, MenuPart::tile(c.to)) << c.key;
        EXPECT_EQ(m.shown_row(), c.row) << c.key;
    }
}

// Resume and Library return events at once. Restart only opens the start-over page: choice 1
// erases progress, and choice 0 cancels back to the tile. step_back from a page returns to its
// tile, and from the main page it closes the menu.
TEST(GameMenuKeys, TilesChooseAndBackReturnsToTheirTile) {
    auto m = menu(2, false);
    EXPECT_EQ(m.pick(MenuPart::tile(MenuTile::Resume)), (GameMenuEvent{K::Close, 0}));
    EXPECT_EQ(m.pick(MenuPart::tile(MenuTile::Library)), (GameMenuEvent{K::CloseGame, 0}));

    EXPECT_EQ(m.pick(MenuPart::tile(MenuTile::Restart)), std::nullopt);
    EXPECT_EQ(m.focus, MenuPart::start_over(0));
    EXPECT_EQ(page_title(m), "Start over?");
    m.navigate("d");
    EXPECT_EQ(m.focus, MenuPart::start_over(1));
    EXPECT_EQ(m.pick(m.focus), (GameMenuEvent{K::EraseProgress, 0}));
    // Cancel returns to the Restart tile.
    EXPECT_EQ(m.pick(MenuPart::start_over(0)), std::nullopt);
    EXPECT_EQ(m.focus, MenuPart::tile(MenuTile::Restart));

    for (auto [tile, page] : {std::pair{MenuTile::Cheats, MenuPart::cheat(0)},
                              std::pair{MenuTile::Restart, MenuPart::start_over(0)}}) {
        m.pick(MenuPart::tile(tile));
        EXPECT_EQ(m.focus, page);
        EXPECT_EQ(m.step_back(), std::nullopt);
        EXPECT_EQ(m.focus, MenuPart::tile(tile));
    }
    EXPECT_EQ(m.step_back(), (GameMenuEvent{K::Close, 0}));
}

// Focus cheat(i) is row i, and cheat(count) is the edit button, where moving down stops.
TEST(GameMenuCheats, RowsToggleAndTheButtonEdits) {
    auto m = menu(2, false);
    m.pick(MenuPart::tile(MenuTile::Cheats));
    EXPECT_EQ(m.shown_row(), 0u);
    m.navigate("s");
    EXPECT_EQ(m.pick(m.focus), (GameMenuEvent{K::ToggleCheat, 1}));
    m.navigate("down");
    m.navigate("down");  // stops on the edit button
    EXPECT_EQ(m.focus, MenuPart::cheat(2));
    EXPECT_EQ(m.pick(m.focus), (GameMenuEvent{K::EditCheats, 0}));
    m.navigate("a");
    EXPECT_EQ(m.focus, MenuPart::tile(MenuTile::Cheats));

    // Rows replaced while the page is shown: the focus stays within them.
    m.pick(MenuPart::tile(MenuTile::Cheats));
    m.focus = MenuPart::cheat(2);
    // With one row, the button is now cheat(1), so the focus that was on cheat(2) is pulled back
    // to it.
    m.set_cheats({{"only", true}});
    EXPECT_EQ(m.focus, MenuPart::cheat(1));
}

TEST(GameMenuCheats, WithoutCheatsTheAddButtonIsFocused) {
    auto m = menu(0, false);
    m.pick(MenuPart::tile(MenuTile::Cheats));
    EXPECT_EQ(m.focus, MenuPart::cheat(0));
    EXPECT_EQ(m.shown_row(), 1u);  // the note is child 0, the button child 1
    EXPECT_EQ(m.pick(m.focus), (GameMenuEvent{K::EditCheats, 0}));
}

// randomizer(0) switches, randomizer(1) sets up, and randomizer(2), the spoiler log, can be
// reached only once spoiler is true.
TEST(GameMenuRandomizer, SpoilerButtonOnlyWhenShown) {
    auto m = menu(0, true);
    m.pick(MenuPart::tile(MenuTile::Randomizer));
    EXPECT_EQ(m.focus, MenuPart::randomizer(0));
    EXPECT_EQ(m.pick(m.focus), (GameMenuEvent{K::SwitchRandomized, 0}));
    m.navigate("s");
    m.navigate("right");
    EXPECT_EQ(m.focus, MenuPart::randomizer(1));
    EXPECT_EQ(m.pick(m.focus), (GameMenuEvent{K::SetUpRandomizer, 0}));
    m.randomizer->spoiler = true;
    m.navigate("right");
    EXPECT_EQ(m.focus, MenuPart::randomizer(2));
    EXPECT_EQ(m.pick(m.focus), (GameMenuEvent{K::OpenSpoilerLog, 0}));
    m.navigate("left");
    m.navigate("left");
    EXPECT_EQ(m.focus, MenuPart::tile(MenuTile::Randomizer));
}
