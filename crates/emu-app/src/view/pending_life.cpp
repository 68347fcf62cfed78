// Stand-ins for stopping a game until the game's life (opening, starting, stopping) is merged
// in; that work replaces this file.

#include "view/emulator_view.hpp"

namespace kivrel::view {

void EmulatorView::keep_for_start(std::optional<std::string> note) {
    if (!note) return;
    start_note = start_note ? join_notes({*start_note, *note}) : *note;
}

std::optional<std::string> EmulatorView::stop(uifw::Window&, Cx& cx) {
    game_menu.reset();
    auto ended = game.end();
    cx.notify();
    return std::nullopt;
}

}  // namespace kivrel::view
