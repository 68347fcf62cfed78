// The library view's state and the operations that read and change it.

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "adding/adding.hpp"
#include "game_db/unicode.hpp"
#include "keys/keys.hpp"
#include "library/file.hpp"
#include "library/files.hpp"
#include "library_view/library_view.hpp"
#include "persist/persist.hpp"

namespace kivrel::library_view {

namespace lib = kivrel::library;

namespace {

// The modification time of the game's resume-point state (slot 0).
std::optional<std::chrono::system_clock::time_point> last_played(const Game& game) {
    std::error_code ec;
    fs::path base = lib::files_of(game);
    fs::path state;
    if (fs::is_directory(game.path, ec))
        state = base / "Save.ss0";
    else
        state = kivrel::persist::GameFiles::named(kivrel::persist::GameFiles::of(
                                                      game.randomized && game.randomized->on ? game.randomized->image
                                                                                             : game.path)
                                                      .base,
                                                  "ss0");
    auto t = fs::last_write_time(state, ec);
    if (ec) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

Pictures cached(const std::optional<fs::path>& cache, uint32_t crc32) {
    Pictures p;
    if (!cache) return p;
    auto c = lib::cached_pictures(cache, crc32);
    p.box_art = c.boxart;
    p.icon = c.icon;
    return p;
}

int platform_order(const std::optional<Platform>& p) {
    if (!p) return -1;
    switch (*p) {
        case Platform::N3ds: return 0;
        case Platform::Nds: return 1;
        case Platform::Gba: return 2;
        case Platform::Gbc: return 3;
        case Platform::Gb: return 4;
        case Platform::RpgMaker: return 5;
    }
    return 6;
}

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

std::vector<Imported> import_games(const fs::path& path, const std::optional<fs::path>& cache,
                                   const std::vector<std::pair<uint32_t, fs::path>>& checksums,
                                   const std::shared_ptr<AddingProgress>& progress) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    kivrel::adding::Request request{ec ? path : absolute, checksums, cache};
    return kivrel::adding::add_games(request, *progress);
}

std::string Adding::stage() const {
    uint64_t total = progress ? progress->total.load(std::memory_order_relaxed) : 0;
    uint64_t done = progress ? progress->done.load(std::memory_order_relaxed) : 0;
    if (total == 0) return "Adding…";
    return fmt::format("Unpacking {}%", std::min<uint64_t>(100, done * 100 / total));
}

LibraryView LibraryView::create(Library library, std::optional<fs::path> file, std::optional<fs::path> cache, Cx& cx) {
    LibraryView v;
    v.library = std::move(library);
    v.library_file = std::move(file);
    v.cache = std::move(cache);
    v.known = v.library.paths();
    for (const auto& g : v.library.games) v.pictures[lib::path_key(g.path)] = cached(v.cache, g.crc32);
    v.refresh(cx);
    return v;
}

const Pictures* LibraryView::pictures_of(const fs::path& p) const {
    auto it = pictures.find(lib::path_key(p));
    return it == pictures.end() ? nullptr : &it->second;
}

void LibraryView::set_platform(std::optional<Platform> p, Cx& cx) {
    platform = p;
    chosen.reset();
    menu.reset();
    scroll.set_offset({0, 0});
    cx.notify();
}

std::vector<std::optional<Platform>> LibraryView::platform_choices(const std::vector<Game>& games) {
    std::vector<std::optional<Platform>> present;
    for (const auto& g : games)
        if (std::find(present.begin(), present.end(), std::optional<Platform>(g.platform)) == present.end())
            present.emplace_back(g.platform);
    if (present.size() < 2) return {};
    std::stable_sort(present.begin(), present.end(),
                     [](const auto& a, const auto& b) { return platform_order(a) < platform_order(b); });
    present.insert(present.begin(), std::nullopt);
    return present;
}

std::vector<const Game*> LibraryView::shown() const {
    std::string needle = kivrel::unicode::to_lower(kivrel::unicode::trim(search));
    std::vector<std::pair<std::string, const Game*>> keep;
    for (const auto& g : library.games) {
        if (platform && g.platform != *platform) continue;
        std::string title = kivrel::unicode::to_lower(g.title);
        if (!needle.empty() && title.find(needle) == std::string::npos) continue;
        keep.emplace_back(std::move(title), &g);
    }
    std::stable_sort(keep.begin(), keep.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Game*> out;
    out.reserve(keep.size());
    for (auto& k : keep) out.push_back(k.second);
    return out;
}

const Game* LibraryView::last_played_game() const {
    const Game* best = nullptr;
    std::chrono::system_clock::time_point best_time{};
    for (const auto& g : library.games) {
        const Pictures* p = pictures_of(g.path);
        if (!p || !p->played) continue;
        if (!best || *p->played >= best_time) {
            best = &g;
            best_time = *p->played;
        }
    }
    return best;
}

size_t LibraryView::chosen_at(const std::vector<const Game*>& list) const {
    if (chosen)
        for (size_t i = 0; i < list.size(); ++i)
            if (lib::same_path(list[i]->path, *chosen)) return i;
    if (const Game* recent = last_played_game(); recent && search.empty())
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == recent) return i;
    return 0;
}

void LibraryView::scroll_to_chosen() {
    size_t at = chosen_at(shown());
    scroll.scroll_to_item(rows_before + (tiles_before + at) / std::max<size_t>(columns, 1));
}

void LibraryView::played(const std::vector<fs::path>& opened, Cx& cx) {
    for (const auto& p : opened) {
        auto it = std::find_if(library.games.begin(), library.games.end(), [&](const Game& g) {
            return lib::same_path(g.path, p) || (g.randomized && lib::same_path(g.randomized->image, p));
        });
        if (it == library.games.end() || !it->randomized) continue;
        bool on = lib::same_path(it->randomized->image, p);
        if (it->randomized->on == on) continue;
        it->randomized->on = on;
        fs::path own = it->path;
        save(cx);
        refresh(cx);
        cx.emit(LibraryEvent{LibraryEvent::Kind::RandomizedSwitched, own, {}});
        cx.notify();
    }
}

void LibraryView::added(uint64_t id, Cx& cx) {
    std::erase_if(adding, [id](const auto& a) { return a.first == id; });
    if (adding.empty()) adding_task = uifw::Task();
    cx.notify();
}

void LibraryView::remove(const fs::path& path, Cx& cx) {
    auto before = shown();
    std::optional<size_t> shown_at;
    for (size_t i = 0; i < before.size(); ++i)
        if (lib::same_path(before[i]->path, path)) {
            shown_at = i;
            break;
        }
    auto it = std::find_if(library.games.begin(), library.games.end(),
                           [&](const Game& g) { return lib::same_path(g.path, path); });
    if (it == library.games.end()) return;
    size_t j = static_cast<size_t>(it - library.games.begin());
    Game game = std::move(*it);
    library.games.erase(it);
    if (shown_at) {
        auto now = shown();
        if (now.empty())
            chosen.reset();
        else
            chosen = now[std::min(*shown_at, now.size() - 1)]->path;
    }
    menu.reset();
    save(cx);
    cx.emit(LibraryEvent::toast(fmt::format("Removed {} from the library · {} puts it back", game.title,
                                            kivrel::keys::shortcut("secondary-z"))));
    undo = std::make_pair(j, std::move(game));
    cx.notify();
}

std::optional<fs::path> LibraryView::switch_randomized(const fs::path& path, bool on, Cx& cx) {
    auto it = std::find_if(library.games.begin(), library.games.end(),
                           [&](const Game& g) { return lib::same_path(g.path, path); });
    if (it == library.games.end() || !it->randomized) return std::nullopt;
    it->randomized->on = on;
    fs::path result = on ? it->randomized->image : it->path;
    save(cx);
    refresh(cx);
    cx.emit(LibraryEvent{LibraryEvent::Kind::RandomizedSwitched, path, {}});
    cx.notify();
    return result;
}

std::vector<std::pair<uint32_t, fs::path>> LibraryView::checksums(const std::vector<Game>& games) {
    std::vector<std::pair<uint32_t, fs::path>> out;
    out.reserve(games.size());
    for (const auto& g : games) out.emplace_back(g.crc32, g.path);
    return out;
}

void LibraryView::open_menu(const fs::path& path, uifw::Point position, Cx& cx) {
    menu = ContextMenu{path, position};
    chosen = path;
    cx.notify();
}

void LibraryView::save(Cx& cx) {
    if (!library_file) return;
    lib::SaveState state{library_file, known, unicode_warned};
    lib::SaveReport report = lib::save(library, state);
    known = std::move(state.saved);
    unicode_warned = std::move(state.warned);
    for (auto& t : report.toasts) cx.emit(LibraryEvent::toast(std::move(t)));
    if (report.taken_over > 0) {
        refresh(cx);
        cx.notify();
    }
}

void LibraryView::refresh(Cx& cx) {
    std::vector<Game> games = library.games;
    auto where = cache;
    refreshing = cx.spawn_background<std::map<std::string, Pictures>>(
        [games = std::move(games), where] {
            std::map<std::string, Pictures> out;
            for (const auto& g : games) {
                Pictures p = cached(where, g.crc32);
                p.played = last_played(g);
                out[lib::path_key(g.path)] = std::move(p);
            }
            return out;
        },
        [](LibraryView& v, std::map<std::string, Pictures> found, Cx& cx) {
            const Game* before = v.last_played_game();
            std::optional<fs::path> before_path = before ? std::optional<fs::path>(before->path) : std::nullopt;
            for (auto& [key, p] : found) {
                auto it = v.pictures.find(key);
                if (it != v.pictures.end() && it->second.resume_picture) p.resume_picture = it->second.resume_picture;
                v.pictures[key] = std::move(p);
            }
            const Game* after = v.last_played_game();
            if (after && (!before_path || !lib::same_path(*before_path, after->path))) v.chosen.reset();
            cx.notify();
        });
}

void LibraryView::add_paths(const std::vector<fs::path>& paths, Cx& cx) {
    for (const auto& p : paths) {
        bool busy = std::any_of(adding.begin(), adding.end(),
                                [&](const auto& a) { return lib::same_path(a.second.path, p); });
        if (!busy) start_adding(p, cx);
    }
}

namespace {
// Redraws every 100 ms while imports run (their progress and the 250 ms delay of their tiles).
void redraw_while_adding(LibraryView& v, LibraryView::Cx& cx) {
    if (v.adding.empty()) return;
    cx.notify();
    v.adding_task = cx.spawn_after(std::chrono::milliseconds(100), redraw_while_adding);
}
}  // namespace

uint64_t LibraryView::start_adding(const fs::path& path, Cx& cx) {
    uint64_t id = next_adding++;
    auto progress = std::make_shared<AddingProgress>();
    adding.emplace_back(id, Adding{path, shown_name(path), cx.app().now(), progress});
    if (adding.size() == 1) adding_task = cx.spawn_after(std::chrono::milliseconds(100), redraw_while_adding);
    auto worker = import_worker;
    auto where = cache;
    auto sums = checksums(library.games);
    std::erase_if(import_tasks, [&](const auto& t) {
        return std::none_of(adding.begin(), adding.end(), [&](const auto& a) { return a.first == t.first; });
    });
    import_tasks.emplace(id, cx.spawn_background<std::vector<Imported>>(
        [worker, path, where, sums, progress] { return worker(path, where, sums, progress); },
        [id](LibraryView& v, std::vector<Imported> results, Cx& cx) {
            std::optional<fs::path> last;
            for (auto& r : results) {
                if (auto* msg = std::get_if<std::string>(&r)) {
                    cx.emit(LibraryEvent::toast(std::move(*msg)));
                    continue;
                }
                Game g = std::move(std::get<Game>(r));
                last = g.path;
                v.pictures[lib::path_key(g.path)] = cached(v.cache, g.crc32);
                v.library.add(std::move(g));
            }
            if (last) {
                v.chosen = last;
                v.search.clear();
                v.save(cx);
                v.refresh(cx);
                v.scroll_to_chosen();
            }
            v.added(id, cx);
        }));
    cx.notify();
    return id;
}

}  // namespace kivrel::library_view
