// The store view's state and operations: loading the catalogs, filtering, owned offers, getting
// an offer, pictures and the offer page.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "game_db/unicode.hpp"
#include "library_view/library_view.hpp"
#include "store_view/store_view.hpp"

namespace kivrel::store_view {

namespace st = kivrel::store;
namespace unicode = kivrel::unicode;

// The library's own platform texts.
const char* short_label(Platform p) { return kivrel::library_view::platform_label(p); }
// short_label gives the short text shown on covers and tiles; full_name gives the longer text used
// on the offer page and in its facts.
const char* full_name(Platform p) { return kivrel::library_view::platform_name(p); }

// Groups decimal digits in threes from the right, putting a comma before each digit whose
// remaining count is a multiple of three. For 1234567 there are 7 digits, so commas go before the
// digits at indexes 1 and 4, giving "1,234,567"; 0 gives "0" and 999 gives "999".
std::string thousands(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Splits a description at each blank line ("\n\n"), trims each piece, turns its single line breaks
// into spaces and drops pieces that end up empty. "a\nb\n\n\n\nc" gives "a b" and "c": the empty
// piece between the two double breaks is dropped.
std::vector<std::string> paragraphs(std::string_view description) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = description.find("\n\n", start);
        // With no further break the piece is the rest of the text; otherwise it runs up to the
        // break.
        std::string_view piece = description.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        std::string p(unicode::trim(piece));
        std::replace(p.begin(), p.end(), '\n', ' ');
        if (!p.empty()) out.push_back(std::move(p));
        if (at == std::string_view::npos) break;
        start = at + 2;
    }
    return out;
}

// Builds the view with its own thread set and one UI channel for picture answers. The sender is
// shared so that every picture thread can hold a copy. The spawned task stores each answer under
// its address and redraws, until the channel ends or the view is gone.
StoreView StoreView::create(std::optional<fs::path> cache, std::optional<fs::path> games, Cx& cx) {
    StoreView v;
    v.cache_dir = std::move(cache);
    v.games_dir = std::move(games);
    v.threads = std::make_unique<st::Threads>();
    auto [tx, rx] = uifw::ui_channel<st::PictureMessage>(cx.app());
    v.picture_sender = std::make_shared<uifw::UiSender<st::PictureMessage>>(std::move(tx));
    auto receiver = std::make_shared<uifw::UiReceiver<st::PictureMessage>>(std::move(rx));
    auto weak = cx.weak_entity();
    v.picture_task = uifw::spawn(cx.app(), [weak, receiver](uifw::AsyncApp& acx) -> uifw::Async<void> {
        while (auto m = co_await receiver->recv(acx)) {
            bool alive = acx.update(weak, [&](StoreView& v, Cx& cx) {
                v.pictures[m->first] = std::move(m->second);
                cx.notify();
            });
            // update answers false once the view entity is gone; the task then stops reading.
            if (!alive) co_return;
        }
    });
    return v;
}

// Runs one catalog load at a time: while load_task is set, a second call does nothing, and this
// includes the refresh button. Without a cache folder the error is shown and no thread starts.
void StoreView::load(bool refresh, Cx& cx) {
    if (load_task) return;
    if (!cache_dir) {
        error = "There is no cache folder to keep the store in";
        cx.notify();
        return;
    }
    error.reset();
    auto [tx, rx] = uifw::ui_channel<st::CatalogMessage>(cx.app());
    auto sender = std::make_shared<uifw::UiSender<st::CatalogMessage>>(std::move(tx));
    auto started = threads->start("store-catalog", [cache = *cache_dir, refresh, sender]() mutable {
        st::fetch(cache, refresh, [&](st::CatalogMessage m) { return sender->send(std::move(m)); });
        // Dropping the thread's sender here ends the channel as soon as fetch returns, rather than
        // whenever the closure is destroyed. That ending is what lets the receive loop finish and
        // clear load_task.
        sender.reset();
    });
    // Only the thread holds a sender from here on, so the channel's end tracks the thread alone.
    sender.reset();
    if (!started) {
        error = fmt::format("Cannot open the store: {}", started.error());
        cx.notify();
        return;
    }
    auto receiver = std::make_shared<uifw::UiReceiver<st::CatalogMessage>>(std::move(rx));
    auto weak = cx.weak_entity();
    load_task = uifw::spawn(cx.app(), [weak, receiver](uifw::AsyncApp& acx) -> uifw::Async<void> {
        while (auto m = co_await receiver->recv(acx)) {
            bool alive = acx.update(weak, [&](StoreView& v, Cx& cx) {
                // A new catalog replaces the offers and closes any open page, because the page
                // holds an index into the old list. shown and owned are then rebuilt for the new
                // list.
                if (auto* catalog = std::get_if<st::Catalog>(&*m)) {
                    v.error.reset();
                    v.offers = std::move(catalog->offers);
                    v.page.reset();
                    v.refilter();
                    v.find_owned();
                } else {
                    const std::string& text = std::get<std::string>(*m);
                    // A failure replaces the screen only when nothing is shown yet. When offers
                    // are already on screen, for example from the cache, it becomes a toast and
                    // those offers stay.
                    if (v.offers.empty())
                        v.error = text;
                    else
                        cx.emit(StoreEvent::toast(fmt::format("Cannot update the store: {}", text), kivrel::ui::NoticeKind::Failure));
                }
                cx.notify();
            });
            if (!alive) co_return;
        }
        // Runs after the channel ends. Clearing load_task lets a later load start and hides the
        // "Updating…" label.
        acx.update(weak, [&](StoreView& v, Cx& cx) {
            v.load_task.reset();
            cx.notify();
        });
    });
    cx.notify();
}

// Maps each offer's install folder, by library path key, to the offer's index. Each library path
// is then walked up through its parents until one of them is an offer's folder, which marks that
// offer as owned by the path. When two offers share a folder key, the later offer wins; when two
// paths hit one offer, the later path wins.
void StoreView::find_owned() {
    if (!games_dir) return;
    std::unordered_map<std::string, size_t> folders;
    for (size_t i = 0; i < offers.size(); ++i)
        folders[kivrel::library::path_key(st::install_dir(*games_dir, offers[i]))] = i;
    std::map<std::string, fs::path> found;
    for (const auto& path : library_paths) {
        for (fs::path p = path;; p = p.parent_path()) {
            if (auto it = folders.find(kivrel::library::path_key(p)); it != folders.end()) {
                found[offers[it->second].key()] = path;
                break;
            }
            // Stops at a path with no relative part or at the root, where parent_path returns the
            // path itself, so the walk always ends.
            if (!p.has_relative_path() || p.parent_path() == p) break;
        }
    }
    owned = std::move(found);
}

// Returns indexes into offers, in catalog order, of offers of this kind (and of this platform when
// one is set). An offer matches when its lowercased title, developers or any tag contains the
// trimmed, lowercased search; an empty search matches every offer of that kind and platform.
std::vector<size_t> filter(const std::vector<Offer>& offers, Kind kind, std::optional<Platform> platform,
                           std::string_view search) {
    std::string query = unicode::to_lower(unicode::trim(search));
    std::vector<size_t> out;
    for (size_t i = 0; i < offers.size(); ++i) {
        const Offer& o = offers[i];
        if (o.kind != kind || (platform && *platform != o.platform)) continue;
        bool match = query.empty() || unicode::to_lower(o.title).find(query) != std::string::npos ||
                     unicode::to_lower(o.developers).find(query) != std::string::npos ||
                     std::any_of(o.tags.begin(), o.tags.end(), [&](const std::string& t) {
                         return unicode::to_lower(t).find(query) != std::string::npos;
                     });
        if (match) out.push_back(i);
    }
    return out;
}

void StoreView::refilter() { shown = filter(offers, kind, platform, search); }

// Clears the selection, since the selected offer may no longer be shown, and puts the grid back at
// its top. set_kind below does the same for the kind filter.
void StoreView::set_platform(std::optional<Platform> p, Cx& cx) {
    platform = p;
    selected.reset();
    refilter();
    grid_scroll.set_offset({0, 0});
    grid_scroll.scroll_to_item(0);
    cx.notify();
}

void StoreView::set_kind(Kind k, Cx& cx) {
    kind = k;
    selected.reset();
    refilter();
    grid_scroll.set_offset({0, 0});
    grid_scroll.scroll_to_item(0);
    cx.notify();
}

// Each address is asked only once: the Waiting entry marks it, so later calls during the download
// or after the answer do nothing. The first call starts six picture threads that share the Wanted
// stack and the picture sender; a thread that fails to start is ignored.
void StoreView::want_picture(const std::string& address, Cx& cx) {
    (void)cx;
    // Without a cache folder nothing is recorded, so covers keep showing their platform label.
    if (!cache_dir) return;
    if (pictures.count(address)) return;
    pictures[address] = Picture::waiting();
    if (!downloaders_started) {
        downloaders_started = true;
        for (int i = 0; i < 6; ++i) {
            auto wanted = threads->wanted;
            auto sender = picture_sender;
            (void)threads->start(fmt::format("store-pictures-{}", i), [cache = *cache_dir, wanted, sender] {
                st::serve_pictures(cache, wanted, [&](st::PictureMessage m) { return sender->send(std::move(m)); });
            });
        }
    }
    // Pushed last, so this address is taken before any that were waiting.
    threads->wanted->push(address);
}

// An owned offer is played instead of being downloaded again. getting holds the keys of gets in
// flight, so a second click on the same offer does nothing until its result comes back.
void StoreView::get(size_t index, Cx& cx) {
    const Offer& offer = offers[index];
    std::string key = offer.key();
    if (auto it = owned.find(key); it != owned.end()) {
        cx.emit(StoreEvent::play(it->second));
        return;
    }
    if (!games_dir) {
        cx.emit(StoreEvent::toast("There is no folder to keep games in", kivrel::ui::NoticeKind::Failure));
        return;
    }
    if (!getting.insert(key).second) return;

    // The result goes to the box, where the quit finds it too; the channel tells this thread it is there.
    auto [tx, rx] = uifw::ui_channel<bool>(cx.app());
    auto sender = std::make_shared<uifw::UiSender<bool>>(std::move(tx));
    // The placed callback records whether box->begin() let the get keep its games. When it did,
    // end() is called only after the result has been put, so the quit can find the games in the
    // box.
    auto started = threads->start("store-get", [offer, games = *games_dir, cache = cache_dir, sender, box = gets,
                                                key]() mutable {
        bool reading = false;
        auto result = st::get_offer(offer, games, cache, [&] { return reading = box->begin(); });
        box->put({key, std::move(result)});
        if (reading) box->end();
        sender->send(true);
        sender.reset();
    });
    // Only the thread keeps a sender now, so if it ends without sending, the receive below still
    // returns.
    sender.reset();
    if (!started) {
        getting.erase(key);
        cx.emit(StoreEvent::toast(fmt::format("Cannot get the game: {}", started.error()), kivrel::ui::NoticeKind::Failure));
        return;
    }
    auto receiver = std::make_shared<uifw::UiReceiver<bool>>(std::move(rx));
    auto weak = cx.weak_entity();
    uifw::spawn(cx.app(), [weak, receiver, key, box = gets](uifw::AsyncApp& acx) -> uifw::Async<void> {
        (void)co_await receiver->recv(acx);
        // This text is used when the box holds no entry for the key, such as after
        // take_installed_at_quit has taken every entry.
        st::GetResult result = std::string("The download stopped");
        if (auto ended = box->take_first([&](const auto& e) { return e.first == key; }))
            result = std::move(ended->second);
        acx.update(weak, [&](StoreView& v, Cx& cx) {
            v.getting.erase(key);
            if (auto* text = std::get_if<std::string>(&result)) {
                cx.emit(StoreEvent::toast(*text, kivrel::ui::NoticeKind::Failure));
            } else {
                auto& games = std::get<std::vector<kivrel::library::Game>>(result);
                // The first game's path is the one Play opens. Every game path joins
                // library_paths, so find_owned still marks the offer as owned after the next
                // catalog.
                if (!games.empty()) {
                    v.owned[key] = games.front().path;
                    for (const auto& g : games) v.library_paths.push_back(g.path);
                }
                cx.emit(StoreEvent::installed(std::move(games)));
            }
            cx.notify();
        });
    }).detach();
    cx.notify();
}

// Closes the box with a 20-second bound and collects the games of every get that finished. Failure
// texts are dropped here.
std::vector<kivrel::library::Game> StoreView::take_installed_at_quit() {
    std::vector<kivrel::library::Game> out;
    // Reading placed games is quick; the bound is far above it.
    gets->close(std::chrono::seconds(20));
    for (auto& [key, result] : gets->take())
        if (auto* games = std::get_if<std::vector<kivrel::library::Game>>(&result))
            out.insert(out.end(), games->begin(), games->end());
    return out;
}

// The index within shown of the selected offer. It is 0 when nothing is selected or when the
// selected offer is filtered out, so the first tile is drawn as selected in those cases.
size_t StoreView::position() const {
    if (!selected) return 0;
    for (size_t i = 0; i < shown.size(); ++i)
        if (offers[shown[i]].key() == *selected) return i;
    return 0;
}

// Opens the page at its first picture and selects the offer. Pictures are asked from last to
// first; since the newest request is served first, the cover (the first picture) downloads first.
void StoreView::open_page(size_t index, Cx& cx) {
    page = std::make_pair(index, size_t{0});
    selected = offers[index].key();
    page_scroll.set_offset({0, 0});
    auto addresses = offers[index].pictures;
    for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) want_picture(*it, cx);
    cx.notify();
}

void StoreView::turn_page(Cx& cx) {
    if (!page) return;
    // Saturates at SIZE_MAX. Past the last picture the bounds check fails and the page does not
    // change, so turning never wraps.
    size_t next = page->second == SIZE_MAX ? SIZE_MAX : page->second + 1;
    if (next < offers[page->first].pictures.size()) {
        page->second = next;
        cx.notify();
    }
}

void StoreView::step_page(int step, Cx& cx) {
    if (!page) return;
    size_t at = page->second;
    // Clamps at 0 going back and at SIZE_MAX going forward. From picture 0 with step −1 the next
    // index is 0 and the page stays put. From picture 2 of 3 with step +1 the next index is 3,
    // which fails the check, so nothing changes.
    size_t next = step < 0 ? (at >= static_cast<size_t>(-step) ? at - static_cast<size_t>(-step) : 0)
                           : (SIZE_MAX - at < static_cast<size_t>(step) ? SIZE_MAX : at + static_cast<size_t>(step));
    if (next < offers[page->first].pictures.size()) {
        page->second = next;
        cx.notify();
    }
}

void StoreView::close_page(Cx& cx) {
    page.reset();
    cx.notify();
}

}  // namespace kivrel::store_view
