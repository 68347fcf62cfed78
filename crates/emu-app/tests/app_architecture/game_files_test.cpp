// The game's cheat files and scripts without a window: cheat files made from the template,
// applied per console when their text changes, listed as rows and switched one cheat at a time;
// a script file turned into the command that runs it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "../common/temp_dir.hpp"
#include "../session/fakes.hpp"
#include "game/cheats.hpp"
#include "game/scripts.hpp"
#include "game/starting.hpp"

namespace {

namespace fs = std::filesystem;
using kivrel::emulator::Command;
using kivrel::game::CheatFiles;

std::vector<kivrel::persist::GameFiles> files_of(const kivrel_test::TempDir& dir, std::vector<std::string> names) {
    std::vector<kivrel::persist::GameFiles> out;
    for (const auto& n : names) out.push_back(kivrel::persist::GameFiles::of(dir / n));
    return out;
}

// "console:count" of each Cheats command.
std::vector<std::string> sent(const std::vector<Command>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands)
        if (const auto* cheats = std::get_if<Command::Cheats>(&c.kind))
            out.push_back(std::to_string(cheats->console) + ":" + std::to_string(cheats->cheats.size()));
    return out;
}

TEST(GameCheats, AppliedPerConsoleWhenTheirTextChanges) {
    kivrel_test::TempDir dir;
    CheatFiles cheats(emu_core::System::Gb, files_of(dir, {"one.gb", "two.gb"}));
    ASSERT_EQ(cheats.consoles(), 2u);
    EXPECT_EQ(cheats.path(1), dir / "two.cht");
    EXPECT_FALSE(cheats.path(2));

    std::vector<Command> commands;
    EXPECT_FALSE(cheats.reload(commands));  // no files, never read: nothing to apply
    EXPECT_TRUE(commands.empty());

    kivrel_test::write_file(dir / "two.cht", "[Lives]\nC0A0:09\n[Time] off\nC0A1:63\n");
    EXPECT_EQ(cheats.reload(commands), "Player 2 cheats: 1 on");
    EXPECT_EQ(sent(commands), (std::vector<std::string>{"1:2"}));

    commands.clear();
    EXPECT_FALSE(cheats.reload(commands));  // unchanged
    EXPECT_TRUE(commands.empty());

    // A broken file is reported and sends nothing; a file that was read and is gone clears.
    kivrel_test::write_file(dir / "one.cht", "[Broken]\nnot a code\n");
    fs::remove(dir / "two.cht");
    auto note = cheats.reload(commands);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->rfind("Player 1 cheats not applied: line 2", 0), 0u) << *note;
    EXPECT_NE(note->find(" · Player 2 cheats: 0 on"), std::string::npos) << *note;
    EXPECT_EQ(sent(commands), (std::vector<std::string>{"1:0"}));
}

TEST(GameCheats, ToggleRewritesTheFileAndTheNextReloadApplies) {
    kivrel_test::TempDir dir;
    CheatFiles cheats(emu_core::System::Gb, files_of(dir, {"game.gb"}));
    kivrel_test::write_file(dir / "game.cht", "[Lives]\r\nC0A0:09\r\n[Time] off\r\nC0A1:63\r\n");
    std::vector<Command> commands;
    EXPECT_EQ(cheats.reload(commands), "Cheats: 1 on");

    auto rows = cheats.rows(0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].name, "Time");
    EXPECT_FALSE(rows[1].on);
    ASSERT_TRUE(cheats.toggle(0, 1).ok());
    EXPECT_EQ(kivrel_test::read_file(dir / "game.cht"), "[Lives]\nC0A0:09\n[Time]\nC0A1:63\n");
    EXPECT_TRUE(cheats.rows(0)[1].on);
    commands.clear();
    EXPECT_EQ(cheats.reload(commands), "Cheats: 2 on");
    EXPECT_EQ(sent(commands), (std::vector<std::string>{"0:2"}));

    // Rows past the end and consoles past the last change nothing.
    EXPECT_TRUE(cheats.toggle(0, 7).ok());
    EXPECT_TRUE(cheats.toggle(3, 0).ok());
    EXPECT_EQ(kivrel_test::read_file(dir / "game.cht"), "[Lives]\nC0A0:09\n[Time]\nC0A1:63\n");

    // Codes before any name cannot be switched: the file stays.
    kivrel_test::write_file(dir / "game.cht", "C0A0:09\n[Named]\nC0A1:63\n");
    auto refused = cheats.toggle(0, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Give these codes a [name] line to switch them here");
    EXPECT_EQ(kivrel_test::read_file(dir / "game.cht"), "C0A0:09\n[Named]\nC0A1:63\n");
}

// Switching a cheat off lengthens its name line: a file it would take past what the reader takes is
// left as it was, and the notice says why.
TEST(GameCheats, ASwitchThatWouldMakeTheFileTooBigToReadIsRefused) {
    kivrel_test::TempDir dir;
    CheatFiles cheats(emu_core::System::Gb, files_of(dir, {"game.gb"}));
    const std::string codes = "[Lives]\nC0A0:09\n";
    const std::string text = codes + std::string(kivrel::game::cheat_files::kCheatFileCap.bytes - codes.size() - 1, '#') + "\n";
    kivrel_test::write_file(dir / "game.cht", text);
    ASSERT_EQ(cheats.rows(0).size(), 1u);
    auto refused = cheats.toggle(0, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Cannot save " + (dir / "game.cht").string() + ": it would be larger than 4 MiB");
    EXPECT_TRUE(kivrel_test::read_file(dir / "game.cht") == text);
    EXPECT_TRUE(cheats.rows(0)[0].on);
}

TEST(GameCheats, ANewFileStartsFromTheTemplateAndAnOldOneIsKept) {
    kivrel_test::TempDir dir;
    CheatFiles cheats(emu_core::System::Nds, files_of(dir, {"game.nds"}));
    auto made = cheats.make(0);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(*made, dir / "game.cht");
    EXPECT_EQ(kivrel_test::read_file(*made), kivrel::game::cheat_files::cheat_template());
    // The template is all comments: applying it turns nothing on.
    std::vector<Command> commands;
    EXPECT_EQ(cheats.reload(commands), "Cheats: 0 on");

    kivrel_test::write_file(*made, "[Mine]\n94000130 FCFF0000\n");
    ASSERT_TRUE(cheats.make(0).ok());
    EXPECT_EQ(kivrel_test::read_file(*made), "[Mine]\n94000130 FCFF0000\n");

    // A folder that cannot be written: the notice names the file and why.
    if (::geteuid() != 0) {
        fs::create_directories(dir / "locked");
        ::chmod((dir / "locked").c_str(), 0555);
        CheatFiles locked(emu_core::System::Gb, files_of(dir, {"locked/game.gb"}));
        auto failed = locked.make(0);
        ::chmod((dir / "locked").c_str(), 0755);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().rfind("Cannot open ", 0), 0u) << failed.error();
        EXPECT_NE(failed.error().find("game.cht"), std::string::npos) << failed.error();
    }
}

}  // namespace

// Scripts of the game: the command that runs a file, or the notice of why it cannot be read.
TEST(GameScripts, AFileBecomesTheCommandThatRunsIt) {
    kivrel_test::TempDir dir;
    kivrel_test::write_file(dir / "hello.lua", "print('hi')\n");
    auto made = kivrel::game::scripts::run_command(dir / "hello.lua");
    ASSERT_TRUE(made.ok()) << made.error();
    const auto* run = std::get_if<Command::RunScript>(&made->kind);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->name, "hello.lua");
    EXPECT_EQ(run->source, "print('hi')\n");

    kivrel_test::write_file(dir / "bad.lua", "print('\xff')\n");
    for (const fs::path& p : {dir / "missing.lua", dir / "bad.lua", dir.path()}) {
        auto failed = kivrel::game::scripts::run_command(p);
        ASSERT_FALSE(failed.ok()) << p;
        EXPECT_EQ(failed.error().rfind("Cannot read ", 0), 0u) << failed.error();
    }
}

// Starting: the session's record of a linked pair, a save beside a game that is not the one used,
// and the start notice's order and length.
TEST(GameStart, TheRecordTheSavesAndTheNotice) {
    kivrel_test::TempDir dir;
    struct Record {
        emu_core::core::CoreInfo info;
        std::vector<fs::path> paths, console_paths;
        std::vector<kivrel::persist::GameFiles> files;
        kivrel::emulator::OwnSaves own_saves;
        kivrel::persist::StateFiles states;
        CheatFiles cheats;
    } r;
    kivrel::emulator::Loaded loaded;
    loaded.paths = {dir / "one.gb", dir / "two.gb", dir / "extra.gb"};
    loaded.bases = {dir / "one", dir / "Saves" / "two-1234abcd", dir / "extra"};
    loaded.core = std::make_unique<fakes::Core>(std::make_shared<fakes::Record>(), std::make_shared<fakes::Clock>());
    emu_core::core::CoreInfo info;
    info.system = emu_core::System::Gb;
    info.players = 2;
    kivrel::game::describe(r, loaded, info);
    EXPECT_EQ(r.console_paths, (std::vector<fs::path>{dir / "one.gb", dir / "two.gb"}));
    ASSERT_EQ(r.files.size(), 3u);
    EXPECT_EQ(r.cheats.path(1), dir / "Saves" / "two-1234abcd.cht");
    EXPECT_EQ(r.states.base, dir / "one");

    // two.sav lies beside the game but the session saves elsewhere: the player is told.
    kivrel_test::write_file(dir / "one.sav", "mine");
    kivrel_test::write_file(dir / "two.sav", "someone's");
    auto notes = kivrel::game::unused_save_notes(r.paths, r.files);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("two.sav is not loaded", 0), 0u) << notes[0];
    EXPECT_NE(notes[0].find("rename it two-1234abcd.sav"), std::string::npos) << notes[0];

    kivrel::game::StartNotes plain;
    plain.name = "one.gb + two.gb";
    plain.sound = "no sound";
    auto shown = kivrel::game::start_notice(plain);
    EXPECT_EQ(shown.text, "Running one.gb + two.gb · no sound");
    EXPECT_FALSE(shown.long_notice);
    kivrel::game::StartNotes full = plain;
    full.warning = "cannot write";
    full.cheats = "Cheats: 1 on";
    full.saves = notes;
    full.stopped = "Saved state 2";
    full.earlier = "could not load x";
    shown = kivrel::game::start_notice(full);
    EXPECT_EQ(shown.text, "cannot write · Running one.gb + two.gb · no sound · Cheats: 1 on · " + notes[0] +
                              " · Saved state 2 · could not load x");
    EXPECT_TRUE(shown.long_notice);
}
