// Which games the randomizer takes, Essentials folders and saves, the offered list and its rows.
#include <gtest/gtest.h>

#include "emu_mkxp/run.hpp"
#include "emu_os/folders.hpp"
#include "randomizer/randomizer.hpp"
#include "support.hpp"

namespace rnd = kivrel::randomizer;
using namespace randomizer_test;
using kivrel_test::ScopedEnv;
using kivrel_test::TempDir;

namespace {

// Reduces kind_in's answer to one number: nullopt when the path is not taken, the Rom's generation
// for an image, and 0 for the other alternative, an Essentials folder. `hacks` is passed through
// unchanged.
std::optional<int> generation(const fs::path& p, const std::optional<fs::path>& hacks = std::nullopt) {
    auto k = rnd::kind_in(p, hacks);
    if (!k) return std::nullopt;
    if (auto* r = std::get_if<rnd::Rom>(&*k)) return r->generation;
    return 0;  // Essentials
}

}  // namespace

// Each case writes a zero-filled file of `size` bytes with `text` at `offset`, then checks the
// generation read back. The same bytes in a .cgb, .agb or .srl file, or in a file with no
// extension, give nullopt, while .GB and .GBA count like their lower-case forms.
TEST(RandomizerKind, HeadersExtensionsAndSizes) {
    TempDir t;
    struct Case {
        const char* name;
        size_t size;
        size_t offset;
        const char* text;
        std::optional<int> expected;
    };
    // Sizes sit at header edges. 0x134 is 308, so a 318-byte file holds all 10 bytes of PM_CRYSTAL
    // but only the first 10 of POKEMON YELLOW, because rom() cuts the text at the file's end. A
    // 307-byte file gets no text at all. At 0xAC (172), three code bytes fit in 175 and still give
    // generation 3, while at 0x0C only two bytes fit in 14 and the file is refused.
    const Case cases[] = {
        {"red.gb", 512, 0x134, "POKEMON RED", 1},
        {"red-hack.GB", 512, 0x134, "POKEMON REDDISH", 1},  // a prefix counts; case of the extension does not
        {"yellow.gbc", 512, 0x134, "POKEMON YELLOW", 1},
        {"crystal.gbc", 512, 0x134, "PM_CRYSTAL", 2},
        {"short-crystal.gb", 318, 0x134, "PM_CRYSTAL", 2},
        {"short-yellow.gb", 318, 0x134, "POKEMON YELLOW", std::nullopt},  // the title runs past the file
        {"tiny.gb", 307, 0x134, "POKEMON", std::nullopt},
        {"tetris.gb", 512, 0x134, "TETRIS", std::nullopt},
        {"emerald.gba", 512, 0xAC, "BPEE", 3},
        {"leaf.GBA", 175, 0xAC, "BPG", 3},
        {"other.gba", 512, 0xAC, "AGBE", std::nullopt},
        {"emerald.agb", 512, 0xAC, "BPEE", std::nullopt},
        {"red.cgb", 512, 0x134, "POKEMON RED", std::nullopt},
        {"plat.nds", 512, 0x0C, "CPUE", 4},
        {"white2.nds", 512, 0x0C, "IRDO", 5},
        {"short.nds", 14, 0x0C, "CP", std::nullopt},
        {"plat.srl", 512, 0x0C, "CPUE", std::nullopt},
        {"noext", 512, 0x134, "POKEMON RED", std::nullopt},
    };
    for (const auto& c : cases) {
        fs::path p = t / c.name;
        rom(p, c.size, c.offset, c.text);
        EXPECT_EQ(generation(p), c.expected) << c.name;
    }
    // A path that does not exist is simply not taken.
    EXPECT_EQ(generation(t / "missing.gba"), std::nullopt);
    // generation_of_title maps a numeric title to a generation, with nullopt for a title it does
    // not know.
    EXPECT_EQ(rnd::generation_of_title(0x0004000000055D00ull), 6);
    EXPECT_EQ(rnd::generation_of_title(0x00040000001B5100ull), 7);
    EXPECT_EQ(rnd::generation_of_title(0x0004000000030800ull), std::nullopt);
}

// An image inside the hacks folder is refused, while the same bytes outside it give generation 3.
// Essentials folders are taken on either side.
TEST(RandomizerKind, HacksFolderOnlyOffersEssentialsGames) {
    TempDir t;
    fs::path hacks = t / "Hacks";
    gba(hacks / "Emerald (Random 123456).gba", "BPEE");
    gba(t / "Emerald.gba", "BPEE");
    essentials_game(hacks / "Fan Game", "Fan Game");
    essentials_game(t / "Outside Fan", "Outside Fan");
    EXPECT_EQ(generation(hacks / "Emerald (Random 123456).gba", hacks), std::nullopt);
    EXPECT_EQ(generation(t / "Emerald.gba", hacks), 3);
    EXPECT_EQ(generation(hacks / "Fan Game", hacks), 0);
    EXPECT_EQ(generation(t / "Outside Fan", hacks), 0);
}

// is_game accepts the Essentials fixture and RPG Maker folders holding Data/species.dat or
// Data/dexdata.dat. It refuses an RPG Maker folder with neither, and a folder that has PBS but no
// Game.ini.
TEST(RandomizerEssentials, GamesRunsAndSaves) {
    TempDir t;
    essentials_game(t / "PBS Game", "One");
    rpg_game(t / "Species Game", "Two");
    write_file(t / "Species Game/Data/species.dat", "x");
    rpg_game(t / "Dex Game", "Three");
    write_file(t / "Dex Game/Data/dexdata.dat", "x");
    rpg_game(t / "Plain RPG", "Four");
    write_file(t / "Not A Game/PBS/x.txt", "x");
    EXPECT_TRUE(rnd::essentials::is_game(t / "PBS Game"));
    // A path to the player app inside the game folder counts as the game.
    EXPECT_TRUE(rnd::essentials::is_game(t / "PBS Game/Game.app"));
    EXPECT_TRUE(rnd::essentials::is_game(t / "Species Game"));
    EXPECT_TRUE(rnd::essentials::is_game(t / "Dex Game"));
    EXPECT_FALSE(rnd::essentials::is_game(t / "Plain RPG"));
    EXPECT_FALSE(rnd::essentials::is_game(t / "Not A Game"));

    // A run of the game is not a game to randomize again.
    emu_mkxp::run::Run run{t / "PBS Game", {"randomizer.rb"}, "Essentials Saves (Random 111111)"};
    ASSERT_TRUE(run.write(t / "Run"));
    EXPECT_TRUE(rnd::essentials::is_run(t / "Run"));
    EXPECT_FALSE(rnd::essentials::is_game(t / "Run"));
    EXPECT_FALSE(rnd::essentials::is_run(t / "PBS Game"));

    fs::path data = t / "data";
    // Save folders are data/<dataPathOrg>/<app name>. The game's name comes from its mkxp.json and
    // the run's from the name given to Run, so the two stay apart.
    EXPECT_EQ(rnd::essentials::game_saves(t / "PBS Game", data), data / "Org" / "Essentials Saves");
    EXPECT_EQ(rnd::essentials::run_saves(t / "Run", data), data / "Org" / "Essentials Saves (Random 111111)");
    EXPECT_EQ(rnd::essentials::game_saves(t / "Plain RPG", data), std::nullopt);  // no settings

    fs::path saves = t / "saves";
    // saves_in matches .rxdata, .rvdata2 and .rvdata in any letter case. It skips the directory
    // named like a save, the symlink to Game.rxdata, notes.txt, and ".rxdata", whose whole name is
    // a stem with no extension.
    for (auto name : {"Game.rxdata", "Slot.RVDATA2", "b.rvdata", ".rxdata", "notes.txt"}) write_file(saves / name, "s");
    fs::create_directories(saves / "Folder.rxdata");
    fs::create_symlink(saves / "Game.rxdata", saves / "Link.rxdata");
    std::vector<std::string> names;
    for (auto& p : rnd::essentials::saves_in(saves)) names.push_back(p.filename().string());
    // Sorted because directory iteration order is unspecified.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Game.rxdata", "Slot.RVDATA2", "b.rvdata"}));
    // A missing folder gives an empty list, not an error.
    EXPECT_TRUE(rnd::essentials::saves_in(t / "nowhere").empty());
}

TEST(RandomizerEssentials, RemoveTakesOnlyRunsAndTheirEmptySaveFolder) {
    TempDir t;
    ScopedEnv home("KIVREL_HOME", t.path().string());
    auto data = *emu_os::data_dir();
    essentials_game(t / "Game", "Game");
    // Both runs share the save name "S (Random 1)", so the folder recreated after Run A is removed
    // is also Run B's.
    emu_mkxp::run::Run run{t / "Game", {"randomizer.rb"}, "S (Random 1)"};
    ASSERT_TRUE(run.write(t / "Run A"));
    ASSERT_TRUE(run.write(t / "Run B"));
    fs::path saves = *rnd::essentials::run_saves(t / "Run A", data);
    fs::create_directories(saves);
    // remove refuses a folder that is not a run and leaves it in place.
    EXPECT_FALSE(rnd::essentials::remove(t / "Game"));
    EXPECT_TRUE(fs::exists(t / "Game"));
    // Removing a run also deletes its save folder while that folder is empty.
    EXPECT_TRUE(rnd::essentials::remove(t / "Run A"));
    EXPECT_FALSE(fs::exists(t / "Run A"));
    EXPECT_FALSE(fs::exists(saves));
    // With a save in the shared folder, removing Run B still succeeds but the save stays.
    fs::create_directories(saves);
    write_file(saves / "Game.rxdata", "progress");
    EXPECT_TRUE(rnd::essentials::remove(t / "Run B"));
    EXPECT_TRUE(fs::exists(saves / "Game.rxdata"));
}

TEST(RandomizerCandidates, MatchingSavesSortingAndRows) {
    TempDir t;
    ScopedEnv home("KIVREL_HOME", (t / "home").string());
    rom(t / "b.nds", 512, 0x0C, "CPUE");
    rom(t / "z.gb", 512, 0x134, "POKEMON RED");
    essentials_game(t / "a-fan", "a");
    rom(t / "a.gb", 512, 0x134, "POKEMON BLUE");
    rom(t / "tetris.gb", 512, 0x134, "TETRIS");
    // z.sav is 64 bytes of 0xFF and a.sav is zeros ending in one 0x01. has_save is later true only
    // for a.gb, so a file of nothing but 0xFF counts as never saved.
    write_file(t / "z.sav", std::string(64, '\xFF'));
    write_file(t / "a.sav", std::string(63, '\0') + "\x01");

    std::vector<kivrel::library::Game> games(5);
    const char* paths[] = {"b.nds", "z.gb", "a-fan", "a.gb", "tetris.gb"};
    const char* titles[] = {"b", "Z", "a", "a", "Tetris"};
    for (size_t i = 0; i < 5; ++i) {
        games[i].path = t / paths[i];
        games[i].title = titles[i];
    }
    games[1].randomized = kivrel::library::Randomized{t / "Hacks/Z (Random 222222).gbc", std::nullopt, 222222, true};

    // The pair of a randomized image finds its game's title and seed.
    auto by_image = rnd::match(t / "Hacks/Z (Random 222222).gbc", games);
    ASSERT_TRUE(by_image);
    EXPECT_EQ(by_image->title, "Z");
    EXPECT_EQ(by_image->seed, 222222u);
    // A path that is neither a game nor a known randomized image gives nullopt.
    EXPECT_EQ(rnd::match(t / "other.gb", games), std::nullopt);

    std::vector<rnd::Candidate> list;
    for (auto& g : games)
        if (auto m = rnd::match(g.path, games))
            if (auto c = rnd::candidate(*m)) list.push_back(*c);
    // Tetris is dropped, leaving four: generation 1 with a.gb before z.gb, then generation 4, and
    // the Essentials game last.
    rnd::sort_candidates(list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].path, t / "a.gb");
    EXPECT_EQ(list[1].path, t / "z.gb");
    EXPECT_EQ(list[2].path, t / "b.nds");
    EXPECT_EQ(list[3].path, t / "a-fan");
    EXPECT_TRUE(list[0].has_save);
    EXPECT_FALSE(list[1].has_save);  // only 0xFF bytes: never saved
    EXPECT_TRUE(list[3].essentials);

    // row_detail joins the platform, "Gen N" and, when set, the seed with " · ". An Essentials
    // game reads "PC · Fan game" instead.
    EXPECT_EQ(rnd::row_detail(list[0]), "GB · Gen 1");
    EXPECT_EQ(rnd::row_detail(list[1]), "GB · Gen 1 · Seed 222222");
    EXPECT_EQ(rnd::row_detail(list[2]), "DS · Gen 4");
    EXPECT_EQ(rnd::row_detail(list[3]), "PC · Fan game");
    // A hand-built candidate with no file behind it still gets a row.
    rnd::Candidate three_ds{t / "x.3ds", "X", std::nullopt, false, 7, false};
    EXPECT_EQ(rnd::row_detail(three_ds), "3DS · Gen 7");
}
