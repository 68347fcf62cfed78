// The running game's cheat files from the window: the game's `CheatFiles` do the work; the window
// sends what they read, fills the in-game menu's rows and shows the notices.

#include "view/emulator_view.hpp"
#include "view/input/wiring.hpp"

namespace kivrel::view {

namespace {

// The console of the current player.
size_t player_console(const EmulatorView& v, const Session& s) {
    // Player 0 is used when there is no input state. The player is then clamped to the last
    // console path, so player 1 in a one-console session gets console 0, and an empty path list
    // also gives 0.
    size_t player = v.input ? v.input->in.player : 0;
    size_t last = s.console_paths.empty() ? 0 : s.console_paths.size() - 1;
    return std::min(player, last);
}

}  // namespace

// Empty without a session. Otherwise there is one row per cheat of the current player's console,
// with each name moved out of what rows returned.
std::vector<game_menu::CheatRow> EmulatorView::menu_cheats() {
    std::vector<game_menu::CheatRow> rows;
    Session* s = game.session();
    if (!s) return rows;
    for (auto& c : s->cheats.rows(player_console(*this, *s))) rows.push_back({std::move(c.name), c.on});
    return rows;
}

// reload fills the commands, and they are sent at once. The note, if there is one, is left for the
// caller to show.
std::optional<std::string> EmulatorView::reload_cheats(Cx&) {
    Session* s = game.session();
    if (!s) return std::nullopt;
    std::vector<kivrel::emulator::Command> commands;
    auto note = s->cheats.reload(commands);
    send_all(std::move(commands));
    return note;
}

void EmulatorView::refresh_menu_cheats(Cx& cx) {
    if (!game_menu) return;
    auto rows = menu_cheats();
    game_menu->menu.update(cx.app(), [&](game_menu::GameMenu& m, game_menu::GameMenu::Cx& mcx) {
        m.set_cheats(std::move(rows));
        mcx.notify();
    });
    cx.notify();
}

// After a successful switch, the cheats are reloaded so the emulator gets the new set, any note is
// shown, and the menu rows are rebuilt. A failed switch shows its error and stops there.
void EmulatorView::toggle_cheat(size_t index, Cx& cx) {
    Session* s = game.session();
    if (!s) return;
    auto switched = s->cheats.toggle(player_console(*this, *s), index);
    if (!switched) {
        show_timed_failure(std::move(switched.error()), cx);
        return;
    }
    if (auto note = reload_cheats(cx)) show_for(std::move(*note), false, cx);
    refresh_menu_cheats(cx);
}

void EmulatorView::edit_cheats(Cx& cx) {
    Session* s = game.session();
    if (!s) {
        show_for("Open a game first, then edit its cheats", false, cx);
        return;
    }
    size_t console = player_console(*this, *s);
    // A console with no cheat file path ends quietly, with no notice.
    if (!s->cheats.path(console)) return;
    auto edited = s->cheats.edit(console);
    if (edited)
        show_for(std::move(*edited), false, cx);
    else
        show_timed_failure(std::move(edited.error()), cx);
}

}  // namespace kivrel::view
