// Essentials runs: the run folder's files, saves carried over, and the script run by Ruby against
// a stand-in for an Essentials game.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "emu_os/folders.hpp"
#include "randomizer/randomizer.hpp"
#include "support.hpp"

namespace rnd = kivrel::randomizer;
using namespace randomizer_test;
using kivrel_test::ScopedEnv;
using kivrel_test::TempDir;

namespace {

std::string quote(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

nlohmann::json play(const fs::path& script, const char* mode, const fs::path& out) {
    std::string cmd = fmt::format("/usr/bin/ruby {} {} {} {}", quote(SOURCE / "essentials_harness.rb"), quote(script),
                                  mode, quote(out));
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return nlohmann::json::parse(read_file(out));
}

}  // namespace

TEST(RandomizerEssentialsRun, RunFolderFilesAndSaves) {
    TempDir t;
    ScopedEnv home("KIVREL_HOME", (t / "home").string());
    auto data = *emu_os::data_dir();
    fs::path game = t / "games/Fan Game";
    essentials_game(game, "Fan Game", "Fan Saves");
    write_file(game / "Fan Game.cht", "unused");  // not the game's cheats: those are named from the folder
    write_file(t / "games/Fan Game.cht", "cheats");
    fs::path game_saves = data / "Org/Fan Saves";
    write_file(game_saves / "Game.rxdata", "progress");
    fs::path hacks = t / "Hacks";

    rnd::Job job{game, "Fan: Game", "essentials:classic", 345678, true, rnd::RunKind::EssentialsClassic, hacks, data};
    auto made = rnd::make(job, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    fs::path run = hacks / "Fan - Game (Random 345678)";
    EXPECT_EQ(made->image, run);
    EXPECT_EQ(made->log, std::nullopt);
    EXPECT_EQ(read_file(run / "run.json"),
              fmt::format("{{\n  \"game\": \"{}\",\n  \"preload\": [\n    \"randomizer.rb\"\n  ],\n  \"saves\": \"Fan Saves "
                          "(Random 345678)\"\n}}\n",
                          game.string()));
    std::string script = read_file(run / "randomizer.rb");
    EXPECT_EQ(script.substr(0, script.find("\n\n") + 2),
              fmt::format("module KivrelRandomizer\n  SEED = 345678\n  TRAINERS = true\n  GIFTS = true\n  LOG = '{}'\nend\n\n",
                          rnd::log_path(run).string()));
    EXPECT_EQ(script.substr(script.find("\n\n") + 2), rnd::stored_script());
    EXPECT_EQ(read_file(data / "Org/Fan Saves (Random 345678)/Game.rxdata"), "progress");
    EXPECT_EQ(read_file(run.string() + ".cht"), "cheats");
    EXPECT_TRUE(rnd::essentials::is_run(run));

    // "wild" turns trainers and gifts off; the save name falls back to the game's title.
    fs::remove(game / "mkxp.json");
    job.kind = rnd::RunKind::EssentialsWild;
    job.seed = 100001;
    made = rnd::make(job, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    EXPECT_NE(read_file(made->image / "randomizer.rb").find("  TRAINERS = false\n  GIFTS = false\n"), std::string::npos);
    EXPECT_NE(read_file(made->image / "run.json").find("\"saves\": \"Fan Game (Random 100001)\""), std::string::npos);

    // A run is not a game to make a run of.
    job.game = run;
    made = rnd::make(job, std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), fmt::format("Cannot randomize: {} is not a game", run.string()));
}

TEST(RandomizerEssentialsRun, QuotedLogPaths) {
    EXPECT_EQ(rnd::ruby_quoted("/a/it's\\b"), "/a/it\\'s\\\\b");
    EXPECT_NE(rnd::script(123456, false, "/x/O'Neil\\Run.log").find("  LOG = '/x/O\\'Neil\\\\Run.log'\n"),
              std::string::npos);
}

TEST(RandomizerEssentialsRun, ScriptSwapsSpeciesInRuby) {
    TempDir t;
    // A folder name with a quote and a backslash still makes a valid LOG line.
    fs::path folder = t / "Run O'Neil \\ 1";
    fs::create_directories(folder);
    fs::path log = rnd::log_path(folder);
    write_file(folder / "randomizer.rb", rnd::script(123456, true, log));

    auto first = play(folder / "randomizer.rb", "known", t / "first.json");
    EXPECT_TRUE(first["main_ran"].get<bool>());
    EXPECT_EQ(first["main_line"], 2);  // the game's Main keeps its line numbers
    EXPECT_EQ(first["scripts"], 2);    // no script added
    auto wild = first["wild"].get<std::vector<int>>();
    ASSERT_EQ(wild.size(), 40u);
    EXPECT_EQ(wild[12], 13);  // a species without a name is not swapped
    std::vector<int> sorted = wild;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> all(40);
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(sorted, all);  // a permutation
    EXPECT_NE(wild, all);
    EXPECT_EQ(first["form"], wild[2]);  // a form swaps as its base species
    EXPECT_EQ(first["party"], (std::vector<int>{wild[0], wild[1]}));
    EXPECT_EQ(first["given"][0], true);  // a made Pokémon is given unchanged
    EXPECT_EQ(first["given"][1], first["swap5"]);

    std::string text = read_file(log);
    EXPECT_EQ(text.rfind("Corvane Emulator randomizer\nSeed: 123456\nWild Pokémon: yes\nTrainers: yes\nGifts and trades: "
                         "yes\n\nEach species became:\nMon1 -> Mon",
                         0),
              0u)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7 + 39);

    // The same seed gives the same swaps; another seed others.
    auto again = play(folder / "randomizer.rb", "known", t / "again.json");
    EXPECT_EQ(again["wild"], first["wild"]);
    write_file(folder / "randomizer.rb", rnd::script(654321, false, log));
    auto other = play(folder / "randomizer.rb", "known", t / "other.json");
    EXPECT_NE(other["wild"], first["wild"]);
    EXPECT_EQ(other["party"], (std::vector<int>{1, 2}));  // "wild": trainers unchanged
    EXPECT_NE(read_file(log).find("Trainers: no\nGifts and trades: no\n"), std::string::npos);

    // A game the script does not know plays unchanged and says so.
    auto unknown = play(folder / "randomizer.rb", "unknown", t / "unknown.json");
    EXPECT_TRUE(unknown["main_ran"].get<bool>());
    EXPECT_EQ(read_file(log),
              "Corvane Emulator randomizer\nThis game's scripts are not ones the randomizer knows, so nothing was changed.\n");
}
