#pragma once
// The in-game menu: a sheet over the running game with its tiles (Resume, Cheats, Randomizer,
// Restart, Library) and three sub-pages. It keeps only its focus and page; everything it asks
// for goes out as a GameMenuEvent, which the main window carries out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "key_guide/key_guide.hpp"
#include "uifw/app.hpp"

namespace kivrel::game_menu {

enum class MenuPage : uint8_t { Main = 0, Cheats = 1, StartOver = 2, Randomizer = 3 };
enum class MenuTile : uint8_t { Resume = 0, Cheats = 1, Randomizer = 2, Restart = 3, Library = 4 };

// One focusable part. Main and Start Over pages use `item` (a MenuTile; 0 Cancel, 1 Start Over),
// the Cheats and Randomizer pages `index`.
struct MenuPart {
    MenuPage page = MenuPage::Main;
    uint8_t item = 0;
    size_t index = 0;

    static MenuPart tile(MenuTile t) { return {MenuPage::Main, static_cast<uint8_t>(t), 0}; }
    static MenuPart cheat(size_t i) { return {MenuPage::Cheats, 0, i}; }
    static MenuPart start_over(uint8_t button) { return {MenuPage::StartOver, button, 0}; }
    static MenuPart randomizer(size_t i) { return {MenuPage::Randomizer, 0, i}; }
    // Whether this part wears the focus frame when `focus` is the menu's focus.
    bool focused_by(const MenuPart& focus) const;
    bool operator==(const MenuPart&) const = default;
};

struct CheatRow {
    std::string name;
    bool on = false;
    bool operator==(const CheatRow&) const = default;
};

struct RandomizerRow {
    std::optional<std::string> says;  // the randomized copy's description; none before the first run
    bool on = false;                  // the randomized copy is played
    bool spoiler = false;             // a spoiler log exists
    bool operator==(const RandomizerRow&) const = default;
};

struct GameMenuEvent {
    enum class Kind : uint8_t {
        Close = 0,
        ToggleCheat = 1,
        EditCheats = 2,
        EraseProgress = 3,
        CloseGame = 4,
        SwitchRandomized = 5,
        SetUpRandomizer = 6,
        OpenSpoilerLog = 7,
    };
    Kind kind = Kind::Close;
    size_t index = 0;  // the cheat row of ToggleCheat
    bool operator==(const GameMenuEvent&) const = default;
};

// Sheet width and tile columns for a window content width.
struct Columns {
    float sheet = 0;    // S
    float content = 0;  // C
    size_t columns = 1;
    float tile_width = 0;
};
Columns columns_for(float window_width, size_t tiles);

class GameMenu {
public:
    using Cx = uifw::Context<GameMenu>;

    std::string title;
    std::vector<CheatRow> cheats;
    std::array<std::vector<kivrel::key_guide::Control>, 2> controls;
    std::optional<RandomizerRow> randomizer;
    MenuPart focus = MenuPart::tile(MenuTile::Resume);
    uifw::ScrollHandle scroll;
    size_t columns = 4;

    // The main page's tiles in order; a tile's position is its place here.
    std::vector<MenuTile> tiles() const;
    size_t position(MenuTile tile) const;
    // The body child that shows the tile's row.
    size_t tile_row(MenuTile tile) const;

    // Focuses the part and acts on it; the event it emits, if any.
    std::optional<GameMenuEvent> pick(const MenuPart& part);
    // One step back: Close on the main page, else back to the page's tile.
    std::optional<GameMenuEvent> step_back();
    // Moves the focus for one key name and scrolls the body.
    void navigate(std::string_view key);
    // New cheat rows; on the Cheats page the focus is kept within them.
    void set_cheats(std::vector<CheatRow> rows);
    // The body child last asked to be shown (tests and the scroll handle).
    std::optional<size_t> shown_row() const { return shown_; }

    // The framework-facing operations: `pick`/`step_back` with the event emitted and a redraw.
    void choose(const MenuPart& part, Cx& cx);
    void back(Cx& cx);

    uifw::AnyElement render(uifw::Window& window, Cx& cx);
    // A clickable part: the id, the focus frame and a click that chooses it.
    uifw::Div part(std::string id, const MenuPart& value, Cx& cx);

private:
    void show(size_t child);
    uifw::AnyElement main_page(const Columns& c, Cx& cx);
    uifw::AnyElement cheats_page(Cx& cx);
    uifw::AnyElement start_over_page(Cx& cx);
    uifw::AnyElement randomizer_page(Cx& cx);
    std::optional<size_t> shown_;
};

// The on/off switch of the rows.
uifw::Div switch_view(bool on);

// The title of a sub-page, or the menu's own title on the main page.
std::string page_title(const GameMenu& menu);

}  // namespace kivrel::game_menu
