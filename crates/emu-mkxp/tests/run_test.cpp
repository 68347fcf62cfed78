/*
 * Tests for the run records: their exact JSON on disk, reading them back, and refusing a game path
 * that is not UTF-8. Also covers how save folders come from a game's config object, which files in
 * those folders count as saves, and where the data folder lies under an overridden home.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "emu_mkxp/folders.hpp"
#include "emu_mkxp/run.hpp"
#include "fixture.hpp"

namespace {

using namespace mkxp_test;
using RunRecord = emu_mkxp::run::Run;
using json = nlohmann::ordered_json;

TEST(Runs, WrittenAndReadBack) {
    TempDir dir;
    RunRecord run{"/games/Quest", {"randomizer.rb"}, "Quest (Random 3)"};
    ASSERT_TRUE(run.write(dir.path() / "runs/3"));
    EXPECT_EQ(read(dir.path() / "runs/3/run.json"),
              "{\n  \"game\": \"/games/Quest\",\n  \"preload\": [\n    \"randomizer.rb\"\n  ],\n"
              "  \"saves\": \"Quest (Random 3)\"\n}\n");
    auto back = RunRecord::read(dir.path() / "runs/3");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->game, run.game);
    EXPECT_EQ(back->preload, run.preload);
    EXPECT_EQ(back->saves, run.saves);
    RunRecord bad{"/games/\xFF", {}, "x"};
    // The byte 0xFF makes the game path invalid UTF-8, so the write fails and the message names
    // the path.
    auto refused = bad.write(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "/games/\xEF\xBF\xBD is not a UTF-8 path");
}

TEST(Runs, SaveFolders) {
    const fs::path base = "/home/u/.local/share";
    EXPECT_EQ(emu_mkxp::run::save_folder(json::parse(R"({"dataPathApp": "Quest"})"), base), base / "Quest");
    EXPECT_EQ(emu_mkxp::run::save_folder(json::parse(R"({"dataPathOrg": "Studio", "dataPathApp": "Quest"})"), base),
              base / "Studio/Quest");
    // An absolute dataPathOrg replaces the base folder instead of being joined under it.
    EXPECT_EQ(emu_mkxp::run::save_folder(json::parse(R"({"dataPathOrg": "/abs", "dataPathApp": "Quest"})"), base),
              fs::path("/abs/Quest"));
    EXPECT_FALSE(emu_mkxp::run::save_folder(json::parse(R"({"dataPathApp": ""})"), base));
    EXPECT_FALSE(emu_mkxp::run::save_folder(json::parse(R"([1])"), base));

    RunRecord run{"/games/Quest", {}, "Random 3"};
    // With no config of the run's own, or an empty dataPathOrg, the folder is mkxp-z joined with
    // the run's saves name.
    EXPECT_EQ(run.save_folder(nullptr, base), base / "mkxp-z/Random 3");
    json own = json::parse(R"({"dataPathOrg": "Studio"})");
    EXPECT_EQ(run.save_folder(&own, base), base / "Studio/Random 3");
    json empty = json::parse(R"({"dataPathOrg": ""})");
    EXPECT_EQ(run.save_folder(&empty, base), base / "mkxp-z/Random 3");
}

TEST(Runs, SaveFiles) {
    TempDir dir;
    fs::path a = dir.path() / "a", b = dir.path() / "b";
    write(a / "Save1.RXDATA", "x");
    write(a / "Save1.rxdata.bak", "x");
    write(a / "deeper/Save2.rxdata", "x");
    write(a / "Game.ini", "x");
    write(b / "File.rvdata2", "x");
    write(b / "Old.rvdata", "x");
    fs::create_directories(b / "Folder.rvdata");
    // Save extensions match in any case, and `.bak` files, Game.ini, nested saves and directories
    // are left out. The missing folder is skipped, the repeated `a` yields its files once, and the
    // result comes out in path order.
    emu_mkxp::SaveFolders folders{{b, a, dir.path() / "missing", a}};
    EXPECT_EQ(folders.files(), (std::vector<fs::path>{a / "Save1.RXDATA", b / "File.rvdata2", b / "Old.rvdata"}));
}

TEST(Runs, DataFolder) {
    TempDir dir;
    // The home comes from the `Env` variable set here rather than the real home.
    Env home("KIVREL_HOME", dir.path().string());
    EXPECT_EQ(emu_mkxp::data_dir(), dir.path() / "Library/Application Support/kivrel/RPG Maker");
}

}  // namespace
