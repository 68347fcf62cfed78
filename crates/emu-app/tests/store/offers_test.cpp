// Catalog texts into offers, the name helpers and the verdicts.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kivrel_test/memory_cap.hpp"
#include "kivrel_test/text.hpp"
#include "store/store.hpp"

namespace st = kivrel::store;
using Json = nlohmann::ordered_json;
using kivrel::rom_info::Platform;

namespace {

constexpr const char* BASE = "https://hub.test";

// Keys in extra are written over the defaults, so a case can replace the slug, basepath or files.
// The basepath is needed: an entry without one is skipped.
Json hh_entry(std::string slug, Json files, Json extra = Json::object()) {
    Json e = {{"slug", slug}, {"basepath", "entries-gb"}, {"files", files}};
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
}

// When several files are playable, the one with default set is the one chosen.
Json playable(std::string name, bool is_default = false) {
    return {{"filename", name}, {"playable", true}, {"default", is_default}};
}

// Homebrew Hub text is an object holding its list under "entries". A failed parse is reported with
// its full error text and yields an empty list, so later size checks fail instead of
// dereferencing.
std::vector<st::Offer> hh(const Json& entries) {
    auto got = st::parse(Json{{"entries", entries}}.dump(), st::Source::HomebrewHub, BASE);
    EXPECT_TRUE(got) << got.error().full_text();
    return got ? *got : std::vector<st::Offer>{};
}

// The "game" category is what keeps an entry; an entry in the "utility" category gives no offer.
Json udb_entry(std::string slug, Json systems, Json downloads, Json extra = Json::object()) {
    Json e = {{"slug", slug}, {"categories", {"game"}}, {"systems", systems}, {"downloads", downloads}};
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
}

Json dl(std::string url) { return {{"url", url}}; }

// Universal-DB text is the bare array of entries, with no wrapping object.
std::vector<st::Offer> udb(const Json& entries) {
    auto got = st::parse(entries.dump(), st::Source::UniversalDb, BASE);
    EXPECT_TRUE(got) << got.error().full_text();
    return got ? *got : std::vector<st::Offer>{};
}

}  // namespace

TEST(StoreOffers, HomebrewHubEntryFieldsAndChosenFile) {
    auto offers = hh(Json::array({hh_entry(
        "my game", Json::array({{{"filename", "readme.txt"}, {"playable", true}}, playable("rom/a b.gb"),
                                playable("rom/best.gbc", true)}),
        {{"title", "  My Game "},
         {"developer", Json::array({"Ann", {{"name", " Bob "}}, 3, ""})},
         {"description", "Fun"},
         {"tags", Json::array({"Puzzle", "puzzle", "GB Jam 2021", "AI", "Action:RPG", "platformer", "arcade",
                               "shooter", "rpg"})},
         {"firstadded_date", "2021-01-02"},
         {"gameLicense", "MIT"},
         {"website", Json::array({"http://", "https://example.org/x"})},
         {"screenshots", Json::array({"shots/1 2.png", ""})},
         {"typetag", "demo"}})}));
    ASSERT_EQ(offers.size(), 1u);
    const auto& o = offers[0];
    EXPECT_EQ(o.key(), "hh:my game");
    EXPECT_EQ(o.title, "My Game");
    EXPECT_EQ(o.developers, "Ann, Bob");
    EXPECT_EQ(o.tags, (std::vector<std::string>{"Puzzle", "Platformer", "Arcade", "Shooter"}));
    EXPECT_EQ(o.url, "https://hub.test/static/entries-gb/entries/my%20game/rom/best.gbc");
    EXPECT_EQ(o.file, "best.gbc");
    EXPECT_EQ(o.platform, Platform::Gbc);
    EXPECT_EQ(o.pictures, (std::vector<std::string>{"https://hub.test/static/entries-gb/entries/my%20game/shots/1%202.png"}));
    EXPECT_EQ(o.licence, "MIT");
    EXPECT_EQ(o.website, "https://example.org/x");
    EXPECT_EQ(o.kind, st::Kind::Demo);
    EXPECT_FALSE(o.checked);
}

// A case with no platform expects the entry to be skipped. A platform text overrides the file's
// extension, but an unknown text skips the entry rather than falling back. Extensions match in any
// case ("A.CGB"). A slug whose safe name is empty is skipped. Hidden keys and "blank" or
// "unsupported" verdicts skip too, and verdict keys match case-sensitively.
TEST(StoreOffers, HomebrewHubSkipsAndPlatforms) {
    struct Case {
        const char* what;
        Json entry;
        std::optional<Platform> platform;  // none: skipped
    };
    const Case cases[] = {
        {"no basepath", {{"slug", "a"}, {"files", Json::array({playable("a.gb")})}}, std::nullopt},
        {"nothing playable", hh_entry("a", Json::array({{{"filename", "a.gb"}, {"playable", false}}})), std::nullopt},
        {"no game extension", hh_entry("a", Json::array({playable("a.zip")})), std::nullopt},
        {"platform text wins", hh_entry("a", Json::array({playable("a.gb")}), {{"platform", "GBA"}}), Platform::Gba},
        {"unknown platform text", hh_entry("a", Json::array({playable("a.gb")}), {{"platform", "NES"}}), std::nullopt},
        {"platform from file", hh_entry("a", Json::array({playable("A.CGB")})), Platform::Gbc},
        {"empty safe slug", hh_entry("...", Json::array({playable("a.gb")})), std::nullopt},
        {"slug of symbols", hh_entry("??", Json::array({playable("a.gb")})), Platform::Gb},
        {"hidden", hh_entry("vip", Json::array({playable("a.gb")})), std::nullopt},
        {"verdict blank", hh_entry("akino-hitoshi-demo", Json::array({playable("a.gb")})), std::nullopt},
        {"verdict unsupported", hh_entry("balatro-gba", Json::array({playable("a.gba")})), std::nullopt},
        {"verdict differs in case", hh_entry("Akino-Hitoshi-Demo", Json::array({playable("a.gb")})), Platform::Gb},
    };
    for (const auto& c : cases) {
        auto offers = hh(Json::array({c.entry}));
        if (!c.platform) {
            EXPECT_TRUE(offers.empty()) << c.what;
        } else {
            ASSERT_EQ(offers.size(), 1u) << c.what;
            EXPECT_EQ(offers[0].platform, *c.platform) << c.what;
        }
    }
}

// An "ok" verdict sets checked. Two entries with the same slug are both kept, in catalog order.
TEST(StoreOffers, VerdictOkMarksCheckedAndRepeatsStay) {
    auto offers = hh(Json::array({hh_entry("144p-test-suite", Json::array({playable("t.gb")})),
                                  hh_entry("same", Json::array({playable("a.gb")})),
                                  hh_entry("same", Json::array({playable("b.gb")}))}));
    ASSERT_EQ(offers.size(), 3u);
    EXPECT_TRUE(offers[0].checked);
    EXPECT_EQ(offers[1].file, "a.gb");
    EXPECT_EQ(offers[2].file, "b.gb");
}

// Downloads is an ordered_json object, so names keep the order listed and "first" below means
// first written. The chosen file's address must be the one given for that name.
TEST(StoreOffers, UniversalDbChoosesDownloads) {
    struct Case {
        const char* what;
        Json systems;
        std::vector<std::string> names;
        std::optional<std::string> file;
        Platform platform;
    };
    // With both systems a .nds file is preferred and a 3DS file is the fallback. Among DS names
    // the scores pick a_emulator.nds, and ties keep the first. A "-switch" archive scores below a
    // "-3ds" one, a 3ds-word name is refused for DS when both systems are listed, and no accepted
    // name means no offer.
    const Case cases[] = {
        {"both systems, DS first", {"DS", "3DS"}, {"game.3dsx", "game.nds"}, "game.nds", Platform::Nds},
        {"both systems, no DS file", {"DS", "3DS"}, {"game.cia", "game.3dsx"}, "game.3dsx", Platform::N3ds},
        {"DS scores", {"DS"}, {"a.nds", "a_emulator.nds", "a_fat.nds", "a.nds.zip", "a-nosound.nds"}, "a_emulator.nds",
         Platform::Nds},
        {"equal scores keep the first", {"DS"}, {"b.nds", "a.nds"}, "b.nds", Platform::Nds},
        {"3DS archives", {"3DS"}, {"game-switch.7z", "game-3ds.zip"}, "game-3ds.zip", Platform::N3ds},
        {"DS refuses a 3ds word when both", {"DS", "3DS"}, {"game-3ds.zip"}, "game-3ds.zip", Platform::N3ds},
        {"nothing accepted", {"DS"}, {"game.exe"}, std::nullopt, Platform::Nds},
    };
    for (const auto& c : cases) {
        Json downloads = Json::object();
        for (const auto& n : c.names) downloads[n] = dl("https://files.test/" + n);
        auto offers = udb(Json::array({udb_entry("g", c.systems, downloads)}));
        if (!c.file) {
            EXPECT_TRUE(offers.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(offers.size(), 1u) << c.what;
        EXPECT_EQ(offers[0].file, *c.file) << c.what;
        EXPECT_EQ(offers[0].platform, c.platform) << c.what;
        EXPECT_EQ(offers[0].url, "https://files.test/" + *c.file) << c.what;
    }
}

// The http download is refused, so the padded https one is used after trimming. Its name
// "dir/../..Evil?.nds" keeps only the last part, made safe as "Evil_.nds". long_description is
// preferred over description. The http screenshot is dropped, and the image comes after the
// screenshots. The second entry, a utility, gives nothing.
TEST(StoreOffers, UniversalDbFieldsAndRefusedAddresses) {
    Json downloads = {{"plain.nds", dl("http://insecure.test/plain.nds")},
                      {"dir/../..Evil?.nds", dl(" https://files.test/e.nds ")}};
    auto offers = udb(Json::array(
        {udb_entry("x", {"DS"}, downloads,
                   {{"title", "X"},
                    {"author", "Zed"},
                    {"description", "short"},
                    {"long_description", "long"},
                    {"created", "2020-05-01"},
                    {"license_name", "GPL"},
                    {"source", "https://src.test"},
                    {"screenshots", Json::array({{{"url", "https://pics.test/1.png"}}, {{"url", "http://pics.test/2.png"}}})},
                    {"image", "https://pics.test/icon.png"}}),
         {{"slug", "tool"}, {"categories", {"utility"}}, {"systems", {"DS"}}, {"downloads", downloads}}}));
    ASSERT_EQ(offers.size(), 1u);
    const auto& o = offers[0];
    EXPECT_EQ(o.file, "Evil_.nds");
    EXPECT_EQ(o.url, "https://files.test/e.nds");
    EXPECT_EQ(o.description, "long");
    EXPECT_EQ(o.developers, "Zed");
    EXPECT_EQ(o.pictures, (std::vector<std::string>{"https://pics.test/1.png", "https://pics.test/icon.png"}));
    EXPECT_EQ(o.website, "https://src.test");
    EXPECT_EQ(o.licence, "GPL");
    EXPECT_TRUE(o.tags.empty());
    EXPECT_EQ(o.kind, st::Kind::Game);
}

// Bad JSON yields the fixed message plus a cause, and full_text joins them with ": ". A second
// value after the first is refused.
TEST(StoreOffers, Failures) {
    auto bad = st::parse("{not json", st::Source::HomebrewHub, BASE);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "the catalog is not JSON");
    ASSERT_TRUE(bad.error().cause);
    EXPECT_TRUE(bad.error().full_text().starts_with("the catalog is not JSON: "));

    auto trailing = st::parse("[] []", st::Source::UniversalDb, BASE);
    EXPECT_FALSE(trailing);
    // The library's parser ends the text at a NUL: what follows must not go unread.
    auto nul = st::parse(std::string_view("[]\0[{}]", 7), st::Source::UniversalDb, BASE);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().full_text(), "the catalog is not JSON: it holds a NUL byte");

    // Valid JSON of the wrong shape gets a message naming its source: "entries" that is not a
    // list, or an object where Universal-DB needs an array.
    auto no_list = st::parse("{\"entries\": 3}", st::Source::HomebrewHub, BASE);
    ASSERT_FALSE(no_list);
    EXPECT_EQ(no_list.error().full_text(), "Homebrew Hub sent no list of games");
    auto object = st::parse("{}", st::Source::UniversalDb, BASE);
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error().full_text(), "Universal-DB sent no list of games");
}

// Depth is capped at 256: 257 levels are refused, 256 parse to zero offers, and brackets inside a
// string do not count. The open-objects case repeats an 11-character prefix size/12 times, staying
// under 8 MiB.
TEST(StoreOffers, CatalogsNestedPastTheCapAreRefusedBeforeAnythingIsBuilt) {
    // A parser stacks every level it enters: 8 MiB of them took far more than the child's margin.
    const size_t size = size_t{8} << 20;
    using kivrel_test::repeat;
    const std::string too_deep = "the catalog is not JSON: arrays and objects nest more than 256 deep";
    struct Case {
        const char* name;
        st::Source source;
        std::string text, want;
    } cases[] = {
        {"open arrays", st::Source::UniversalDb, repeat("[", size), too_deep},
        {"open objects", st::Source::HomebrewHub, repeat("{\"entries\":", size / 12), too_deep},
        {"257 levels", st::Source::UniversalDb, repeat("[", 257) + repeat("]", 257), too_deep},
        {"256 levels", st::Source::UniversalDb, repeat("[", 256) + repeat("]", 256), "0 offers"},
        {"brackets in a string", st::Source::HomebrewHub, "{\"x\":\"" + repeat("[", 1000) + "\",\"entries\":[]}",
         "0 offers"},
    };
    for (const auto& c : cases) {
        // Runs each parse under a 32 MiB memory cap (32 << 20 bytes) and turns the result into
        // text, either the offer count or the error, so one comparison covers both outcomes.
        std::string got = kivrel_test::within_memory(uint64_t{32} << 20, [&] {
            auto offers = st::parse(c.text, c.source, BASE);
            return offers ? std::to_string(offers->size()) + " offers" : offers.error().full_text();
        });
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// Leading dots and surrounding spaces are stripped, and '/', '\\', '?' and newlines become '_',
// while accents and parentheses stay. Only leading dots go: "../../etc/passwd" loses its first
// "..", then its slashes become '_', leaving "_.._etc_passwd".
TEST(StoreNames, SafeNamesAndFileNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"..Hello/World?.gb", "Hello_World_.gb"},
        {"  ...  ", ""},
        {"Pokémon (v1.2)", "Pokémon (v1.2)"},
        {"..", ""},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"a\\b", "a_b"},
        {"   .hidden ", "hidden"},
        {"a\nb", "a_b"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(st::safe_name(in), out) << in;
    // Whatever the input, a safe name holds no '/' and is never "." or "..".
    for (const char* s : {"x/../..", "../a/b", "a/.", "..."}) {
        std::string n = st::safe_name(s);
        EXPECT_EQ(n.find('/'), std::string::npos);
        EXPECT_NE(n, ".");
        EXPECT_NE(n, "..");
    }
    // file_name takes the last path part, and gives nothing when that part is empty or "..".
    EXPECT_EQ(st::file_name("dir/sub/game.gb"), "game.gb");
    EXPECT_EQ(st::file_name("dir/"), std::nullopt);
    EXPECT_EQ(st::file_name("dir/.."), std::nullopt);
}

// words splits the last path part on '-', '_' and dots and drops the final extension, so
// "dir/My-Game_v2.3ds.zip" gives My, Game, v2, 3ds. A leading dot leaves "hidden", and ".." gives
// no words.
TEST(StoreNames, WordsPlatformsAndScores) {
    EXPECT_EQ(st::words("dir/My-Game_v2.3ds.zip"), (std::vector<std::string>{"My", "Game", "v2", "3ds"}));
    EXPECT_EQ(st::words(".hidden"), (std::vector<std::string>{"hidden"}));
    EXPECT_TRUE(st::words("..").empty());
    // Extension matching ignores case, but a name with nothing before the extension has no
    // platform.
    EXPECT_EQ(st::platform_of_file("x.AGB"), Platform::Gba);
    EXPECT_EQ(st::platform_of_file(".gb"), std::nullopt);
    EXPECT_EQ(st::platform_of_file("gb"), std::nullopt);
    // Each score is a pair of accepted and points: .3dsx 20, .cia 10, "-3ds.zip" 3, "-switch.7z"
    // -6. An .nds file is not accepted for 3DS.
    EXPECT_EQ(st::download_score_3ds("game-3ds.zip"), std::make_pair(true, 3));
    EXPECT_EQ(st::download_score_3ds("game-switch.7z"), std::make_pair(true, -6));
    EXPECT_EQ(st::download_score_3ds("G.3DSX"), std::make_pair(true, 20));
    EXPECT_EQ(st::download_score_3ds("g.cia"), std::make_pair(true, 10));
    EXPECT_FALSE(st::download_score_3ds("g.nds").first);
    // The second argument refuses 3DS-looking names for DS, the both-systems case.
    EXPECT_EQ(st::download_score_ds("a.nds.zip", false), std::make_pair(true, 1));
    EXPECT_EQ(st::download_score_ds("a-nosound.nds", false), std::make_pair(true, 0));
    EXPECT_FALSE(st::download_score_ds("a.cia.zip", true).first);
    // from_typetag is case-sensitive: only lower-case "demo" gives Demo, "homebrew" gives Tool,
    // and a missing tag gives Game.
    EXPECT_EQ(st::from_typetag("homebrew"), st::Kind::Tool);
    EXPECT_EQ(st::from_typetag("Demo"), st::Kind::Game);
    EXPECT_EQ(st::from_typetag(std::nullopt), st::Kind::Game);
}

// The built-in map has 6 entries, and its keys match case-sensitively.
TEST(StoreVerdicts, EmbeddedListReadsSortedAndKnown) {
    const auto& map = st::verdicts::VERDICTS();
    EXPECT_EQ(map.size(), 6u);
    EXPECT_EQ(map.at("hh:144p-test-suite"), "ok");
    EXPECT_EQ(map.at("udb:antibounce"), "error");
    EXPECT_EQ(map.count("HH:144p-test-suite"), 0u);
    // The text's keys in order, each once, each with a known word.
    std::vector<std::string> keys;
    // Reads the raw text line by line, counting '#' lines and taking each quoted key up to its
    // closing quote. The keys must be sorted with no repeats, and every value must be one of the
    // seven known words.
    std::string_view text = st::verdicts::TEXT;
    size_t comments = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("#")) ++comments;
        if (!line.starts_with("\"")) continue;
        keys.emplace_back(line.substr(1, line.find('"', 1) - 1));
    }
    EXPECT_EQ(comments, 6u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    for (const auto& [k, v] : map)
        EXPECT_TRUE(v == "ok" || v == "blank" || v == "crash" || v == "timeout" || v == "unsupported" ||
                    v == "unavailable" || v == "error")
            << k;
}

// Malformed TOML, a value that is not a string, a repeated [verdicts] table and an empty table
// each give an empty map. Only the well-formed last text gives an entry.
TEST(StoreVerdicts, MalformedTextsGiveAnEmptyMap) {
    EXPECT_TRUE(st::verdicts::read("not = [toml").empty());
    EXPECT_TRUE(st::verdicts::read("[verdicts]\n\"a\" = 1\n").empty());
    EXPECT_TRUE(st::verdicts::read("[verdicts]\n\"a\" = \"ok\"\n[verdicts]\n\"b\" = \"ok\"\n").empty());
    EXPECT_TRUE(st::verdicts::read("[verdicts]\n").empty());
    EXPECT_EQ(st::verdicts::read("[verdicts]\n\"hh:a\" = \"crash\"\n").at("hh:a"), "crash");
}

// HIDDEN holds 56 keys in sorted order, and hidden matches whole keys: a key that is only a prefix
// of a listed one is not hidden.
TEST(StoreOffers, HiddenListIsSortedAndWhole) {
    EXPECT_EQ(st::HIDDEN.size(), 56u);
    EXPECT_TRUE(std::is_sorted(st::HIDDEN.begin(), st::HIDDEN.end()));
    EXPECT_TRUE(st::hidden("udb:raptor-ds3ds"));
    EXPECT_FALSE(st::hidden("udb:raptor"));
}
