// The player copy, its settings and stamp, and the started player's lifetime.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "emu_mkxp/bridge.hpp"
#include "emu_mkxp/error.hpp"
#include "emu_mkxp/player.hpp"
#include "fixture.hpp"
#include "kivrel_test/text.hpp"

namespace {

using namespace mkxp_test;
namespace player = emu_mkxp::player;
using namespace std::chrono_literals;

// Runs commands for real and remembers them.
struct Recorder {
    // Every command in the order it was asked to run, copied before it runs.
    std::vector<player::Command> commands;
    // When set, a cp with --reflink=always as its first argument fails as unsupported without
    // running, as on a filesystem that cannot clone.
    bool refuse_reflink = false;
    // Records each command and then runs it for real, so the prepared copies exist on disk.
    player::Runner runner() {
        return [this](const player::Command& c) -> player::Result<void> {
            commands.push_back(c);
            if (refuse_reflink && c.args[0] == "--reflink=always")
                return emu_core::err(emu_mkxp::Error::io("running cp", emu_mkxp::io::error(EOPNOTSUPP, "no clones")));
            return player::run(c);
        };
    }
};

class Players : public ::testing::Test {
protected:
    void SetUp() override {
        game = fixture_game(dir.path());
        players = dir.path() / "RPG Maker";
    }
    // Prepares the fixture game's player, with a run folder and run when given; a failure is
    // printed with the failed expectation.
    player::Player prepare(Recorder& r, const std::optional<std::pair<fs::path, emu_mkxp::run::Run>>& run = {}) {
        auto p = player::Player::prepare(game, players, run, r.runner());
        EXPECT_TRUE(p) << (p ? "" : p.error().message());
        return std::move(p.value());
    }
    // The fixture player's executable replaced by a shell script.
    void script(const std::string& body) {
        fs::path app = game / "Player.app";
        write(app / "Contents/MacOS/player", "#!/bin/sh\n" + body);
        fs::permissions(app / "Contents/MacOS/player", fs::perms::owner_all);
        ++edits;  // a new app: copied again
        // Info.plist's time is set `edits` seconds ahead, so each new script looks newer than the
        // last copy and prepare copies the app again.
        fs::last_write_time(app / "Contents/Info.plist", fs::file_time_type::clock::now() + edits * 1s);
    }
    TempDir dir;
    fs::path game, players;
    int edits = 0;
};

TEST_F(Players, ASecondOpenReusesTheCopy) {
    Recorder first;
    fs::path copy;
    {
        auto p = prepare(first);
        copy = p.copy();
        // The copy lives under a folder named by the game's key, and the socket and fifo names
        // carry the same key.
        EXPECT_EQ(copy, players / player::key_of(game) / "Player.app");
        EXPECT_EQ(p.socket().filename(), "kivrel-" + player::key_of(game) + ".sock");
        EXPECT_EQ(p.fifo().filename(), "kivrel-" + player::key_of(game) + ".fifo");
    }
    ASSERT_FALSE(first.commands.empty());
    EXPECT_TRUE(fs::is_regular_file(copy / "Contents/MacOS/player"));
    EXPECT_TRUE(fs::is_directory(copy / "Contents/Game"));
    // The copy is first made as Player.new beside it; nothing by that name is left once prepare
    // returns.
    EXPECT_FALSE(fs::exists(fs::path(copy).replace_extension("new")));
    EXPECT_EQ(read(players / "bridge.rb"), emu_mkxp::bridge::SCRIPT);
    std::string settings = read(copy / "Contents/Game/mkxp.json");
    // mkxp.json in the copy points the player back at the game's own folder.
    EXPECT_NE(settings.find("\"gameFolder\": \"" + game.string() + "\""), std::string::npos) << settings;
    auto written = fs::last_write_time(copy / "Contents/Game/mkxp.json");

    Recorder second;
    { auto p = prepare(second); }
    // The app is unchanged, so nothing runs, and mkxp.json, its content the same, is not
    // rewritten.
    EXPECT_TRUE(second.commands.empty());
    EXPECT_EQ(fs::last_write_time(copy / "Contents/Game/mkxp.json"), written);

    // A new player app (its Info.plist touched) is copied again.
    fs::last_write_time(game / "Player.app/Contents/Info.plist", fs::file_time_type::clock::now() + 5s);
    Recorder third;
    { auto p = prepare(third); }
    ASSERT_FALSE(third.commands.empty());
    // A newer Info.plist makes prepare copy again, starting with cp.
    EXPECT_EQ(third.commands[0].program, "/bin/cp");
}

TEST_F(Players, AFailedCloneFallsBackToAPlainCopy) {
    Recorder r;
    r.refuse_reflink = true;
    auto p = prepare(r);
    // The clone attempt comes first and is refused by the Recorder, then a plain recursive copy
    // into Player.new follows.
    ASSERT_EQ(r.commands.size(), 2u);
    EXPECT_EQ(r.commands[0].args[0], "--reflink=always");
    EXPECT_EQ(r.commands[1].args, (std::vector<std::string>{"-R", "--", (game / "Player.app").string(),
                                                             (p.copy().parent_path() / "Player.new").string()}));
    EXPECT_TRUE(fs::is_regular_file(p.copy() / "Contents/Info.plist"));
}

TEST_F(Players, TwoRunsTwoKeys) {
    Recorder r;
    // The same run in two run folders: the key comes from the run folder, not from the game.
    emu_mkxp::run::Run run{game, {}, "Random 1"};
    auto a = prepare(r, std::make_pair(dir.path() / "Run 1", run));
    auto b = prepare(r, std::make_pair(dir.path() / "Run 2", run));
    EXPECT_NE(a.copy(), b.copy());
    EXPECT_NE(a.socket(), b.socket());
    EXPECT_NE(a.fifo(), b.fifo());
    EXPECT_EQ(a.copy().parent_path().filename(), player::key_of(dir.path() / "Run 1"));
    // The key depends on the path alone, so the same path gives the same key in every process.
    EXPECT_EQ(player::key_of("/games/Quest"), "0C13FB64");
}

TEST_F(Players, TwoGamesOpeningAtOnceNeverReadAShortBridge) {
    fs::path other = fixture_game(dir.path(), "Other Quest");
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // Reads bridge.rb again and again and counts any content that is neither empty, "old" nor the
    // whole script.
    std::thread reader([&] {
        while (!done) {
            std::string seen = read(players / "bridge.rb");
            if (!seen.empty() && seen != "old" && seen != emu_mkxp::bridge::SCRIPT) ++torn;
        }
    });
    fs::create_directories(players);
    for (int round = 0; round < 20; ++round) {
        write(dir.path() / "old", "old");  // put back whole, as the reader may be in the middle of it
        // rename swaps the file in one step, so the reader never catches "old" half written.
        fs::rename(dir.path() / "old", players / "bridge.rb");
        // Both games write the same bridge.rb at once, each with the default runner.
        std::thread a([&] { (void)player::Player::prepare(game, players, {}); });
        std::thread b([&] { (void)player::Player::prepare(other, players, {}); });
        a.join();
        b.join();
    }
    done = true;
    reader.join();
    // No read ever saw part of the script.
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(read(players / "bridge.rb"), emu_mkxp::bridge::SCRIPT);
}

TEST_F(Players, WhyItEnded) {
    Recorder r;
    auto p = prepare(r);
    // The error line sits among noise: a trace line before it, a graphics warning, the core's own
    // note and blank lines after it, and it ends in a carriage return before its newline.
    const std::string log = "  from Main:3\nNoMethodError: undefined method `x' (Main:3)\r\n"
                            "libEGL warning: no display\n[kivrel] the player's window stays in sight: no X11\n\n";
    struct Case {
        std::string log;  // "-": no log at all
        emu_os::IoError error;
        std::string said;
    };
    // A link that closed or was reset reports the log's error line; no log with a broken pipe is a
    // quit; a timeout or would-block is not responding, with the log's last line added when there
    // is one; invalid data names the link's failure and ignores the log.
    const Case cases[] = {
        {log, emu_mkxp::io::error(emu_mkxp::io::UNEXPECTED_END, "closed"),
         "The game stopped: NoMethodError: undefined method `x' (Main:3)"},
        {log, emu_os::IoError::from_errno(ECONNRESET), "The game stopped: NoMethodError: undefined method `x' (Main:3)"},
        {"-", emu_os::IoError::from_errno(EPIPE), "The game quit"},
        {"", emu_os::IoError::from_errno(EAGAIN), "The game stopped responding"},
        {"stuck here\n", emu_os::IoError::from_errno(ETIMEDOUT), "The game stopped responding: stuck here"},
        {log, emu_mkxp::io::error(emu_mkxp::io::INVALID_DATA, "the game's bridge speaks another version of the link"),
         "The link to the game failed: the game's bridge speaks another version of the link"},
    };
    for (const auto& c : cases) {
        fs::remove(p.error_log());
        if (c.log != "-") write(p.error_log(), c.log);
        EXPECT_EQ(p.why_it_ended(c.error), c.said);
    }
    // A log grown huge (a sparse terabyte): its last words are read from its end alone.
    fs::remove(p.error_log());
    write(p.error_log(), "");
    // The file is made one tebibyte long without writing it, then the error line is appended at
    // its end; the reason still comes from that last line.
    fs::resize_file(p.error_log(), uint64_t{1} << 40);
    std::ofstream(p.error_log(), std::ios::binary | std::ios::app) << "\nRuntimeError: out of room\n";
    EXPECT_EQ(p.why_it_ended(emu_os::IoError::from_errno(ECONNRESET)), "The game stopped: RuntimeError: out of room");
}

TEST_F(Players, StartedWithTheLinksEnvironmentAndItsLogs) {
    // The script echoes its working folder and three variables to stdout and one line to stderr.
    script("echo \"$PWD|$KIVREL_LINK|$ALSOFT_CONF|$KIVREL_HIDE_WINDOW\"\necho 'to the errors' >&2\n");
    Recorder r;
    auto p = prepare(r);
    // Left over from an earlier run; the expected log below holds only this start's line, so the
    // old text is gone.
    write(p.log(), "an old run's log");
    ASSERT_TRUE(p.start({{"KIVREL_LINK", "/run/link.sock"}}));
    // stderr goes to error_log, polled because the player runs on its own.
    ASSERT_TRUE(eventually([&] { return read(p.error_log()) == "to the errors\n"; }));
    // The player starts in the copy's Contents/Game folder, with the given KIVREL_LINK,
    // ALSOFT_CONF set to the sound settings and KIVREL_HIDE_WINDOW set to 1; stdout goes to log.
    EXPECT_EQ(read(p.log()), (p.copy() / "Contents/Game").string() + "|/run/link.sock|" + p.sound_settings().string() +
                                 "|1\n");
    p.stop_soon(5s);
    EXPECT_TRUE(eventually([&] { return !alive(p.child()); }));
}

TEST_F(Players, StopKillsTheWholeGroup) {
    // The script leaves a background sleep behind, writes its pid to the file named by
    // KIVREL_LINK, then becomes a sleep itself.
    script("sleep 30 &\necho $! > \"$KIVREL_LINK\"\nexec sleep 30\n");
    Recorder r;
    auto p = prepare(r);
    fs::path note = dir.path() / "grandchild";
    ASSERT_TRUE(p.start({{"KIVREL_LINK", note.string()}}));
    ASSERT_TRUE(eventually([&] { return !read(note).empty(); }));
    const std::string note_text = read(note);
    // The grandchild's pid, parsed from the note.
    auto grandchild = kivrel_test::number_in<pid_t>(note_text);
    ASSERT_TRUE(grandchild && *grandchild > 0) << "the script's note: \"" << note_text << "\"";
    EXPECT_TRUE(alive(p.child()));
    p.stop();
    EXPECT_FALSE(alive(p.child()));  // reaped at once
    // The grandchild dies with the group but is not ours to reap, so its end is polled.
    EXPECT_TRUE(eventually([&] { return !alive(*grandchild); }));
}

TEST_F(Players, StopSoonWaitsForThePlayerToEnd) {
    script("exec sleep 30\n");
    Recorder r;
    {
        auto live = prepare(r);
        ASSERT_TRUE(live.start({}));
        pid_t child = live.child();
        // stop_soon gives the player 300 ms before it is killed; at 100 ms it is still alive.
        live.stop_soon(300ms);
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(alive(child));  // given its time
        EXPECT_TRUE(eventually([&] { return !alive(child); }, 3s));
    }

    script("exit 0\n");
    auto quitting = prepare(r);
    ASSERT_TRUE(quitting.start({}));
    pid_t gone = quitting.child();
    std::this_thread::sleep_for(200ms);  // ended, not reaped yet
    // The player has already ended, so stop_soon reaps it without waiting out the 30 s.
    quitting.stop_soon(30s);
    EXPECT_TRUE(eventually([&] { return !alive(gone); }, 1s));
}

TEST_F(Players, AnAppThatNamesNoProgramDoesNotStart) {
    // An Info.plist naming no executable: prepare still succeeds, starting fails.
    write(game / "Player.app/Contents/Info.plist", "<plist><dict></dict></plist>");
    Recorder r;
    auto p = prepare(r);
    auto started = p.start({});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, emu_mkxp::Error::Kind::DidNotStart);
}

TEST(PlayerFiles, WriteIfChangedAndRun) {
    TempDir dir;
    fs::path f = dir.path() / "a/b/settings.json";
    // write_if_changed makes the missing folders, returns true when it wrote and false when the
    // content was already the same.
    EXPECT_EQ(player::write_if_changed(f, "{}\n").value(), true);
    EXPECT_EQ(player::write_if_changed(f, "{}\n").value(), false);
    EXPECT_EQ(player::write_if_changed(f, "{ }\n").value(), true);
    EXPECT_EQ(read(f), "{ }\n");

    EXPECT_TRUE(player::run({"/bin/true", {}}));
    // A failing command's message is its program's base name and its stderr with the surrounding
    // spaces trimmed.
    auto failed = player::run({"/bin/sh", {"-c", "echo '  it went wrong  ' >&2; exit 3"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "running sh: it went wrong");
    auto missing = player::run({"/nowhere/mkxp", {}});
    ASSERT_FALSE(missing);
    // A program that cannot be found is still named by its base name.
    EXPECT_EQ(missing.error().what, "running mkxp");
}

}  // namespace
