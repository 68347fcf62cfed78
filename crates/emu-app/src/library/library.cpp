#include "library/library.hpp"

#include <emu_mkxp/folders.hpp>

#include <unordered_map>

#include "game_db/game_db.hpp"
#include "game_db/unicode.hpp"

namespace fs = std::filesystem;

namespace kivrel::library {

namespace {

// The components that count: "." after the first and empty ones (a trailing separator) are dropped.
std::vector<std::string> components(const fs::path& p) {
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

// The same components one at a time, without copying them.
class Components {
public:
    explicit Components(const fs::path& p) : it_(p.begin()), end_(p.end()) {}
    // The next component that counts; none at the end.
    const std::string* next() {
        while (it_ != end_) {
            const std::string& s = it_->native();
            ++it_;
            if (!first_ && (s.empty() || s == ".")) continue;
            first_ = false;
            return &s;
        }
        return nullptr;
    }

private:
    fs::path::iterator it_, end_;
    bool first_ = true;
};

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    Components x(a), y(b);
    for (;;) {
        const std::string* s = x.next();
        const std::string* t = y.next();
        if (!s || !t) return !s && !t;
        if (*s != *t) return false;
    }
}

std::string path_key(const fs::path& p) {
    std::string key;
    key.reserve(p.native().size() + 8);
    Components parts(p);
    while (const std::string* c = parts.next()) {
        key += *c;
        key += '\0';
    }
    return key;
}

std::string final_name(const fs::path& p) {
    auto parts = components(p);
    if (parts.empty()) return {};
    const std::string& last = parts.back();
    if (last == ".." || last == "." || last == "/" || last.empty()) return {};
    if (parts.size() == 1 && p.has_root_path() && last == p.root_path().native()) return {};
    return last;
}

std::string_view stem_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

Game Game::create(const fs::path& path, const RomInfo& info) {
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

void Library::add(Game game) {
    for (auto& old : games)
        if (same_path(old.path, game.path)) return replace(old, std::move(game));
    games.push_back(std::move(game));
}

std::vector<size_t> Library::add_all(std::vector<Game> batch) {
    std::vector<size_t> where;
    where.reserve(batch.size());
    std::unordered_map<std::string, size_t> at;
    at.reserve(games.size() + batch.size());
    for (size_t i = 0; i < games.size(); ++i) at.emplace(path_key(games[i].path), i);  // the first of a path
    for (auto& g : batch) {
        std::string key = path_key(g.path);
        if (auto it = at.find(key); it != at.end()) {
            replace(games[it->second], std::move(g));
            where.push_back(it->second);
        } else {
            at.emplace(std::move(key), games.size());
            where.push_back(games.size());
            games.push_back(std::move(g));
        }
    }
    return where;
}

PathSet Library::paths() const {
    PathSet set;
    for (const auto& g : games) set.insert(g.path);
    return set;
}

fs::path files_of(const Game& game) {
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
        if (seed > 0xFFFFFFFFu) return std::nullopt;
    }
    return RandomName{std::string(inner.substr(0, at)), static_cast<uint32_t>(seed)};
}

}  // namespace kivrel::library
