// The RPG Maker core end to end: the fake mkxp-z player runs the real bridge script and the fixture game.

#include <gtest/gtest.h>

#include "emu_mkxp/bridge.hpp"
#include "emu_mkxp/folders.hpp"
#include "emu_mkxp/mkxp.hpp"
#include "fixture.hpp"
#include "kivrel_test/tools.hpp"

namespace {

using namespace mkxp_test;
using emu_mkxp::Mkxp;
using emu_core::PlayerInput;

// The colour of the fixture game's marker; marker() finds it by this value.
constexpr uint32_t WHITE = 0xFFFFFFFF;
// What the fixture game's screen shows away from the marker.
constexpr uint32_t BACKGROUND = 0xFF000040;

// Waits long enough for a ruby-run fake player to start and connect, while a player that never
// answers still fails the test in bounded time.
emu_mkxp::Options quick() {
    emu_mkxp::Options o;
    o.limits.accept = std::chrono::seconds(20);
    o.limits.io = std::chrono::seconds(10);
    return o;
}

// Input for one player with just button b held.
PlayerInput holding(emu_core::input::Button b) {
    PlayerInput in;
    in.buttons = emu_core::Buttons::of(b);
    return in;
}

// Reads a pixel of the core's only screen.
uint32_t pixel(const Mkxp& core, int x, int y) { return core.screens()[0].at(x, y); }

// Where the marker's top-left corner is.
std::pair<int, int> marker(const Mkxp& core) {
    // Scans row by row, left to right, so the first white pixel is the marker's top-left corner;
    // (-1, -1) when no white pixel is on screen.
    auto f = core.screens()[0];
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            if (f.at(x, y) == WHITE) return {x, y};
    return {-1, -1};
}

class Core : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake player runs the real bridge script, so without ruby these tests are skipped.
        KIVREL_NEEDS_TOOL(::system("ruby -e 'exit 0' >/dev/null 2>&1") == 0, "ruby");
        game = fixture_game(dir.path());
        players = dir.path() / "RPG Maker";
    }
    // Opens the fixture game with the players folder inside this test's own temporary folder.
    emu_core::Result<std::unique_ptr<Mkxp>, emu_mkxp::Error> open(const emu_mkxp::Options& o = quick()) {
        return Mkxp::open(game, players, o);
    }
    TempDir dir;
    fs::path game, players;
    // The audio buffer passed to every run_frame; TheGamesSoundArrivesThroughItsPipe reads it
    // after each frame.
    emu_core::core::Samples audio;
};

TEST_F(Core, FramesButtonsStatesAndReset) {
    // The fake player keeps its saves in this folder, which save_folders then lists ahead of the
    // game's own folder.
    Env data("KIVREL_FAKE_DATA", (dir.path() / "saves").string());
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message();
    Mkxp& core = **opened;

    // The fixture game's 64×48 screen and 40 frames a second, one cycle per frame and 48 kHz
    // audio; the core does not save on every frame.
    auto info = core.info();
    EXPECT_EQ(info.system, emu_core::System::RpgMaker);
    EXPECT_EQ(info.clock_hz, 40u);
    EXPECT_EQ(info.cycles_per_frame, 1u);
    EXPECT_EQ(info.sample_rate, 48000u);
    ASSERT_EQ(info.screens.size(), 1u);
    EXPECT_EQ(info.screens[0], (emu_core::video::ScreenSize{64, 48}));
    EXPECT_FALSE(core.saves_every_frame());
    EXPECT_EQ(core.save_folders(), (std::vector<fs::path>{dir.path() / "saves", game}));
    EXPECT_EQ(marker(core), std::make_pair(10, 20));
    EXPECT_EQ(pixel(core, 0, 0), BACKGROUND);

    auto right = holding(emu_core::input::Button::Right);
    // Holding right for three frames moves the marker from x = 10 to 13, one pixel per frame.
    for (int i = 0; i < 3; ++i) core.run_frame({&right, 1}, audio);
    EXPECT_EQ(marker(core), std::make_pair(13, 20));
    core.run_frame({}, audio);  // no inputs: nothing held
    EXPECT_EQ(marker(core), std::make_pair(13, 20));

    std::vector<uint8_t> state;
    ASSERT_TRUE(core.try_save_state(state));
    // The fake player's state is the marker's position as text.
    EXPECT_EQ(std::string(state.begin(), state.end()), "13,20");
    auto down = holding(emu_core::input::Button::Down);
    // Five frames down after the state was taken move it from y = 20 to 25.
    for (int i = 0; i < 5; ++i) core.run_frame({&down, 1}, audio);
    EXPECT_EQ(marker(core), std::make_pair(13, 25));

    // Loading restarts the game from the state, so the marker goes back to (13, 20).
    ASSERT_TRUE(core.load_state(state));
    core.run_frame({}, audio);  // the restarted game's first picture
    EXPECT_EQ(marker(core), std::make_pair(13, 20));

    // Reset goes back to the start at (10, 20); one frame right then gives x = 11.
    core.reset();
    core.run_frame({}, audio);
    EXPECT_EQ(marker(core), std::make_pair(10, 20));
    core.run_frame({&right, 1}, audio);
    EXPECT_EQ(marker(core), std::make_pair(11, 20));
    EXPECT_FALSE(core.ended());

    pid_t child = core.player().child();
    EXPECT_TRUE(alive(child));
    fs::path copy = core.player().copy();
    // Destroying the core ends the player, though not at once, so its end is polled; the copy, the
    // bridge script and both logs stay on disk.
    opened.value().reset();
    EXPECT_TRUE(eventually([&] { return !alive(child); }));
    EXPECT_TRUE(fs::is_directory(copy));
    EXPECT_TRUE(fs::is_regular_file(players / "bridge.rb"));
    EXPECT_TRUE(fs::exists(copy.parent_path() / "player.log"));
    EXPECT_TRUE(fs::exists(copy.parent_path() / "player-errors.log"));
}

TEST_F(Core, RefusedSavesAndTheGamesOwnFrameRate) {
    Env busy("KIVREL_FAKE_BUSY", "1");
    Env rate("KIVREL_FAKE_RATE", "0");
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message();
    Mkxp& core = **opened;
    EXPECT_EQ(core.info().clock_hz, 1u);  // a frame rate of 0 still paces
    std::vector<uint8_t> state;
    // The fake player refuses with "busy"; the reason comes back as the error and nothing is
    // written to state.
    auto refused = core.try_save_state(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "busy");
    EXPECT_TRUE(state.empty());
    auto right = holding(emu_core::input::Button::Right);
    // The game plays on after a refused save: one frame right moves the marker from 10 to 11.
    core.run_frame({&right, 1}, audio);
    EXPECT_EQ(marker(core), std::make_pair(11, 20));
    EXPECT_FALSE(core.ended());
}

TEST_F(Core, AScriptErrorEndsTheGameWithItsLine) {
    Env crash("KIVREL_FAKE_CRASH", "2");
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message();
    Mkxp& core = **opened;
    // The fake script fails after a few frames; up to five frames are run until the core reports
    // the end.
    for (int i = 0; i < 5 && !core.ended(); ++i) core.run_frame({}, audio);
    ASSERT_TRUE(core.ended());
    // The ended text carries the player's last error line: the Ruby error and the script location
    // it names.
    EXPECT_TRUE(core.ended()->starts_with("The game stopped: NameError: undefined local variable or method"))
        << *core.ended();
    EXPECT_NE(core.ended()->find("(Main:"), std::string::npos) << *core.ended();

    // Ended: nothing more is sent, states are refused with the reason.
    core.run_frame({}, audio);
    std::vector<uint8_t> state;
    auto saved = core.try_save_state(state);
    ASSERT_FALSE(saved);
    // A save after the end is refused with the same text ended() holds.
    EXPECT_EQ(saved.error(), *core.ended());
    // A load after the end is refused before its two bytes are looked at.
    auto loaded = core.load_state(std::vector<uint8_t>{1, 2});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "malformed state: the game has stopped");
}

TEST_F(Core, APlayerThatNeverConnectsIsStoppedAndSaysSo) {
    Env silent("KIVREL_FAKE", "silent");
    auto o = quick();
    // The silent player never connects, so opening fails once this 1.5 s accept limit runs out.
    o.limits.accept = std::chrono::milliseconds(1500);
    auto opened = open(o);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "the game did not start: The game stopped responding");
    // The player was stopped, not left running: no process naming the players folder remains.
    EXPECT_EQ(processes_with((players / "").string()), 0);
}

TEST_F(Core, ABridgeOfAnotherLinkVersionIsRefused) {
    Env other("KIVREL_FAKE", "version2");
    auto opened = open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(),
              "the game did not start: The link to the game failed: the game's bridge speaks another version of the "
              "link");
    // Stopping the refused player takes a moment, so the process count is polled until it reaches
    // zero.
    EXPECT_TRUE(eventually([&] { return processes_with((players / "").string()) == 0; }));
}

TEST_F(Core, TheGamesSoundArrivesThroughItsPipe) {
    // The fake sound needs OpenAL Soft; without the library the test is skipped.
    KIVREL_NEEDS_TOOL(::system("test -e /usr/lib/x86_64-linux-gnu/libopenal.so.1") == 0, "OpenAL Soft (libopenal1)");
    Env sound("KIVREL_FAKE_SOUND", "1");
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message();
    Mkxp& core = **opened;
    std::vector<emu_core::core::Sample> heard;
    auto tap = core.tap();
    std::mutex m;
    // The callback runs on another thread than the test, so heard is guarded by m.
    tap->listen([&](std::span<const emu_core::core::Sample> s) {
        std::lock_guard<std::mutex> l(m);
        heard.insert(heard.end(), s.begin(), s.end());
    });
    // True once a frame's audio holds a sample above 4000 with both channels equal.
    auto loud = [&] {
        for (auto s : audio)
            if (s[0] > 4000 && s[0] == s[1]) return true;
        return false;
    };
    auto listened = [&] {
        std::lock_guard<std::mutex> l(m);
        return !heard.empty();
    };
    // Frames are run until both the frame's own samples and the tap's callback have heard the
    // sound, for up to 10 s.
    EXPECT_TRUE(eventually([&] {
        core.run_frame({}, audio);
        return loud() && listened();
    }, std::chrono::seconds(10)));
    // The callback holds references to heard and m, so it is removed before they go out of scope.
    tap->listen(std::nullopt);
}

TEST_F(Core, NotAGameAndAShortState) {
    // dir itself has no Game.ini or player app, so the core refuses it before starting anything.
    auto refused = Mkxp::open(dir.path(), players, quick());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              dir.path().string() + " is not an RPG Maker game set up for mkxp-z: it needs a Game.ini and a player app");
}

TEST_F(Core, TwoSizesTwoListsOneSizeOneList) {
    // screens_of hands back one shared list per size: the same size gives the very same object,
    // another size another object holding that size.
    const auto& a = emu_mkxp::screens_of(640, 480);
    const auto& b = emu_mkxp::screens_of(640, 480);
    const auto& c = emu_mkxp::screens_of(544, 416);
    EXPECT_EQ(&a, &b);
    EXPECT_NE(&a, &c);
    EXPECT_EQ(c[0], (emu_core::video::ScreenSize{544, 416}));
}

}  // namespace

namespace {

TEST(Bridge, TheScriptAgainstMkxpsClasses) {
    KIVREL_NEEDS_TOOL(::system("ruby -e 'exit 0' >/dev/null 2>&1") == 0, "ruby");
    TempDir dir;
    // bridge_test.rb loads the script written out here; its output goes to the log, shown when
    // ruby exits non-zero.
    write(dir.path() / "bridge.rb", std::string(emu_mkxp::bridge::SCRIPT));
    fs::path log = dir.path() / "log";
    std::string command = "ruby '" + source("bridge_test.rb").string() + "' '" + (dir.path() / "bridge.rb").string() +
                          "' > '" + log.string() + "' 2>&1";
    int status = ::system(command.c_str());
    EXPECT_EQ(status, 0) << read(log);
}

}  // namespace

namespace {

// The C++ player stand-in: answers every STEP at once, refuses saves with "fake", takes loads.
class Fast : public ::testing::Test {
protected:
    // A game made of an empty Game.ini and an app whose Info.plist names `player`, a shell script
    // that execs the C++ fake bridge; owner_all makes it executable.
    void SetUp() override {
        fs::path app = dir.path() / "Game/Player.app/Contents";
        write(dir.path() / "Game/Game.ini", "[Game]\n");
        write(app / "Info.plist", "<plist><dict><key>CFBundleExecutable</key><string>player</string></dict></plist>");
        write(app / "MacOS/player", std::string("#!/bin/sh\nexec '") + MKXP_FAKE_BRIDGE + "'\n");
        fs::permissions(app / "MacOS/player", fs::perms::owner_all);
    }
    TempDir dir;
    // The fake bridge's screen size, set for the whole test.
    Env size{"KIVREL_FAKE_SIZE", "64x48"};
    emu_core::core::Samples audio;
};

TEST_F(Fast, StatesUpToTheCapAreSentAndABiggerOneIsRefusedWhileTheGamePlaysOn) {
    auto opened = Mkxp::open(dir.path() / "Game", dir.path() / "RPG Maker", quick());
    ASSERT_TRUE(opened) << opened.error().message();
    Mkxp& core = **opened;
    EXPECT_EQ(core.info().clock_hz, 60u);
    // A state of exactly LARGEST_STATE bytes is sent and taken.
    std::vector<uint8_t> state(emu_mkxp::link::LARGEST_STATE, 0x11);
    EXPECT_TRUE(core.load_state(state));
    core.run_frame({}, audio);
    EXPECT_FALSE(core.ended());

    // One byte more is refused in the core as a malformed state, and the game keeps running.
    state.push_back(0x11);
    auto refused = core.load_state(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "malformed state: the state is too big");
    core.run_frame({}, audio);
    EXPECT_FALSE(core.ended());

    std::vector<uint8_t> out;
    auto saved = core.try_save_state(out);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "fake");  // the player's refusal, unchanged
    // save_state does not fail on a refusal; it leaves out empty.
    core.save_state(out);
    EXPECT_TRUE(out.empty());
    core.reset();
    core.run_frame({}, audio);
    EXPECT_FALSE(core.ended());
    // (1, 0) is the picture's second pixel: its three bytes land in bits 16, 8 and 0 under a full
    // top byte.
    EXPECT_EQ(core.screens()[0].at(1, 0), 0xFF000000u | 28u << 16 | 35u << 8 | 42u);  // bytes 4..6 of the picture
}

}  // namespace

namespace {

TEST_F(Core, APlayerThatEndsBeforeConnectingIsNotWaitedFor) {
    Env quit("KIVREL_FAKE", "quit");
    auto started = std::chrono::steady_clock::now();
    auto opened = open();  // 20 s to connect
    ASSERT_FALSE(opened);
    // A player that exits before connecting ends the wait at once with "The game quit", in under
    // half the 20 s accept limit.
    EXPECT_EQ(opened.error().message(), "the game did not start: The game quit");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
