// The Guide in the main window: the game it is told about, opening and closing it, screenshots
// for it, the keys of its question field, the pill, and the tint.

#include <fstream>
#include <chrono>
#include <map>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "../common/temp_dir.hpp"
#include "../support/bare_session.hpp"
#include "app/actions.hpp"
#include "app/key_map.hpp"
#include "guide/composer/actions.hpp"
#include "guide/mod.hpp"
#include "library_view/library_view.hpp"
#include "probe/probe.hpp"
#include "uifw/test.hpp"
#include "view/emulator_view.hpp"
#include "view/guide_glue.hpp"

using kivrel::emulator::Command;
using kivrel::guide::GuidePanel;
using kivrel::view::EmulatorView;
namespace fs = std::filesystem;
namespace app = kivrel::app;
namespace game = emu_guide::game;
using kivrel::library::Game;
using kivrel::rom_info::Platform;

TEST(GuideGame, Provenance) {
    const fs::path dir = "/games";
    Game listed;
    listed.path = dir / "Pokemon Platinum (USA).nds";
    listed.platform = Platform::Nds;
    listed.title = "Pokémon Platinum";
    listed.name = "Pokemon - Platinum Version (USA) (Rev 1)";
    listed.serial = "CPUE";
    listed.play_time = std::chrono::minutes(90);
    // The randomized copy's image path is played in the third case, so it must map back to this
    // listing and take its origin from the listing's name.
    listed.randomized = kivrel::library::Randomized{dir / "Hacks/Platinum random.nds", std::nullopt, 7, true};
    // A copy with no name and a padded title: its randomized image is expected to yield the origin
    // "My Hack", the title with its spaces trimmed.
    Game unnamed = listed;
    unnamed.path = dir / "mine.nds";
    unnamed.name.reset();
    unnamed.title = "  My Hack ";
    unnamed.randomized = kivrel::library::Randomized{dir / "Hacks/mine random.nds", std::nullopt, 1, true};
    Game rpg;
    rpg.path = dir / "Essentials";
    rpg.platform = Platform::RpgMaker;
    rpg.title = "Essentials";
    const std::vector<Game> games{listed, unnamed, rpg};

    struct Case {
        fs::path played;
        emu_core::System system;
        game::Origin origin;
        std::string title;
        game::GameSystem as;
    };
    // Each row pairs a played path and system with the expected origin and system. The listed name
    // "Pokemon - Platinum Version (USA) (Rev 1)" is expected to come back as "Pokemon - Platinum
    // Version", without its bracketed tags. The path with "//./" must still match the listing. An
    // unlisted RPG Maker folder is still a fan game. An unlisted "Emerald (Random 12).gba" is
    // judged randomized from its file name alone.
    const Case cases[] = {
        {listed.path, emu_core::System::Nds, game::Retail{}, "Pokémon Platinum", game::GameSystem::Nds},
        {fs::path("/games//./Pokemon Platinum (USA).nds"), emu_core::System::Nds, game::Retail{},
         "Pokémon Platinum", game::GameSystem::Nds},
        {listed.randomized->image, emu_core::System::Nds, game::Randomized{"Pokemon - Platinum Version"},
         "Pokémon Platinum", game::GameSystem::Nds},
        {unnamed.randomized->image, emu_core::System::Nds, game::Randomized{"My Hack"}, "  My Hack ",
         game::GameSystem::Nds},
        {rpg.path, emu_core::System::RpgMaker, game::FanGame{}, "Essentials", game::GameSystem::RpgMaker},
        {dir / "Other RPG", emu_core::System::RpgMaker, game::FanGame{}, "Other RPG", game::GameSystem::RpgMaker},
        {dir / "Emerald (Random 12).gba", emu_core::System::Gba, game::Randomized{"Emerald"}, "Emerald (Random 12)",
         game::GameSystem::Gba},
        {dir / "tetris.gbc", emu_core::System::Gb, game::Unlisted{}, "tetris", game::GameSystem::Gb},
    };
    // Only origin and system are compared here; for any origin other than Unlisted, the title just
    // has to be non-empty.
    for (const auto& c : cases) {
        auto g = kivrel::view::describe_for_guide(games, c.played, c.system);
        EXPECT_EQ(g.context.origin, c.origin) << c.played;
        EXPECT_EQ(g.context.system, c.as) << c.played;
        if (c.origin != game::Origin{game::Unlisted{}}) { EXPECT_FALSE(g.context.title.empty()); }
    }
    auto ds = kivrel::view::describe_for_guide(games, listed.path, emu_core::System::Nds);
    // A key is the slug of the system name followed by exactly 8 more characters. It is the same
    // for the same path on every call and differs for another path.
    EXPECT_TRUE(ds.key.starts_with("nintendo-ds-"));
    EXPECT_EQ(ds.key.size(), std::string("nintendo-ds-").size() + 8);
    EXPECT_EQ(ds.key, kivrel::view::describe_for_guide(games, listed.path, emu_core::System::Nds).key);
    EXPECT_NE(ds.key, kivrel::view::describe_for_guide(games, dir / "other.nds", emu_core::System::Nds).key);
    // The listing's 90 minutes of play time is carried through as 5400 seconds.
    EXPECT_EQ(ds.context.play_time, std::chrono::seconds(5400));
    EXPECT_EQ(ds.context.game_code, "CPUE");
    auto gb = kivrel::view::describe_for_guide(games, dir / "a.gb", emu_core::System::Gb);
    // Game Boy and Game Boy Color share one slug, so a .gb file's key starts with the combined
    // name.
    EXPECT_TRUE(gb.key.starts_with("game-boy-/-game-boy-color-"));
    // An unlisted game has no play time.
    EXPECT_FALSE(gb.context.play_time);
}

// Sixty-four identical pixels per case: mid grey and near black give no palette, while a green
// image gives one whose accent has more green than red.
TEST(GuideTint, GreyAndColour) {
    std::vector<std::array<float, 3>> grey(64, {128, 128, 128});
    EXPECT_FALSE(kivrel::view::guide_tint(grey));
    std::vector<std::array<float, 3>> dark(64, {2, 2, 2});
    EXPECT_FALSE(kivrel::view::guide_tint(dark));
    std::vector<std::array<float, 3>> green(64, {60, 170, 60});
    auto p = kivrel::view::guide_tint(green);
    ASSERT_TRUE(p);
    EXPECT_GT(p->accent.g, p->accent.r);
}

namespace {

// Each test gets a window holding an EmulatorView with the Guide installed. Its home folder and
// key file are in a temporary folder, and the question runner is scripted.
class Window : public ::testing::Test {
protected:
    kivrel_test::TempDir dir;
    kivrel_test::ScopedEnv home{"KIVREL_HOME", (dir / "home").string()};
    // The environment key is cleared, so only the key saved in SetUp is present.
    kivrel_test::ScopedEnv no_env_key{"OPENROUTER_API_KEY", std::nullopt};
    uifw::test::TestApp t;
    uifw::WindowHandle<EmulatorView> h;
    // Filled by the command tap installed in run(), with one entry per Input or Release command
    // the view sends to the game.
    std::vector<std::string> sent;

    void SetUp() override {
        kivrel::library_view::LibraryView::Options library;
        // Library look-ups do nothing, so the library view starts no background work.
        library.look_up_job = [](const auto&, const auto&, auto&, const auto&) {};
        t.app().set_global(std::move(library));
        emu_guide::key::KeyStore keys{dir / "OpenRouter"};
        ASSERT_TRUE(keys.save("sk-or-v1-test"));
        // The key saved just above is the one handed to OpenRouter.
        kivrel::openrouter::OpenRouter::install(t.app(), keys, emu_guide::api::Endpoints{"https://127.0.0.1:9"});
        kivrel::guide::Options o;
        // The scripted runner answers "Fine." and finishes inside the call through the sink, so a
        // question never reaches a network.
        o.ask = [](std::string_view, std::string_view, const emu_guide::chat::Request&, const emu_guide::chat::Stop&,
                   const std::function<void(emu_guide::chat::Event)>& sink) {
            sink(emu_guide::chat::Event::text_piece("Fine."));
            sink(emu_guide::chat::Event::finished({}));
        };
        o.reduce_motion = [] { return false; };
        t.app().set_global(std::move(o));
        // Both the window's key map and the field's bindings are bound; EscapeLeaves… relies on
        // the two overlapping on Ctrl+Backspace.
        t.app().bind_keys(app::default_key_map());
        t.app().bind_keys(kivrel::guide::composer::bindings());
        // 900 by 600 is the size the probe test later checks the panel against.
        h = t.open_window<EmulatorView>({900, 600}, 1, [](uifw::Window& w, uifw::App& app) {
            return app.new_entity<EmulatorView>(
                [&](EmulatorView::Cx& cx) { return EmulatorView::create({}, std::nullopt, w, cx); });
        });
    }
    template <class F>
    void update(F f) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) { f(v, w, cx); });
        // Lets the effects of the update settle before the test reads any state.
        t.run_until_parked();
    }
    void run() {
        update([&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
            // A bare Game Boy session with one 160×144 frame stands in for a running game. The
            // Guide is told about it and the game view takes focus.
            auto s = kivrel_test::bare_session(emu_core::System::Gb, dir.path());
            s->drawing.frames = {emu_core::video::Frame(160, 144)};
            v.game.run(std::move(s));
            v.tell_guide_game(cx);
            v.command_tap = [this](const Command& c) {
                if (std::holds_alternative<Command::Input>(c.kind)) sent.push_back("Input");
                if (std::holds_alternative<Command::Release>(c.kind)) sent.push_back("Release");
            };
            w.focus(v.focus);
            cx.notify();
        });
        t.draw();
        // Cleared after the first draw, so only commands caused by the test's own steps are
        // counted.
        sent.clear();
    }
    void act(const uifw::Action& a) {
        // Dispatch, settle and draw, so the next check sees the laid-out result.
        t.dispatch_action(win(), a);
        t.run_until_parked();
        t.draw();
    }
    uifw::Window& win() { return t.window(h.id()); }
    const EmulatorView& view() { return h.root().read(t.app()); }
    const GuidePanel& panel() { return view().guide->read(t.app()); }
    // With no notice this is "", so comparing with "" means nothing was shown.
    std::string notice() { return view().notice().value_or(""); }
    bool field_focused() { return panel().composer_focused(win(), t.app()); }
};

}  // namespace

TEST_F(Window, ToggleGuide) {
    act(app::ToggleGuide{});
    // rfind(…, 0) == 0 checks the notice starts with this text; without a game the panel stays
    // closed.
    EXPECT_EQ(notice().rfind("Open a game, then ask Guide about it (", 0), 0u);
    EXPECT_FALSE(view().guide_open);

    run();
    ASSERT_TRUE(panel().game);
    EXPECT_TRUE(panel().game->key.starts_with("game-boy-/-game-boy-color-"));
    // A held game key is let go when the Guide opens.
    t.key_down(win(), "k");
    t.run_until_parked();
    sent.clear();
    act(app::ToggleGuide{});
    EXPECT_TRUE(view().guide_open);
    EXPECT_TRUE(field_focused());
    EXPECT_FALSE(sent.empty());
    // The panel must sit inside the game area in the element tree.
    EXPECT_NE(t.dump_tree(win()).find("#game-area/guide-panel "), std::string::npos);

    // Keys typed in the field are not game keys; Shift is not either.
    sent.clear();
    // Lower case, upper case and the Shift behind "D" all stay in the field and send no game
    // command.
    t.type_text(win(), "wasD");
    t.run_until_parked();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(panel().composer.read(t.app()).buffer.text, "wasD");

    // Focus elsewhere: the toggle focuses the field again instead of closing.
    update([](EmulatorView& v, uifw::Window& w, EmulatorView::Cx&) { v.focus.focus(w); });
    act(app::ToggleGuide{});
    EXPECT_TRUE(view().guide_open);
    EXPECT_TRUE(field_focused());
    // Focused: the toggle closes it and the keys go to the game.
    act(app::ToggleGuide{});
    EXPECT_FALSE(view().guide_open);
    EXPECT_FALSE(field_focused());
    sent.clear();
    t.key_down(win(), "q");
    t.run_until_parked();
    // After closing, a key press reaches the game again.
    EXPECT_FALSE(sent.empty());
}

TEST_F(Window, EscapeLeavesAndAPressTakesFocusBack) {
    run();
    act(app::ToggleGuide{});
    ASSERT_TRUE(field_focused());
    t.key_down(win(), "escape");
    t.run_until_parked();
    EXPECT_FALSE(field_focused());
    EXPECT_TRUE(view().guide_open);
    // Escape only leaves the field; it does not open the game menu.
    EXPECT_FALSE(view().game_menu);  // Escape left the field; it did not open the menu

    act(app::ToggleGuide{});  // not focused: focuses the field again
    ASSERT_TRUE(field_focused());
    // A press on the game gives the keys back to the game.
    t.draw();
    // A point near the left edge, in the game area and away from the panel on the right.
    t.click(win(), {20, 300});
    t.run_until_parked();
    EXPECT_FALSE(field_focused());
    // The keystroke both the field and the window bind (Ctrl+Backspace, Remove from Library) edits the field.
    act(app::ToggleGuide{});
    ASSERT_TRUE(field_focused());
    t.type_text(win(), "two words");
    // The field and the window both bind this keystroke. The field's binding must win: the text is
    // edited and the session is still there, not removed from the library.
    t.simulate_keystrokes(win(), "ctrl-backspace");
    t.run_until_parked();
    EXPECT_EQ(panel().composer.read(t.app()).buffer.text, "");
    EXPECT_TRUE(view().game.has_session());
}

TEST_F(Window, ScreenshotsForGuide) {
    act(app::ScreenshotForGuide{});
    EXPECT_EQ(notice(), "");  // no game: nothing
    run();
    t.draw();
    // The headless window has no GPU: its failure keeps its time, then the shots are told.
    EXPECT_EQ(notice(), "Upscaling is off: this computer has no usable GPU");
    t.advance_clock(std::chrono::milliseconds(3100));
    // Shots are counted 1 to 4 in their notices; the fifth is refused with the limit notice and
    // the count stays at 4.
    for (int i = 1; i <= 4; ++i) {
        act(app::ScreenshotForGuide{});
        EXPECT_EQ(notice(), "Screenshot added to Guide (" + std::to_string(i) + ")");
    }
    act(app::ScreenshotForGuide{});
    EXPECT_EQ(notice(), "Guide takes 4 screenshots a question");
    EXPECT_EQ(panel().shots.size(), 4u);
    // With the Guide open a shot adds no notice.
    update([](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
        // One shot is removed and the notices cleared, so the next shot has room and any notice it
        // made would show.
        v.guide->update(cx.app(), [](GuidePanel& p, GuidePanel::Cx& gcx) { p.remove_shot(0, gcx); });
        v.notices.clear();
    });
    act(app::ToggleGuide{});
    act(app::ScreenshotForGuide{});
    EXPECT_EQ(panel().shots.size(), 4u);
    EXPECT_EQ(notice(), "");
    // A starter chip's question goes out with a screenshot.
    update([](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
        // All shots are removed, so the one shot sent with the question must be the one the
        // starter chip took itself.
        v.guide->update(cx.app(), [](GuidePanel& p, GuidePanel::Cx& gcx) {
            while (!p.shots.empty()) p.remove_shot(0, gcx);
        });
        v.guide_event(kivrel::guide::GuideEvent::ask_with_screenshot("Where am I?"), w, cx);
    });
    // The scripted runner answers at once, so the turn exists right after the event.
    ASSERT_EQ(panel().chat.turns.size(), 1u);
    EXPECT_EQ(panel().chat.turns[0].question, "Where am I?");
    EXPECT_EQ(panel().sent_shots.at(0).size(), 1u);
}

TEST_F(Window, PillAndStoppingTheGame) {
    run();
    t.draw();
    float right = 0;
    // The right edge of the game picture, taken as the widest extent of its placements.
    for (const auto& p : view().placements) right = std::max(right, p.x + p.width);
    ASSERT_GT(right, 0);
    ASSERT_LT(right + 16, 900);
    // At 15 px past that edge no pill shows; at 16 px it does. The pill then hides after 2 s on
    // its own.
    t.mouse_move(win(), {right + 15, 100});
    t.run_until_parked();
    EXPECT_FALSE(view().pill_shown_at);
    t.mouse_move(win(), {right + 16, 100});
    t.run_until_parked();
    EXPECT_TRUE(view().pill_shown_at);
    t.draw();
    EXPECT_TRUE(t.bounds_of(win(), "game-area/guide-pill"));
    t.advance_clock(std::chrono::seconds(2));
    t.run_until_parked();
    EXPECT_FALSE(view().pill_shown_at);

    // Stopping the game: the field lets go of the keys and the panel has no game.
    act(app::ToggleGuide{});
    ASSERT_TRUE(field_focused());
    // Stopping the game takes focus from the field and clears the panel's game.
    update([](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) { (void)v.stop(w, cx); });
    EXPECT_FALSE(field_focused());
    EXPECT_FALSE(panel().game);
}

TEST_F(Window, TheGuideColumnsPartsReachTheMainProbeFile) {
    const fs::path folder = dir / "probe";
    fs::create_directories(folder);
    // Probe output goes to a temporary folder and is switched off again once the file has been
    // read.
    kivrel::probe::detail::set_folder(folder.string());
    run();
    act(app::ToggleGuide{});
    t.draw();
    std::ifstream in(folder / "main.tsv");
    std::map<std::string, std::vector<float>> parts;
    std::string name;
    // Each line is a name up to a tab, then four numbers x, y, width and height; ignore(1) skips
    // the newline before the next name.
    for (float x, y, w, hh; std::getline(in, name, '\t') && in >> x >> y >> w >> hh; in.ignore(1)) parts[name] = {x, y, w, hh};
    kivrel::probe::detail::set_folder(std::nullopt);
    // The panel at the window's right edge over its full height (inside its left border), beside
    // the main window's own parts.
    ASSERT_TRUE(parts.count("panel:guide")) << t.dump_tree(win());
    const auto& panel = parts["panel:guide"];
    // The panel's right edge is at the window's 900 px and it spans the full 600 px height; width
    // may be 1 px under 300 for its left border.
    EXPECT_FLOAT_EQ(panel[0] + panel[2], 900);
    EXPECT_FLOAT_EQ(panel[3], 600);
    EXPECT_GE(panel[2], 300 - 1);
    for (const char* part : {"field:guide", "button:send", "button:screenshot", "chip:starter.0", "button:close-guide"})
        EXPECT_TRUE(parts.count(part)) << part;
    EXPECT_TRUE(parts.count("notice"));  // the main window's own
}

TEST_F(Window, GameFramesLeaveAnIdleOpenPanelAlone) {
    run();
    act(app::ToggleGuide{});
    update([](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
        // The question is sent to the window's panel; its answer is produced on another thread.
        v.guide->update(cx.app(), [&](GuidePanel& p, GuidePanel::Cx& gcx) { p.send(std::string("Where?"), &w, gcx); });
    });
    // The answer comes from its own thread: wait for it to end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to 10 s, settling the app each time, until the answer stops streaming.
    while (panel().live && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        t.run_until_parked();
    }
    t.draw();
    ASSERT_FALSE(panel().live);
    ASSERT_EQ(panel().chat.turns.size(), 1u);
    ASSERT_GT(panel().rows_built, 0u);
    t.advance_clock(std::chrono::seconds(1));  // the answer's text has faded in
    t.draw();                                   // and the list's width is known
    // Each new game picture redraws the main window; the panel and its rows are not built again.
    const auto renders = panel().renders;
    const auto rows = panel().rows_built;
    const auto frames = t.frames_presented(win());
    // Five notifies must present exactly five frames, while the panel's render count and built
    // rows stay the same.
    for (int i = 0; i < 5; ++i) {
        update([](EmulatorView&, uifw::Window&, EmulatorView::Cx& cx) { cx.notify(); });
        t.draw();
    }
    EXPECT_EQ(t.frames_presented(win()), frames + 5);
    EXPECT_EQ(panel().renders, renders);
    EXPECT_EQ(panel().rows_built, rows);
}
