// The store inside the library view: opening it, its events, and the keys while it is shown.

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "library_view/library_view.hpp"
#include "library_view/typing.hpp"
#include "ui/ui.hpp"

namespace kivrel::library_view {

using kivrel::store_view::StoreEvent;
using kivrel::store_view::StoreView;

namespace {

// The store's platform tabs in Tab order; RPG Maker counts as All.
const std::optional<Platform> CYCLE[] = {std::nullopt,  Platform::Gb,  Platform::Gbc,
                                         Platform::Gba, Platform::Nds, Platform::N3ds};

}  // namespace

// Opens the store. The StoreView is built only on the first call, from the cache folder and the
// games directory, and is told to load (with false). Its events are subscribed so that each
// StoreEvent comes back through store_event. Later calls reuse the same view and subscription.
void LibraryView::open_store(Cx& cx) {
    if (!store) {
        std::optional<fs::path> folder = cache;
        auto games = kivrel::archive::games_dir();
        auto view = cx.app().new_entity<StoreView>(
            [&](StoreView::Cx& scx) { return StoreView::create(folder, games, scx); });
        view.update(cx.app(), [](StoreView& s, StoreView::Cx& scx) { s.load(false, scx); });
        auto sub = cx.subscribe(view, [](LibraryView& l, uifw::Entity<StoreView>, const StoreEvent& e, Cx& cx) {
            l.store_event(e, cx);
        });
        store = Store{std::move(view), std::move(sub)};
    }
    // On every opening the view gets the library's current game paths and runs find_owned. Games
    // added since the last opening then show as owned.
    std::vector<fs::path> paths;
    paths.reserve(library.size());
    for (const auto& g : library.games()) paths.push_back(g.path);
    store->view.update(cx.app(), [&](StoreView& s, StoreView::Cx& scx) {
        s.library_paths = std::move(paths);
        s.find_owned();
        scx.notify();
    });
    store_open = true;
    // The library's menu is dropped while the store takes over the view.
    menu.reset();
    cx.notify();
}

void LibraryView::store_event(const StoreEvent& e, Cx& cx) {
    switch (e.kind) {
        case StoreEvent::Kind::Close:
            store_open = false;
            cx.notify();
            break;
        case StoreEvent::Kind::Installed: {
            // Which games the library holds is known once its file was read whole.
            if (!loaded()) {
                // A copy of the event is handed to when_loaded and fed back into this same handler
                // later, so an install that arrives before the library finishes reading is not
                // dropped.
                when_loaded([e](LibraryView& v, Cx& cx) { v.store_event(e, cx); }, cx);
                break;
            }
            std::vector<Game> installed;
            // installed holds the library's own entries at the indices that add_all returns, not
            // the raw games from the event.
            for (size_t i : library.add_all(e.games)) installed.push_back(library[i]);
            // The first game of the event becomes the chosen one. An event with no games clears
            // the choice.
            if (e.games.empty())
                chosen.reset();
            else
                chosen = e.games.front().path;
            refresh(std::move(installed), cx);
            // With one game titled X the message is "Added X to the library". With three games it
            // is "Added 3 games to the library", and an empty event gives "Added 0 games to the
            // library".
            std::string done = e.games.size() == 1 ? fmt::format("Added {} to the library", e.games.front().title)
                                                   : fmt::format("Added {} games to the library", e.games.size());
            // The message is shown only after the library is saved, together with whatever
            // problems the save reports.
            save_then(cx, [done](LibraryView& v, std::vector<std::string> problems, Cx& cx) {
                v.tell_outcome(done, problems, cx);
            });
            cx.notify();
            break;
        }
        case StoreEvent::Kind::Play: cx.emit(LibraryEvent::play(e.path)); break;
        case StoreEvent::Kind::Toast: cx.emit(LibraryEvent::toast(e.text, e.notice, e.long_notice)); break;
    }
}

// Returns true when the store consumed the key. It needs store to exist, so open_store must have
// run first. Keys with the secondary, control, alt or platform modifier are left unhandled. Shift
// is allowed because it reverses Tab.
bool LibraryView::store_key_down(const uifw::KeyDownEvent& event, Cx& cx) {
    const auto& k = event.keystroke;
    const auto& m = k.modifiers;
    if (m.secondary() || m.control || m.alt || m.platform) return false;
    const std::string& key = k.key;
    return store->view.update(cx.app(), [&](StoreView& s, StoreView::Cx& scx) -> bool {
        // While an offer page is open, the page takes every key it knows. offer is read before any
        // step so that get acts on the page's current offer.
        if (s.page) {
            size_t offer = s.page->first;
            if (key == "left") {
                s.step_page(-1, scx);
            } else if (key == "right") {
                s.turn_page(scx);
            } else if ((key == "enter" && !event.is_held) || key == "space") {
                s.get(offer, scx);
            } else if (key == "enter") {
            } else if (key == "escape" || key == "backspace") {
                s.close_page(scx);
            } else {
                return false;
            }
            scx.notify();
            return true;
        }
        // The arrow keys move through a grid of s.columns per row. An index past the shown offers
        // clears the selection. The scroll goes to row at / columns and is skipped when columns is
        // zero, which avoids dividing by zero.
        if (key == "up" || key == "down" || key == "left" || key == "right") {
            size_t at = kivrel::ui::moved(s.position(), s.shown.size(), s.columns, key);
            if (at < s.shown.size())
                s.selected = s.offers[s.shown[at]].key();
            else
                s.selected.reset();
            if (s.columns != 0) s.grid_scroll.scroll_to_item(at / s.columns);
        } else if (key == "tab") {
            // Finds the current platform in CYCLE. A platform not in it is treated as All, index
            // 0. For example, on Gba (i = 3) Tab goes to Nds (4) and Shift+Tab to Gbc (2). From
            // All, Shift+Tab wraps to (0 + 5) % 6 = 5, which is N3ds.
            size_t i = 0;
            while (i < 6 && CYCLE[i] != s.platform) ++i;
            if (i == 6) i = 0;  // RPG Maker counts as All
            s.set_platform(CYCLE[m.shift ? (i + 5) % 6 : (i + 1) % 6], scx);
        } else if (key == "enter") {
            // Only a fresh press opens the selected offer's page, so a held enter does not reopen
            // it.
            if (!event.is_held) {
                size_t at = s.position();
                if (at < s.shown.size()) s.open_page(s.shown[at], scx);
            }
        } else if (key == "escape") {
            // Escape steps back one layer each press: first it clears a non-empty search, then it
            // leaves search mode, and only then does it ask to close the store.
            if (!s.search.empty()) {
                s.search.clear();
                s.selected.reset();
                s.refilter();
            } else if (s.searching) {
                s.searching = false;
            } else {
                scx.emit(StoreEvent::close());
            }
        } else if (key == "backspace") {
            // Removes one whole character. On an empty search nothing is removed, but the
            // selection is still cleared and the list refiltered.
            pop_char(s.search);
            s.selected.reset();
            s.refilter();
        } else if (k.key_char && printable(*k.key_char)) {
            s.search += *k.key_char;
            s.searching = true;
            s.selected.reset();
            s.refilter();
            s.grid_scroll.set_offset({0, 0});
            s.grid_scroll.scroll_to_item(0);
        } else {
            // Any other key is not consumed, so it can reach other handlers.
            return false;
        }
        scx.notify();
        return true;
    });
}

}  // namespace kivrel::library_view
