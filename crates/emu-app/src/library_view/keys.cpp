// The library's keyboard: grid moves, type-to-search, the game menu, Tab through the platforms
// and the undo of a removal.

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "game_db/unicode.hpp"
#include "library_view/library_view.hpp"
#include "library_view/typing.hpp"
#include "ui/ui.hpp"

namespace kivrel::library_view {

// Routes each key press of the library screen and answers whether it was handled. While the store
// is open it takes every key. An open game menu is closed first: Enter plays its game, and any key
// but Enter or Escape is then handled again with no menu. Command-Z puts back the last removed
// game. Other keys without modifiers move the chosen tile, step through the platforms, play the
// chosen game or edit the search.
bool LibraryView::key_down(const uifw::KeyDownEvent& event, Cx& cx) {
    if (store_open && store) return store_key_down(event, cx);
    const auto& k = event.keystroke;
    const auto& m = k.modifiers;
    bool command = m.secondary();

    // std::exchange closes the menu before anything else, so the call again at the end of this
    // branch cannot come back into it.
    if (auto open = std::exchange(menu, std::nullopt)) {
        if (k.key == "enter" && !event.is_held) {
            cx.emit(LibraryEvent::play(open->path));
            cx.notify();
            return true;
        }
        cx.notify();
        // A held Enter only closes the menu, so a repeating key never plays the game.
        if (k.key == "enter" || k.key == "escape") return true;
        return key_down(event, cx);
    }

    if (k.key == "z" && command) {
        // Shift-Command-Z is left unhandled.
        if (m.shift || !undo) return false;
        auto [index, game] = std::move(*undo);
        // Cleared at once, so a second Command-Z does nothing until another removal.
        undo.reset();
        std::string told = fmt::format("Put {} back in the library", game.title);
        chosen = game.path;
        // The place is clamped: a game removed at 7 from a library now 5 long goes back at 5, the
        // end. It is chosen even when a game at its path is already there.
        if (!library.find_at(game.path)) library.insert(std::min(index, library.size()), std::move(game));
        // Told with its save's failure, if any, in one notice.
        save_then(cx, [told](LibraryView& v, std::vector<std::string> problems, Cx& cx) {
            v.tell_outcome(told, problems, cx);
        });
        refresh(cx);
        cx.notify();
        return true;
    }
    if (command || m.control || m.platform) return false;

    const std::string& key = k.key;
    if (key == "up" || key == "down" || key == "left" || key == "right") {
        const auto& list = shown();
        index_held_ = true;  // the games do not change until the move is made
        size_t from = chosen_at(list);
        index_held_ = false;
        size_t at = kivrel::ui::moved(from, list.size(), columns, key);
        if (list.empty())
            chosen.reset();
        else
            chosen = list[at]->path;
        scroll_to_chosen();
        cx.notify();
        return true;
    }
    if (key == "tab") {
        auto choices = this->choices();
        auto it = std::find(choices.begin(), choices.end(), platform);
        // Tab is unhandled when the platform is not among the choices, as when there are none.
        if (it == choices.end()) return false;
        size_t n = choices.size();
        size_t i = static_cast<size_t>(it - choices.begin());
        // Tab wraps around; adding n keeps the unsigned value from going below zero. With n = 3
        // and i = 0, Shift-Tab gives (0 + 3 - 1) % 3 = 2 and Tab gives 1.
        set_platform(choices[m.shift ? (i + n - 1) % n : (i + 1) % n], cx);
        return true;
    }
    if (key == "enter") {
        if (!event.is_held) {
            const auto& list = shown();
            if (!list.empty()) cx.emit(LibraryEvent::play(list[chosen_at(list)]->path));
        }
        cx.notify();
        return true;
    }
    if (key == "escape") {
        // The first Escape clears the search; an Escape on an empty search turns the search off.
        if (search.empty()) {
            search_active = false;
        } else {
            search.clear();
            chosen.reset();
        }
        cx.notify();
        return true;
    }
    if (key == "backspace") {
        pop_char(search);
        chosen.reset();
        cx.notify();
        return true;
    }
    if (k.key_char && printable(*k.key_char)) {
        search += *k.key_char;
        search_active = true;
        chosen.reset();
        cx.notify();
        return true;
    }
    return false;
}

}  // namespace kivrel::library_view
