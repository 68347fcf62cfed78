// The main window's action handlers and its handling of session events, with a session that
// records what it is sent, and the names and values a game's start derives.

#include <filesystem>
#include <fstream>
#include <variant>

#include <gtest/gtest.h>

#include "../common/temp_dir.hpp"
#include "../support/bare_session.hpp"
#include "app/actions.hpp"
#include "library_view/library_view.hpp"
#include "uifw/test.hpp"
#include "view/emulator_view.hpp"
#include "view/opening/names.hpp"
#include "game/starting.hpp"

using kivrel::emulator::Command;
using kivrel::emulator::Event;
using kivrel::view::EmulatorView;
namespace fs = std::filesystem;
namespace app = kivrel::app;
using namespace std::chrono_literals;

namespace {

// Turns a command into the short text the tests compare. Kinds not listed give an empty string,
// which the tap below drops, so only these kinds are recorded.
std::string describe(const Command& c) {
    return std::visit(
        [](const auto& k) -> std::string {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, Command::TogglePause>) return "TogglePause";
            if constexpr (std::is_same_v<T, Command::Reset>) return "Reset";
            if constexpr (std::is_same_v<T, Command::SaveState>) return "SaveState " + std::to_string(k.slot);
            if constexpr (std::is_same_v<T, Command::LoadState>) return "LoadState " + std::to_string(k.slot);
            if constexpr (std::is_same_v<T, Command::Screenshot>) return "Screenshot";
            if constexpr (std::is_same_v<T, Command::ToggleRecording>) return "ToggleRecording";
            if constexpr (std::is_same_v<T, Command::SaveCheckpoint>) return "SaveCheckpoint " + std::to_string(k.slot);
            if constexpr (std::is_same_v<T, Command::Speed>)
                return k.factor ? "Speed " + std::to_string(*k.factor).substr(0, 3) : "Speed unlimited";
            if constexpr (std::is_same_v<T, Command::Debug>) {
                // Only the Continue and Pause debugger requests are told apart; any other debugger
                // request reads "Debug".
                if (std::holds_alternative<kivrel::debugger::Command::Continue>(k.request.kind)) return "Continue";
                if (std::holds_alternative<kivrel::debugger::Command::Pause>(k.request.kind)) return "Pause";
                return "Debug";
            }
            return "";
        },
        c.kind);
}

// Each test gets its own home directory, its own test app and an EmulatorView window opened by
// open(); commands sent to a running session are collected in sent.
class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs and tests out of each other's files.
        // Anything a previous run left is removed first.
        dir = fs::temp_directory_path() / ("kivrel-handlers-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(config());
        // Points the app at the test's home; resetting the ScopedEnv in TearDown puts the variable
        // back.
        home_env.emplace("KIVREL_HOME", (dir / "home").string());
        // Games are never looked up on the network here.
        kivrel::library_view::LibraryView::Options library;
        library.look_up_job = [](const auto&, const auto&, auto&, const auto&) {};
        // Stored as an app global before any window opens, so it is already there when a library
        // view is created.
        t.app().set_global(std::move(library));
    }
    void TearDown() override {
        home_env.reset();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        fs::remove_all(dir, ec);
    }
    // Settings and the library file live here. SetUp creates it, so a test can write library.toml
    // before open().
    fs::path config() const { return dir / "home/Library/Application Support/kivrel"; }

    void open() {
        // An 800x600 window whose root is a fresh EmulatorView with no game running.
        h = t.open_window<EmulatorView>({800, 600}, 1, [](uifw::Window& w, uifw::App& app) {
            return app.new_entity<EmulatorView>(
                [&](EmulatorView::Cx& cx) { return EmulatorView::create({}, std::nullopt, w, cx); });
        });
    }
    template <class F>
    void update(F f) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) { f(v, w, cx); });
        // Pending tasks run to completion, so the effects of the change have settled before the
        // test looks.
        t.run_until_parked();
    }
    // A session without an emulation thread whose commands are recorded.
    void run(emu_core::System system = emu_core::System::Gb) {
        update([&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
            v.game.run(kivrel_test::bare_session(system, dir));
            // Every command the view sends is described and recorded in the order it was sent.
            v.command_tap = [this](const Command& c) {
                if (auto d = describe(c); !d.empty()) sent.push_back(d);
            };
            // Focus on the view lets key events such as escape reach it.
            w.focus(v.focus);
            cx.notify();
        });
        t.draw();
        // Cleared after the draw, so sent holds only what the test's own actions cause.
        sent.clear();
    }
    void act(const uifw::Action& a) {
        t.dispatch_action(*t.app().window(h.id()), a);
        t.run_until_parked();
    }
    // Handled, then drawn as the window would at once (a notice's time starts as it shows).
    void event(Event e) {
        update([&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { v.handle_event(e, cx); });
        t.draw();
    }
    const EmulatorView& view() { return h.root().read(t.app()); }
    // An empty string when no notice is shown, so it compares directly with expected text.
    std::string notice() { return view().notice().value_or(""); }
    kivrel::settings::Settings saved() {
        // Read back from settings.toml on each call, so a check sees what reached the disk rather
        // than what the view holds.
        auto s = kivrel::settings::Settings::load(config() / "settings.toml");
        EXPECT_TRUE(s);
        return s ? *s : kivrel::settings::Settings{};
    }

    fs::path dir;
    std::optional<kivrel_test::ScopedEnv> home_env;
    uifw::test::TestApp t;
    uifw::WindowHandle<EmulatorView> h;
    std::vector<std::string> sent;
};

}  // namespace

TEST_F(Handlers, GameCommandsGoToTheSessionInOrder) {
    open();
    act(app::TogglePause{});
    act(app::LoadState{});
    EXPECT_FALSE(view().notice());  // no game: nothing sent, nothing shown

    run();
    act(app::TogglePause{});
    act(app::Reset{});
    act(app::SaveState{});
    // The save goes to slot 1. NextStateSlot moves the slot to 2, so the load that follows names
    // slot 2.
    act(app::NextStateSlot{});
    act(app::LoadState{});
    act(app::SaveScreenshot{});
    act(app::ToggleRecording{});
    EXPECT_EQ(sent, (std::vector<std::string>{"TogglePause", "Reset", "SaveState 1", "LoadState 2", "Screenshot",
                                              "ToggleRecording"}));

    // With the in-game menu open, pausing only closes it and resumes; saving leaves it open.
    t.key_down(*t.app().window(h.id()), "escape");
    // Escape opens the in-game menu while a game runs.
    ASSERT_TRUE(view().game_menu);
    sent.clear();
    act(app::SaveState{});
    EXPECT_TRUE(view().game_menu);
    act(app::TogglePause{});
    EXPECT_FALSE(view().game_menu);
    // The save goes to the current slot, 2. Pausing with the menu open sends a debugger Continue
    // to resume, not a TogglePause.
    EXPECT_EQ(sent, (std::vector<std::string>{"SaveState 2", "Continue"}));
}

TEST_F(Handlers, SpeedActionsTellTheirStateAndAreSaved) {
    open();
    act(app::ToggleFastForward{});
    EXPECT_EQ(notice(), "Fast-forward on");
    // Each toggle is written to settings.toml at once and shown as a notice.
    EXPECT_TRUE(saved().fast_forward_on);
    act(app::ToggleFastForward{});
    EXPECT_EQ(notice(), "Fast-forward off");
    EXPECT_FALSE(saved().fast_forward_on);
    act(app::ToggleSlowMotion{});
    EXPECT_EQ(notice(), "Slow motion on");
    EXPECT_TRUE(saved().slow_motion_on);
    act(app::ToggleSlowMotion{});
    EXPECT_EQ(notice(), "Slow motion off");

    // Whole factors lose their decimals (3×), others keep them (2.5×), and nullopt reads
    // Unlimited. Each value is saved.
    const std::pair<std::optional<double>, const char*> speeds[] = {
        {std::nullopt, "Fast-forward speed: Unlimited"}, {3.0, "Fast-forward speed: 3×"},
        {2.5, "Fast-forward speed: 2.5×"}, {2.0, "Fast-forward speed: 2×"}};
    for (const auto& [speed, text] : speeds) {
        act(app::SetFastForward(speed));
        EXPECT_EQ(notice(), text);
        EXPECT_EQ(saved().fast_forward, speed);
    }

    // While fast-forward is in effect a new speed reaches the session at once; otherwise not.
    run();
    // Fast-forward was toggled on and then off above, so it is off here and the new speed is only
    // stored.
    act(app::SetFastForward(4.0));
    EXPECT_TRUE(sent.empty());
    act(app::ToggleFastForward{});
    // Turning fast-forward on sends the stored speed, 4.0.
    EXPECT_EQ(sent.back(), "Speed 4.0");
    act(app::SetFastForward(std::nullopt));
    // With fast-forward on, a new speed reaches the session at once.
    EXPECT_EQ(sent.back(), "Speed unlimited");
}

TEST_F(Handlers, WindowControlsFlipAndAreSaved) {
    open();
    ASSERT_TRUE(view().settings.controls);
    // Controls start on. One toggle turns them off and saves that, with no notice.
    act(app::ToggleWindowControls{});
    EXPECT_FALSE(view().settings.controls);
    EXPECT_FALSE(saved().controls);
    EXPECT_FALSE(view().notice());
}

TEST_F(Handlers, AddingGamesPromptsForSeveralPaths) {
    open();
    act(app::AddGameFolders{});
    act(app::AddToLibrary{});
    std::vector<std::string> prompts;
    // Of all recorded platform calls, only those starting with prompt_for_paths are kept; each
    // action asks once for several directories.
    for (const auto& c : t.recorded_calls())
        if (c.rfind("prompt_for_paths", 0) == 0) prompts.push_back(c);
    EXPECT_EQ(prompts, (std::vector<std::string>{"prompt_for_paths directories multiple",
                                                 "prompt_for_paths directories multiple"}));
}

TEST_F(Handlers, GameInfoAndRemoveActOnTheLibrary) {
    // Two games are written before the window opens, so the library view loads both when it
    // starts.
    std::ofstream(config() / "library.toml") << "[[game]]\npath = \"/games/a.gb\"\nplatform = \"gb\"\ncrc32 = \"00000001\"\ntitle = \"Alpha\"\n"
                                                "[[game]]\npath = \"/games/b.gb\"\nplatform = \"gb\"\ncrc32 = \"00000002\"\ntitle = \"Beta\"\n";
    open();
    t.draw();
    auto library = [&]() -> const kivrel::library_view::LibraryView& {
        return view().library_screen->read(t.app());
    };
    ASSERT_EQ(library().library.size(), 2u);
    ASSERT_TRUE(*library().chosen_bounds);

    // GameInfo toggles the menu: the first call opens it, the second closes it.
    act(app::GameInfo{});
    ASSERT_TRUE(library().menu);
    act(app::GameInfo{});
    EXPECT_FALSE(library().menu);

    // With a menu open, its own game goes.
    update([&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
        v.library_view(cx).update(cx.app(), [](kivrel::library_view::LibraryView& l,
                                               kivrel::library_view::LibraryView::Cx& lcx) {
            // The menu is opened for the second game, so the remove that follows acts on b.gb
            // rather than on the first game.
            l.open_menu("/games/b.gb", {10, 10}, lcx);
        });
    });
    act(app::RemoveFromLibrary{});
    ASSERT_EQ(library().library.size(), 1u);
    EXPECT_EQ(library().library.games().front().path, fs::path("/games/a.gb"));

    // While a game runs both do nothing.
    run();
    act(app::GameInfo{});
    act(app::RemoveFromLibrary{});
    EXPECT_FALSE(library().menu);
    EXPECT_EQ(library().library.size(), 1u);
}

TEST_F(Handlers, SessionEventsBecomeNotices) {
    open();
    run();
    // Slot 0 is the resume slot: saving it shows no notice, and loading it reads as picking up
    // where you left off.
    event(Event::state_saved(0));
    EXPECT_FALSE(view().notice());
    event(Event::state_saved(3));
    EXPECT_EQ(notice(), "Saved state 3");
    event(Event::state_loaded(0));
    EXPECT_EQ(notice(), "Picked up where you left off");
    event(Event::state_loaded(2));
    EXPECT_EQ(notice(), "Loaded state 2");
    event(Event::warning("the save changed"));
    EXPECT_EQ(notice(), "the save changed");
    // A warning is a long notice.
    EXPECT_TRUE(view().notice_long());

    // A resume is told after the warning, which is not its action's notice: once the warning has been seen 3 s,
    // and the warning has the rest of its whole time after it.
    event(Event::resumed(false));
    EXPECT_EQ(notice(), "the save changed");
    EXPECT_TRUE(view().notice_long());
    t.advance_clock(3100ms);
    EXPECT_EQ(notice(), "The battery save changed after you left off, so the game starts from it");
    EXPECT_FALSE(view().notice_long());
    t.advance_clock(3000ms);
    EXPECT_EQ(notice(), "the save changed");
    t.advance_clock(8900ms);
    EXPECT_EQ(notice(), "the save changed");
    t.advance_clock(200ms);
    EXPECT_FALSE(view().notice());
    // The wait lets every notice expire, so the next resume shows at once.
    t.advance_clock(13s);
    event(Event::resumed(true));
    EXPECT_EQ(notice(), "Picked up where you left off");
    EXPECT_FALSE(view().notice_long());

    event(Event::recording(true));
    EXPECT_TRUE(view().game.session()->recording);

    // The end of the game stays on screen with its session.
    event(Event::ended("The game has ended"));
    // Ending keeps the session and its notice; both are still there after 60 s.
    EXPECT_EQ(view().game.state(), kivrel::view::GameSlot::State::Ended);
    t.advance_clock(60s);
    EXPECT_EQ(notice(), "The game has ended");
    EXPECT_TRUE(view().game.has_session());
}

TEST_F(Handlers, OwnSavesOfOutsideGamesChangeTheResumeText) {
    open();
    // An RpgMaker game keeps its own save, which changes the wording of the resume notice.
    run(emu_core::System::RpgMaker);
    event(Event::resumed(false));
    EXPECT_EQ(notice(), "The game's own save changed after you left off, so the game starts at its title");
}

TEST(Starting, DerivedNamesAndValues) {
    using kivrel::settings::PictureStyle;
    const std::pair<PictureStyle, uint8_t> levels[] = {
        {PictureStyle::Auto, 0},          {PictureStyle::SharpPixels, 0}, {PictureStyle::Smooth, 1},
        {PictureStyle::RoundedPixels, 2}, {PictureStyle::LcdGrid, 0},     {PictureStyle::Scanlines, 0},
        {static_cast<PictureStyle>(200), 0}};
    for (const auto& [picture, level] : levels)
        EXPECT_EQ(kivrel::game::texture_upscaling(picture), level) << int(picture);

    EXPECT_EQ(kivrel::game::system_long_name(emu_core::System::Gb), "Game Boy / Game Boy Color");
    EXPECT_EQ(kivrel::game::system_long_name(emu_core::System::N3ds), "Nintendo 3DS");

    using kivrel::view::opening::display_name;
    // Several paths are joined by " + ", each shown by its file name alone.
    EXPECT_EQ(display_name({"/games/first.nds", "/games/second.gba"}), "first.nds + second.gba");
    // Paths with no plain file name, the root or one ending in "..", are shown whole.
    EXPECT_EQ(display_name({"/"}), "/");
    EXPECT_EQ(display_name({"/games/.."}), "/games/..");
    // An invalid UTF-8 byte in the name shows as the Unicode replacement character.
    EXPECT_EQ(display_name({fs::path("/games/bad\xff.gb")}), "bad\xEF\xBF\xBD.gb");
}
