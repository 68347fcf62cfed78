// The app's side driving the real helper process with the fake core: frames through the shared
// block, input, sound, states, reset, render scale, the helper's end and its log.

#include <gtest/gtest.h>

#include <csignal>

#include "emu_3ds/three_ds.hpp"
#include "support.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;
using emu_3ds::ThreeDs;
using emu_3ds_test::read_file;
using emu_3ds_test::ScopedEnv;
using emu_3ds_test::TempDir;
using emu_3ds_test::write_file;
using emu_core::PlayerInput;
using B = emu_core::input::Button;

namespace {

// Opens the fake core through the real helper with the software renderer, writing the text as the
// game file; the fake core takes that text as commands such as "print", "hang 3" or "unload 300",
// and an empty text plays plainly.
emu_core::Result<std::unique_ptr<ThreeDs>, emu_3ds::OpenError> open_game(const TempDir& dir, const std::string& text,
                                                                         emu_3ds::link::Limits limits = {}) {
    return emu_3ds_test::open_fake(dir, text, "software", "Game.3ds", limits);
}

// Builds one player's input with the given buttons held and the tilt passed through as given; the
// record cases below show what a tilt of 1 does.
PlayerInput press(std::initializer_list<B> buttons, uint8_t tilt = 0) {
    PlayerInput in;
    for (B b : buttons) in.buttons.set(b, true);
    in.tilt = tilt;
    return in;
}

// Reads one pixel of the top screen, the first of the two the adapter shows, with alpha in the top
// byte as the expected values show.
uint32_t top(const ThreeDs& core, uint32_t x, uint32_t y) { return core.screens()[0].at(x, y); }

}  // namespace

// input_record packs one player into 11 little-endian bytes: buttons in bytes 0–1, circle pad x
// and y in 2–3 and 4–5, a touch flag in 6 and the touch point in 7–8 and 9–10; a null player gives
// all zeros.
TEST(InputRecord, ButtonsPadAndTouch) {
    struct Case {
        PlayerInput input;
        uint16_t buttons;
        int16_t x, y;
    };
    // The d-pad also drives the circle pad: a diagonal gives 23170 on each axis, 32767 times about
    // 0.7071, with down as positive y; with tilt 1 the pad is halved to 11585 and no d-pad bit is
    // sent; opposite directions cancel on the pad while both their bits stay set.
    const Case cases[] = {
        {press({B::Right, B::Down}), 0x00A0, 23170, 23170},
        {press({B::Right, B::Down}, 1), 0x0000, 11585, 11585},
        {press({B::Up, B::Down}), 0x0030, 0, 0},
        {press({B::Left}), 0x0040, -32767, 0},
        {press({B::A, B::B, B::X, B::Y, B::L, B::R, B::Zl, B::Zr, B::Select, B::Start}), 0x3F0F, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = emu_3ds::input_record(&c.input);
        EXPECT_EQ(uint16_t(r[0] | r[1] << 8), c.buttons);
        EXPECT_EQ(int16_t(r[2] | r[3] << 8), c.x);
        EXPECT_EQ(int16_t(r[4] | r[5] << 8), c.y);
        // Byte 6 stays 0 whenever no touch is given, so the touch point bytes are not read.
        EXPECT_EQ(r[6], 0);
    }
    PlayerInput touch;
    // 319 by 239 is the bottom screen's far corner, so both coordinates need their high byte.
    touch.touch = emu_core::input::Touch{319, 239};
    auto r = emu_3ds::input_record(&touch);
    EXPECT_EQ(r[6], 1);
    EXPECT_EQ(r[7] | r[8] << 8, 319);
    EXPECT_EQ(r[9] | r[10] << 8, 239);
    auto none = emu_3ds::input_record(nullptr);
    EXPECT_EQ(none, (std::array<uint8_t, 11>{}));
}

TEST(ThreeDsAdapter, PlaysFramesWithInputSoundAndTouch) {
    TempDir dir;
    auto opened = open_game(dir, "print\n");
    ASSERT_TRUE(opened) << opened.error().message();
    ThreeDs& core = **opened;
    // The buffer already holds one sample so the test can tell that run_frame appends rather than
    // replaces.
    emu_core::core::Samples audio{{7, 7}};
    core.run_frame({}, audio);
    ASSERT_EQ(core.screens()[0].width, 400);
    ASSERT_EQ(core.screens()[1].width, 320);
    EXPECT_EQ(top(core, 100, 100), 0xFFFFFFFFu);  // the marker
    // Away from the marker the fake core fills each screen with a single colour of its own.
    EXPECT_EQ(top(core, 0, 0), 0xFF203040u);
    EXPECT_EQ(core.screens()[1].at(0, 0), 0xFF102010u);
    ASSERT_EQ(audio.size(), 1u + 546u);  // appended, not replaced
    EXPECT_EQ(audio[0], (emu_core::core::Sample{7, 7}));
    // Each of the 546 new samples is -3000 on both channels.
    EXPECT_EQ(audio[1], (emu_core::core::Sample{-3000, -3000}));

    // With Right held the marker moves 2 pixels a frame: 100 plus 10 times 2 gives 120.
    std::vector<PlayerInput> right{press({B::Right})};
    for (int i = 0; i < 10; ++i) core.run_frame(right, audio);
    EXPECT_EQ(top(core, 120, 100), 0xFFFFFFFFu);
    EXPECT_NE(top(core, 100, 100), 0xFFFFFFFFu);
    std::vector<PlayerInput> tilted{press({B::Left}, 1)};  // the circle pad alone, half way
    // Half tilt moves it one pixel a frame to the left: 120 minus 4 gives 116.
    for (int i = 0; i < 4; ++i) core.run_frame(tilted, audio);
    EXPECT_EQ(top(core, 116, 100), 0xFFFFFFFFu);

    PlayerInput touch;
    touch.touch = emu_core::input::Touch{100, 50};
    std::vector<PlayerInput> t{touch};
    // A touch at (100, 50) makes the fake core paint the bottom screen red one pixel down and
    // right of it, at (101, 51).
    core.run_frame(t, audio);
    EXPECT_EQ(core.screens()[1].at(101, 51), 0xFFFF0000u);
    EXPECT_FALSE(core.ended());
    // What the core printed went to the log, never into the link.
    EXPECT_NE(read_file(dir / "data" / "helper.log").find("fake core: this line goes to standard output"),
              std::string::npos);
}

TEST(ThreeDsAdapter, StatesResetScaleAndSaves) {
    TempDir dir;
    auto opened = open_game(dir, "");
    ASSERT_TRUE(opened) << opened.error().message();
    ThreeDs& core = **opened;
    emu_core::core::Samples audio;
    std::vector<PlayerInput> right{press({B::Right})};
    // One frame with Right puts the marker at 102 before the state is taken.
    core.run_frame(right, audio);
    std::vector<uint8_t> state{0xAA};
    ASSERT_TRUE(core.try_save_state(state));
    ASSERT_EQ(state.size(), 17u);  // appended after what the buffer held
    EXPECT_EQ(state[0], 0xAA);
    // Five more frames move the marker on, so the load has something to undo.
    for (int i = 0; i < 5; ++i) core.run_frame(right, audio);
    // The leading 0xAA is cut off so only the 16 bytes the helper made are given back.
    ASSERT_TRUE(core.load_state(std::span(state).subspan(1)));
    core.run_frame({}, audio);
    // The frame after the load starts from the saved 102 and, with no input, stays there.
    EXPECT_EQ(top(core, 102, 100), 0xFFFFFFFFu);
    // A state the core rejects is reported with a fixed text but leaves the game running.
    auto bad = core.load_state(std::vector<uint8_t>{1, 2, 3});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "the 3DS core could not load it");
    EXPECT_FALSE(core.ended());

    // Reset puts the marker back at its starting place of 100.
    core.reset();
    core.run_frame({}, audio);
    EXPECT_EQ(top(core, 100, 100), 0xFFFFFFFFu);

    // The scale multiplies both screens: 400 times 2 is 800 and 240 times 2 is 480, and the
    // marker's place scales with them.
    core.set_render_scale(2);
    core.run_frame({}, audio);
    ASSERT_EQ(core.screens()[0].width, 800);
    ASSERT_EQ(core.screens()[1].height, 480);
    EXPECT_EQ(top(core, 201, 201), 0xFFFFFFFFu);
    core.set_render_scale(9);  // the helper keeps it at 4
    core.run_frame({}, audio);
    // 1600 is 400 times 4, the largest scale the helper keeps.
    EXPECT_EQ(core.screens()[0].width, 1600);
    // Texture upscaling is only checked not to end the game.
    core.set_texture_upscaling(2);
    EXPECT_FALSE(core.ended());

    std::vector<PlayerInput> start{press({B::Start})};
    // Pressing Start makes the fake core write its save into the console folder.
    core.run_frame(start, audio);
    EXPECT_TRUE(fs::exists(dir / "console" / "fake-save.bin"));
}

TEST(ThreeDsAdapter, AHelperThatDiesIsReportedAndStaysEnded) {
    TempDir dir;
    auto opened = open_game(dir, "");
    ASSERT_TRUE(opened) << opened.error().message();
    ThreeDs& core = **opened;
    emu_core::core::Samples audio;
    // The screens of this frame are the ones the adapter must keep showing once the helper has
    // gone.
    core.run_frame({}, audio);
    auto before = core.screens();
    ::kill(core.helper_pid(), SIGKILL);
    // Once the helper has died the next frame's write finds no reader; before that the frame goes
    // out and the reader sees the link close. Waiting makes the reason one of the two for certain.
    ASSERT_TRUE(emu_3ds_test::dead_within(core.helper_pid(), 10000));
    // Cleared so the check below sees only what frames after the kill added.
    audio.clear();
    core.run_frame({}, audio);
    auto end = core.ended();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, "The 3DS core stopped (" + emu_os::IoError::from_errno(EPIPE).message() + "). Its log is " +
                        (dir / "data" / "helper.log").string() + ".");
    // Once ended, frames add no sound, keep the last screens and leave the end text unchanged.
    core.run_frame({}, audio);
    EXPECT_TRUE(audio.empty());
    EXPECT_EQ(core.screens(), before);
    EXPECT_EQ(core.ended(), end);
    // Even a 16-byte state, the size a save produces, is refused with the stopped text.
    auto load = core.load_state(std::vector<uint8_t>(16));
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().text, "the game has stopped");
    std::vector<uint8_t> state;
    EXPECT_FALSE(core.try_save_state(state));
}

TEST(ThreeDsAdapter, AHelperThatStopsAnsweringIsKilledWhenTheGameCloses) {
    TempDir dir;
    emu_3ds::link::Limits limits;
    // A one second answer limit lets the hang end the game within the three frames below;
    // exit_millis bounds how long closing waits for an orderly end before killing.
    limits.answer_seconds = 1;
    limits.exit_millis = 300;
    auto opened = open_game(dir, "hang 3\n", limits);
    ASSERT_TRUE(opened) << opened.error().message();
    pid_t pid = (*opened)->helper_pid();
    emu_core::core::Samples audio;
    for (int i = 0; i < 3; ++i) (*opened)->run_frame({}, audio);
    auto end = (*opened)->ended();
    ASSERT_TRUE(end);
    EXPECT_NE(end->find("(it did not answer for 1 seconds)"), std::string::npos) << *end;
    opened->reset();  // the helper still sleeps and ignores the quit: it is killed
    // reaped checks the process has gone and been waited for.
    EXPECT_TRUE(emu_3ds_test::reaped(pid));
}

// Closing the game waits for the helper's orderly end: once the core is gone the helper has ended and
// been reaped, and the save it writes as the game is unloaded is on disk. A test's folder removed next
// is removed whole.
TEST(ThreeDsAdapter, ClosingWaitsForTheHelperToEnd) {
    TempDir dir;
    auto opened = open_game(dir, "unload 300\n");
    ASSERT_TRUE(opened) << opened.error().message();
    pid_t pid = (*opened)->helper_pid();
    emu_core::core::Samples audio;
    (*opened)->run_frame({}, audio);
    // Nothing is saved while playing; the save appears only as the game unloads.
    ASSERT_FALSE(fs::exists(dir / "console" / "fake-save.bin"));
    // Destroying the adapter blocks until the helper exits, so the checks after it need no
    // waiting.
    opened->reset();
    EXPECT_TRUE(emu_3ds_test::reaped(pid));
    EXPECT_TRUE(fs::exists(dir / "console" / "fake-save.bin"));
}

TEST(ThreeDsAdapter, OpeningFailuresAndTheLogOfEachOpening) {
    // All three openings share one data folder so the log rotation can be checked after them.
    TempDir dir;
    struct Case {
        std::string game;
        std::string message;
    };
    const Case cases[] = {
        {"api 2\n", "The 3DS core speaks another libretro version."},
        {"refuse This game needs a newer core.\n", "This game needs a newer core."},
        {"blank 20\n", "Azahar could not start this game."},
    };
    for (const auto& c : cases) {
        // Each failure is of the Game kind, carrying the helper's own text or the text the core
        // refused with.
        auto opened = open_game(dir, c.game);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, emu_3ds::OpenError::Kind::Game);
        EXPECT_EQ(opened.error().message(), c.message);
    }
    // Three openings: the log is the last one's, the previous log the one before.
    EXPECT_NE(read_file(dir / "data" / "helper.previous.log").find("3DS core says: This game needs"),
              std::string::npos) << read_file(dir / "data" / "helper.previous.log");
    // The refused opening never reached play, so its log holds no "playing" line.
    EXPECT_EQ(read_file(dir / "data" / "helper.previous.log").find("playing"), std::string::npos);

    {
        // A successful opening after the failures, closed at the end of its scope before the next
        // openings.
        auto warm = open_game(dir, "blank 3\n");
        ASSERT_TRUE(warm) << warm.error().message();
    }

    // A core library path that does not exist fails; rfind at position 0 checks only the message's
    // prefix.
    auto missing = ThreeDs::open_with(dir / "Game.3ds", dir / "data", dir / "console", HELPER,
                                      {dir / "no-core.so", std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("Could not open the 3DS core: ", 0), 0u) << missing.error().message();

    // A helper path that does not exist surfaces the system's error text for the failed start.
    auto no_helper = ThreeDs::open_with(dir / "Game.3ds", dir / "data", dir / "console", dir / "nothing",
                                        {FAKE_CORE, std::nullopt});
    ASSERT_FALSE(no_helper);
    EXPECT_EQ(no_helper.error().message(), "the 3DS helper could not start: No such file or directory");
}

TEST(ThreeDsAdapter, ASecondHelperOnOneConsoleEndsInsteadOfSharingIt) {
    TempDir dir;
    auto first = open_game(dir, "");
    ASSERT_TRUE(first) << first.error().message();
    // Same console folder but its own data folder, so the second helper's log in data2 tells why
    // it refused.
    auto second = ThreeDs::open_with(dir / "Game.3ds", dir / "data2", dir / "console", HELPER, {FAKE_CORE, std::nullopt});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Another 3DS game is using this game's console: close it first.");
    EXPECT_NE(read_file(dir / "data2" / "helper.log").find("3DS helper: another helper still has the console's files"),
              std::string::npos);
}

namespace {

// Two lowercase hex digits per byte, the form in which the script's send lines carry their
// payloads.
std::string hex(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
}

// Python starts slowly on a busy machine: the limits are generous but for the hello that never comes.
emu_core::Result<std::unique_ptr<ThreeDs>, emu_3ds::OpenError> scripted(const TempDir& dir, const std::string& script,
                                                                        std::optional<fs::path> moltenvk = {},
                                                                        uint32_t hello_seconds = 60) {
    // Ignoring SIGPIPE makes a write to a helper that has gone fail with EPIPE instead of ending
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    emu_3ds::link::Limits limits;
    limits.hello_seconds = hello_seconds;
    limits.answer_seconds = 20;
    limits.exit_millis = 200;
    fs::path game = write_file(dir / "script.txt", script);
    // The scripted helper replays the script given as the game file, with the fake core and the
    // optional Vulkan library path.
    return ThreeDs::open_with(game, dir / "data", dir / "console", SCRIPTED_HELPER, {FAKE_CORE, moltenvk}, limits);
}

}  // namespace

TEST(ThreeDsLink, HellosThatDoNotOpenTheGame) {
    TempDir dir;
    struct Case {
        std::string script;
        std::string message;
    };
    // A type 6 message in place of the hello becomes the opening error as it stands, while any
    // other type is named by its number.
    const Case cases[] = {
        {"hello 03\n", "the 3DS helper could not start: it speaks another version of the link"},
        {"hello 0200\n", "the 3DS helper could not start: it speaks another version of the link"},
        {"send 3 0300\n", "the 3DS helper could not start: it said 3 for hello"},
        {"send 6 " + hex("The game card is missing.") + "\n", "The game card is missing."},
        {"exit\n", "the 3DS helper could not start: it closed the link"},
    };
    for (const auto& c : cases) {
        auto opened = scripted(dir, c.script);
        ASSERT_FALSE(opened) << c.script;
        EXPECT_EQ(opened.error().message(), c.message);
    }
    // A script that only reads never says hello; the one second limit makes that fail quickly.
    auto silent = scripted(dir, "read\n", std::nullopt, 1);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "the 3DS helper could not start: it did not answer for 1 seconds");
    EXPECT_TRUE(scripted(dir, "hello 0300ff\n"));  // the rest of the hello is not read
}

TEST(ThreeDsLink, FrameAnswersSizesSoundAndBrokenHeads) {
    TempDir dir;
    // Each frame line gives top width and height, bottom width and height and a sample count; the
    // last is marked short and is reported as a broken frame.
    auto opened = scripted(dir, "hello 0300\nframe 800 480 320 240 0\nframe 400 240 320 240 3\n"
                                "frame 400 240 320 240 2 short\n");
    ASSERT_TRUE(opened) << opened.error().message();
    ThreeDs& core = **opened;
    emu_core::core::Samples audio;
    core.run_frame({}, audio);
    auto screens = core.screens();
    ASSERT_EQ(screens[0].width, 800);
    ASSERT_EQ(screens[0].height, 480);
    // The scripted pixels count up from 0 with alpha set to FF, so pixel (1, 0) is 1.
    EXPECT_EQ(screens[0].at(1, 0), 0xFF000001u);
    EXPECT_EQ(screens[1].at(0, 0), 0xFF000000u + 800 * 480);  // the bottom screen right after the top
    EXPECT_TRUE(audio.empty());
    core.run_frame({}, audio);
    EXPECT_EQ(core.screens()[0].width, 400);
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_EQ(audio[2], (emu_core::core::Sample{1, 2}));
    core.run_frame({}, audio);
    ASSERT_TRUE(core.ended());
    EXPECT_EQ(*core.ended(), "The 3DS core stopped (the 3DS helper sent a broken frame). Its log is " +
                                 (dir / "data" / "helper.log").string() + ".");
    // The broken frame added no sound to what the earlier frames left.
    EXPECT_EQ(audio.size(), 3u);

    // Twelve zero bytes in a type 2 answer are too few for a frame, a type 4 answer is out of
    // place, and a type 6 answer's text becomes the end message without the stopped wrapper.
    for (const auto& [script, reason] : std::vector<std::pair<std::string, std::string>>{
             {"hello 0300\nread\nsend 2 " + std::string(24, '0') + "\n", "the 3DS helper sent a broken frame"},
             {"hello 0300\nread\nsend 4\n", "it said 4 where 2 was due"},
             {"hello 0300\nread\nsend 6 " + hex("Out of memory.") + "\n", ""}}) {
        auto o = scripted(dir, script);
        ASSERT_TRUE(o) << o.error().message();
        (*o)->run_frame({}, audio);
        ASSERT_TRUE((*o)->ended());
        if (reason.empty()) EXPECT_EQ(*(*o)->ended(), "Out of memory.");
        else EXPECT_NE((*o)->ended()->find("(" + reason + ")"), std::string::npos) << *(*o)->ended();
    }
}

TEST(ThreeDsLink, FrameSizesAreMatchedWithTheirPixelsBeforeScreensAreMade) {
    std::array<emu_core::video::Frame, 2> screens{emu_core::video::Frame(400, 240), emu_core::video::Frame(320, 240)};
    emu_core::core::Samples audio;
    // A head asking for two 65535 x 65535 screens (16 GiB each), its pixels said to follow it or to be in
    // the shared block: broken, and the screens stay as they were.
    std::vector<uint8_t> head{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1};
    // 4096 bytes fall far short of either screen's pixels.
    const std::vector<uint8_t> block(4096);
    for (uint8_t in_message : {1, 0}) {
        head[12] = in_message;
        EXPECT_FALSE(emu_3ds::read_frame(head, block, screens, audio));
        EXPECT_EQ(screens[0].width, 400);
        EXPECT_EQ(screens[0].pixels.size(), 400u * 240);
        EXPECT_EQ(screens[1].pixels.size(), 320u * 240);
    }
    // Screens of no pixels take none.
    const std::vector<uint8_t> empty{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // With every size zero no block is needed, none is passed, and both screens are emptied.
    EXPECT_TRUE(emu_3ds::read_frame(empty, std::nullopt, screens, audio));
    EXPECT_TRUE(screens[0].pixels.empty());
    EXPECT_TRUE(screens[1].pixels.empty());
    EXPECT_TRUE(audio.empty());
}

TEST(ThreeDsLink, RefusedStatesKeepTheGameGoing) {
    TempDir dir;
    // The script refuses the first save and first load with this text, refuses a second load with
    // "Busy.", answers a save with three bytes and a last save with a frame.
    const std::string no_title =
        "Save states don't work for this homebrew game: Azahar's core can't load them for a game without a title ID";
    auto opened = scripted(dir, "hello 0300\nread\nsend 5 " + hex(no_title) + "\nread\nsend 5 " + hex(no_title) +
                                    "\nread\nsend 5 " + hex("Busy.") + "\nread\nsend 3 010203\nread\nsend 2\n");
    ASSERT_TRUE(opened) << opened.error().message();
    ThreeDs& core = **opened;
    std::vector<uint8_t> out{9};
    auto saved = core.try_save_state(out);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), no_title);
    // A refused save leaves the output untouched.
    EXPECT_EQ(out, std::vector<uint8_t>{9});
    auto loaded = core.load_state(std::vector<uint8_t>{1});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, no_title);
    loaded = core.load_state(std::vector<uint8_t>{1});
    ASSERT_FALSE(loaded);
    // The second refusal's own text is not shown; the generic load failure is.
    EXPECT_EQ(loaded.error().text, "the 3DS core could not load it");
    EXPECT_FALSE(core.ended());
    core.save_state(out);
    // The accepted save appends its three bytes after the 9 already there.
    EXPECT_EQ(out, (std::vector<uint8_t>{9, 1, 2, 3}));
    auto wrong = core.try_save_state(out);
    ASSERT_FALSE(wrong);
    // A frame sent in answer to a save is reported as a wrong answer through try_save_state's
    // error.
    EXPECT_NE(wrong.error().find("(it said 2 for a state)"), std::string::npos) << wrong.error();
}

TEST(ThreeDsLink, TheVulkanLibrarysLogLevel) {
    TempDir dir;
    // The script answers the read with the variable's value as refusal text, which try_save_state
    // returns as its error.
    const std::string script = "hello 0300\nread\nenv MVK_CONFIG_LOG_LEVEL\n";
    std::vector<uint8_t> out;
    {
        ScopedEnv unset("MVK_CONFIG_LOG_LEVEL", std::nullopt);
        auto none = scripted(dir, script);
        ASSERT_TRUE(none);
        EXPECT_EQ((*none)->try_save_state(out).error(), "unset");  // without a library path nothing is set
        auto with = scripted(dir, script, fs::path("/opt/vk/libMoltenVK.so"));
        ASSERT_TRUE(with);
        // Given a library path, the adapter sets the level to 1 when the user has not set one.
        EXPECT_EQ((*with)->try_save_state(out).error(), "1");
    }
    ScopedEnv user("MVK_CONFIG_LOG_LEVEL", "3");
    auto kept = scripted(dir, script, fs::path("/opt/vk/libMoltenVK.so"));
    ASSERT_TRUE(kept);
    // A level the user already set is passed on unchanged.
    EXPECT_EQ((*kept)->try_save_state(out).error(), "3");
}

TEST(ThreeDsAdapter, WarmUpFramesAndOpeningWithThePinsInForce) {
    TempDir dir;
    fs::create_directories(dir / "data" / "fake-1");
    // The core is placed where the pins' folder and library names point, so opening finds it
    // already installed.
    fs::copy_file(FAKE_CORE, dir / "data" / "fake-1" / "fake_libretro.so");
    fs::path pins = write_file(dir / "pins.toml", "[core]\nname = \"the 3DS core\"\naddress = \"https://127.0.0.1:9/x.zip\"\n"
                                                  "digest = \"00\"\nfolder = \"fake-1\"\nlibrary = \"fake_libretro.so\"\n"
                                                  "size = 1\n");
    ScopedEnv env("KIVREL_3DS_PINS", pins.string());
    ScopedEnv drawing("KIVREL_3DS_RENDERER", "software");
    std::signal(SIGPIPE, SIG_IGN);
    fs::path game = write_file(dir / "Game.3ds", "blank 2\n");
    fs::create_directories(dir / "console");
    auto opened = ThreeDs::open(game, dir / "data", dir / "console", HELPER);  // installed: nothing is fetched
    ASSERT_TRUE(opened) << opened.error().message();
    std::vector<uint8_t> state;
    ASSERT_TRUE((*opened)->try_save_state(state));
    ASSERT_EQ(state.size(), 16u);
    EXPECT_EQ(state[12], 3);  // the third warm-up frame showed the first picture

    // A pins file with an empty core table is refused as an Install error.
    ScopedEnv broken("KIVREL_3DS_PINS", write_file(dir / "bad.toml", "[core]\n").string());
    auto refused = ThreeDs::open(game, dir / "data", dir / "console", HELPER);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, emu_3ds::OpenError::Kind::Install);
}
