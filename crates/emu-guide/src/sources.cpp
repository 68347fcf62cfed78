/*
 * Loads the embedded sources table, picks the sites that suit a game, and maps addresses back to
 * site names. read_raw reads the TOML strictly into raw structs, refusing unknown, missing or
 * mistyped keys. entries and load then check the values and turn names and titles into folded word
 * lists. map loads once and aborts on any error, so every other function works on a valid Map.
 * Games are matched to a series by finding a title's words as a run, and addresses to sites
 * through the domain patterns in covers.
 */
#include "emu_guide/sources.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "emu_core/utf8.hpp"
#include "emu_guide/game.hpp"
#include "sources_text.hpp"

namespace emu_guide::sources {

namespace utf8 = emu_core::utf8;

namespace {

// Folded form of one lower-cased character; empty for the dropped apostrophes.
std::string_view fold(char32_t c) {
    // The apostrophes return an empty literal and unmapped characters return an empty view, and
    // the two look the same, so folds tests the apostrophes itself.
    switch (c) {
    case U'\'': case U'\u2019': return "";
    case U'ß': return "ss";
    case U'æ': return "ae";
    case U'œ': return "oe";
    case U'à': case U'á': case U'â': case U'ã': case U'ä': case U'å': case U'ā': return "a";
    case U'ç': return "c";
    case U'è': case U'é': case U'ê': case U'ë': case U'ē': return "e";
    case U'ì': case U'í': case U'î': case U'ï': case U'ī': return "i";
    case U'ñ': return "n";
    case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': case U'ø': case U'ō': return "o";
    case U'ù': case U'ú': case U'û': case U'ü': case U'ū': return "u";
    case U'ý': case U'ÿ': return "y";
    default: return {};
    }
}

// Reports whether fold replaces c: either an apostrophe, which is dropped, or any character that
// has a mapping.
bool folds(char32_t c) {
    return c == U'\'' || c == U'\u2019' || !fold(c).empty();
}

bool blank(std::string_view s) { return utf8::trim(s).empty(); }

// Used to refuse domains with capitals, because covers compares domains with hosts that site_name
// lower-cases.
bool has_ascii_upper(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// ---- reading the TOML into the raw tables, refusing unknown keys ----

using ReadResult = emu_core::Result<bool, std::string>;

// Location text for error messages, taken from the node's starting line.
std::string where_of(const toml::node& n) {
    const auto& src = n.source();
    return fmt::format("line {}", src.begin.line);
}

// Reports the first key of t that isn't in keys, naming the holder and the key's line.
std::optional<std::string> unknown_key(const toml::table& t, std::initializer_list<std::string_view> keys,
                                       std::string_view what) {
    for (const auto& [k, v] : t) {
        if (std::find(keys.begin(), keys.end(), k.str()) == keys.end())
            return fmt::format("{} has an unknown key \"{}\" ({})", what, k.str(), where_of(v));
    }
    return std::nullopt;
}

// A missing key is reported at the table's line, and a non-string value at its own line.
std::optional<std::string> need_string(const toml::table& t, std::string_view key, std::string_view what,
                                       std::string& out) {
    const toml::node* n = t.get(key);
    if (!n) return fmt::format("{} lacks the key \"{}\" ({})", what, key, where_of(t));
    auto s = n->value<std::string>();
    if (!n->is_string() || !s) return fmt::format("{}: \"{}\" must be a string ({})", what, key, where_of(*n));
    out = *s;
    return std::nullopt;
}

// Appends each string to out, which is not cleared first. Any non-string element rejects the whole
// array.
std::optional<std::string> need_strings(const toml::table& t, std::string_view key, std::string_view what,
                                        std::vector<std::string>& out) {
    const toml::node* n = t.get(key);
    if (!n) return fmt::format("{} lacks the key \"{}\" ({})", what, key, where_of(t));
    const toml::array* a = n->as_array();
    if (!a) return fmt::format("{}: \"{}\" must be an array of strings ({})", what, key, where_of(*n));
    for (const auto& e : *a) {
        if (!e.is_string()) return fmt::format("{}: \"{}\" must be an array of strings ({})", what, key, where_of(e));
        out.push_back(*e.value<std::string>());
    }
    return std::nullopt;
}

// Returns the array only when every element is a table, so callers can dereference as_table() on
// each node. Otherwise error is set and nullptr is returned. An empty array passes.
const toml::array* need_tables(const toml::table& t, std::string_view key, std::string_view what,
                               std::string& error) {
    const toml::node* n = t.get(key);
    if (!n) {
        error = fmt::format("{} lacks the key \"{}\" ({})", what, key, where_of(t));
        return nullptr;
    }
    const toml::array* a = n->as_array();
    bool tables = a && std::all_of(a->begin(), a->end(), [](const toml::node& e) { return e.is_table(); });
    if (!tables) {
        error = fmt::format("{}: \"{}\" must be an array of tables ({})", what, key, where_of(*n));
        return nullptr;
    }
    return a;
}

// Reads the sources array of parent into out. reach must be one of four words, api is optional,
// and games, when present, is an array of tables that each need names and start.
std::optional<std::string> read_sources(const toml::table& parent, std::string_view what,
                                        std::vector<RawSource>& out) {
    std::string error;
    const toml::array* a = need_tables(parent, "sources", what, error);
    if (!a) return error;
    for (const auto& node : *a) {
        const toml::table& t = *node.as_table();
        std::string label = fmt::format("a source of {}", what);
        if (auto e = unknown_key(t, {"name", "domain", "reach", "api", "good_for", "games"}, label)) return e;
        RawSource s;
        if (auto e = need_string(t, "name", label, s.name)) return e;
        if (auto e = need_string(t, "domain", label, s.domain)) return e;
        if (auto e = need_string(t, "reach", label, s.reach)) return e;
        if (s.reach != "fetch" && s.reach != "search" && s.reach != "mediawiki" && s.reach != "api")
            return fmt::format("{}: unknown reach \"{}\" ({})", label, s.reach, where_of(t));
        // api is read only when present. Whether a reach needs it is checked later in entries.
        if (t.contains("api")) {
            std::string api;
            if (auto e = need_string(t, "api", label, api)) return e;
            s.api = api;
        }
        if (auto e = need_string(t, "good_for", label, s.good_for)) return e;
        if (t.contains("games")) {
            const toml::array* games = need_tables(t, "games", label, error);
            if (!games) return error;
            for (const auto& g : *games) {
                const toml::table& gt = *g.as_table();
                if (auto e = unknown_key(gt, {"names", "start"}, "a game table")) return e;
                RawGame game;
                if (auto e = need_strings(gt, "names", "a game table", game.names)) return e;
                if (auto e = need_string(gt, "start", "a game table", game.start)) return e;
                s.games.push_back(std::move(game));
            }
        }
        out.push_back(std::move(s));
    }
    return std::nullopt;
}

// These raw structs mirror the TOML before its values are checked; load turns them into the
// checked Map.
struct RawPictures {
    std::string name, domain, api;
};
struct RawSeries {
    std::string id;
    std::vector<std::string> titles;
    std::optional<RawPictures> pictures;
    std::vector<RawSource> sources;
};
struct RawMap {
    std::vector<RawSeries> series;
    std::vector<std::string> hacks_of;
    std::vector<RawSource> fan_sources;
    std::vector<RawSource> fallback;
};

// Parse errors carry their description and line. The root may hold only series, fan_games and
// fallback, and all three are required.
emu_core::Result<RawMap, std::string> read_raw(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text, std::string_view("sources.toml"));
    } catch (const toml::parse_error& e) {
        return emu_core::err(fmt::format("{} (line {})", e.description(), e.source().begin.line));
    }
    RawMap raw;
    if (auto e = unknown_key(doc, {"series", "fan_games", "fallback"}, "the root table")) return emu_core::err(*e);
    std::string error;
    const toml::array* series = need_tables(doc, "series", "the root table", error);
    if (!series) return emu_core::err(error);
    for (const auto& node : *series) {
        const toml::table& t = *node.as_table();
        if (auto e = unknown_key(t, {"id", "titles", "pictures", "sources"}, "a series")) return emu_core::err(*e);
        RawSeries s;
        if (auto e = need_string(t, "id", "a series", s.id)) return emu_core::err(*e);
        if (auto e = need_strings(t, "titles", s.id, s.titles)) return emu_core::err(*e);
        // pictures is optional, but when present it must be a table holding only name, domain and
        // api.
        if (const toml::node* p = t.get("pictures")) {
            const toml::table* pt = p->as_table();
            if (!pt) return emu_core::err(fmt::format("{}: \"pictures\" must be a table ({})", s.id, where_of(*p)));
            std::string what = fmt::format("{}: pictures", s.id);
            if (auto e = unknown_key(*pt, {"name", "domain", "api"}, what)) return emu_core::err(*e);
            RawPictures pics;
            if (auto e = need_string(*pt, "name", what, pics.name)) return emu_core::err(*e);
            if (auto e = need_string(*pt, "domain", what, pics.domain)) return emu_core::err(*e);
            if (auto e = need_string(*pt, "api", what, pics.api)) return emu_core::err(*e);
            s.pictures = std::move(pics);
        }
        if (auto e = read_sources(t, s.id, s.sources)) return emu_core::err(*e);
        raw.series.push_back(std::move(s));
    }
    // fan_games needs hacks_of and sources, while fallback holds only sources, and both must be
    // tables.
    for (std::string_view key : {"fan_games", "fallback"}) {
        const toml::node* n = doc.get(key);
        if (!n) return emu_core::err(fmt::format("the root table lacks the key \"{}\"", key));
        const toml::table* t = n->as_table();
        if (!t) return emu_core::err(fmt::format("\"{}\" must be a table ({})", key, where_of(*n)));
        if (key == "fan_games") {
            if (auto e = unknown_key(*t, {"hacks_of", "sources"}, key)) return emu_core::err(*e);
            if (auto e = need_strings(*t, "hacks_of", key, raw.hacks_of)) return emu_core::err(*e);
            if (auto e = read_sources(*t, key, raw.fan_sources)) return emu_core::err(*e);
        } else {
            if (auto e = unknown_key(*t, {"sources"}, key)) return emu_core::err(*e);
            if (auto e = read_sources(*t, key, raw.fallback)) return emu_core::err(*e);
        }
    }
    return raw;
}

// Returns true when needle's words appear consecutively in haystack, as ["star","quest"] does in
// ["star","quest","gold"]. An empty needle never matches.
bool contains_run(const Words& haystack, const Words& needle) {
    if (needle.empty() || needle.size() > haystack.size()) return false;
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

bool is_prefix(const Words& list, const Words& prefix) {
    return prefix.size() <= list.size() && std::equal(prefix.begin(), prefix.end(), list.begin());
}

// The longest page whose words begin the list; the later one on equal length.
const GamePage* best_page(const std::vector<GamePage>& pages, const Words& list) {
    // With pages ["star"] and ["star","quest"] and the list ["star","quest","eu"], both pages are
    // prefixes and the longer one wins. The >= test lets the later of two equal lengths replace
    // the earlier.
    const GamePage* best = nullptr;
    for (const auto& p : pages)
        if (is_prefix(list, p.words) && (!best || p.words.size() >= best->words.size())) best = &p;
    return best;
}

// Host and its proper subdomains ("x.host").
bool host_or_sub(std::string_view host, std::string_view pattern) {
    // The dot check stops "badexample.org" from matching "example.org", while "a.example.org"
    // matches. The +2 requires at least one character and a dot before the pattern.
    if (host == pattern) return true;
    return host.size() >= pattern.size() + 2 && host.ends_with(pattern) && host[host.size() - pattern.size() - 1] == '.';
}

}  // namespace

// Splits a name into folded words. Each code point is lower-cased, accents fold to ASCII and
// apostrophes vanish; runs of letters and digits then form words, and "the" and "version" are
// dropped. "The Hero's Quest: Version Éclair" gives ["heros","quest","eclair"].
Words words(std::string_view name) {
    std::string folded;
    for (size_t i = 0; i < name.size();) {
        // utf8::lower may give more than one code point, so each is folded on its own.
        for (char32_t c : utf8::lower(utf8::decode(name, i))) {
            if (folds(c)) folded += fold(c);
            else utf8::append(folded, c);
        }
    }
    Words out;
    std::string word;
    auto flush = [&] {
        if (!word.empty() && word != "the" && word != "version") out.push_back(word);
        word.clear();
    };
    for (size_t i = 0; i < folded.size();) {
        size_t at = i;
        char32_t c = utf8::decode(folded, i);
        if (utf8::is_alnum(c)) word.append(folded, at, i - at);
        else flush();
    }
    flush();
    return out;
}

emu_core::Result<std::vector<Entry>, std::string> entries(std::span<const RawSource> raw, std::string_view context) {
    std::vector<Entry> out;
    for (const auto& s : raw) {
        std::string label = fmt::format("{}: {}", context, s.name);
        Reach reach;
        bool fits;
        if (s.reach == "fetch" || s.reach == "search") {
            reach.kind = s.reach == "fetch" ? Reach::Kind::Fetch : Reach::Kind::Search;
            fits = !s.api.has_value();
        } else if (s.reach == "mediawiki") {
            reach.kind = Reach::Kind::Mediawiki;
            fits = s.api && s.api->starts_with("/");
        } else if (s.reach == "api") {
            reach.kind = Reach::Kind::Api;
            fits = s.api && s.api->starts_with("https://");
        } else {
            fits = false;
        }
        if (!fits) return emu_core::err(fmt::format("{}: its reach and api don't fit", label));
        if (s.api) reach.at = *s.api;
        if (blank(s.name) || blank(s.good_for) || s.domain.empty() || s.domain.find("://") != std::string::npos ||
            has_ascii_upper(s.domain) || s.domain.starts_with("www."))
            return emu_core::err(fmt::format("{}: a missing name or use, or a bad domain", label));
        Entry entry{Source{reach, s.name, s.domain, s.good_for, std::nullopt}, {}};
        // Each name in a game table becomes its own GamePage that shares the table's start path,
        // so best_page can match any of those names.
        for (const auto& g : s.games) {
            if (g.start.empty() || g.start[0] != '/')
                return emu_core::err(fmt::format("{}: start {} isn't a path", label, g.start));
            for (const auto& n : g.names) {
                Words w = words(n);
                if (w.empty()) return emu_core::err(fmt::format("{}: an empty game name", label));
                entry.games.push_back(GamePage{std::move(w), g.start});
            }
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Series titles become word lists and must not be empty, and each series' sources go through
// entries.
emu_core::Result<Map, std::string> load(std::string_view text) {
    auto raw = read_raw(text);
    if (!raw) return emu_core::err(std::move(raw).error());
    Map map;
    for (auto& rs : raw.value().series) {
        Series s;
        s.id = rs.id;
        for (const auto& t : rs.titles) {
            Words w = words(t);
            if (w.empty()) return emu_core::err(fmt::format("{}: an empty title", rs.id));
            s.titles.push_back(std::move(w));
        }
        auto e = entries(rs.sources, rs.id);
        if (!e) return emu_core::err(std::move(e).error());
        s.sources = std::move(e).value();
        if (rs.pictures) {
            const auto& p = *rs.pictures;
            bool good = !blank(p.name) && p.api.starts_with("/") && !p.domain.empty() && !has_ascii_upper(p.domain) &&
                        p.domain.find_first_of("/*:") == std::string::npos;
            if (!good) return emu_core::err(fmt::format("{}: a bad pictures wiki", rs.id));
            s.pictures = pictures::Wiki{p.name, fmt::format("https://{}{}", p.domain, p.api)};
        }
        map.series.push_back(std::move(s));
    }
    // Each hacks_of entry must be the id of a series read above.
    for (const auto& h : raw.value().hacks_of) {
        bool known = std::any_of(map.series.begin(), map.series.end(), [&](const Series& s) { return s.id == h; });
        if (!known) return emu_core::err(fmt::format("fan_games: no series {}", h));
    }
    map.fan_games.hacks_of = raw.value().hacks_of;
    auto fan = entries(raw.value().fan_sources, "fan_games");
    if (!fan) return emu_core::err(std::move(fan).error());
    map.fan_games.sources = std::move(fan).value();
    auto fallback = entries(raw.value().fallback, "fallback");
    if (!fallback) return emu_core::err(std::move(fallback).error());
    map.fallback = std::move(fallback).value();
    return map;
}

// The Map is loaded on the first call, and the function-local static is initialized only once even
// with several threads. A bad embedded table prints its error and aborts.
const Map& map() {
    static const Map loaded = [] {
        auto m = load(SOURCES_TOML);
        if (!m) {
            std::fprintf(stderr, "sources.toml: %s\n", m.error().c_str());
            std::abort();
        }
        return std::move(m).value();
    }();
    return loaded;
}

// The lookup words are tried against every series before the title words are. Within each pass,
// the first series in file order with any title found as a run wins.
const Series* series_of(const Words& lookup, const Words& title) {
    for (const Words* list : {&lookup, &title})
        for (const auto& s : map().series)
            for (const auto& t : s.titles)
                if (contains_run(*list, t)) return &s;
    return nullptr;
}

// Orders the game's sources by origin. A fan game puts the fan sources first, and a hack of a
// series listed in hacks_of puts them after the series' own sources. Any other game gets its own
// series' sources and then the fallback. At most 12 sources are kept.
std::vector<Source> sources_for(const game::GameContext& game) {
    const Map& m = map();
    Words lookup = words(game.lookup_name());
    Words title = words(game.title);
    const Series* series = series_of(lookup, title);
    bool fan = std::holds_alternative<game::FanGame>(game.origin);
    // An unlisted game counts as a hack only if its matched series id appears in hacks_of.
    bool hack = std::holds_alternative<game::Unlisted>(game.origin) && series &&
                std::find(m.fan_games.hacks_of.begin(), m.fan_games.hacks_of.end(), series->id) !=
                    m.fan_games.hacks_of.end();
    std::vector<const std::vector<Entry>*> groups;
    // A game without a matched series has no own group, and the null entry is skipped below.
    const std::vector<Entry>* own = series ? &series->sources : nullptr;
    if (fan) groups = {&m.fan_games.sources, own, &m.fallback};
    else if (hack) groups = {own, &m.fan_games.sources, &m.fallback};
    else groups = {own, &m.fallback};

    std::vector<Source> out;
    for (const auto* group : groups) {
        if (!group) continue;
        for (const auto& e : *group) {
            // break leaves only this group, but every later group breaks on its first entry as
            // well.
            if (out.size() >= 12) break;
            // Duplicates are judged by the exact domain text, so the copy in the earlier group
            // wins.
            bool seen = std::any_of(out.begin(), out.end(), [&](const Source& s) { return s.domain == e.source.domain; });
            if (seen) continue;
            Source s = e.source;
            // Fan games never get a start page. Otherwise the longest game name that begins the
            // lookup words wins, and the title words are tried only if none does.
            if (!fan) {
                const GamePage* page = best_page(e.games, lookup);
                if (!page) page = best_page(e.games, title);
                if (page) s.start = page->start;
            }
            out.push_back(std::move(s));
        }
    }
    return out;
}

// "*.x" matches proper subdomains of x but not x itself, while a plain host matches itself and its
// subdomains. A "/path" part also requires the path to begin with it at a segment boundary:
// "example.org/wiki" covers "/wiki/Page" but not "/wikis".
bool covers(std::string_view domain, std::string_view host, std::string_view path) {
    size_t slash = domain.find('/');
    std::string_view host_pattern = domain.substr(0, slash);
    bool host_ok;
    if (host_pattern.size() >= 2 && host_pattern.starts_with("*.")) {
        std::string_view suffix = host_pattern.substr(2);
        host_ok = host.size() >= suffix.size() + 2 && host.ends_with(suffix) &&
                  host[host.size() - suffix.size() - 1] == '.';
    } else {
        host_ok = host_or_sub(host, host_pattern);
    }
    if (slash == std::string_view::npos) return host_ok;
    std::string_view path_pattern = domain.substr(slash + 1);
    while (path_pattern.ends_with('/')) path_pattern.remove_suffix(1);
    // An empty path, or one starting with "?" or "#" as site_name may pass, never matches a
    // pattern that has a path.
    if (path.empty() || path[0] != '/') return false;
    std::string_view rest = path.substr(1);
    if (!rest.starts_with(path_pattern)) return false;
    rest.remove_prefix(path_pattern.size());
    return host_ok && (rest.empty() || rest[0] == '/');
}

// Lists the distinct domain patterns, dropping any that a different pattern covers. With
// "example.org" and "example.org/wiki", the second's host with path "/wiki" is covered by the
// first, so only "example.org" stays. The first's path "/" isn't covered by the second.
std::vector<std::string> domains(const std::vector<Source>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources) {
        size_t slash = s.domain.find('/');
        std::string_view host = std::string_view(s.domain).substr(0, slash);
        std::string path = "/" + (slash == std::string::npos ? std::string() : s.domain.substr(slash + 1));
        bool covered = std::any_of(sources.begin(), sources.end(), [&](const Source& o) {
            return o.domain != s.domain && covers(o.domain, host, path);
        });
        if (!covered && std::find(out.begin(), out.end(), s.domain) == out.end()) out.push_back(s.domain);
    }
    return out;
}

std::string site_name(std::string_view address) {
    size_t scheme = address.find("://");
    // An address without "://" is taken to start with its host.
    std::string_view rest = scheme == std::string_view::npos ? address : address.substr(scheme + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (size_t colon = authority.find(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
    while (authority.ends_with('.')) authority.remove_suffix(1);
    std::string host(authority);
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

    const Map& m = map();
    const Source* best = nullptr;
    auto offer = [&](const std::vector<Entry>& list) {
        for (const auto& e : list)
            if (covers(e.source.domain, host, path) && (!best || e.source.domain.size() >= best->domain.size()))
                best = &e.source;
    };
    for (const auto& s : m.series) offer(s.sources);
    offer(m.fan_games.sources);
    offer(m.fallback);
    if (best) return best->name;
    if (std::string_view(host).starts_with("www.")) return host.substr(4);
    return host;
}

// The series' own pictures table comes first. Otherwise the first mediawiki source whose domain is
// a plain host, with no wildcard and no path, gives the API address built from its domain and its
// api path.
std::optional<pictures::Wiki> picture_wiki(const game::GameContext& game) {
    const Series* series = series_of(words(game.lookup_name()), words(game.title));
    if (!series) return std::nullopt;
    if (series->pictures) return series->pictures;
    for (const auto& e : series->sources) {
        const Source& s = e.source;
        if (s.reach.kind == Reach::Kind::Mediawiki && s.domain.find_first_of("*/") == std::string::npos)
            return pictures::Wiki{s.name, fmt::format("https://{}{}", s.domain, s.reach.at)};
    }
    return std::nullopt;
}

}  // namespace emu_guide::sources
