/*
 * Keeps the game records in a vector with two hash indexes: one maps a path key to its first
 * record, the other maps a randomized image's key to its first record. A log of changes gives
 * every state a version number. Each mutating method except assign changes games_, then adjusts
 * the indexes through key_in, key_out, rekey or shift_keys, and then logs one Change.
 * changes_since and delta_since replay that log, so a copy kept up to date with apply can catch up
 * without copying every record. Path-name helpers for titles, side files and randomized copies sit
 * alongside.
 */
#include "library/library.hpp"

#include <emu_mkxp/folders.hpp>

#include <algorithm>
#include <unordered_map>

#include "game_db/game_db.hpp"
#include "game_db/unicode.hpp"

namespace fs = std::filesystem;

namespace kivrel::library {

namespace {

// The components that count: "." after the first and empty ones (a trailing separator) are dropped.
std::vector<std::string> components(const fs::path& p) {
    // Example: "a/./b/" yields "a" and "b". A "." that comes first is kept.
    std::vector<std::string> out;
    bool first = true;
    for (const auto& c : p) {
        const std::string& s = c.native();
        if (!first && (s.empty() || s == ".")) continue;
        out.push_back(s);
        first = false;
    }
    return out;
}

}  // namespace

// Examples: "roms/Game.gba/" gives "Game.gba", and "a/.." and "/" give "". A path that is only its
// root also gives "".
std::string final_name(const fs::path& p) {
    auto parts = components(p);
    if (parts.empty()) return {};
    const std::string& last = parts.back();
    if (last == ".." || last == "." || last == "/" || last.empty()) return {};
    if (parts.size() == 1 && p.has_root_path() && last == p.root_path().native()) return {};
    return last;
}

// Examples: "a.tar.gz" gives "a.tar", while ".hidden" and "noext" come back whole. The result is a
// view into `name`, so `name` must outlive it.
std::string_view stem_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

Game Game::create(const fs::path& path, const RomInfo& info) {
    // The file stem, with underscores turned into spaces, is both the database lookup key and the
    // last fallback title; for example, "Super_Game.gba" is looked up as "Super Game".
    std::string file = unicode::lossy(stem_of(final_name(path)));
    for (char& c : file)
        if (c == '_') c = ' ';
    Game g;
    g.path = path;
    if (info.banner_title) g.title = *info.banner_title;
    else if (auto t = game_db::display_title(file); !t.empty()) g.title = std::move(t);
    else if (info.header_title) g.title = *info.header_title;
    else g.title = file;
    g.serial = info.serial;
    g.crc32 = info.crc32;
    g.platform = info.platform;
    return g;
}

bool Game::is_at(const fs::path& p) const {
    return same_path(path, p) || (randomized && same_path(randomized->image, p));
}

namespace {

// Puts a fresh record of the same path in the old one's place, keeping a looked-up title of an
// unchanged file, the larger play time and an existing randomized run.
void replace(Game& old, Game game) {
    // The old title and name are kept only when the old record was looked up and the CRC-32 still
    // matches. Play time never goes down.
    if (old.crc32 == game.crc32 && old.looked_up) {
        game.title = old.title;
        game.name = old.name;
        game.looked_up = true;
    }
    game.play_time = std::max(game.play_time, old.play_time);
    if (!game.randomized) game.randomized = old.randomized;
    old = std::move(game);
}

}  // namespace

Library::Library(std::vector<Game> games) { append(std::move(games)); }

std::optional<size_t> Library::find(const fs::path& p) const {
    auto it = first_.find(path_key(p));
    if (it == first_.end()) return std::nullopt;
    return it->second;
}

std::optional<size_t> Library::find_key(const std::string& key) const {
    auto it = first_.find(key);
    if (it == first_.end()) return std::nullopt;
    return it->second;
}

std::optional<size_t> Library::find_at(const fs::path& p) const {
    std::string key = path_key(p);
    std::optional<size_t> at;
    if (auto it = first_.find(key); it != first_.end()) at = it->second;
    // When one record has this own path and another has this image, the lower index wins.
    if (auto it = images_.find(key); it != images_.end() && (!at || it->second < *at)) at = it->second;
    return at;
}

void Library::log(Change c) {
    // The log keeps the latest changes, at least as many as there are records (so that a change
    // of every record is still followed); who is further behind starts again from the games.
    const size_t kept = std::max<size_t>(4096, games_.size());
    // Example: with 5000 records the cap is 5000. Once the log holds 5000 changes, the oldest 2500
    // are dropped and log_base_ rises by 2500, so version() is unchanged before the push.
    if (log_.size() >= kept) {
        log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(kept / 2));
        log_base_ += kept / 2;
    }
    log_.push_back(c);
}

void Library::key_in(size_t at) {
    // `at` is the record's place among records already keyed: the first of a key is the lowest.
    auto enter = [at](std::unordered_map<std::string, size_t>& map, std::string key) {
        // Answers true when the key was already held, which counts one more duplicate; the index
        // keeps the lower of the two places.
        auto [it, fresh] = map.try_emplace(std::move(key), at);
        if (!fresh && at < it->second) it->second = at;
        return !fresh;
    };
    const Game& g = games_[at];
    if (enter(first_, path_key(g.path))) ++duplicates_;
    if (g.randomized && enter(images_, path_key(g.randomized->image))) ++image_duplicates_;
}

void Library::key_out(size_t at, const Game& g) {
    // The record at `at`, holding `g`'s paths, no longer counts: another record of the same key, if
    // there is one, becomes the first. Only while some key is held twice is another searched for.
    auto leave = [&](std::unordered_map<std::string, size_t>& map, size_t& duplicates, const fs::path& path,
                     bool image) {
        std::string key = path_key(path);
        auto it = map.find(key);
        if (it == map.end()) return;
        std::optional<size_t> other;
        // The search runs only while some duplicate exists, and it takes the lowest other index,
        // which keeps each index pointing at its first record. Finding another holder removes one
        // duplicate even when the map pointed elsewhere.
        for (size_t i = 0; duplicates > 0 && i < games_.size(); ++i) {
            if (i == at) continue;
            const Game& o = games_[i];
            const fs::path* p = image ? (o.randomized ? &o.randomized->image : nullptr) : &o.path;
            if (p && path_key(*p) == key) {
                other = i;
                break;
            }
        }
        if (other) --duplicates;
        // When the record leaving was not the indexed first, the map stays as it is. Otherwise the
        // next holder takes over, or the key is dropped.
        if (it->second != at) return;
        if (other) it->second = *other;
        else map.erase(it);
    };
    leave(first_, duplicates_, g.path, false);
    if (g.randomized) leave(images_, image_duplicates_, g.randomized->image, true);
}

void Library::rekey(size_t at, const Game& before) {
    const Game& g = games_[at];
    bool same_image = before.randomized.has_value() == g.randomized.has_value() &&
                      (!g.randomized || g.randomized->image == before.randomized->image);
    // Edits that keep the path and the image, such as to the title or play time, leave the indexes
    // untouched.
    if (g.path == before.path && same_image) return;
    key_out(at, before);
    key_in(at);
}

void Library::shift_keys(size_t from, std::ptrdiff_t by) {
    // Moves every index entry at or after `from` by `by`. insert calls it before the vector
    // insert, and remove calls it after the erase starting at at+1, so the removed place itself is
    // not shifted.
    for (auto* map : {&first_, &images_})
        for (auto& [key, i] : *map)
            if (i >= from) i = static_cast<size_t>(static_cast<std::ptrdiff_t>(i) + by);
}

std::vector<size_t> Library::add_all(std::vector<Game> batch) {
    std::vector<size_t> where;
    where.reserve(batch.size());
    const size_t held = games_.size();
    std::vector<size_t> replaced;
    for (auto& g : batch) {
        // Lookups go through first_, so a batch holding one path twice ends with the second record
        // replacing the first in place. Example: with 10 records held, a batch replacing record 3
        // and adding two new ones logs Replaced at 3, then Appended at 10 with count 2.
        if (auto it = first_.find(path_key(g.path)); it != first_.end()) {
            size_t at = it->second;
            Game before = games_[at];
            replace(games_[at], std::move(g));
            // A replace that leaves the record equal is neither rekeyed nor logged.
            if (!(games_[at] == before)) {
                rekey(at, before);
                if (at < held) replaced.push_back(at);
            }
            where.push_back(at);
        } else {
            where.push_back(games_.size());
            games_.push_back(std::move(g));
            key_in(games_.size() - 1);
        }
    }
    // Records appended here are told by their append, whatever replaced them since.
    for (size_t at : replaced) log({Change::Kind::Replaced, at, 1});
    if (games_.size() > held) log({Change::Kind::Appended, held, games_.size() - held});
    return where;
}

void Library::append(std::vector<Game> games) {
    if (games.empty()) return;
    const size_t held = games_.size();
    // Room grows by half at least: appends a piece at a time move the records a few times only.
    if (games_.capacity() < held + games.size()) games_.reserve(std::max(held + games.size(), held + held / 2));
    for (auto& g : games) {
        games_.push_back(std::move(g));
        key_in(games_.size() - 1);
    }
    log({Change::Kind::Appended, held, games_.size() - held});
}

void Library::insert(size_t at, Game game) {
    // A place past the end becomes an append. The keys shift first, while the new record is not
    // yet keyed.
    at = std::min(at, games_.size());
    shift_keys(at, 1);
    games_.insert(games_.begin() + static_cast<std::ptrdiff_t>(at), std::move(game));
    key_in(at);
    log({Change::Kind::Inserted, at, 1});
}

Game Library::remove(size_t at) {
    // key_out runs while the record is still in games_, so the search for another holder sees the
    // old indices. `at` must be in range.
    key_out(at, games_[at]);
    Game g = std::move(games_[at]);
    games_.erase(games_.begin() + static_cast<std::ptrdiff_t>(at));
    shift_keys(at + 1, -1);
    log({Change::Kind::Removed, at, 1});
    return g;
}

void Library::assign(std::vector<Game> games) {
    // Example: at version 40 the log restarts at base 41, so version() becomes 41.
    // changes_since(41) is then an empty replay, and any earlier version gets none, which forces a
    // full copy.
    const uint64_t now = version();
    games_.clear();
    first_.clear();
    images_.clear();
    duplicates_ = image_duplicates_ = 0;
    log_.clear();
    log_base_ = now + 1;  // no change since any earlier version is known
    games_.reserve(games.size());
    for (auto& g : games) {
        games_.push_back(std::move(g));
        key_in(games_.size() - 1);
    }
}

std::optional<Replay> Library::changes_since(uint64_t version) const {
    // Example: base 10 with three changes is version 13. changes_since(11) replays the last two
    // changes, changes_since(13) replays nothing, and 9 or 14 get none.
    if (version < log_base_ || version > this->version()) return std::nullopt;
    Replay r;
    for (size_t i = static_cast<size_t>(version - log_base_); i < log_.size(); ++i) {
        const Change& c = log_[i];
        switch (c.kind) {
            // Replaced changes only mark a record as fresh; they stay out of the moves because
            // they shift nothing.
            case Change::Kind::Replaced: r.fresh.push_back(c.at); break;
            case Change::Kind::Appended:
                r.moves.push_back(c);
                for (size_t k = 0; k < c.count; ++k) r.fresh.push_back(c.at + k);
                break;
            case Change::Kind::Removed:
                r.moves.push_back(c);
                // A removed record's fresh mark goes, and later marks move down by one, so fresh
                // stays in current indices. An insert moves the marks at or after its place up by
                // one.
                std::erase(r.fresh, c.at);
                for (size_t& f : r.fresh)
                    if (f > c.at) --f;
                break;
            case Change::Kind::Inserted:
                r.moves.push_back(c);
                for (size_t& f : r.fresh)
                    if (f >= c.at) ++f;
                r.fresh.push_back(c.at);
                break;
        }
    }
    // A record changed more than once is marked more than once; sorting and removing repeats gives
    // the ascending list that Replay holds.
    std::sort(r.fresh.begin(), r.fresh.end());
    r.fresh.erase(std::unique(r.fresh.begin(), r.fresh.end()), r.fresh.end());
    return r;
}

Delta Library::delta_since(std::optional<uint64_t> version) const {
    Delta d;
    // With no version, or one the log no longer reaches, the whole list is sent.
    std::optional<Replay> r = version ? changes_since(*version) : std::nullopt;
    if (!r) {
        d.all = games_;
        return d;
    }
    d.moves = std::move(r->moves);
    d.fresh.reserve(r->fresh.size());
    for (size_t i : r->fresh) d.fresh.emplace_back(i, games_[i]);
    return d;
}

void apply(std::vector<Game>& copy, Delta delta) {
    if (delta.all) {
        copy = std::move(*delta.all);
        return;
    }
    // The moves are replayed in order to give the copy its current size and layout. Appended and
    // inserted places are filled with empty records, which the fresh records then overwrite. This
    // only works when the copy is at the version the delta was made from.
    for (const Change& c : delta.moves) {
        switch (c.kind) {
            case Change::Kind::Replaced: break;
            case Change::Kind::Appended: copy.resize(copy.size() + c.count); break;
            case Change::Kind::Removed: copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(c.at)); break;
            case Change::Kind::Inserted: copy.insert(copy.begin() + static_cast<std::ptrdiff_t>(c.at), Game{}); break;
        }
    }
    for (auto& [i, g] : delta.fresh) copy[i] = std::move(g);
}

PathSet Library::paths() const {
    PathSet set;
    for (const auto& g : games_) set.insert(g.path);
    return set;
}

fs::path files_of(const Game& game) {
    // The randomized image is used as the base only while its run is on. Example: "roms/Game.gba"
    // gives "roms/Game", and an RPG Maker record with no game folder found keeps its path whole.
    const fs::path& chosen = game.randomized && game.randomized->on ? game.randomized->image : game.path;
    auto folder = emu_mkxp::game_folder(chosen);
    if (folder) return *folder;
    if (game.platform == Platform::RpgMaker) return chosen;
    fs::path base = chosen;
    std::string name = final_name(chosen);
    if (!name.empty()) {
        std::string_view stem = stem_of(name);
        if (stem.size() != name.size()) base.replace_filename(std::string(stem));
    }
    return base;
}

// Example: "Foo: Bar/Baz" becomes "Foo - Bar-Baz". A title that trims to nothing becomes
// "Pokémon".
std::string file_title(std::string_view title) {
    std::string out;
    for (size_t i = 0; i < title.size(); ++i) {
        if (title.compare(i, 2, ": ") == 0) {
            out += " - ";
            ++i;
        } else if (title[i] == '/' || title[i] == ':') {
            out += '-';
        } else {
            out += title[i];
        }
    }
    std::string trimmed(unicode::trim(unicode::lossy(out)));
    if (trimmed.empty()) return "Pokémon";
    return trimmed;
}

std::optional<RandomName> random_name(const fs::path& path) {
    std::string name = final_name(path);
    if (name.empty()) return std::nullopt;
    std::string_view stem = stem_of(name);
    // Example: "Emerald (Random +42).gba" gives title "Emerald" and seed 42. The last " (Random "
    // is used and the '+' is optional. A name with non-digits in the seed, or a stem that is not
    // valid UTF-8, gives none.
    if (!unicode::valid_utf8(stem) || stem.empty() || stem.back() != ')') return std::nullopt;
    std::string_view inner = stem.substr(0, stem.size() - 1);
    constexpr std::string_view marker = " (Random ";
    auto at = inner.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = inner.substr(at + marker.size());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t seed = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        seed = seed * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit rejects seeds above 4294967295 before the 64-bit sum could
        // overflow.
        if (seed > 0xFFFFFFFFu) return std::nullopt;
    }
    return RandomName{std::string(inner.substr(0, at)), static_cast<uint32_t>(seed)};
}

}  // namespace kivrel::library
