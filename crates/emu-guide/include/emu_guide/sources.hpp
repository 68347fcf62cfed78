#pragma once
// The embedded map of trusted sites per game series ("sources.toml") and the queries over it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_guide/wiki.hpp"

namespace emu_guide::game {
struct GameContext;
}

namespace emu_guide::sources {

using Words = std::vector<std::string>;

struct Reach {
    enum class Kind { Fetch, Search, Mediawiki, Api };
    Kind kind = Kind::Fetch;
    std::string at;  // the API path (Mediawiki) or address (Api); empty otherwise
    bool operator==(const Reach&) const = default;
};

struct Source {
    Reach reach;
    std::string name;
    std::string domain;
    std::string good_for;
    std::optional<std::string> start;  // filled by sources_for for the game at hand
    bool operator==(const Source&) const = default;
};

struct GamePage {
    Words words;
    std::string start;
};

struct Entry {
    Source source;
    std::vector<GamePage> games;
};

struct Series {
    std::string id;
    std::vector<Words> titles;
    std::vector<Entry> sources;
    std::optional<pictures::Wiki> pictures;
};

struct FanGames {
    std::vector<Entry> sources;
    std::vector<std::string> hacks_of;
};

struct Map {
    std::vector<Series> series;
    FanGames fan_games;
    std::vector<Entry> fallback;
};

// The tables of one source as read from the text, before its checks.
struct RawGame {
    std::vector<std::string> names;
    std::string start;
};
struct RawSource {
    std::string name;
    std::string domain;
    std::string reach;
    std::optional<std::string> api;
    std::string good_for;
    std::vector<RawGame> games;
};

// The embedded map, loaded and checked on first use from any thread. A failure ends the program
// with "sources.toml: {}".
const Map& map();

// Reads and checks a map text; the message of the first failed check, or the TOML reader's.
emu_core::Result<Map, std::string> load(std::string_view text);

// Lower-cased, folded words of a name, split at every non-alphanumeric character, without
// "the" and "version".
Words words(std::string_view name);

// Checks and converts one array of source tables; `context` opens every message.
emu_core::Result<std::vector<Entry>, std::string> entries(std::span<const RawSource> raw, std::string_view context);

// The series a game belongs to: the first word list (lookup name) wins over the second (title).
const Series* series_of(const Words& lookup, const Words& title);

// At most twelve sources for the game, in order of trust, each with its start page when known.
std::vector<Source> sources_for(const game::GameContext& game);

// The domains the web tools may use, without those another listed domain covers.
std::vector<std::string> domains(const std::vector<Source>& sources);

// Whether a map domain (host, host with path, or "*." wildcard) covers the host and path.
bool covers(std::string_view domain, std::string_view host, std::string_view path);

// The name to show for a cited address.
std::string site_name(std::string_view address);

// The wiki whose page pictures an answer about this game may show.
std::optional<pictures::Wiki> picture_wiki(const game::GameContext& game);

}  // namespace emu_guide::sources
