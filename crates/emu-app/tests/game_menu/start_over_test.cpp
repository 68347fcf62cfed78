// Starting over: the resume point goes, the saves are set aside, and the note says where they are.

#include <gtest/gtest.h>

#include <fstream>

#include "emu_mkxp/folders.hpp"
#include "view/start_over.hpp"

namespace fs = std::filesystem;

namespace {

// Creates any missing folders and writes the text as it is.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class StartOver : public ::testing::Test {
protected:
    // Each test gets its own folder, built from the process id and the test name, and any leftover
    // folder is cleared first.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("start-over-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        game = dir / "Quest";
        fs::create_directories(game);
        progress.system = emu_core::System::RpgMaker;
        progress.save = dir / "Quest.sav";
        progress.states.base = dir / "Quest";
        progress.states.system = emu_core::System::RpgMaker;
    }
    void TearDown() override { fs::remove_all(dir); }
    // The save files found in the two save folders, dir/saves and the game's own folder.
    std::vector<fs::path> own() { return emu_mkxp::SaveFolders{{dir / "saves", game}}.files(); }
    fs::path dir, game;
    kivrel::view::Progress progress;
};

// All three own saves are renamed to .bak and the resume file Quest.ss0 is removed. A new Save1
// whose .bak already exists becomes .bak2, and the note then names that one file. With no saves
// left, erase_progress gives no note.
TEST_F(StartOver, AnRpgMakerGamesOwnSavesAreSetAside) {
    put(dir / "saves/Save1.rxdata", "one");
    put(dir / "saves/Save2.rxdata", "two");
    put(game / "Save3.rxdata", "three");
    put(dir / "Quest.ss0", "resume");
    progress.own_saves = own();
    EXPECT_EQ(kivrel::view::erase_progress(progress),
              "Your 3 old saves are kept beside the game's, renamed to end in .bak");
    EXPECT_FALSE(fs::exists(dir / "Quest.ss0"));
    EXPECT_EQ(own(), std::vector<fs::path>{});
    EXPECT_TRUE(fs::exists(dir / "saves/Save1.rxdata.bak"));
    EXPECT_TRUE(fs::exists(game / "Save3.rxdata.bak"));

    put(dir / "saves/Save1.rxdata", "again");
    progress.own_saves = own();
    EXPECT_EQ(kivrel::view::erase_progress(progress), "Your old save is kept as Save1.rxdata.bak2");
    progress.own_saves = own();
    EXPECT_EQ(kivrel::view::erase_progress(progress), std::nullopt);
}

}  // namespace
