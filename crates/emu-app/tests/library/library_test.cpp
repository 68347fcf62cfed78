/*
 * Tests the game library model: how add_all merges incoming records with held ones by path, how
 * paths compare and key, and how titles, file titles and run names come from paths and ROM info.
 * They also check how every change shows in version deltas and in lookups by path. The merge and
 * change tests compare the library against the same work done record by record or by a plain
 * linear search. The last test builds the path comparison with clang++ and libc++ and runs a
 * separate check program.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "kivrel_test/tools.hpp"
#include "library/library.hpp"

namespace fs = std::filesystem;
using namespace kivrel::library;
using kivrel::rom_info::Platform;
using kivrel::rom_info::RomInfo;

namespace {

// Builds a record with only path, CRC and title set; every other field keeps its default.
Game game(const fs::path& path, uint32_t crc, const std::string& title) {
    Game g;
    g.path = path;
    g.crc32 = crc;
    g.title = title;
    return g;
}

// A record whose path is the same under same_path ("/g//c.gb/" matches "/g/c.gb") is replaced at
// its own index; any other record is appended. With an equal CRC, the held looked-up title, name,
// flag and run survive, the larger play time is kept (100 over 5), and fields like serial come
// from the incoming record. With a different CRC (4), the incoming title and run win, the name is
// cleared for a fresh lookup, and play time still keeps the larger value.
TEST(LibraryModel, AddReplacesInPlaceOrAppends) {
    Library lib;
    lib.add_all({game("/g/a.gb", 1, "A")});
    lib.add_all({game("/g/b.gb", 2, "B")});
    Game looked = game("/g/c.gb", 3, "Looked");
    looked.looked_up = true;
    looked.name = "C (USA)";
    looked.play_time = std::chrono::seconds(100);
    looked.randomized = Randomized{"/h/c (Random 1).gb", std::nullopt, 1, true};
    lib.add_all({looked});

    // Unchanged file: keeps the looked-up title and name, the larger play time and the run.
    Game again = game("/g//c.gb/", 3, "Fresh");
    again.play_time = std::chrono::seconds(5);
    again.serial = "NEW1";
    lib.add_all({again});
    // Still three records, because the match replaced index 2 rather than appending.
    ASSERT_EQ(lib.size(), 3u);
    const Game& c = lib[2];
    EXPECT_EQ(c.title, "Looked");
    EXPECT_EQ(c.name, "C (USA)");
    EXPECT_TRUE(c.looked_up);
    EXPECT_EQ(c.play_time, std::chrono::seconds(100));
    ASSERT_TRUE(c.randomized);
    EXPECT_EQ(c.serial, "NEW1");

    // Changed file: the new title and no name, to be looked up again; its own run wins.
    Game changed = game("/g/./c.gb", 4, "Changed");
    changed.randomized = Randomized{"/h/other.gb", "s", 9, false};
    lib.add_all({changed});
    ASSERT_EQ(lib.size(), 3u);
    EXPECT_EQ(lib[2].title, "Changed");
    EXPECT_FALSE(lib[2].name);
    EXPECT_FALSE(lib[2].looked_up);
    EXPECT_EQ(lib[2].play_time, std::chrono::seconds(100));
    EXPECT_EQ(lib[2].randomized->seed, 9u);

    lib.add_all({game("/g/d.gb", 5, "D")});
    EXPECT_EQ(lib.games().back().title, "D");
    EXPECT_EQ(lib.size(), 4u);
}

// is_at ignores doubled slashes, "." parts and a trailing slash, but not letter case, ".." or
// relative against absolute paths. It also matches the run's image path. paths() holds only the
// records' own paths, and its lookup treats "/g//a.gb" as the stored "/g/a.gb".
TEST(LibraryModel, IsAtAndPaths) {
    Game g = game("/g/a.gb", 1, "A");
    g.randomized = Randomized{"/h/a (Random 3).gb", std::nullopt, 3, false};
    for (const char* p : {"/g/a.gb", "/g//a.gb", "/g/./a.gb", "/g/a.gb/", "/h/a (Random 3).gb"})
        EXPECT_TRUE(g.is_at(p)) << p;
    for (const char* p : {"/g/A.gb", "/g/b/../a.gb", "g/a.gb"}) EXPECT_FALSE(g.is_at(p)) << p;
    Library lib;
    lib.add_all({g});
    auto paths = lib.paths();
    EXPECT_TRUE(paths.contains("/g//a.gb"));
    EXPECT_FALSE(paths.contains("/h/a (Random 3).gb"));
}

// Adding a batch at once gives what adding its records one at a time gives.
TEST(LibraryModel, AddingABatchIsAddingEachInTurn) {
    Game looked = game("/g/c.gb", 3, "Looked");
    looked.looked_up = true;
    looked.name = "C (USA)";
    looked.play_time = std::chrono::seconds(100);
    looked.randomized = Randomized{"/h/c (Random 1).gb", std::nullopt, 1, true};
    const std::vector<Game> held{game("/g/a.gb", 1, "A"), looked, game("/g/b.gb", 2, "B")};
    Game changed = game("/g/./c.gb", 4, "Changed");
    changed.randomized = Randomized{"/h/other.gb", "s", 9, false};
    const std::vector<std::vector<Game>> batches{
        {},
        {game("/g/d.gb", 5, "D")},
        {game("/g//c.gb/", 3, "Fresh"), game("/g/d.gb", 5, "D"), game("/g/d.gb", 6, "D again"), changed,
         game("g/a.gb", 7, "Relative"), game("/g/a.gb", 8, "A again")},
    };
    // Each batch starts from the same held records. The third batch mixes a path-equal
    // replacement, a path repeated within the batch, a changed file, and a relative path that does
    // not match "/g/a.gb". add_all returns one index per batch entry; the check asks only that the
    // record there has that entry's path.
    for (const auto& batch : batches) {
        Library one_by_one{held}, at_once{held};
        for (const auto& g : batch) one_by_one.add_all({g});
        std::vector<size_t> where = at_once.add_all(batch);
        EXPECT_EQ(at_once.games(), one_by_one.games()) << batch.size();
        ASSERT_EQ(where.size(), batch.size());
        for (size_t i = 0; i < batch.size(); ++i) EXPECT_TRUE(same_path(at_once[where[i]].path, batch[i].path));
    }
}

// Paths are the same exactly when their keys are.
TEST(LibraryModel, PathKeysFollowSamePath) {
    // The 19 paths cover empty, ".", "/", doubled slashes, dot parts, trailing slashes, relative
    // forms and letter case, so all 361 ordered pairs are checked.
    const std::vector<std::string> paths{"/g/a.gb", "/g//a.gb", "/g/./a.gb", "/g/a.gb/", "/g/a.gb/.", "g/a.gb", "./g/a.gb",
                                         ".", "./", "", "/", "//", "/g", "/g/", "/g/../g", "a", "a/", "A", "/g/a.gb/./"};
    for (const auto& a : paths)
        for (const auto& b : paths)
            EXPECT_EQ(same_path(a, b), path_key(a) == path_key(b)) << '"' << a << "\" \"" << b << '"';
    EXPECT_TRUE(same_path("/g/a.gb", "/g//./a.gb/"));
    // A leading "./" is not dropped, so "./a" and "a" differ; an extra trailing part differs too.
    EXPECT_FALSE(same_path("./a", "a"));
    EXPECT_FALSE(same_path("/g/a.gb", "/g/a.gb/x"));
}

// A banner title wins. Otherwise the file name, with only its last extension removed and
// underscores turned to spaces, goes through display_title, so ", The" moves and "(USA)" drops.
// The header title is used only when that gives empty text. ".hidden" keeps its leading dot, and
// "/" gives an empty title. New records start not looked up, with zero play time.
TEST(LibraryModel, TitlesOfNewGames) {
    struct Case {
        const char* path;
        RomInfo info;
        const char* title;
    };
    RomInfo none;
    RomInfo banner;
    banner.banner_title = "Banner";
    RomInfo header;
    header.header_title = "HEADER";
    const Case cases[] = {
        {"/games/My_Game.gba", none, "My Game"},
        {"/games/Legend of Zelda, The (USA).gb", header, "The Legend of Zelda"},
        {"/games/x.nds", banner, "Banner"},
        {"/games/README", none, "README"},
        {"/games/.hidden", none, ".hidden"},
        {"/games/a.b.gb", none, "a.b"},
        {"/games/ (USA).gb", header, "HEADER"},  // empty display title falls back to the header
        {"/", none, ""},
    };
    for (const auto& c : cases) {
        Game g = Game::create(c.path, c.info);
        EXPECT_EQ(g.title, c.title) << c.path;
        EXPECT_FALSE(g.looked_up);
        EXPECT_EQ(g.play_time.count(), 0);
    }
}

// A colon followed by a space becomes " - " and a bare colon "-"; slashes become "-", and the ends
// are trimmed. So " Emerald: " gives "Emerald -", and blank or empty input falls back to
// "Pokémon".
TEST(LibraryModel, FileTitles) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {{"Pokémon: Red/Blue", "Pokémon - Red-Blue"}, {"A:B", "A-B"}, {"  ", "Pokémon"},
                          {" Emerald: ", "Emerald -"}, {"", "Pokémon"}};
    for (const auto& c : cases) EXPECT_EQ(file_title(c.in), c.out) << c.in;
}

// Only the last " (Random N)" counts, and it must sit right before the extension or at the end of
// the name. N is decimal with an optional plus and at most 4294967295. Empty, negative or larger
// numbers, or text after ")", give nothing. The base is everything before that tag.
TEST(LibraryModel, RandomNames) {
    struct Case { const char* path; std::optional<RandomName> name; };
    const Case cases[] = {
        {"/h/Emerald (Random 42).gba", RandomName{"Emerald", 42}},
        {"x (Random +7).gba", RandomName{"x", 7}},
        {"A (Random 1) (Random 2).gb", RandomName{"A (Random 1)", 2}},
        {"run (Random 5)", RandomName{"run", 5}},
        {"x (Random 4294967295).gba", RandomName{"x", 4294967295u}},
        {"x (Random ).gba", std::nullopt},
        {"x (Random -1).gba", std::nullopt},
        {"x (Random 4294967296).gba", std::nullopt},
        {"x (Random 1)extra.gba", std::nullopt},
        {"x.gba", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(random_name(c.path), c.name) << c.path;
    // A name holding the byte 0xFF gives nothing, even with a well-formed tag.
    EXPECT_FALSE(random_name(fs::path("bad\xFF (Random 1).gb")));
}

// The base drops the extension. A run's image is used only while its `on` flag is set.
TEST(LibraryModel, FilesOf) {
    Game g = game("/g/Emerald.gba", 1, "E");
    EXPECT_EQ(files_of(g), fs::path("/g/Emerald"));
    g.randomized = Randomized{"/h/Emerald (Random 4).gba", std::nullopt, 4, false};
    EXPECT_EQ(files_of(g), fs::path("/g/Emerald"));
    g.randomized->on = true;
    EXPECT_EQ(files_of(g), fs::path("/h/Emerald (Random 4)"));

    // An RPG Maker game folder is its own base, found or not.
    fs::path root = fs::temp_directory_path() / ("files-of-" + std::to_string(getpid()));
    fs::create_directories(root / "Quest.v1" / "Game.app");
    std::ofstream(root / "Quest.v1" / "Game.ini") << "Title=Quest\n";
    Game rpg = game(root / "Quest.v1", 2, "Quest");
    rpg.platform = Platform::RpgMaker;
    EXPECT_EQ(files_of(rpg), root / "Quest.v1");
    rpg.path = root / "Gone.v2";
    EXPECT_EQ(files_of(rpg), root / "Gone.v2");
    fs::remove_all(root);
}

}  // namespace

namespace {

// What the library tells of a path, worked out from its records one by one.
std::optional<size_t> first_of(const std::vector<Game>& games, const fs::path& p, bool images) {
    // The linear reference for find and find_at. It returns the first matching index, using is_at
    // when images are asked for and same_path on the record's own path otherwise.
    for (size_t i = 0; i < games.size(); ++i)
        if (images ? games[i].is_at(p) : same_path(games[i].path, p)) return i;
    return std::nullopt;
}

}  // namespace

// Every change goes through the library: a copy brought up to date by what changed since any
// version equals the games, and records are found by path as a search of every record finds them.
TEST(LibraryModel, ChangesAreToldAndRecordsFoundByPath) {
    auto with_run = [](Game g, const char* image) {
        g.randomized = Randomized{image, std::nullopt, 1, false};
        return g;
    };
    using Step = std::function<void(Library&)>;
    // The steps run in order on one library, and each depends on the state left by the last. After
    // "remove the first of a duplicate", the records are b, a', c. Inserting d in front makes c
    // index 3, and the run then moves from c to d, so find_at("/h/c.gb") must follow it. Finally,
    // assign leaves two records at the same path, so unique_paths turns false.
    const std::vector<std::pair<const char*, Step>> steps = {
        {"append", [](Library& l) { l.append({game("/g/a.gb", 1, "A"), game("/g/b.gb", 2, "B")}); }},
        {"append a duplicate", [](Library& l) { l.append({game("/g//a.gb", 3, "A twice")}); }},
        {"add: replace and append",
         [&](Library& l) { l.add_all({game("/g/b.gb", 2, "B again"), with_run(game("/g/c.gb", 4, "C"), "/h/c.gb")}); }},
        {"rename", [](Library& l) { l.edit(1, [](Game& g) { g.title = "Zulu"; }); }},
        {"edit that changes nothing", [](Library& l) { EXPECT_FALSE(l.edit(0, [](Game& g) { g.title = g.title; })); }},
        {"remove the first of a duplicate", [](Library& l) { l.remove(0); }},
        {"insert in front", [](Library& l) { l.insert(0, game("/g/d.gb", 5, "D")); }},
        {"a run moves to another record",
         [&](Library& l) {
             l.edit(3, [](Game& g) { g.randomized.reset(); });
             l.edit(0, [](Game& g) { g.randomized = Randomized{"/h/c.gb", std::nullopt, 2, true}; });
         }},
        {"path changed", [](Library& l) { l.edit(2, [](Game& g) { g.path = "/g/e.gb"; }); }},
        {"remove the last", [](Library& l) { l.remove(l.size() - 1); }},
        {"assign", [](Library& l) { l.assign({game("/g/a.gb", 1, "A"), game("/g/a.gb/", 1, "A again")}); }},
    };
    const std::vector<fs::path> asked{"/g/a.gb", "/g/b.gb", "/g/c.gb", "/g/d.gb", "/g/e.gb", "/h/c.gb", "/g/x.gb"};
    Library lib;
    // Holds one copy for every version seen so far, starting empty at the initial version. Each
    // step brings all of them forward, so deltas from every past version get checked.
    std::vector<std::pair<uint64_t, std::vector<Game>>> copies{{lib.version(), {}}};
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        const uint64_t before = lib.version();
        step(lib);
        // Only the edit whose callback leaves the record equal keeps the version, and edit returns
        // false for it.
        EXPECT_EQ(lib.version() != before, std::string(name) != "edit that changes nothing");
        for (auto& [version, copy] : copies) {
            // The stored version is advanced only after the delta is applied, so the next step
            // asks for changes since this one.
            apply(copy, lib.delta_since(version));
            version = lib.version();
            EXPECT_EQ(copy, lib.games());
        }
        copies.emplace_back(lib.version(), lib.games());
        for (const auto& p : asked) {
            EXPECT_EQ(lib.find(p), first_of(lib.games(), p, false)) << p;
            EXPECT_EQ(lib.find_at(p), first_of(lib.games(), p, true)) << p;
        }
        // unique_paths is checked against a comparison of every pair by same_path.
        bool unique = true;
        for (size_t i = 0; i < lib.size(); ++i)
            for (size_t j = 0; j < i; ++j) unique &= !same_path(lib[i].path, lib[j].path);
        EXPECT_EQ(lib.unique_paths(), unique);
    }
    // A copy of no known version is sent the games whole.
    std::vector<Game> none;
    // Asking with no version gives a delta that turns an empty vector into the whole list.
    apply(none, lib.delta_since(std::nullopt));
    EXPECT_EQ(none, lib.games());
}

// Paths compare the same whatever the standard library keeps in a path's iterator: the comparison
// built with libc++ passes the same checks.
TEST(LibraryModel, PathsCompareAlikeWithLibcxx) {
    // KIVREL_APP_SRC and KIVREL_APP_TESTS give the source and test folders. The test needs clang++
    // on the PATH.
    const fs::path src = KIVREL_APP_SRC, tests = KIVREL_APP_TESTS;
    KIVREL_NEEDS_TOOL(std::system("clang++ --version > /dev/null 2>&1") == 0, "clang++");
    const fs::path dir = fs::temp_directory_path() / ("kivrel-libcxx-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Compiles library/paths.cpp with the separate check program against libc++, writing the
    // compiler's output to "log". Every path is wrapped in single quotes for the shell.
    const std::string build = "clang++ -std=c++20 -stdlib=libc++ -I'" + src.string() + "' '" +
                              (src / "library/paths.cpp").string() + "' '" +
                              (tests / "library/other_library/paths_check.cpp").string() + "' -o '" +
                              (dir / "check").string() + "' > '" + (dir / "log").string() + "' 2>&1";
    const int built = std::system(build.c_str());
    // The log is read before the assertion, so a failed build shows the compiler's messages.
    std::ifstream log(dir / "log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    ASSERT_EQ(built, 0) << text;
    const std::string run = "'" + (dir / "check").string() + "' > '" + (dir / "out").string() + "' 2>&1";
    const int ran = std::system(run.c_str());
    std::ifstream out(dir / "out");
    std::string told((std::istreambuf_iterator<char>(out)), {});
    // The folder is removed after the check's output has been read, and before the exit status is
    // judged, so a failing run still prints what it told.
    fs::remove_all(dir);
    EXPECT_EQ(ran, 0) << told;
}
