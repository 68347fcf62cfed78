/*
 * Tests how folders are recognised. game_folder accepts a folder with a regular Game.ini file and
 * a visible folder ending in ".app", or that app itself. It also accepts a run folder whose
 * run.json names a game that passes. The tests also check player_app's choice among several apps,
 * Run::read's handling of odd values, and title's reading of Game.ini.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "emu_mkxp/folders.hpp"
#include "emu_mkxp/run.hpp"

namespace fs = std::filesystem;

namespace {

class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh folder named by process id and test name, which is removed
        // afterwards.
        root = fs::temp_directory_path() / ("mkxp-test-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A game folder with a "Game.ini" and one player app.
    fs::path game(const std::string& name, const std::string& ini = "[Game]\nTitle=Test\n") {
        fs::path g = root / name;
        write(g / "Game.ini", ini);
        // The ".app" entry must be a folder, so the helper creates one.
        fs::create_directories(g / "mkxp-z.app" / "Contents");
        return g;
    }
    fs::path root;
};

TEST_F(Folders, GameFolderFromFolderOrItsPlayerApp) {
    fs::path g = game("Quest");
    EXPECT_EQ(emu_mkxp::game_folder(g), g);
    EXPECT_EQ(emu_mkxp::game_folder(g / "mkxp-z.app"), g);
    // The form given is kept.
    EXPECT_EQ(emu_mkxp::game_folder(root / "." / "Quest"), root / "." / "Quest");
}

TEST_F(Folders, NotGames) {
    fs::path a = root / "ini-folder";
    fs::create_directories(a / "Game.ini");  // a folder named Game.ini does not count
    fs::create_directories(a / "p.app");
    EXPECT_FALSE(emu_mkxp::game_folder(a));

    fs::path b = root / "no-player";
    write(b / "Game.ini", "Title=x\n");
    EXPECT_FALSE(emu_mkxp::game_folder(b));

    fs::path c = root / "app-file";
    write(c / "Game.ini", "Title=x\n");
    write(c / "fake.app", "not a folder");
    // A regular file ending in ".app" is not a player app.
    EXPECT_FALSE(emu_mkxp::game_folder(c));

    fs::path d = root / "hidden";
    write(d / "Game.ini", "Title=x\n");
    fs::create_directories(d / ".hidden.app");
    // A dot-prefixed app is hidden and does not count.
    EXPECT_FALSE(emu_mkxp::game_folder(d));

    EXPECT_FALSE(emu_mkxp::game_folder(root / "missing"));
}

TEST_F(Folders, PlayerAppFirstInPathOrder) {
    fs::path g = root / "two";
    write(g / "Game.ini", "");
    fs::create_directories(g / "Zeta.APP");
    fs::create_directories(g / "Alpha.app");
    fs::create_directories(g / ".Aa.app");
    fs::create_directories(g / ".app");  // nothing before the dot
    // "Alpha.app" is chosen before "Zeta.APP", and both dotted names are passed over even though
    // ".Aa.app" sorts first.
    EXPECT_EQ(emu_mkxp::player_app(g), g / "Alpha.app");
    EXPECT_FALSE(emu_mkxp::player_app(root / "missing"));
}

TEST_F(Folders, RunFolders) {
    fs::path g = game("Base");
    fs::path run = root / "Run";
    write(run / "run.json", "{\"game\": \"" + g.string() + "\", \"preload\": \"x.rb\", \"saves\": \"r1\"}");
    // The run folder has no Game.ini, yet counts as a game because the game it names does.
    EXPECT_EQ(emu_mkxp::game_folder(run), run);
    auto r = emu_mkxp::run::Run::read(run);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->game, g);
    // A "preload" given as a string rather than an array gives an empty list.
    EXPECT_TRUE(r->preload.empty());
    EXPECT_EQ(r->saves, "r1");

    // The run's game loses its player: the run is no game, even with a Game.ini of its own.
    fs::remove_all(g / "mkxp-z.app");
    write(run / "Game.ini", "Title=x\n");
    fs::create_directories(run / "own.app");
    // The run's own Game.ini and app do not help once its named game fails.
    EXPECT_FALSE(emu_mkxp::game_folder(run));

    // Without "saves" it is no run.
    write(run / "run.json", "{\"game\": \"" + g.string() + "\"}");
    EXPECT_FALSE(emu_mkxp::run::Run::read(run));
    write(run / "run.json", "{\"game\": \"/g\", \"preload\": [\"a.rb\", 3, \"b.rb\"], \"saves\": \"s\"}");
    EXPECT_EQ(emu_mkxp::run::Run::read(run)->preload, (std::vector<std::string>{"a.rb", "b.rb"}));
    write(run / "run.json", "[1]");
    EXPECT_FALSE(emu_mkxp::run::Run::read(run));
}

TEST_F(Folders, Titles) {
    struct Case {
        const char* ini;
        std::optional<std::string> title;
    };
    const Case cases[] = {
        {"[Game]\nLibrary=RGSS104E.dll\nScripts=Data\\Scripts.rxdata\nTitle=Pokemon Quest\n", "Pokemon Quest"},
        {"  TITLE   =   Spaced Out  \r\n", "Spaced Out"},
        {"Title=\nTitle=Later\n", std::nullopt},
        {"title=a=b", "a=b"},
        {"Name=x\n", std::nullopt},
        {"Title=Caf\xE9\n", "Caf\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        fs::path g = root / "t";
        write(g / "Game.ini", c.ini);
        EXPECT_EQ(emu_mkxp::title(g), c.title) << c.ini;
    }
    EXPECT_FALSE(emu_mkxp::title(root / "none"));
}

}  // namespace
