// The library view's state and the operations that read and change it.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "adding/adding.hpp"
#include "leftovers/leftovers.hpp"
#include "romhack/romhack.hpp"
#include "uifw/async.hpp"
#include "game_db/unicode.hpp"
#include "keys/keys.hpp"
#include "library/file.hpp"
#include "library/files.hpp"
#include "library_view/library_view.hpp"
#include "persist/persist.hpp"

namespace kivrel::library_view {

namespace lib = kivrel::library;

namespace {

// Keeps a games library together with a picture map keyed by path, and with caches derived from
// the library: a title-sorted index, the filtered shown list, the last played game and chunked
// checksum lists. Each cache is tagged with the library's version and brought forward with the
// library's change replays where it can, and rebuilt only when a replay is unavailable. Loading
// comes first: actions that need the whole file (`played`, `add_play_time`, `add_paths`) are
// queued by `when_loaded` and run in `finish_load`, and no save writes before then. Saves hand the
// library to a shared saver and run one background write at a time. Picture refreshes read a share
// of games per background task, then queue incomplete games for box-art look-ups on their own
// thread. Imports run in the background, leave their results in a shared box, and are taken, saved
// and told once per `add_paths` call; at the quit `save_now` drains all of this.
Pictures cached(const std::optional<fs::path>& cache, uint32_t crc32) {
    Pictures p;
    if (!cache) return p;
    auto c = lib::cached_pictures(cache, crc32);
    p.box_art = c.boxart;
    p.icon = c.icon;
    return p;
}

// An import tile's label: a folder's final name, or a file's name without its extension. A failing
// `is_directory` reports through `ec` and counts as a file. An empty result falls back to the
// whole path, and the text is made valid by `unicode::lossy`.
std::string shown_name(const fs::path& path) {
    std::error_code ec;
    std::string name;
    if (fs::is_directory(path, ec))
        name = lib::final_name(path);
    else
        name = std::string(lib::stem_of(lib::final_name(path)));
    if (name.empty()) name = path.string();
    return kivrel::unicode::lossy(name);
}

}  // namespace

// Bumps the version, so that a cached last-played result is recomputed. `played_` is kept as one
// (time, key) pair per key: the old pair is erased before the new one goes in. For example, a key
// played at t1 and then at t2 leaves only (t2, key). While `played_stale_` is set, the set is left
// alone, because `by_played` rebuilds it whole.
void PictureMap::put(const std::string& key, Pictures p) {
    ++version_;
    auto it = map_.find(key);
    if (!played_stale_) {
        if (it != map_.end() && it->second.played) played_.erase({*it->second.played, key});
        if (p.played) played_.emplace(*p.played, key);
    }
    if (it != map_.end())
        it->second = std::move(p);
    else
        map_.emplace(key, std::move(p));
}

// `map_[key]` makes an empty entry when the key is new. Only the two art fields are replaced, so
// the played time, and with it `played_`, stays as it was.
void PictureMap::set_art(const std::string& key, std::optional<fs::path> box_art, std::optional<fs::path> icon) {
    ++version_;
    Pictures& p = map_[key];
    p.box_art = std::move(box_art);
    p.icon = std::move(icon);
}

// The version moves only when an entry was really removed; dropping an unknown key changes
// nothing.
void PictureMap::drop(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return;
    ++version_;
    if (!played_stale_ && it->second.played) played_.erase({*it->second.played, key});
    map_.erase(it);
}

// Rebuilds the time-ordered set from the map on first use after it went stale. This happens on a
// const object, so the set and the flag are members that can change under const.
// `find_last_played` walks the result from its latest end.
const PictureMap::Played& PictureMap::by_played() const {
    if (played_stale_) {
        played_.clear();
        for (const auto& [key, p] : map_)
            if (p.played) played_.emplace(*p.played, key);
        played_stale_ = false;
    }
    return played_;
}

// The request carries the absolute path, or the given path when `fs::absolute` fails. `progress`
// is dereferenced, so it must not be null; `add_games` reports into it while running.
std::vector<Imported> import_games(const fs::path& path, const std::optional<fs::path>& cache,
                                   const std::vector<std::pair<uint32_t, fs::path>>& checksums,
                                   const std::shared_ptr<AddingProgress>& progress) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    kivrel::adding::Request request{ec ? path : absolute, checksums, cache};
    return kivrel::adding::add_games(request, *progress);
}

// Counters are read relaxed because a worker updates them while the UI draws. Only archives show a
// percentage, and only once a total is known. For example, done 50 of total 200 gives "Unpacking ·
// 25%". `min` keeps a done count past the total at 100%, and at 100% the stage falls through to
// "Adding…", or to "Patching…" for a patch.
std::string Adding::stage() const {
    uint64_t total = progress ? progress->total.load(std::memory_order_relaxed) : 0;
    uint64_t done = progress ? progress->done.load(std::memory_order_relaxed) : 0;
    if (kivrel::archive::is_archive(path)) {
        if (total == 0) return "Unpacking…";
        float fraction = static_cast<float>(std::min(done, total)) / static_cast<float>(total);
        if (fraction < 1.0f) return fmt::format("Unpacking · {}%", static_cast<int>(fraction * 100));
    }
    return kivrel::romhack::is_patch(path) ? "Patching…" : "Adding…";
}

// Same as the fuller overload with default `Options`.
LibraryView LibraryView::create(Library library, std::optional<fs::path> file, std::optional<fs::path> cache, Cx& cx) {
    return create(std::move(library), std::move(file), std::move(cache), Options{}, cx);
}

// Wraps the library in a `Source` whose other fields are default-constructed, so `from.read`
// decides whether the file is read or written.
LibraryView LibraryView::create(Library library, std::optional<fs::path> file, std::optional<fs::path> cache,
                                Options options, Cx& cx) {
    Source from;
    from.library = std::move(library);
    return create(std::move(from), std::move(file), std::move(cache), std::move(options), cx);
}

LibraryView LibraryView::create(Source from, std::optional<fs::path> file, std::optional<fs::path> cache,
                                Options options, Cx& cx) {
    LibraryView v;
    v.library = std::move(from.library);
    v.library_file = std::move(file);
    // When the file is still to be read, the saver knows only the file. Otherwise it starts from
    // the given library and `from.stamp`.
    if (v.library_file)
        v.saver = from.read ? std::make_shared<lib::Saver>(*v.library_file)
                            : std::make_shared<lib::Saver>(*v.library_file, v.library, from.stamp);
    if (options.look_up_job) {
        v.look_up_job = std::move(options.look_up_job);
    } else {
        // The default look-up job holds the shared stop flag, so a running look-up can end once
        // the view stops or the app quits.
        v.look_up_job = [stop = v.stopping.shared()](const fs::path& root, const std::vector<Game>& games,
                                                     kivrel::boxart::LoadedDatabases& databases,
                                                     const std::function<void(kivrel::boxart::LookUpResult)>& report) {
            kivrel::boxart::look_up_all(root, games, databases, report, stop.get());
        };
    }
    if (options.pictures_reader) v.pictures_reader = std::move(options.pictures_reader);
    // At the quit the view's background work stops, and what no save took yet is written, with the
    // games of the imports that ended.
    v.save_at_quit = cx.app().on_app_quit([stop = v.stopping.shared(), weak = cx.weak_entity()](uifw::App& app) {
        stop->store(true);
        weak.update(app, [](LibraryView& v, Cx& cx) { v.save_now(cx); });
    });
    v.cache = std::move(cache);
    v.housekeeping_ = options.housekeeping;
    v.hacks_ = options.hacks;
    // Leftover cleanup covers the games folder and the hacks folder, either given or the default
    // one; a missing folder is simply left out. The cleanup's result is discarded and its task
    // detached. A second quit hook runs the quit-time cleanup.
    if (options.housekeeping) {
        auto hacks = options.hacks ? options.hacks : kivrel::romhack::hacks_dir();
        std::vector<fs::path> folders;
        if (auto games = kivrel::archive::games_dir()) folders.push_back(*games);
        if (hacks) folders.push_back(*hacks);
        cx.app()
            .spawn_background_any([folders] { (void)kivrel::leftovers::startup_cleanup(folders); }, [](uifw::App&) {})
            .detach();
        v.quit_subscription = cx.app().on_app_quit([](uifw::App&) { kivrel::leftovers::quit_cleanup(); });
    }
    // Pictures start from the cache by checksum. With two records at one path key, the later
    // record's entry is the one kept.
    PictureMap::Map map;
    for (const auto& g : v.library.games()) map[lib::path_key(g.path)] = cached(v.cache, g.crc32);
    v.pictures = std::move(map);
    // A view that must read its file stays unloaded until the reading ends; a view built from a
    // library in memory is loaded at once.
    if (from.read && v.library_file) {
        v.loaded_ = false;
        v.read_file(from.piece_bytes, cx);
    } else {
        v.finish_load(cx);
    }
    return v;
}

// Order matters here. Randomized copies are folded first, then the queued actions run on the
// folded library, then one save writes everything, and then every game's pictures are refreshed.
void LibraryView::finish_load(Cx& cx) {
    loaded_ = true;
    if (housekeeping_) {
        auto hacks = hacks_ ? hacks_ : kivrel::romhack::hacks_dir();
        // Folded copies change the library: the save below writes them.
        if (hacks) fold_randomized(library, *hacks, last_played);
    }
    // `loaded_` is already true and the queue is swapped out first, so a queued action that calls
    // `when_loaded` runs at once instead of being queued again.
    for (auto& f : std::exchange(after_load_, {})) f(*this, cx);
    save(cx);
    refresh(cx);
}

// Runs `f` now if the file was read whole; otherwise `f` is kept for `finish_load`, in the order
// of these calls.
void LibraryView::when_loaded(std::function<void(LibraryView&, Cx&)> f, Cx& cx) {
    if (loaded_)
        f(*this, cx);
    else
        after_load_.push_back(std::move(f));
}

// Looks the path up by its path key; returns null when no pictures are held for it. The pointer
// lasts only until the map next changes.
const Pictures* LibraryView::pictures_of(const fs::path& p) const {
    auto it = pictures.find(lib::path_key(p));
    return it == pictures.end() ? nullptr : &it->second;
}

// Changing the platform drops the chosen game and the menu and scrolls to the top. The shown list
// rebuilds on its next read, because `shown_current` compares the platform.
void LibraryView::set_platform(std::optional<Platform> p, Cx& cx) {
    platform = p;
    chosen.reset();
    menu.reset();
    scroll.scroll_to({0, 0});
    cx.notify();
}

// The list holds pointers into the library's storage, so the storage's address is compared too.
// For example, an append that moves the storage invalidates the list even when the index version
// is unchanged.
bool LibraryView::shown_current() const {
    return shown_ && shown_->index_version == index_version_ && shown_->data == library.games().data() &&
           shown_->platform == platform && shown_->search == search;
}

// `index()` runs first so that `index_version_` is up to date before it is compared.
const std::shared_ptr<const std::vector<const Game*>>& LibraryView::shown_list() const {
    const Index& x = index();
    if (shown_current()) return shown_->list;
    // The search is trimmed and lower-cased, then matched as a substring of each lowered title.
    std::string needle = kivrel::unicode::to_lower(kivrel::unicode::trim(search));
    auto out = std::make_shared<std::vector<const Game*>>();
    out->reserve(x.order.size());
    // `place` maps a library position to its row in the list. For example, with order [2, 0, 1]
    // and game 0 filtered out, the list is [game 2, game 1] and `place` is [NOT_SHOWN, 1, 0].
    std::vector<size_t> place(x.games.size(), NOT_SHOWN);
    for (size_t i : x.order) {
        const Indexed& e = x.games[i];
        if (platform && e.platform != *platform) continue;
        if (!needle.empty() && e.lowered.find(needle) == std::string::npos) continue;
        place[i] = out->size();
        out->push_back(&library[i]);
    }
    shown_ = Shown{index_version_, library.games().data(), platform, search, std::move(out), std::move(place)};
    return shown_->list;
}

const std::vector<const Game*>& LibraryView::shown() const { return *shown_list(); }

namespace {

// Clamps the platform's numeric value to 5, so the six counters are never overrun. Any platform
// whose value is 5 or more shares the last counter.
size_t platform_slot(Platform p) { return std::min<size_t>(static_cast<size_t>(p), 5); }

std::vector<std::optional<Platform>> choices_of(const std::array<size_t, 6>& counts) {
    // The platforms present, in the order of the platform bar, after All.
    std::vector<std::optional<Platform>> present;
    for (Platform p : {Platform::N3ds, Platform::Nds, Platform::Gba, Platform::Gbc, Platform::Gb, Platform::RpgMaker})
        if (counts[platform_slot(p)] > 0) present.emplace_back(p);
    // With fewer than two platforms present there is nothing to choose, and the list is empty.
    // Otherwise `nullopt`, standing for All, leads.
    if (present.size() < 2) return {};
    present.insert(present.begin(), std::nullopt);
    return present;
}

}  // namespace

// Full rebuild: one lowered entry per game, all marked placed, counted per platform slot.
LibraryView::Index LibraryView::make_index() const {
    const auto& games = library.games();
    Index x;
    x.games.reserve(games.size());
    x.order.reserve(games.size());
    for (size_t i = 0; i < games.size(); ++i) {
        const Game& g = games[i];
        x.games.push_back({kivrel::unicode::to_lower(g.title), g.platform, true});
        ++x.platforms[platform_slot(g.platform)];
        x.order.push_back(i);
    }
    // Titles folded to lower case, equal ones in library order.
    std::stable_sort(x.order.begin(), x.order.end(),
                     [&](size_t a, size_t b) { return x.games[a].lowered < x.games[b].lowered; });
    x.choices = choices_of(x.platforms);
    return x;
}

void LibraryView::follow(Index& x, const lib::Replay& r) const {
    using Kind = lib::Change::Kind;
    // Records added or taken away move the places of those after them.
    for (const lib::Change& c : r.moves) {
        // Each move shifts the positions stored in `order` so that they keep naming the same
        // records. Replaced records keep their place here and are re-read through `r.fresh`.
        switch (c.kind) {
            case Kind::Replaced: break;
            // Appended records get empty entries; they enter `order` and the counts only through
            // `r.fresh`.
            case Kind::Appended: x.games.resize(x.games.size() + c.count); break;
            case Kind::Removed: {
                // Only a placed entry was counted and sits in `order`, so only then are the count
                // and the order entry removed. The positions above it then move down by one.
                if (x.games[c.at].placed) {
                    --x.platforms[platform_slot(x.games[c.at].platform)];
                    x.order.erase(std::find(x.order.begin(), x.order.end(), c.at));
                }
                x.games.erase(x.games.begin() + static_cast<std::ptrdiff_t>(c.at));
                for (size_t& i : x.order)
                    if (i > c.at) --i;
                break;
            }
            // Positions at or above the insertion move up by one. For example, with order [3, 0]
            // and an insertion at 1, the order becomes [4, 0].
            case Kind::Inserted: {
                x.games.insert(x.games.begin() + static_cast<std::ptrdiff_t>(c.at), Indexed{});
                for (size_t& i : x.order)
                    if (i >= c.at) ++i;
                break;
            }
        }
    }
    // The records new since are taken out of the order, read again, and merged back in.
    std::vector<char> leaving(x.games.size(), 0);
    // Each fresh record is re-read. One already placed is uncounted and marked to leave `order`,
    // so that it can be merged back at its new title.
    bool any_leaving = false;
    for (size_t i : r.fresh) {
        Indexed& e = x.games[i];
        if (e.placed) {
            --x.platforms[platform_slot(e.platform)];
            leaving[i] = 1;
            any_leaving = true;
        }
        const Game& g = library[i];
        e = {kivrel::unicode::to_lower(g.title), g.platform, true};
        ++x.platforms[platform_slot(g.platform)];
    }
    if (any_leaving) std::erase_if(x.order, [&](size_t i) { return leaving[i] != 0; });
    // The same ordering as `make_index`: lowered title, then library position on equal titles.
    // Without the position tie-break, the result could differ from a full rebuild.
    auto before = [&](size_t a, size_t b) {
        int c = x.games[a].lowered.compare(x.games[b].lowered);
        return c < 0 || (c == 0 && a < b);
    };
    std::vector<size_t> fresh = r.fresh;
    std::sort(fresh.begin(), fresh.end(), before);
    // Each record's place is searched for; the runs of the order between them are copied whole,
    // so that titles are compared only for the records that changed.
    std::vector<size_t> merged;
    // The order is sorted, and so is `fresh`, so each `upper_bound` starts where the previous one
    // ended. For example, order [a:0, c:2] with fresh [b:1] copies [0], puts 1, then copies [2].
    merged.reserve(x.order.size() + fresh.size());
    auto from = x.order.begin();
    for (size_t f : fresh) {
        auto at = std::upper_bound(from, x.order.end(), f, before);
        merged.insert(merged.end(), from, at);
        merged.push_back(f);
        from = at;
    }
    merged.insert(merged.end(), from, x.order.end());
    x.order = std::move(merged);
    x.choices = choices_of(x.platforms);
}

const LibraryView::Index& LibraryView::index() const {
    // The index follows the library's changes: a record changed is placed again, records added
    // are merged in; only when the changes are no longer known is it made anew.
    if (index_held_) return index_;
    // `index_held_` returns the index as it is, without following the library.
    const uint64_t now = library.version();
    if (index_at_ != now) {
        // A replay is asked for only when an earlier version is known. `changes_since` may also
        // return nothing, and then the index is rebuilt.
        std::optional<lib::Replay> r = index_at_ ? library.changes_since(*index_at_) : std::nullopt;
        // Many changes are cheaper to rebuild. For example, a library of 100 follows fewer than 66
        // fresh records; with 70 fresh records it rebuilds.
        if (r && r->fresh.size() < library.size() / 2 + 16)
            follow(index_, *r);
        else
            index_ = make_index();
        index_at_ = now;
        // A new index version invalidates the shown list and the last-played result.
        ++index_version_;
    }
    // With `check_caches`, the followed index is compared with a full rebuild, and any difference
    // ends the program.
    if (check_caches) {
        Index fresh = make_index();
        bool same = fresh.order == index_.order && fresh.choices == index_.choices &&
                    fresh.games.size() == index_.games.size();
        for (size_t i = 0; same && i < fresh.games.size(); ++i)
            same = fresh.games[i].lowered == index_.games[i].lowered && fresh.games[i].platform == index_.games[i].platform;
        if (!same) {
            std::fputs("kivrel: the library view's index no longer follows the games\n", stderr);
            std::abort();
        }
    }
    return index_;
}

std::optional<size_t> LibraryView::find_last_played(const Index&) const {
    // The latest played time among the library's games, the later game on equal times. Pictures
    // are kept by path: with two records of one path, the later record is the one pictured. Only
    // the latest times are looked at: those of games no longer in the library are passed over.
    std::optional<std::unordered_map<std::string, size_t>> last;
    // With duplicate paths, each path key maps to its last library position, matching the rule
    // that the later record is the one pictured.
    if (!library.unique_paths()) {
        last.emplace();
        for (size_t i = 0; i < library.size(); ++i) (*last)[lib::path_key(library[i].path)] = i;
    }
    const auto& played = pictures.by_played();
    std::optional<std::chrono::system_clock::time_point> best_time;
    size_t best = 0;
    // Walks from the latest time and stops at the first earlier one, so only the latest time's
    // entries are read. For example, A at 10 (position 3), B at 10 (position 7), then C at 9: the
    // walk picks 7 and stops at C.
    for (auto it = played.rbegin(); it != played.rend(); ++it) {
        const auto& [time, key] = *it;
        if (best_time && time < *best_time) break;
        std::optional<size_t> at;
        if (last) {
            if (auto found = last->find(key); found != last->end()) at = found->second;
        } else {
            at = library.find_key(key);
        }
        if (!at) continue;
        // On equal times the higher library position wins, matching `walk_last_played`.
        if (!best_time || *at > best) {
            best_time = time;
            best = *at;
        }
    }
    if (!best_time) return std::nullopt;
    return best;
}

// Linear walk used by `check_caches` to verify `find_last_played`. Equal times replace the best,
// so the later position wins.
std::optional<size_t> LibraryView::walk_last_played() const {
    // Every game looked at in library order: the latest time, the later game on equal times. Two
    // records of one path share their pictures, so the later record is the one found.
    std::optional<std::chrono::system_clock::time_point> best_time;
    std::optional<size_t> best;
    for (size_t i = 0; i < library.size(); ++i) {
        const Pictures* p = pictures_of(library[i].path);
        if (!p || !p->played || (best_time && *p->played < *best_time)) continue;
        best_time = p->played;
        best = i;
    }
    return best;
}

// The index is brought forward first, so the version it is compared with is current.
const Game* LibraryView::last_played_game() const {
    // Kept until the games or the pictures change.
    const Index& x = index();
    if (!last_played_ || last_played_->index_version != index_version_ ||
        last_played_->pictures_version != pictures.version())
        last_played_ = LastPlayed{index_version_, pictures.version(), find_last_played(x)};
    // With `check_caches`, the cached answer is checked against the full walk, and the program
    // ends on any mismatch.
    if (check_caches && walk_last_played() != last_played_->at) {
        std::fputs("kivrel: the last played game changed unseen\n", stderr);
        std::abort();
    }
    return last_played_->at ? &library[*last_played_->at] : nullptr;
}

// The row to select in `list`. The chosen game comes first; then, when there is no search, the
// last played game; otherwise row 0.
size_t LibraryView::chosen_at(const std::vector<const Game*>& list) const {
    const auto& games = library.games();
    (void)index();
    // The kept shown list knows each game's place: the chosen game is found by its path.
    const Shown* kept = shown_current() && shown_->list.get() == &list ? &*shown_ : nullptr;
    // The quick path needs the kept shown list and unique paths. Then the library position maps
    // straight to a row through `place`.
    if (chosen) {
        if (kept && library.unique_paths()) {
            if (auto at = library.find(*chosen); at && kept->place[*at] != NOT_SHOWN) return kept->place[*at];
        } else {
            // Otherwise the list is scanned with `same_path`.
            for (size_t i = 0; i < list.size(); ++i)
                if (lib::same_path(list[i]->path, *chosen)) return i;
        }
    }
    if (const Game* recent = last_played_game(); recent && search.empty()) {
        if (kept) {
            // The pointer difference gives the game's library position, which indexes `place`.
            size_t at = kept->place[static_cast<size_t>(recent - games.data())];
            if (at != NOT_SHOWN) return at;
        } else {
            for (size_t i = 0; i < list.size(); ++i)
                if (list[i] == recent) return i;
        }
    }
    return 0;
}

void LibraryView::scroll_to_chosen() { reveal = Reveal::Chosen; }

// For each opened path that belongs to a randomized record, the record's switch is set by whether
// the path is its randomized image.
void LibraryView::played(const std::vector<fs::path>& opened, Cx& cx) {
    if (!loaded_) {
        when_loaded([opened](LibraryView& v, Cx& cx) { v.played(opened, cx); }, cx);
        return;
    }
    for (const auto& p : opened) {
        auto at = library.find_at(p);
        if (!at || !library[*at].randomized) continue;
        bool on = lib::same_path(library[*at].randomized->image, p);
        // When `edit` returns false, nothing is saved, refreshed or emitted for that path.
        if (!library.edit(*at, [on](Game& g) { g.randomized->on = on; })) continue;
        fs::path own = library[*at].path;
        // A copy, because `refresh` takes its games by value.
        Game changed = library[*at];
        save(cx);
        refresh({std::move(changed)}, cx);
        cx.emit(LibraryEvent{LibraryEvent::Kind::RandomizedSwitched, own, {}});
        cx.notify();
    }
}

// Added time is saved once for the whole call, and only when some `edit` returned true. Pictures
// are not refreshed.
void LibraryView::add_play_time(const std::vector<fs::path>& paths, std::chrono::nanoseconds played, Cx& cx) {
    if (!loaded_) {
        when_loaded([paths, played](LibraryView& v, Cx& cx) { v.add_play_time(paths, played, cx); }, cx);
        return;
    }
    bool changed = false;
    for (const auto& p : paths)
        if (auto at = library.find_at(p)) changed |= library.edit(*at, [played](Game& g) { g.play_time += played; });
    if (!changed) return;
    save(cx);
    cx.notify();
}

// Removes the import's tile. With no tiles left, the redraw task is replaced;
// `redraw_while_adding` also stops on its own once `adding` is empty.
void LibraryView::added(uint64_t id, Cx& cx) {
    std::erase_if(adding, [id](const auto& a) { return a.first == id; });
    if (adding.empty()) adding_task = uifw::Task();
    cx.notify();
}

void LibraryView::remove(const fs::path& path, Cx& cx) {
    // A copy, because the reference returned by `shown()` is rebuilt after the removal.
    std::vector<const Game*> before = shown();
    std::optional<size_t> shown_at;
    for (size_t i = 0; i < before.size(); ++i)
        if (lib::same_path(before[i]->path, path)) {
            shown_at = i;
            break;
        }
    // The record is found by the library's own lookup; when none is found, nothing changes and
    // nothing is told.
    auto found = library.find(path);
    if (!found) return;
    size_t j = *found;
    Game game = library.remove(j);
    // The selection moves to the game now at the removed row, or to the last row. For example,
    // removing row 4 of 5 selects `now[3]`.
    if (shown_at) {
        const auto& now = shown();
        if (now.empty())
            chosen.reset();
        else
            chosen = now[std::min(*shown_at, now.size() - 1)]->path;
    }
    menu.reset();
    // Told with its save's failure, if any, in one notice.
    std::string told = fmt::format("Removed {} from the library · {} puts it back", game.title,
                                   kivrel::keys::shortcut("secondary-z"));
    // One notice tells the removal together with any save problems.
    save_then(cx, [told](LibraryView& v, std::vector<std::string> problems, Cx& cx) {
        v.tell_outcome(told, problems, cx);
    });
    // The position and the record are kept for undo, so the game can go back to its place.
    undo = std::make_pair(j, std::move(game));
    cx.notify();
}

// Sets the switch, saves, refreshes the record's pictures and emits the event. Returns the path to
// open: the randomized image when on, the record's own path when off. Returns `nullopt` for an
// unknown path or a record without a randomized copy.
std::optional<fs::path> LibraryView::switch_randomized(const fs::path& path, bool on, Cx& cx) {
    auto at = library.find(path);
    if (!at || !library[*at].randomized) return std::nullopt;
    library.edit(*at, [on](Game& g) { g.randomized->on = on; });
    const Game& g = library[*at];
    fs::path result = on ? g.randomized->image : g.path;
    Game changed = g;
    save(cx);
    refresh({std::move(changed)}, cx);
    cx.emit(LibraryEvent{LibraryEvent::Kind::RandomizedSwitched, path, {}});
    cx.notify();
    return result;
}

// Checksum and path pairs in library order; `checksum_snapshot` is checked against this list.
std::vector<std::pair<uint32_t, fs::path>> LibraryView::checksums(const std::vector<Game>& games) {
    std::vector<std::pair<uint32_t, fs::path>> out;
    out.reserve(games.size());
    for (const auto& g : games) out.emplace_back(g.crc32, g.path);
    return out;
}

// Import workers call this from background threads. `call_once` flattens the chunks once, and the
// callers that come later wait for it and then share the result.
const std::vector<ChecksumSnapshot::Entry>& ChecksumSnapshot::list() const {
    std::call_once(made_, [this] {
        size_t n = 0;
        for (const auto& c : chunks_) n += c->size();
        list_.reserve(n);
        for (const auto& c : chunks_) list_.insert(list_.end(), c->begin(), c->end());
    });
    return list_;
}

// The checksum list is kept in shared chunks, so that an import can hold a snapshot while the
// library keeps changing. A snapshot with no changes since shares every chunk.
std::shared_ptr<const ChecksumSnapshot> LibraryView::checksum_snapshot() {
    using Chunk = ChecksumSnapshot::Chunk;
    using Kind = lib::Change::Kind;
    const uint64_t now = library.version();
    std::optional<lib::Replay> r = sums_at_ ? library.changes_since(*sums_at_) : std::nullopt;
    // No earlier state, or no replay available: the list is rebuilt in chunks of `CHUNK` entries.
    if (sums_at_ != now && !r) {
        sums_.clear();
        const auto& games = library.games();
        for (size_t i = 0; i < games.size(); i += CHUNK) {
            auto c = std::make_shared<Chunk>();
            c->reserve(std::min(CHUNK, games.size() - i));
            for (size_t k = i; k < std::min(i + CHUNK, games.size()); ++k) c->emplace_back(games[k].crc32, games[k].path);
            sums_.push_back(std::move(c));
        }
    } else if (sums_at_ != now) {
        // A chunk still held by an import is copied before it changes.
        auto own = [this](size_t ci) -> Chunk& {
            // Copy on write: a chunk that an earlier snapshot still shares is copied before it
            // changes, so the snapshot keeps what it saw.
            if (sums_[ci].use_count() > 1) sums_[ci] = std::make_shared<Chunk>(*sums_[ci]);
            return *sums_[ci];
        };
        // The chunk and the place in it of a record (one past the last record: the end of the last chunk).
        auto locate = [this](size_t at) {
            // Subtracts chunk sizes until the position falls inside a chunk. It never passes the
            // last chunk, so a position equal to the total lands at that chunk's end.
            size_t ci = 0;
            while (ci + 1 < sums_.size() && at >= sums_[ci]->size()) at -= sums_[ci++]->size();
            return std::pair<size_t, size_t>{ci, at};
        };
        for (const lib::Change& c : r->moves) {
            switch (c.kind) {
                case Kind::Replaced: break;
                case Kind::Appended:
                    for (size_t k = 0; k < c.count; ++k) {
                        // Appended entries go into the last chunk, and a new chunk is started when
                        // it is full.
                        if (sums_.empty() || sums_.back()->size() >= CHUNK) sums_.push_back(std::make_shared<Chunk>());
                        own(sums_.size() - 1).emplace_back();  // filled in below
                    }
                    break;
                case Kind::Removed: {
                    auto [ci, off] = locate(c.at);
                    Chunk& chunk = own(ci);
                    chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(off));
                    // An emptied chunk is removed, so `locate` never stops in an empty chunk in
                    // the middle of the list.
                    if (chunk.empty()) sums_.erase(sums_.begin() + static_cast<std::ptrdiff_t>(ci));
                    break;
                }
                case Kind::Inserted: {
                    if (sums_.empty()) sums_.push_back(std::make_shared<Chunk>());
                    auto [ci, off] = locate(c.at);
                    Chunk& chunk = own(ci);
                    chunk.emplace(chunk.begin() + static_cast<std::ptrdiff_t>(off));  // filled in below
                    // An overfull chunk is split. For example, one at 2·CHUNK+1 entries keeps
                    // CHUNK of them, and the next chunk gets CHUNK+1.
                    if (chunk.size() > 2 * CHUNK) {
                        auto rest = std::make_shared<Chunk>(std::make_move_iterator(chunk.begin() + CHUNK),
                                                            std::make_move_iterator(chunk.end()));
                        chunk.resize(CHUNK);
                        sums_.insert(sums_.begin() + static_cast<std::ptrdiff_t>(ci) + 1, std::move(rest));
                    }
                    break;
                }
            }
        }
        // The records new since, in ascending order: the chunks are walked once.
        size_t ci = 0, first = 0;
        // Requires `fresh` in ascending order: `ci` and `first` only ever move forward.
        for (size_t i : r->fresh) {
            while (i >= first + sums_[ci]->size()) first += sums_[ci++]->size();
            const Game& g = library[i];
            const auto& e = (*sums_[ci])[i - first];
            // An entry that is already right is skipped, so a shared chunk is not copied for
            // nothing.
            if (e.first == g.crc32 && e.second == g.path) continue;
            own(ci)[i - first] = {g.crc32, g.path};
        }
    }
    sums_at_ = now;
    std::vector<std::shared_ptr<const Chunk>> chunks(sums_.begin(), sums_.end());
    auto snapshot = std::make_shared<const ChecksumSnapshot>(std::move(chunks));
    // With `check_caches`, the flattened snapshot must equal a fresh list, or the program ends.
    if (check_caches && snapshot->list() != checksums(library.games())) {
        std::fputs("kivrel: the library's checksums no longer follow the games\n", stderr);
        std::abort();
    }
    return snapshot;
}

// The game is copied so that the background `gather_facts` never reads the library. Facts that
// arrive after the menu was closed, or reopened on another path, are dropped.
void LibraryView::open_menu(const fs::path& path, uifw::Point position, Cx& cx) {
    auto at = library.find(path);
    if (!at) return;
    Game copy = library[*at];
    fs::path own = copy.path;
    uifw::Task task = cx.spawn_background<Facts>([copy] { return gather_facts(copy); },
                                                 [own](LibraryView& v, Facts facts, Cx& cx) {
                                                     if (!v.menu || !lib::same_path(v.menu->path, own)) return;
                                                     v.menu->facts = facts;
                                                     cx.notify();
                                                 });
    chosen = own;
    menu = ContextMenu{own, std::nullopt, std::move(task), position};
    cx.notify();
}

// A save whose notice carries only problems; a save without problems tells nothing.
void LibraryView::save(Cx& cx) {
    save_then(cx, [](LibraryView& v, std::vector<std::string> problems, Cx& cx) {
        v.tell_outcome(std::nullopt, problems, cx);
    });
}

void LibraryView::save_then(Cx& cx, Saved then) {
    // Nothing is written before the file was read whole: a save then would lose the games not
    // read yet. What changes meanwhile is saved at the end of the reading.
    if (!saver || !loaded_) {
        // Before loading, or without a file, nothing is written, but `then` is still called once,
        // with no problems.
        if (then) then(*this, {}, cx);
        return;
    }
    // The current library is handed over first, so the write takes this state.
    saver->hand(library);
    if (then) {
        // The waiter runs when the write ends, and reaches the view again through its weak handle.
        lib::Saver::Waiter waiter = [weak = cx.weak_entity(), app = &cx.app(), then](std::vector<std::string> problems) {
            weak.update(*app, [&](LibraryView& v, Cx& cx) { then(v, std::move(problems), cx); });
        };
        // Nothing unwritten and no write under way: told at once.
        if (!saver->wait(std::move(waiter))) {
            // `wait` returning false means nothing is pending; `then` runs now and no write is
            // started.
            then(*this, {}, cx);
            return;
        }
    }
    start_write(cx);
}

// A write is started only when `begin` returns true; otherwise, for a running write, `run_write`
// checks `ended` afterwards and writes again.
void LibraryView::start_write(Cx& cx) {
    if (saver->begin()) run_write(cx);
}

void LibraryView::run_write(Cx& cx) {
    // The saver is captured by shared pointer, so the background write keeps it alive.
    cx.app()
        .spawn_background<lib::Saver::Written>(
            [s = saver] { return s->write(); },
            [weak = cx.weak_entity()](lib::Saver::Written w, uifw::App& app) {
                // Any games the saver took back from the write are taken over before the waiters
                // are told.
                std::vector<std::string> problems = std::move(w.report.toasts);
                if (w.taken)
                    weak.update(app, [&](LibraryView& v, Cx& cx) { v.take_over(std::move(*w.taken), cx); });
                // The first told carries the problems; one notice is enough.
                for (auto& waiter : w.waiters) waiter(std::exchange(problems, {}));
                // Problems that no waiter took are told here. A saver that reports `ended` gets
                // another write, for changes handed over during this one.
                weak.update(app, [&](LibraryView& v, Cx& cx) {
                    if (!problems.empty()) v.tell_outcome(std::nullopt, problems, cx);
                    if (v.saver && v.saver->ended()) v.run_write(cx);
                });
            })
        .detach();
}

// Merges games that the write returned into the library, leaving out any path already present;
// `all` records whether none were left out.
void LibraryView::take_over(lib::Saver::Taken taken, Cx& cx) {
    if (!saver) return;
    // What changed before is handed apart: the take-in alone leaves the file as written.
    saver->hand(library);
    // `hand` runs before the append, so the appended games reach the saver only through `take_in`
    // with its token.
    std::vector<Game> fresh;
    bool all = true;
    for (auto& g : taken.games) {
        if (library.find_at(g.path)) {
            all = false;
            continue;
        }
        fresh.push_back(std::move(g));
    }
    // Copies for the picture refresh, made before the move into the library.
    std::vector<Game> copies = fresh;
    if (!fresh.empty()) library.append(std::move(fresh));
    saver->take_in(library, taken.token, all);
    refresh(std::move(copies), cx);
    cx.notify();
}

void LibraryView::save_now(Cx& cx) {
    // At the quit: the reading of the file, if it runs, is taken to its end, then what changed is
    // written before the program ends, after any save under way.
    if (!saver) return;
    // With nothing changed during an unfinished reading, the reading is stopped and nothing is
    // written.
    if (!loaded_ && !changed_while_reading()) {
        stop_reading();  // nothing to write: the reading is not waited for
        return;
    }
    // Otherwise the remaining pieces are read to the end, so that a write cannot lose unread
    // games.
    if (!loaded_) take_pieces(true, cx);
    // A reading that failed leaves no saver: the file stays as it is.
    if (!loaded_ || !saver) return;
    // An import under way ends with its games in the file, or having placed none of them.
    if (housekeeping_) kivrel::leftovers::stop_placing();
    // With placing stopped, an unpack under way ends at its next block; what is left is reading the
    // games placed before, which the bound is far above.
    ended_imports_->close(std::chrono::seconds(20));
    // Imports that ended are moved into the library without tiles, refreshes or notices.
    take_ended_imports(true, cx);
    // Games the store has installed are added to the library before the final write.
    if (store) {
        auto installed = store->view.update(cx.app(), [](kivrel::store_view::StoreView& s, kivrel::store_view::StoreView::Cx&) { return s.take_installed_at_quit(); });
        library.add_all(std::move(installed));
    }
    (void)saver->finish(library);
}

// Joins the done text and the problems with " · ". For example, "Removed X…" and ["disk full"]
// give "Removed X… · disk full" as a failure notice. The last argument is true when there is a
// done text or more than one problem. Nothing is emitted when both are empty.
void LibraryView::tell_outcome(std::optional<std::string> done, const std::vector<std::string>& problems, Cx& cx) {
    std::string text = done.value_or("");
    for (const auto& p : problems) text += (text.empty() ? "" : " · ") + p;
    if (text.empty()) return;
    if (problems.empty())
        cx.emit(LibraryEvent::toast(std::move(text)));
    else
        cx.emit(LibraryEvent::toast(std::move(text), kivrel::ui::NoticeKind::Failure, done || problems.size() > 1));
}

// A refresh of every game replaces whatever single games were queued.
void LibraryView::refresh(Cx& cx) {
    refresh_queue = RefreshQueue{};
    refresh_queue.all = true;
    start_refresh(cx);
}

// When a full refresh is queued, the given games are dropped, since it covers them. Otherwise they
// are queued once per path key, and a later record replaces the earlier one at the same place.
void LibraryView::refresh(std::vector<Game> games, Cx& cx) {
    RefreshQueue& q = refresh_queue;
    if (!q.all) {
        for (auto& g : games) {
            std::string key = lib::path_key(g.path);
            if (auto it = q.at.find(key); it != q.at.end()) {
                q.games[it->second] = std::move(g);  // the newer record
            } else {
                q.at.emplace(std::move(key), q.games.size());
                q.games.push_back(std::move(g));
            }
        }
    }
    start_refresh(cx);
}

// Queues a refresh of every record for which `is_at` matches one of the paths.
void LibraryView::refresh_played(const std::vector<fs::path>& paths, Cx& cx) {
    std::vector<Game> games;
    for (const auto& g : library.games())
        if (std::any_of(paths.begin(), paths.end(), [&](const fs::path& p) { return g.is_at(p); })) games.push_back(g);
    refresh(std::move(games), cx);
}

// Only one run at a time; a request made during a run waits in the queue until `end_refresh`. The
// last played path is noted, so the end of the run can tell whether it changed.
void LibraryView::start_refresh(Cx& cx) {
    if (refresh_running || (!refresh_queue.all && refresh_queue.games.empty())) return;
    RefreshRun run;
    run.all = refresh_queue.all;
    if (!run.all) run.games = std::move(refresh_queue.games);
    run.at = library.version();
    const Game* before = last_played_game();
    if (before) run.before = before->path;
    refresh_queue = RefreshQueue{};
    refresh_running = true;
    refresh_run_ = std::move(run);
    refresh_share(cx);
}

// Reads at most `REFRESH_SHARE` games per background task; each share's callback starts the next
// share.
void LibraryView::refresh_share(Cx& cx) {
    RefreshRun& run = *refresh_run_;
    auto games = std::make_shared<std::vector<Game>>();
    if (run.all) {
        // Records put in or taken out before the next one to read move it; when what changed is
        // no longer known, every game is read again from the first.
        if (library.version() != run.at) {
            // Records inserted or removed before `next` move it. For example, with `next` at 40, a
            // removal at 10 makes it 39.
            if (auto r = library.changes_since(run.at)) {
                for (const lib::Change& c : r->moves) {
                    if (c.kind == lib::Change::Kind::Removed && c.at < run.next) --run.next;
                    if (c.kind == lib::Change::Kind::Inserted && c.at < run.next) ++run.next;
                }
            } else {
                // No replay available: every game is read again from the first.
                run.next = 0;
            }
            run.at = library.version();
        }
        const size_t end = std::min(library.size(), run.next + REFRESH_SHARE);
        if (run.next < end)
            games->assign(library.games().begin() + static_cast<std::ptrdiff_t>(run.next),
                          library.games().begin() + static_cast<std::ptrdiff_t>(end));
        // `max` keeps `next` in place when the library shrank below it; the share is then empty,
        // and the run ends.
        run.next = std::max(run.next, end);
    } else {
        const size_t n = std::min(run.games.size(), REFRESH_SHARE);
        games->assign(std::make_move_iterator(run.games.begin()),
                      std::make_move_iterator(run.games.begin() + static_cast<std::ptrdiff_t>(n)));
        run.games.erase(run.games.begin(), run.games.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (games->empty()) {
        end_refresh(cx);
        return;
    }
    using Found = std::vector<std::pair<std::string, Pictures>>;
    refreshing = cx.spawn_background<Found>(
        [games, where = cache, read = pictures_reader, stop = stopping.shared()] {
            Found out;
            out.reserve(games->size());
            for (const auto& g : *games) {
                // A set stop flag cuts the share short; the callback then merges only what was
                // read.
                if (stop->load(std::memory_order_relaxed)) break;  // the view is gone or the app quits
                out.emplace_back(lib::path_key(g.path), read(g, where));
            }
            return out;
        },
        [games](LibraryView& v, Found found, Cx& cx) {
            std::vector<uifw::Image> stale;
            for (size_t i = 0; i < found.size(); ++i) {
                auto& [key, p] = found[i];
                if (auto it = std::as_const(v.pictures).find(key); it != v.pictures.end()) {
                    const Pictures& old = it->second;
                    // A read that found no art keeps the art already known.
                    if (!p.box_art) p.box_art = old.box_art;
                    if (!p.icon) p.icon = old.icon;
                    // A resume picture with the same digest is reused. Otherwise the old image is
                    // dropped from every window.
                    if (old.resume_picture && p.resume_digest && old.resume_digest == p.resume_digest)
                        p.resume_picture = old.resume_picture;  // perhaps decoded already
                    else if (old.resume_picture)
                        stale.push_back(*old.resume_picture);
                }
                // A game without box art, or not yet looked up, is queued for a look-up once the
                // refresh ends.
                const bool complete = p.box_art && (*games)[i].looked_up;
                v.pictures.put(key, std::move(p));
                // What was read is looked up once the refresh has ended.
                if (!complete) v.want_look_up(std::move(key), std::move((*games)[i]));
            }
            for (const auto& image : stale)
                for (uifw::Window* w : cx.app().windows()) w->drop_image(image);
            v.refreshing = uifw::Task();
            cx.notify();
            v.refresh_share(cx);
        });
}

// A full run also drops the pictures of path keys no longer in the library, along with their
// resume images.
void LibraryView::end_refresh(Cx& cx) {
    const RefreshRun run = std::move(*refresh_run_);
    refresh_run_.reset();
    if (run.all) {
        // A refresh of every game leaves out the pictures of games no longer in the library.
        std::vector<std::string> gone;
        for (const auto& [key, p] : std::as_const(pictures))
            if (!library.find_key(key)) gone.push_back(key);
        std::vector<uifw::Image> stale;
        for (const auto& key : gone) {
            if (auto it = std::as_const(pictures).find(key); it != pictures.end() && it->second.resume_picture)
                stale.push_back(*it->second.resume_picture);
            pictures.drop(key);
        }
        for (const auto& image : stale)
            for (uifw::Window* w : cx.app().windows()) w->drop_image(image);
    }
    const Game* after = last_played_game();
    // When the last played game changed, the selection is cleared, since `chosen_at` falls back to
    // that game.
    bool same = (!run.before && !after) || (run.before && after && lib::same_path(*run.before, after->path));
    if (!same) chosen.reset();
    refresh_running = false;
    refreshing = uifw::Task();
    // What was read is looked up; then the next refresh asked for meanwhile.
    start_look_up(cx);
    // Look-ups start before the next queued refresh, so what this run queued is looked up.
    start_refresh(cx);
    cx.notify();
}

// Without a cache nothing is queued. A key already sent or already queued is not queued again.
void LibraryView::want_look_up(std::string key, Game game) {
    if (!cache || look_up_sent.contains_key(key) || look_up_queued.contains_key(key)) return;
    look_up_queued.insert_key(key);
    look_up_queue.emplace_back(std::move(key), std::move(game));
}

// Hands the library to the saver without starting a write; the write comes with a later save.
void LibraryView::stage_changes() {
    // Nothing is handed over before the file was read whole.
    if (saver && loaded_) saver->hand(library);
}

namespace {

// Resumes a coroutine at the loop's next turn, after the input and the frame of this one.
uifw::CallbackAwaiter<bool> next_turn(uifw::AsyncApp& acx) {
    uifw::App* app = &acx.app();
    // The posted callback runs on a later turn of the app's loop and resumes the coroutine with
    // `true`.
    return {acx.task(), [app](std::function<void(bool)> done) {
                app->poster().post([done](uifw::App&) { done(true); });
            }};
}

// Whether a look-up has nothing to add to a game: it was named and has its box art.
bool complete(const Game& g, const Pictures* p) { return p && p->box_art && g.looked_up; }

}  // namespace

// Queues every game that a look-up could still add to.
void LibraryView::look_up(Cx& cx) {
    if (!cache) return;
    for (const auto& g : library.games()) {
        std::string key = lib::path_key(g.path);
        auto p = std::as_const(pictures).find(key);
        if (!complete(g, p == pictures.end() ? nullptr : &p->second)) want_look_up(std::move(key), g);
    }
    start_look_up(cx);
}

// Queues the given games as they are; `start_look_up` filters out the complete ones.
void LibraryView::look_up(std::vector<Game> games, Cx& cx) {
    if (!cache) return;
    for (auto& g : games) {
        std::string key = lib::path_key(g.path);
        want_look_up(std::move(key), std::move(g));
    }
    start_look_up(cx);
}

void LibraryView::start_look_up(Cx& cx) {
    // One look-up task at a time; `start_look_up` is called again when the task's channel closes.
    if (!cache || look_up_task || look_up_queue.empty()) return;
    std::vector<Game> wanted;
    std::vector<std::string> keys;
    for (auto& [key, g] : look_up_queue) {
        auto p = std::as_const(pictures).find(key);
        if (complete(g, p == pictures.end() ? nullptr : &p->second) || look_up_sent.contains_key(key)) continue;
        keys.push_back(std::move(key));
        wanted.push_back(std::move(g));
    }
    // The queue is emptied whatever was taken from it, so it can fill again during the look-up.
    look_up_queue.clear();
    look_up_queued = {};
    if (wanted.empty()) return;
    for (auto& key : keys) look_up_sent.insert_key(std::move(key));
    // Games never looked up are sent first, each group in its queued order.
    std::stable_partition(wanted.begin(), wanted.end(), [](const Game& g) { return !g.looked_up; });

    // Each answer comes with its game's box art and icon as the cache holds them, looked at on the
    // look-up's thread; the UI thread takes the answers that came a batch at a time.
    auto [tx, rx] = uifw::ui_channel<LookedUp>(cx.app());
    auto job = look_up_job;
    auto shared = databases;
    try {
        std::thread([job, root = *cache, games = std::move(wanted), shared, tx = std::move(tx)]() {
            pthread_setname_np(pthread_self(), "box-art");
            job(root, games, *shared, [&tx, &root](kivrel::boxart::LookUpResult r) {
                LookedUp m{std::move(r), std::nullopt, std::nullopt};
                if (!m.result.failure) {
                    fs::path art = kivrel::boxart::art_path(root, m.result.crc32);
                    fs::path icon = kivrel::boxart::icon_path(root, m.result.crc32);
                    std::error_code ec;
                    if (kivrel::boxart::is_png(art)) m.box_art = std::move(art);
                    if (fs::exists(icon, ec)) m.icon = std::move(icon);
                }
                tx.send(std::move(m));
            });
        }).detach();
    } catch (const std::system_error& e) {
        // When the thread cannot be created, a news notice is shown and no task starts.
        cx.emit(LibraryEvent::toast(fmt::format("No box art: {}", e.what()), kivrel::ui::NoticeKind::News));
        return;
    }
    auto receiver = std::make_shared<uifw::UiReceiver<LookedUp>>(std::move(rx));
    auto weak = cx.weak_entity();
    look_up_task = uifw::spawn(cx.app(), [weak, receiver](uifw::AsyncApp& acx) -> uifw::Async<void> {
        std::optional<std::string> failure;
        while (auto first = co_await receiver->recv(acx)) {
            std::optional<LookedUp> message = std::move(first);
            // `update` returning false means the view is gone, and the coroutine ends.
            bool alive = acx.update(weak, [&](LibraryView& v, Cx& cx) {
                Batch batch;
                bool changed = false;
                do {
                    const kivrel::boxart::LookUpResult& m = message->result;
                    // The record the message is about: gone, or another file at its path now, it is left alone.
                    auto at = v.library.find(m.path);
                    // The record must still be at the message's path with the same checksum.
                    // Otherwise the message is skipped, and in this do-while `continue` goes to
                    // the condition, so the next message of the batch is still taken.
                    if (!at || v.library[*at].crc32 != m.crc32) continue;
                    std::optional<std::string> failed;
                    // `apply` runs even for failures, and `changed` follows what `edit` reports.
                    changed |= v.library.edit(*at, [&](Game& g) { failed = kivrel::boxart::apply(g, m).failure; });
                    // Only the first failure of the whole task is kept for the notice.
                    if (m.failure) {
                        if (failed && !failure) failure = failed;
                        continue;
                    }
                    if (v.cache) v.pictures.set_art(lib::path_key(v.library[*at].path), message->box_art, message->icon);
                    changed = true;
                } while (batch.more() && (message = receiver->try_recv()));
                if (!changed) return;
                v.stage_changes();
                cx.notify();
            });
            if (!alive) co_return;
            // What came meanwhile waits for the next turn: input and a frame come first.
            co_await next_turn(acx);
        }
        acx.update(weak, [&](LibraryView& v, Cx& cx) {
            v.look_up_task.reset();
            // Being offline is told once per view; any other failure is told each time.
            if (failure && kivrel::boxart::is_offline(*failure)) {
                if (!v.told_offline)
                    cx.emit(LibraryEvent::toast(fmt::format("No box art: {}", kivrel::boxart::OFFLINE), kivrel::ui::NoticeKind::News));
                v.told_offline = true;
            } else if (failure) {
                cx.emit(LibraryEvent::toast(fmt::format("No box art: {}", *failure), kivrel::ui::NoticeKind::News));
            }
            // Looked-up records were only staged, so they are written here. Then whatever was
            // queued meanwhile is looked up.
            v.save(cx);
            v.start_look_up(cx);
        });
    });
}

void LibraryView::add_paths(const std::vector<fs::path>& paths, bool announce, Cx& cx, std::optional<std::string> note) {
    // Which paths the library holds is known once its file was read whole.
    if (!loaded_) {
        // The library's paths are known only once the file is read, so the call waits for that.
        when_loaded([paths, announce, note](LibraryView& v, Cx& cx) { v.add_paths(paths, announce, cx, note); }, cx);
        return;
    }
    // The paths being added, and those given earlier in this call.
    lib::PathSet taken;
    // Paths already being added are skipped, and so are repeats within this call.
    for (const auto& a : adding) taken.insert(a.second.path);
    std::vector<fs::path> fresh;
    for (const auto& given : paths) {
        std::error_code ec;
        // Paths are compared in absolute form, or as given when `fs::absolute` fails.
        fs::path p = fs::absolute(given, ec);
        if (ec) p = given;
        if (library.find_at(p) || taken.contains(p)) continue;
        taken.insert(p);
        fresh.push_back(std::move(p));
    }
    // With nothing new to add, only the note is told.
    if (fresh.empty()) {
        if (note) tell_outcome(std::move(note), {}, cx);
        return;
    }
    // One outcome is shared by the call's imports; `pending` counts down as each one ends.
    auto outcome = std::make_shared<AddOutcome>();
    outcome->pending = fresh.size();
    outcome->note = std::move(note);
    // One list of the library's checksums, shared by the call's imports.
    auto sums = checksum_snapshot();
    // One checksum snapshot is built for all of the call's imports.
    for (size_t i = 0; i < fresh.size(); ++i) start_import(fresh[i], i, announce, outcome, sums, cx);
}

// Nothing when not announced or nothing added. For example, one game gives "Added Tetris to the
// library", and three give "Added 3 games to the library".
std::optional<std::string> AddOutcome::done(bool announce) const {
    if (!announce || added == 0) return std::nullopt;
    return added == 1 ? fmt::format("Added {} to the library", title) : fmt::format("Added {} games to the library", added);
}

std::vector<std::string> AddOutcome::problems() const {
    // In the order the paths were given, whichever import ended first.
    auto ordered = refusals;
    // Refusals are sorted by given-path index; a stable sort keeps one path's refusals in the
    // order they came.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const size_t listed = std::min(ordered.size(), MOST_LISTED);
    std::vector<std::string> out;
    for (size_t i = 0; i < listed; ++i) out.push_back(ordered[i].second);
    // At most `MOST_LISTED` refusals are listed, and the rest are counted. Save problems are
    // appended once each.
    if (ordered.size() > listed) out.push_back(fmt::format("and {} more not added", ordered.size() - listed));
    for (const auto& p : save_problems)
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
}

namespace {
// Redraws every 100 ms while imports run (their progress and the 250 ms delay of their tiles).
void redraw_while_adding(LibraryView& v, LibraryView::Cx& cx) {
    if (v.adding.empty()) return;
    cx.notify();
    // Schedules itself again, so the loop lasts as long as any tile remains.
    v.adding_task = cx.spawn_after(std::chrono::milliseconds(100), redraw_while_adding);
}
}  // namespace

// Ids only grow, so each tile keeps its own. The first tile starts the redraw loop, and the view
// reveals the first row where tiles show.
std::pair<uint64_t, std::shared_ptr<AddingProgress>> LibraryView::start_adding(const fs::path& path, Cx& cx) {
    uint64_t id = next_adding++;
    auto progress = std::make_shared<AddingProgress>();
    adding.emplace_back(id, Adding{path, shown_name(path), cx.app().now(), progress});
    if (adding.size() == 1) adding_task = cx.spawn_after(std::chrono::milliseconds(100), redraw_while_adding);
    reveal = Reveal::FirstRow;
    cx.notify();
    return {id, progress};
}

// An announced import gets a tile and the tile's progress. Otherwise its progress is seen by no
// one.
void LibraryView::start_import(const fs::path& path, size_t index, bool announce, std::shared_ptr<AddOutcome> outcome,
                               std::shared_ptr<const ChecksumSnapshot> sums, Cx& cx) {
    std::optional<uint64_t> id;
    std::shared_ptr<AddingProgress> progress;
    if (announce) {
        auto [i, p] = start_adding(path, cx);
        id = i;
        progress = std::move(p);
    } else {
        progress = std::make_shared<AddingProgress>();
    }
    // The worker leaves what it made in the box, where the quit finds it too when the UI thread
    // has not taken it yet; the quit waits for those under way.
    auto task = cx.spawn_background<bool>(
        [worker = import_worker, path, where = cache, sums, progress, stop = stopping.shared(), box = ended_imports_,
         ended = Ended{id, index, announce, outcome, {}}]() mutable {
            // Imports still waiting when the app quits are not started.
            if (stop->load() || !box->begin()) return false;
            // The destructor calls `end` on every exit after a successful `begin`, so the quit's
            // wait counts this import even if the worker throws.
            struct Ends {
                kivrel::worker::Outcomes<Ended>& box;
                ~Ends() { box.end(); }
            } ends{*box};
            // The worker reads the snapshot's flattened list, shared with the call's other
            // imports.
            ended.results = worker(path, where, sums->list(), progress);
            // Results go into the box, where either the UI callback or `save_now` takes them.
            box->put(std::move(ended));
            return true;
        },
        [](LibraryView& v, bool, Cx& cx) { v.take_ended_imports(false, cx); });
    // Tasks of announced imports are kept by id; the others are detached.
    if (id)
        import_tasks.emplace(*id, std::move(task));
    else
        task.detach();
}

void LibraryView::take_ended_imports(bool quitting, Cx& cx) {
    // Takes every ended import waiting in the box, not only the one whose callback ran.
    for (Ended& e : ended_imports_->take()) {
        // At the quit no tiles are touched.
        if (e.id && !quitting) {
            import_tasks.erase(*e.id);
            added(*e.id, cx);
        }
        std::shared_ptr<AddOutcome> outcome = e.outcome;
        std::vector<Game> games;
        for (auto& r : e.results) {
            // A string is a refusal, recorded under the given-path index for ordering.
            if (auto* msg = std::get_if<std::string>(&r)) {
                outcome->refusals.emplace_back(e.index, std::move(*msg));
                continue;
            }
            Game g = std::move(std::get<Game>(r));
            // The first game added by an announced call becomes the selection; the title kept is
            // the last one added.
            if (e.announce && outcome->added == 0) chosen = g.path;
            outcome->title = g.title;
            ++outcome->added;
            games.push_back(std::move(g));
        }
        if (!games.empty()) {
            std::vector<size_t> at = library.add_all(std::move(games));
            games.clear();
            // The games are re-read from the library after `add_all`, because they are refreshed
            // as the library now holds them.
            for (size_t i : at) games.push_back(library[i]);  // as the library now holds them
        }
        // At the quit, nothing is refreshed, saved or told; `save_now`'s `finish` writes the
        // library.
        if (quitting) continue;
        refresh(std::move(games), cx);
        cx.notify();
        // What the whole call added and refused is saved, then told once, when its last import ends.
        if (--outcome->pending != 0) continue;
        // The last import of the call saves once, then tells the added games, the note, the
        // refusals and the save problems in one notice.
        const bool announce = e.announce;
        save_then(cx, [announce, outcome](LibraryView& v, std::vector<std::string> problems, Cx& cx) {
            for (auto& p : problems) outcome->save_problems.push_back(std::move(p));
            std::optional<std::string> done = outcome->done(announce);
            if (done) v.scroll_to_chosen();
            std::optional<std::string> note = std::move(outcome->note);
            if (note) done = done ? *done + " · " + *note : *note;
            v.tell_outcome(std::move(done), outcome->problems(), cx);
            cx.notify();
        });
    }
}

}  // namespace kivrel::library_view
