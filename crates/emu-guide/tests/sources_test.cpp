/*
 * Tests the source map: how game titles fold into words, how map text is loaded and checked, the
 * shape of the embedded map, and the queries that pick a game's series, sources, start pages,
 * domains, site names and picture wiki. Most tests are tables of cases run in a loop, and each
 * failure prints the case text so the broken row can be found. The loading tests build text from
 * small_map, a minimal valid map in which each argument swaps one piece, so each error message
 * traces to one bad field. The query tests read the shared map(), so they depend on the embedded
 * content's counts and order.
 */
#include <gtest/gtest.h>

#include <thread>

#include "emu_guide/game.hpp"
#include "emu_guide/sources.hpp"

using namespace emu_guide;
using namespace emu_guide::sources;
using game::GameContext;

namespace {

// Turns a source list into its names, so one EXPECT_EQ can compare a whole ordered list and a
// failure prints readable names.
std::vector<std::string> names(const std::vector<Source>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    return out;
}

// retail("Tetris") gives title "Tetris" and no_intro_name "Tetris (USA)". An empty title falls
// back to the lookup. The origin is left at its default.
GameContext retail(std::string lookup, std::string title = "") {
    GameContext g;
    g.title = title.empty() ? lookup : title;
    g.no_intro_name = lookup + " (USA)";
    return g;
}

// Returns a pointer into the list, which stays valid only while the list lives. It returns nullptr
// when no source has that name.
const Source* find(const std::vector<Source>& list, std::string_view name) {
    for (const auto& s : list)
        if (s.name == name) return &s;
    return nullptr;
}

// A small well-formed map; each case below replaces one piece of it.
std::string small_map(std::string series_extra = "", std::string source_extra = "", std::string hacks = "\"a\"",
                      std::string titles = "[\"Alpha\"]", std::string fallback_source = "") {
    // The text has one fan_games table whose hacks_of names series "a", one fallback source, and
    // one series "a" with one mediawiki source. fallback_source is appended after the fallback
    // source, series_extra goes into the series table before its sources, and source_extra goes
    // inside the series' source entry. Passing hacks "\"b\"" therefore names a series that doesn't
    // exist.
    return "[fan_games]\nhacks_of = [" + hacks + "]\n[[fan_games.sources]]\nname = \"F\"\ndomain = \"f.org\"\n"
           "reach = \"fetch\"\ngood_for = \"fan\"\n" +
           "[fallback]\n[[fallback.sources]]\nname = \"S\"\ndomain = \"s.org\"\nreach = \"search\"\ngood_for = \"all\"\n" +
           fallback_source + "[[series]]\nid = \"a\"\ntitles = " + titles + "\n" + series_extra +
           "[[series.sources]]\nname = \"A Wiki\"\ndomain = \"a.org\"\nreach = \"mediawiki\"\napi = \"/w/api.php\"\n"
           "good_for = \"things\"\n" + source_extra;
}

}  // namespace

// words lower-cases the text, drops apostrophes (straight and curly), splits on spaces and other
// punctuation, and folds some Latin letters to ASCII (ß to "ss", Æ to "ae", Ñ to "n"). It drops
// "the" and "version", as the rows show. Letters it doesn't fold, such as ł and ź, full-width
// letters and kana, pass through, lower-cased only where they have case. "The" alone and pure
// punctuation give no words at all.
TEST(Words, FoldAndSplit) {
    struct Case {
        const char* name;
        std::vector<std::string> want;
    } cases[] = {
        {"Legend of Zelda, The - The Minish Cap", {"legend", "of", "zelda", "minish", "cap"}},
        {"Pokémon Emerald Version", {"pokemon", "emerald"}},
        {"Luigi's Mansion 2", {"luigis", "mansion", "2"}},
        {"Luigi\u2019s Mansion", {"luigis", "mansion"}},
        {"Yu-Gi-Oh", {"yu", "gi", "oh"}},
        {"Mother 1+2", {"mother", "1", "2"}},
        {"STRAßE Æon Œuvre", {"strasse", "aeon", "oeuvre"}},
        {"Ça ÑÖÝ ĀĒĪŌŪ", {"ca", "noy", "aeiou"}},
        {"Łódź", {"łodź"}},  // other accented letters stay
        {"The", {}},
        {"  --  ", {}},
        {"Ｐｏｋｅｍｏｎ ポケモン", {"ｐｏｋｅｍｏｎ", "ポケモン"}},
    };
    for (const auto& c : cases) EXPECT_EQ(words(c.name), c.want) << c.name;
}

TEST(SourceMap, LoadingMessages) {
    // The unmodified map must load first; otherwise every failing case below would fail for the
    // wrong reason.
    ASSERT_TRUE(load(small_map()).ok()) << load(small_map()).error();
    struct Case {
        std::string text;
        std::string want;  // the exact message, or "*" and a part of it
    } cases[] = {
        {small_map("", "", "\"a\"", "[\"The\"]"), "a: an empty title"},
        {small_map("", "", "\"b\""), "fan_games: no series b"},
        {small_map("", "", "\"a\"", "[\"Alpha\"]",
                   "[[fallback.sources]]\nname = \"X\"\ndomain = \"x.org\"\nreach = \"fetch\"\napi = \"\"\ngood_for = \"x\"\n"),
         "fallback: X: its reach and api don't fit"},
        {small_map("pictures = { name = \"P\", domain = \"p.org/w\", api = \"/api.php\" }\n"), "a: a bad pictures wiki"},
        {small_map("pictures = { name = \"P\", domain = \"*.p.org\", api = \"/api.php\" }\n"), "a: a bad pictures wiki"},
        {small_map("pictures = { name = \"P\", domain = \"p.org:8080\", api = \"/api.php\" }\n"), "a: a bad pictures wiki"},
        {small_map("pictures = { name = \" \", domain = \"p.org\", api = \"/api.php\" }\n"), "a: a bad pictures wiki"},
        {small_map("pictures = { name = \"P\", domain = \"p.org\", api = \"api.php\" }\n"), "a: a bad pictures wiki"},
        {small_map("", "games = [ { names = [\"Alpha\"], start = \"alpha/\" } ]\n"), "a: A Wiki: start alpha/ isn't a path"},
        {small_map("", "games = [ { names = [\"The\"], start = \"/alpha/\" } ]\n"), "a: A Wiki: an empty game name"},
        {small_map("", "gamez = []\n"), "*unknown key \"gamez\""},
        {small_map("colour = \"red\"\n"), "*unknown key \"colour\""},
        {small_map("", "", "\"a\"", "\"Alpha\""), "*\"titles\" must be an array of strings"},
        {"[fan_games\n", "*"},
    };
    // Every case must fail. A leading "*" means a substring match, used for key, type and syntax
    // messages whose full text isn't pinned. A bare "*" leaves an empty part, which matches any
    // message, so the last row only checks that loading fails.
    for (const auto& c : cases) {
        auto r = load(c.text);
        ASSERT_FALSE(r.ok()) << c.want;
        if (c.want.starts_with("*")) {
            std::string part = c.want.substr(1);
            EXPECT_NE(r.error().find(part), std::string::npos) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.want);
        }
    }
}

TEST(SourceMap, EntryChecks) {
    struct Case {
        RawSource raw;
        const char* want;  // nullptr: loads
    } cases[] = {
        {{"N", "n.org", "fetch", std::nullopt, "x", {}}, nullptr},
        {{"N", "n.org", "search", std::string(), "x", {}}, "ctx: N: its reach and api don't fit"},
        {{"N", "n.org", "mediawiki", std::string("api.php"), "x", {}}, "ctx: N: its reach and api don't fit"},
        {{"N", "n.org", "mediawiki", std::nullopt, "x", {}}, "ctx: N: its reach and api don't fit"},
        {{"N", "n.org", "api", std::string("http://n.org/api"), "x", {}}, "ctx: N: its reach and api don't fit"},
        {{"N", "n.org", "api", std::string("https://n.org/api"), "x", {}}, nullptr},
        {{"N", "N.org", "fetch", std::nullopt, "x", {}}, "ctx: N: a missing name or use, or a bad domain"},
        {{"N", "https://n.org", "fetch", std::nullopt, "x", {}}, "ctx: N: a missing name or use, or a bad domain"},
        {{"N", "www.n.org", "fetch", std::nullopt, "x", {}}, "ctx: N: a missing name or use, or a bad domain"},
        {{"N", "", "fetch", std::nullopt, "x", {}}, "ctx: N: a missing name or use, or a bad domain"},
        {{" ", "n.org", "fetch", std::nullopt, "x", {}}, "ctx:  : a missing name or use, or a bad domain"},
        {{"N", "n.org", "fetch", std::nullopt, "\t", {}}, "ctx: N: a missing name or use, or a bad domain"},
        {{"N", "*.n.org", "fetch", std::nullopt, "x", {}}, nullptr},
        {{"N", "n.org/guides", "fetch", std::nullopt, "x", {}}, nullptr},
        // the start is checked before the names
        {{"N", "n.org", "fetch", std::nullopt, "x", {{{"The"}, "x/"}}}, "ctx: N: start x/ isn't a path"},
        {{"N", "n.org", "fetch", std::nullopt, "x", {{{"A", "B", "C"}, "/a/"}}}, nullptr},
    };
    for (const auto& c : cases) {
        // The span wraps the single record in place, without building a vector.
        auto r = entries(std::span(&c.raw, 1), "ctx");
        if (c.want) {
            ASSERT_FALSE(r.ok()) << c.want;
            EXPECT_EQ(r.error(), c.want);
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
        }
    }
    // One games entry with three names becomes three game records sharing the start "/a/". Each
    // name is folded by words, so "B c" becomes {"b", "c"}.
    RawSource three{"N", "n.org", "fetch", std::nullopt, "x", {{{"A", "B c", "D"}, "/a/"}}};
    auto r = entries(std::span(&three, 1), "ctx");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value()[0].games.size(), 3u);
    EXPECT_EQ(r.value()[0].games[1].words, (Words{"b", "c"}));
    // The start belongs to the game records, so the source's own start stays empty.
    EXPECT_FALSE(r.value()[0].source.start);
}

TEST(SourceMap, EmptyTitlesAndSourcesLoad) {
    // An empty titles array loads and keeps the series. A title like "The", which folds to
    // nothing, is an error instead.
    auto r = load(small_map("", "", "\"a\"", "[]"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value().series[0].titles.empty());
}

// Four threads call map() at once, and every call must return the same object. Each thread writes
// only its own slot, so the test needs no lock.
TEST(SourceMap, EmbeddedContent) {
    std::vector<const Map*> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &map(); });
    for (auto& t : threads) t.join();
    for (auto* m : seen) EXPECT_EQ(m, &map());

    const Map& m = map();
    // These counts and ids pin the embedded content, so editing the map means updating them.
    EXPECT_EQ(m.series.size(), 28u);
    EXPECT_EQ(m.fan_games.sources.size(), 6u);
    EXPECT_EQ(m.fallback.size(), 4u);
    EXPECT_EQ(m.fan_games.hacks_of, std::vector<std::string>{"pokemon"});
    EXPECT_EQ(m.series[0].id, "pokemon-mystery-dungeon");
    EXPECT_EQ(m.series[1].id, "pokemon");
    EXPECT_EQ(m.series[27].id, "twewy");
    // pages counts game records, one per name in each games table, not one per table.
    size_t pages = 0, sources = 0;
    for (const auto& s : m.series) {
        sources += s.sources.size();
        for (const auto& t : s.titles) EXPECT_FALSE(t.empty()) << s.id;
        for (const auto& e : s.sources) pages += e.games.size();
    }
    EXPECT_EQ(sources, 39u);
    // Game pages: 5 names over 3 tables for Mystery Dungeon; 66 names over 20 tables for Pokémon.
    EXPECT_EQ(pages, 4u + 66u);
    // After loading, the pictures api of series[1] is an absolute https address.
    ASSERT_TRUE(m.series[1].pictures);
    EXPECT_EQ(m.series[1].pictures->name, "Pokémon Wiki");
    EXPECT_TRUE(m.series[1].pictures->api.starts_with("https://"));
    // Titles are stored already folded, so the third title of series[2] is {"luigis"}.
    EXPECT_EQ(m.series[2].titles[2], (Words{"luigis"}));
}

// series_of takes folded lookup and title words. The title is used only when the lookup matches
// nothing, as in the "Unknown Game" row. The first row expects the dungeon series, which is listed
// before the broader series that shares its opening word.
TEST(SourceQueries, SeriesPrecedence) {
    struct Case {
        const char* lookup;
        const char* title;
        const char* want;  // nullptr: no series
    } cases[] = {
        {"Pokemon Mystery Dungeon - Explorers of Sky", "", "pokemon-mystery-dungeon"},
        {"Legend of Zelda, The - The Minish Cap", "", "zelda"},
        {"The Legend of Zelda: The Minish Cap", "", "zelda"},
        {"Luigi's Mansion", "", "mario"},
        {"Mother 1+2", "", "earthbound"},
        {"Unknown Game", "Kirby Squeak Squad", "kirby"},
        {"Zelda Something", "Mario Party", "zelda"},  // lookup beats title whatever the map order
        {"Tetris", "Tetris", nullptr},
    };
    for (const auto& c : cases) {
        const Series* s = series_of(words(c.lookup), words(c.title));
        if (c.want) {
            ASSERT_NE(s, nullptr) << c.lookup;
            EXPECT_EQ(s->id, c.want) << c.lookup;
        } else {
            EXPECT_EQ(s, nullptr) << c.lookup;
        }
    }
}

// When several game names match, the longer one must win. "Black Version 2" gets "/black2white2/"
// while "Black Version" gets "/blackwhite/", and "Ranger - Shadows of Almia" gets "/ranger2/"
// rather than "/ranger/".
TEST(SourceQueries, StartPages) {
    struct Case {
        const char* lookup;
        const char* source;
        const char* start;
    } cases[] = {
        {"Pokemon Mystery Dungeon - Explorers of Sky", "Serebii", "/dungeonsky/"},
        {"Pokemon - Black Version 2", "Serebii", "/black2white2/"},
        {"Pokemon - Black Version", "Serebii", "/blackwhite/"},
        {"Pokemon - Ultra Sun", "Serebii", "/ultrasunultramoon/"},
        {"Pokemon - Ranger - Shadows of Almia", "Serebii", "/ranger2/"},
        {"Pokemon - Ranger", "Serebii", "/ranger/"},
        {"Pokemon - Emerald Version", "Serebii", "/emerald/"},
        {"Pokémon Platinum", "Serebii", "/platinum/"},
    };
    for (const auto& c : cases) {
        auto list = sources_for(retail(c.lookup));
        const Source* s = find(list, c.source);
        ASSERT_NE(s, nullptr) << c.lookup;
        ASSERT_TRUE(s->start) << c.lookup;
        EXPECT_EQ(*s->start, c.start) << c.lookup;
    }
    // A page found only through the title.
    GameContext g;
    g.title = "Pokemon Crystal";
    g.origin = game::Unlisted{};
    auto list = sources_for(g);
    ASSERT_TRUE(find(list, "Serebii")->start);
    EXPECT_EQ(*find(list, "Serebii")->start, "/crystal/");
    EXPECT_FALSE(find(list, "Bulbapedia")->start);
}

// The order depends on the origin. A retail game gets its series sources, then all four fallbacks.
// An Unlisted game in a hacks_of series gets series, then fan sources, then only the first
// fallback. A FanGame puts fan sources before the series. A fan game with no series gets fan
// sources and the first three fallbacks. An Unlisted game outside hacks_of gets no fan sources.
TEST(SourceQueries, SourceLists) {
    using V = std::vector<std::string>;
    std::vector<std::string> pokemon = {"Bulbapedia", "Serebii", "PokémonDB", "PokeAPI", "Smogon"};
    std::vector<std::string> fan = {"Fandom", "Miraheze", "Eevee Expo", "Relic Castle", "PokéCommunity", "romhacking.net"};

    EXPECT_EQ(names(sources_for(retail("Pokemon - Emerald Version"))),
              (V{"Bulbapedia", "Serebii", "PokémonDB", "PokeAPI", "Smogon", "StrategyWiki", "GameFAQs", "IGN", "Fandom"}));

    GameContext unlisted;
    unlisted.title = "Pokemon Unbound";
    unlisted.origin = game::Unlisted{};
    V want = pokemon;
    want.insert(want.end(), fan.begin(), fan.end());
    want.push_back("StrategyWiki");
    EXPECT_EQ(names(sources_for(unlisted)), want);

    GameContext fan_game;
    fan_game.title = "Pokemon Reborn";
    fan_game.system = game::GameSystem::RpgMaker;
    fan_game.origin = game::FanGame{};
    auto list = sources_for(fan_game);
    want = fan;
    want.insert(want.end(), pokemon.begin(), pokemon.end());
    want.push_back("StrategyWiki");
    EXPECT_EQ(names(list), want);
    // A fan game gets no start pages, even when its title matches a series.
    for (const auto& s : list) EXPECT_FALSE(s.start) << s.name;

    fan_game.title = "Some Quest";
    want = fan;
    want.insert(want.end(), {"StrategyWiki", "GameFAQs", "IGN"});
    EXPECT_EQ(names(sources_for(fan_game)), want);

    GameContext zelda;
    zelda.title = "Zelda Hack";
    zelda.origin = game::Unlisted{};
    EXPECT_EQ(names(sources_for(zelda)), (V{"Zelda Wiki", "Zelda Dungeon", "StrategyWiki", "GameFAQs", "IGN", "Fandom"}));

    auto none = sources_for(retail("Tetris"));
    EXPECT_EQ(names(none), (V{"StrategyWiki", "GameFAQs", "IGN", "Fandom"}));
    // The four fallback domains are distinct, so none of them is dropped.
    EXPECT_EQ(domains(none).size(), 4u);

    GameContext randomized;
    randomized.title = "Emerald randomized";
    randomized.origin = game::Randomized{"Pokemon Emerald"};
    // A Randomized origin carrying a base title gives the same nine sources as the retail list
    // above.
    EXPECT_EQ(sources_for(randomized).size(), 9u);
}

// domains leaves out any domain covered by another source in the list. The series wiki's domain is
// absent, the fallback's appears once, and the result is one shorter than the source list.
TEST(SourceQueries, Domains) {
    auto metroid = sources_for(retail("Metroid Fusion"));
    auto d = domains(metroid);
    const Source* wikitroid = find(metroid, "Wikitroid");
    const Source* fandom = find(metroid, "Fandom");
    ASSERT_TRUE(wikitroid && fandom);
    EXPECT_EQ(std::count(d.begin(), d.end(), wikitroid->domain), 0);
    EXPECT_EQ(std::count(d.begin(), d.end(), fandom->domain), 1);
    EXPECT_EQ(d.size(), metroid.size() - 1);

    // Same domain twice is kept once; a host under another's path is not covered.
    std::vector<Source> list = {{{}, "A", "a.org", "", {}}, {{}, "A2", "a.org", "", {}}, {{}, "B", "b.a.org/x", "", {}}};
    // "b.a.org/x" is a subdomain of "a.org", and a bare domain covers any path under it, so only
    // "a.org" remains.
    EXPECT_EQ(domains(list), (std::vector<std::string>{"a.org"}));
}

// A "*." domain matches one or more subdomain labels, but not the bare domain or a name that
// merely ends with it. A bare domain matches itself and its subdomains on a dot boundary. A path
// domain needs the path exactly or followed by "/": "/wikisx", "/" and an empty path all miss. A
// lone "*" matches nothing.
TEST(SourceQueries, Covers) {
    struct Case {
        const char* domain;
        const char* host;
        const char* path;
        bool want;
    } cases[] = {
        {"*.fandom.com", "metroid.fandom.com", "/wiki/X", true},
        {"*.fandom.com", "a.b.fandom.com", "", true},
        {"*.fandom.com", "fandom.com", "/", false},
        {"*.fandom.com", "xfandom.com", "/", false},
        {"serebii.net", "serebii.net", "/", true},
        {"serebii.net", "www.serebii.net", "/x", true},
        {"serebii.net", "notserebii.net", "/", false},
        {"serebii.net", ".serebii.net", "/", false},
        {"ign.com/wikis", "ign.com", "/wikis", true},
        {"ign.com/wikis", "ign.com", "/wikis/", true},
        {"ign.com/wikis", "www.ign.com", "/wikis/pokemon/x", true},
        {"ign.com/wikis", "ign.com", "/wikisx", false},
        {"ign.com/wikis", "ign.com", "/", false},
        {"ign.com/wikis", "ign.com", "", false},
        {"ign.com/wikis/", "ign.com", "/wikis/a", true},
        {"*", "a.b", "/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(covers(c.domain, c.host, c.path), c.want) << c.domain << " " << c.host << c.path;
}

TEST(SourceQueries, SiteName) {
    struct Case {
        const char* address;
        const char* want;
    } cases[] = {
        {"https://metroid.fandom.com/wiki/Morph_Ball", "Wikitroid"},
        {"https://user:pw@METROID.fandom.com.:443/wiki/X", "Wikitroid"},
        {"https://zelda.fandom.com/wiki/Link", "Fandom"},
        {"https://www.serebii.net/emerald/", "Serebii"},
        {"https://www.ign.com/wikis/pokemon-emerald", "IGN"},
        {"https://www.ign.com/articles/x", "ign.com"},
        {"https://www.example.org/a", "example.org"},
        {"example.org/a?b#c", "example.org"},
        {"https://bulbapedia.bulbagarden.net/wiki/X", "Bulbapedia"},
        {"https:///path", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(site_name(c.address), c.want) << c.address;
}

// The result must equal the series' pictures entry as a whole. A series without one, or a game in
// no series, gives nothing.
TEST(SourceQueries, PictureWiki) {
    auto pk = picture_wiki(retail("Pokemon - Platinum Version"));
    ASSERT_TRUE(pk);
    EXPECT_EQ(*pk, *map().series[1].pictures);
    auto layton = picture_wiki(retail("Professor Layton and the Curious Village"));
    ASSERT_TRUE(layton);
    EXPECT_EQ(layton->name, "Layton Wiki");
    EXPECT_EQ(layton->api, "https://layton.fandom.com/api.php");
    auto zelda = picture_wiki(retail("Zelda - The Minish Cap"));
    ASSERT_TRUE(zelda);
    EXPECT_EQ(zelda->api, "https://zeldawiki.wiki/w/api.php");
    EXPECT_FALSE(picture_wiki(retail("Shin Megami Tensei - Devil Survivor")));
    EXPECT_FALSE(picture_wiki(retail("Tetris")));
}
