// The app's side driving the real helper process with the fake core: frames through the shared
// block, input, sound, states, reset, render scale, the helper's end and its log.

#include <gtest/gtest.h>

#include <csignal>

#include "emu_3ds/three_ds.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using emu_3ds::ThreeDs;
using emu_3ds_test::read_file;
using emu_3ds_test::ScopedEnv;
using emu_3ds_test::TempDir;
using emu_3ds_test::write_file;
using emu_core::PlayerInput;
using B = emu_core::input::Button;

namespace {

struct Opened {
    TempDir dir;
    std::unique_ptr<ThreeDs> core;
};

emu_core::Result<std::unique_ptr<ThreeDs>, emu_3ds::OpenError> open_game(const TempDir& dir, const std::string& text,
                                                                         emu_3ds::link::Limits limits = {}) {
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("KIVREL_3DS_RENDERER", "software", 1);
    fs::path game = write_file(dir / "Game.3ds", text);
    fs::create_directories(dir / "console");
    return ThreeDs::open_with(game, dir / "data", dir / "console", HELPER, {FAKE_CORE, std::nullopt}, limits);
}

PlayerInput press(std::initializer_list<B> buttons, uint8_t tilt = 0) {
    PlayerInput in;
    for (B b : buttons) in.buttons.set(b, true);
    in.tilt = tilt;
    return in;
}

uint32_t top(const ThreeDs& core, uint32_t x, uint32_t y) { return core.screens()[0].at(x, y); }

}  // namespace

TEST(InputRecord, ButtonsPadAndTouch) {
    struct Case {
        PlayerInput input;
        uint16_t buttons;
        int16_t x, y;
    };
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
        EXPECT_EQ(r[6], 0);
    }
    PlayerInput touch;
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
    emu_core::core::Samples audio{{7, 7}};
    core.run_frame({}, audio);
    ASSERT_EQ(core.screens()[0].width, 400);
    ASSERT_EQ(core.screens()[1].width, 320);
    EXPECT_EQ(top(core, 100, 100), 0xFFFFFFFFu);  // the marker
    EXPECT_EQ(top(core, 0, 0), 0xFF203040u);
    EXPECT_EQ(core.screens()[1].at(0, 0), 0xFF102010u);
    ASSERT_EQ(audio.size(), 1u + 546u);  // appended, not replaced
    EXPECT_EQ(audio[0], (emu_core::core::Sample{7, 7}));
    EXPECT_EQ(audio[1], (emu_core::core::Sample{-3000, -3000}));

    std::vector<PlayerInput> right{press({B::Right})};
    for (int i = 0; i < 10; ++i) core.run_frame(right, audio);
    EXPECT_EQ(top(core, 120, 100), 0xFFFFFFFFu);
    EXPECT_NE(top(core, 100, 100), 0xFFFFFFFFu);
    std::vector<PlayerInput> tilted{press({B::Left}, 1)};  // the circle pad alone, half way
    for (int i = 0; i < 4; ++i) core.run_frame(tilted, audio);
    EXPECT_EQ(top(core, 116, 100), 0xFFFFFFFFu);

    PlayerInput touch;
    touch.touch = emu_core::input::Touch{100, 50};
    std::vector<PlayerInput> t{touch};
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
    core.run_frame(right, audio);
    std::vector<uint8_t> state{0xAA};
    ASSERT_TRUE(core.try_save_state(state));
    ASSERT_EQ(state.size(), 17u);  // appended after what the buffer held
    EXPECT_EQ(state[0], 0xAA);
    for (int i = 0; i < 5; ++i) core.run_frame(right, audio);
    ASSERT_TRUE(core.load_state(std::span(state).subspan(1)));
    core.run_frame({}, audio);
    EXPECT_EQ(top(core, 102, 100), 0xFFFFFFFFu);
    auto bad = core.load_state(std::vector<uint8_t>{1, 2, 3});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "the 3DS core could not load it");
    EXPECT_FALSE(core.ended());

    core.reset();
    core.run_frame({}, audio);
    EXPECT_EQ(top(core, 100, 100), 0xFFFFFFFFu);

    core.set_render_scale(2);
    core.run_frame({}, audio);
    ASSERT_EQ(core.screens()[0].width, 800);
    ASSERT_EQ(core.screens()[1].height, 480);
    EXPECT_EQ(top(core, 201, 201), 0xFFFFFFFFu);
    core.set_render_scale(9);  // the helper keeps it at 4
    core.run_frame({}, audio);
    EXPECT_EQ(core.screens()[0].width, 1600);
    core.set_texture_upscaling(2);
    EXPECT_FALSE(core.ended());

    std::vector<PlayerInput> start{press({B::Start})};
    core.run_frame(start, audio);
    EXPECT_TRUE(fs::exists(dir / "console" / "fake-save.bin"));
}

TEST(ThreeDsAdapter, AHelperThatDiesIsReportedAndStaysEnded) {
    TempDir dir;
    auto opened = open_game(dir, "");
    ASSERT_TRUE(opened) << opened.error().message();
    ThreeDs& core = **opened;
    emu_core::core::Samples audio;
    core.run_frame({}, audio);
    auto before = core.screens();
    ::kill(core.helper_pid(), SIGKILL);
    audio.clear();
    core.run_frame({}, audio);
    auto end = core.ended();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, "The 3DS core stopped (it closed the link). Its log is " + (dir / "data" / "helper.log").string() +
                        ".");
    core.run_frame({}, audio);
    EXPECT_TRUE(audio.empty());
    EXPECT_EQ(core.screens(), before);
    EXPECT_EQ(core.ended(), end);
    auto load = core.load_state(std::vector<uint8_t>(16));
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().text, "the game has stopped");
    std::vector<uint8_t> state;
    EXPECT_FALSE(core.try_save_state(state));
}

TEST(ThreeDsAdapter, AHelperThatStopsAnsweringIsKilledWhenTheGameCloses) {
    TempDir dir;
    emu_3ds::link::Limits limits;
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
    opened->reset();  // the helper still sleeps and ignores the quit
    EXPECT_TRUE(emu_3ds_test::gone_within(pid, 2000));
}

TEST(ThreeDsAdapter, OpeningFailuresAndTheLogOfEachOpening) {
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
        auto opened = open_game(dir, c.game);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, emu_3ds::OpenError::Kind::Game);
        EXPECT_EQ(opened.error().message(), c.message);
    }
    // Three openings: the log is the last one's, the previous log the one before.
    EXPECT_NE(read_file(dir / "data" / "helper.previous.log").find("3DS core says: This game needs"),
              std::string::npos) << read_file(dir / "data" / "helper.previous.log");
    EXPECT_EQ(read_file(dir / "data" / "helper.previous.log").find("playing"), std::string::npos);

    {
        auto warm = open_game(dir, "blank 3\n");
        ASSERT_TRUE(warm) << warm.error().message();
    }

    auto missing = ThreeDs::open_with(dir / "Game.3ds", dir / "data", dir / "console", HELPER,
                                      {dir / "no-core.so", std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("Could not open the 3DS core: ", 0), 0u) << missing.error().message();

    auto no_helper = ThreeDs::open_with(dir / "Game.3ds", dir / "data", dir / "console", dir / "nothing",
                                        {FAKE_CORE, std::nullopt});
    ASSERT_FALSE(no_helper);
    EXPECT_EQ(no_helper.error().message(), "the 3DS helper could not start: No such file or directory");
}

TEST(ThreeDsAdapter, ASecondHelperOnOneConsoleEndsInsteadOfSharingIt) {
    TempDir dir;
    auto first = open_game(dir, "");
    ASSERT_TRUE(first) << first.error().message();
    auto second = ThreeDs::open_with(dir / "Game.3ds", dir / "data2", dir / "console", HELPER, {FAKE_CORE, std::nullopt});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Another 3DS game is using this game's console: close it first.");
    EXPECT_NE(read_file(dir / "data2" / "helper.log").find("3DS helper: another helper still has the console's files"),
              std::string::npos);
}
