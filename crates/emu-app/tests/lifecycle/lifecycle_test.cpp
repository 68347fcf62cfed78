// A game's life in the main window, with the headless driver and the real Game Boy core: the
// window opens it, runs it, saves and loads states through the actions, and closes it with its
// resume point and play time kept.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/actions.hpp"
#include "audio/device.hpp"
#include "library/file.hpp"
#include "library/library.hpp"
#include "keys/keys.hpp"
#include "library_view/library_view.hpp"
#include "uifw/test.hpp"
#include "view/emulator_view.hpp"
#include "view/input/wiring.hpp"
#include "../common/temp_dir.hpp"
#include "../support/real_sessions.hpp"
#include "kivrel_test/testroms.hpp"

using kivrel::view::EmulatorView;
using kivrel::view::GameSlot;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The library view's kept index is confirmed against the games at each use.
[[maybe_unused]] const bool library_index_checked = (kivrel::library_view::LibraryView::check_caches = true);

using kivrel_test::TempDir;

const fs::path ROM = fs::path(KIVREL_SHARED_DIR) / "testroms/gb/scribbltests/winpos/winpos.gb";

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        KIVREL_NEEDS_TESTROMS();
        ASSERT_TRUE(kivrel_test::prepare_real_sessions(t.app(), home.path(), sound));
    }

    fs::path game(const std::string& name) {
        fs::path p = games.path() / name;
        fs::copy_file(ROM, p, fs::copy_options::overwrite_existing);
        return p;
    }

    uifw::WindowHandle<EmulatorView> open(std::vector<std::string> paths = {}) {
        return t.open_window<EmulatorView>({512, 768}, 1, [paths](uifw::Window& w, uifw::App& app) {
            return app.new_entity<EmulatorView>(
                [&](EmulatorView::Cx& cx) { return EmulatorView::create(paths, std::nullopt, w, cx); });
        });
    }

    const EmulatorView& view(const uifw::WindowHandle<EmulatorView>& h) { return h.root().read(t.app()); }
    uifw::Window& window(const uifw::WindowHandle<EmulatorView>& h) { return *t.app().window(h.id()); }

    void open_later(const uifw::WindowHandle<EmulatorView>& h, const fs::path& path) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
            v.open({path.string()}, w, cx);
        });
        t.run_until_parked();
    }

    // Runs the window's loop for a while, taking each frame as the drawing would, until `done`.
    template <class P>
    bool settle(const uifw::WindowHandle<EmulatorView>& h, P done, std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            t.run_until_parked();
            (void)h.update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) {
                if (auto* s = v.game.session(); s && s->emulator)
                    (void)s->emulator->latest()->take_frame(s->drawing.frames);
            });
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
    }

    bool notice_is(const uifw::WindowHandle<EmulatorView>& h, const std::string& text) {
        return view(h).notice() && *view(h).notice() == text;
    }

    std::optional<kivrel::library::Game> library_entry(const fs::path& path) {
        auto lib = kivrel::library::Library::load(home.path() / "Library/Application Support/kivrel/library.toml");
        if (!lib) return std::nullopt;
        for (const auto& g : lib->games())
            if (g.is_at(path)) return g;
        return std::nullopt;
    }

    TempDir home;
    kivrel_test::ScopedEnv home_env{"KIVREL_HOME", home.path().string()};
    TempDir games;
    kivrel_test::QuietDevice sound;
    uifw::test::TestApp t;
};

}  // namespace

TEST_F(Lifecycle, AGameNamedOnTheCommandLineRunsWithItsTitleAndNotice) {
    fs::path rom = game("GAME.gb");
    auto h = open({rom.string()});
    ASSERT_EQ(view(h).game.state(), GameSlot::State::Running);
    EXPECT_EQ(view(h).window_title, "GAME.gb — Game Boy / Game Boy Color");
    ASSERT_TRUE(view(h).notice());
    EXPECT_EQ(*view(h).notice(), "Running GAME.gb");
    EXPECT_FALSE(view(h).notice_long());
    const auto& s = *view(h).game.session();
    EXPECT_EQ(s.paths, std::vector<fs::path>{rom});
    EXPECT_EQ(s.console_paths, std::vector<fs::path>{rom});
    EXPECT_EQ(s.info.system, emu_core::System::Gb);
    ASSERT_TRUE(s.colours);
    EXPECT_EQ(s.colours->size(), 32768u);
    EXPECT_EQ(view(h).starts, 1u);
    // Frames arrive.
    EXPECT_TRUE(settle(h, [&] { return view(h).game.session()->playing_since.has_value(); }));
}

// A wrong global bindings file is told once at every start of the window: with its first notice
// when no game is named, in the start notice of the game named (whose start reads the file
// again, before the game's own file), or with the refusal of a game that does not open; and once
// on standard error.
struct BindingsStart {
    const char* name;
    const char* game;  // the file named on the command line, made by `made`; none when empty
    void (*made)(const fs::path&);
    GameSlot::State slot;
    const char* notice;  // what the notice tells before the bindings problem
};

class WrongBindingsAtStart : public Lifecycle, public ::testing::WithParamInterface<BindingsStart> {};

TEST_P(WrongBindingsAtStart, IsToldOnce) {
    const BindingsStart& c = GetParam();
    const std::string wrong = "unknown key \"ctrl+f\" in bindings; using default bindings";
    kivrel_test::write_file(home.path() / "Library/Application Support/kivrel/bindings.toml",
                            "[keys]\nfast_forward = [\"ctrl+f\"]\n");
    kivrel_test::write_file(games.path() / "GAME.bindings.toml", "[gamepad]\nb = [\"Cross\"]\n");
    std::vector<std::string> paths;
    if (*c.game) {
        fs::path named = games.path() / c.game;
        if (c.made) c.made(named);
        paths.push_back(named.string());
    }
    ::testing::internal::CaptureStderr();
    auto h = open(paths);
    const bool settled = settle(h, [&] {
        return view(h).game.state() != GameSlot::State::Loading && view(h).notice() &&
               !view(h).notice()->starts_with("Loading");
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settled);
    // Standard error tells it once as well, beside the refusal of a game that does not open.
    size_t lines = 0;
    for (size_t at = err.find("kivrel: " + wrong + "\n"); at != std::string::npos;
         at = err.find("kivrel: " + wrong + "\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
    if (*c.game && c.slot != GameSlot::State::Running) {
        EXPECT_NE(err.find(c.notice), std::string::npos) << err;
    }
    EXPECT_EQ(view(h).game.state(), c.slot);
    std::string told = *view(h).notice();
    for (const auto& w : view(h).notices.waiting()) told += "\n" + w.text;
    EXPECT_LE(told.find(c.notice), told.find(wrong)) << told;
    size_t times = 0;
    for (size_t at = told.find(wrong); at != std::string::npos; at = told.find(wrong, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << told;
    EXPECT_FALSE(view(h).start_note);
    EXPECT_EQ(view(h).input->in.bindings.key_action("tab"),
              kivrel::bindings::Held::make(kivrel::bindings::HeldKind::FastForward));
    if (c.slot == GameSlot::State::Running) {
        EXPECT_EQ(told, "Running GAME.gb · " + wrong +
                            " · GAME.bindings.toml not applied: unknown gamepad input \"Cross\" in bindings");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, WrongBindingsAtStart,
    ::testing::Values(
        BindingsStart{"NoGame", "", nullptr, GameSlot::State::None, ""},
        BindingsStart{"AGameThatOpens", "GAME.gb", [](const fs::path& p) { fs::copy_file(ROM, p); },
                      GameSlot::State::Running, "Running GAME.gb · "},
        BindingsStart{"AMissingGame", "GONE.gb", nullptr, GameSlot::State::None, "GONE.gb: No such file"},
        BindingsStart{"AFileThatIsNoGame", "NOTES.txt",
                      [](const fs::path& p) { kivrel_test::write_file(p, "not a game\n"); },
                      GameSlot::State::None, "NOTES.txt is not a .gb"}),
    [](const auto& info) { return std::string(info.param.name); });

// A screenshot and a recording go beside the game that runs, and their notices say where: beside
// the game the player opened, or, for a game opened from a ZIP, the folder of its unpacked copy.
TEST_F(Lifecycle, CaptureNoticesSayWhereTheFileWent) {
    kivrel_test::ScopedEnv home_is{"HOME", home.path().string()};
    const fs::path unpacked = home.path() / "Library/Application Support/kivrel/Games";
    struct Case {
        const char* opened;
        fs::path folder;    // where the files go
        std::string where;  // what the notices say of it
    };
    for (const Case& c : {Case{"GAME.gb", games.path(), " beside the game"},
                          Case{"GAME.zip", unpacked, " in ~/Library/Application Support/kivrel/Games"}}) {
        SCOPED_TRACE(c.opened);
        fs::path rom = game("GAME.gb");
        fs::path opened = rom;
        if (fs::path(c.opened).extension() == ".zip") {
            opened = games.path() / c.opened;
            ASSERT_EQ(std::system(("cd '" + games.path().string() + "' && bsdtar -cf GAME.zip --format zip GAME.gb && rm GAME.gb").c_str()),
                      0);
        }
        auto h = open({opened.string()});
        ASSERT_TRUE(settle(h, [&] { return view(h).game.state() == GameSlot::State::Running; }));
        ASSERT_EQ(view(h).game.session()->paths.front().parent_path(), c.folder);
        // The notice shown, or waiting behind the start notice, that begins so.
        std::string notice;
        auto shown = [&](const std::string& start) {
            return settle(h, [&] {
                std::vector<std::string> texts{view(h).notice().value_or("")};
                for (const auto& w : view(h).notices.waiting()) texts.push_back(w.text);
                for (const auto& text : texts)
                    if (text.starts_with(start)) notice = text;
                return notice.starts_with(start);
            });
        };

        t.dispatch_action(window(h), kivrel::app::SaveScreenshot{});
        ASSERT_TRUE(shown("Saved GAME ")) << view(h).notice().value_or("");
        EXPECT_TRUE(notice.ends_with(".png" + c.where)) << notice;
        std::string name = notice.substr(6, notice.size() - 6 - c.where.size());
        EXPECT_TRUE(fs::is_regular_file(c.folder / name)) << name;

        t.dispatch_action(window(h), kivrel::app::ToggleRecording{});
        ASSERT_TRUE(shown("Recording to GAME ")) << view(h).notice().value_or("");
        EXPECT_TRUE(notice.ends_with(".mov" + c.where)) << notice;
        name = notice.substr(13, notice.size() - 13 - c.where.size());
        EXPECT_TRUE(fs::is_regular_file(c.folder / name)) << name;
        t.dispatch_action(window(h), kivrel::app::ToggleRecording{});
        t.dispatch_action(window(h), kivrel::app::CloseGame{});
        t.run_until_parked();
    }
}

TEST_F(Lifecycle, StartNotesAndAMissingSoundDeviceJoinTheStartNotice) {
    kivrel_test::QuietDevice none;
    none.present = false;
    t.app().set_global(kivrel::view::SoundDevices{&none});
    fs::path rom = game("GAME.gb");
    auto h = open();
    t.dispatch_action(window(h), kivrel::app::ToggleFastForward{});  // left on from before
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) {
        v.keep_for_start(std::string("first"));
        v.keep_for_start(std::nullopt);
        v.keep_for_start(std::string("second"));
    });
    open_later(h, rom);
    ASSERT_TRUE(view(h).notice());
    EXPECT_EQ(*view(h).notice(),
              "Running GAME.gb · No sound: no audio output device · fast-forward on (" +
                  kivrel::keys::shortcut("secondary-f") + ") · first · second");
    EXPECT_TRUE(view(h).notice_long());
    EXPECT_FALSE(view(h).start_note);
    EXPECT_FALSE(view(h).game.session()->audio);
}

TEST_F(Lifecycle, ClosingKeepsTheResumePointAndThePlayTime) {
    fs::path rom = game("GAME.gb");
    auto since = std::chrono::steady_clock::now();
    auto h = open({rom.string()});
    // The game was added to the library when it started.
    ASSERT_TRUE(library_entry(rom));
    EXPECT_EQ(library_entry(rom)->play_time, std::chrono::nanoseconds(0));
    settle(h, [] { return false; }, 1300ms);
    t.advance_clock(4s);
    ASSERT_FALSE(view(h).notice());

    t.dispatch_action(window(h), kivrel::app::CloseGame{});
    t.run_until_parked();
    auto ran = std::chrono::steady_clock::now() - since;
    EXPECT_EQ(view(h).game.state(), GameSlot::State::None);
    EXPECT_EQ(view(h).window_title, "Corvane Emulator");
    EXPECT_FALSE(view(h).notice()) << *view(h).notice();
    EXPECT_TRUE(fs::is_regular_file(games.path() / "GAME.ss0"));
    EXPECT_TRUE(fs::is_regular_file(games.path() / "GAME.ss0.png"));
    // Counted from the frames, kept to the nanosecond in the library and in whole seconds in its file.
    auto held = [&] {
        auto& games = view(h).library_screen->read(t.app()).library.games();
        return games.empty() ? std::chrono::nanoseconds(0) : games.front().play_time;
    }();
    EXPECT_GT(held, 1100ms);
    EXPECT_LE(held, ran);
    auto entry = library_entry(rom);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->play_time, 1s);

    // Opened again, it picks up where it was left.
    open_later(h, rom);
    EXPECT_TRUE(settle(h, [&] { return notice_is(h, "Running GAME.gb · Picked up where you left off"); }))
        << view(h).notice().value_or("");
}

TEST_F(Lifecycle, AGameThatSharesTheSaveStopsTheRunningOneFirst) {
    fs::path first = game("GAME.gb");
    fs::path second = game("game.gb");  // the same battery save, by its key
    auto h = open({first.string()});
    ASSERT_TRUE(view(h).game.has_session());
    open_later(h, second);
    // Without the stop the second game would find the save's lock taken.
    ASSERT_EQ(view(h).game.state(), GameSlot::State::Running) << view(h).notice().value_or("");
    EXPECT_EQ(view(h).game.session()->paths, std::vector<fs::path>{second});
    EXPECT_TRUE(fs::is_regular_file(games.path() / "GAME.ss0"));
    EXPECT_EQ(view(h).window_title, "game.gb — Game Boy / Game Boy Color");
}

TEST_F(Lifecycle, AGameWithItsOwnSaveLoadsWhileTheRunningOneGoesOn) {
    fs::path first = game("first.gb");
    fs::path second = game("second.gb");
    auto h = open({first.string()});
    t.advance_clock(3100ms);  // the start notice has had its time
    (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
        v.open({second.string()}, w, cx);
        // Loading beside the running game; the same paths again are ignored.
        EXPECT_EQ(v.game.state(), GameSlot::State::Running);
        ASSERT_TRUE(v.game.load());
        EXPECT_EQ(*v.notice(), "Loading second.gb…");
        v.notices.clear();
        v.open({second.string()}, w, cx);
        EXPECT_FALSE(v.notice());
    });
    t.run_until_parked();
    ASSERT_EQ(view(h).game.state(), GameSlot::State::Running);
    EXPECT_EQ(view(h).game.session()->paths, std::vector<fs::path>{second});
    EXPECT_FALSE(view(h).game.load());
    // Replaced by the start, which saved the first game's resume point.
    EXPECT_TRUE(fs::is_regular_file(games.path() / "first.ss0"));
}

TEST_F(Lifecycle, AFailedLoadReopensTheGameStoppedForIt) {
    fs::path first = game("GAME.gb");
    fs::path broken = games.path() / "game.gb";
    std::ofstream(broken, std::ios::binary) << "not a game";
    auto h = open({first.string()});
    open_later(h, broken);
    ASSERT_EQ(view(h).game.state(), GameSlot::State::Running);
    EXPECT_EQ(view(h).game.session()->paths, std::vector<fs::path>{first});
    ASSERT_TRUE(view(h).notice());
    // The start notice ends with the failure of the load.
    auto failed = kivrel::emulator::open_with({broken}, {1, 0}, std::nullopt);
    ASSERT_FALSE(failed);
    // (The game then picks up its resume point, which may already be added.)
    std::string start = "Running GAME.gb · " + failed.error().chain();
    EXPECT_EQ(view(h).notice()->substr(0, start.size()), start);
    EXPECT_TRUE(view(h).notice_long());
    EXPECT_EQ(view(h).starts, 2u);
}

TEST_F(Lifecycle, AFailedLoadWithNothingStoppedIsALongNotice) {
    auto h = open();
    open_later(h, games.path() / "missing.gb");
    EXPECT_EQ(view(h).game.state(), GameSlot::State::None);
    ASSERT_TRUE(view(h).notice());
    EXPECT_NE(view(h).notice()->find("missing.gb"), std::string::npos) << *view(h).notice();
    EXPECT_TRUE(view(h).notice_long());
    EXPECT_EQ(view(h).window_title, "Corvane Emulator");
}

TEST_F(Lifecycle, StateSlotsOneToFourAreSavedAndLoadedThroughTheActions) {
    fs::path rom = game("GAME.gb");
    auto h = open({rom.string()});
    ASSERT_EQ(view(h).settings.slot, 1);
    t.advance_clock(3100ms);  // the start notice has had its time: later notices show at once
    for (int slot = 1; slot <= 4; ++slot) {
        ASSERT_EQ(view(h).settings.slot, slot);
        t.dispatch_action(window(h), kivrel::app::SaveState{});
        EXPECT_TRUE(settle(h, [&] { return notice_is(h, "Saved state " + std::to_string(slot)); }))
            << view(h).notice().value_or("");
        EXPECT_TRUE(fs::is_regular_file(games.path() / ("GAME.ss" + std::to_string(slot))));
        t.dispatch_action(window(h), kivrel::app::LoadState{});
        EXPECT_TRUE(settle(h, [&] { return notice_is(h, "Loaded state " + std::to_string(slot)); }))
            << view(h).notice().value_or("");
        t.dispatch_action(window(h), kivrel::app::NextStateSlot{});
    }
    EXPECT_EQ(view(h).settings.slot, 1);

    // The slot's notice tells its age and shows its picture once read.
    t.dispatch_action(window(h), kivrel::app::PreviousStateSlot{});
    EXPECT_EQ(view(h).settings.slot, 4);
    EXPECT_TRUE(settle(h, [&] { return notice_is(h, "State slot 4 · saved just now"); }))
        << view(h).notice().value_or("");
    EXPECT_TRUE(view(h).slot_picture);
    fs::remove(games.path() / "GAME.ss3");
    t.dispatch_action(window(h), kivrel::app::PreviousStateSlot{});
    EXPECT_TRUE(settle(h, [&] { return notice_is(h, "State slot 3 · empty"); })) << view(h).notice().value_or("");
    EXPECT_FALSE(view(h).slot_picture);
    auto saved = kivrel::settings::Settings::load(home.path() / "Library/Application Support/kivrel/settings.toml");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->slot, 3);
}

// A script that loads the nine empty state slots every frame floods the line with failures, then ends; meanwhile
// the player moves to slot 2 and saves there. The player's answers come right after the failure on the screen has
// been seen 3 s, the save's before the failures its source told before it; the script's failures are counted
// rather than queued again, and neither the save's answer nor the script's end is dropped.
TEST_F(Lifecycle, AScriptsFloodOfFailuresDropsNeitherThePlayersAnswersNorTheScriptsEnd) {
    fs::path rom = game("GAME.gb");
    const fs::path script = games.path() / "flood.lua";
    std::ofstream(script) << "for f = 1, 150 do\n"
                             "  for s = 1, 9 do emu.load_state(s) end\n"
                             "  emu.frameadvance()\n"
                             "end\n";
    auto h = t.open_window<EmulatorView>({512, 768}, 1, [&](uifw::Window& w, uifw::App& app) {
        return app.new_entity<EmulatorView>([&](EmulatorView::Cx& cx) {
            return EmulatorView::create({rom.string()}, script.string(), w, cx);
        });
    });
    auto on_line = [&](const std::string& start) {
        std::vector<std::string> texts{view(h).notice().value_or("")};
        for (const auto& w : view(h).notices.waiting()) texts.push_back(w.text);
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& s) { return s.starts_with(start); });
    };
    ASSERT_TRUE(settle(h, [&] { return on_line("Could not load state"); }));
    // The start notice and the script's have their time, and a failure shows.
    auto failure_shown = [&] { return view(h).notice().value_or("").starts_with("Could not load state"); };
    for (int step = 0; step < 40 && !failure_shown(); ++step) {
        t.advance_clock(500ms);
        (void)settle(h, [] { return false; }, 10ms);
    }
    ASSERT_TRUE(failure_shown()) << view(h).notice().value_or("");

    t.dispatch_action(window(h), kivrel::app::NextStateSlot{});
    t.dispatch_action(window(h), kivrel::app::SaveState{});
    const auto pressed = t.app().now();
    ASSERT_TRUE(settle(h, [&] { return fs::is_regular_file(games.path() / "GAME.ss2"); }));
    (void)settle(h, [] { return false; }, 200ms);  // the save's answer arrives

    // The fake clock moves on in steps, the game and its script in real time; when each notice first showed.
    std::map<std::string, std::chrono::milliseconds> first_shown;
    bool counted = false;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!first_shown.contains("flood.lua finished") && std::chrono::steady_clock::now() < limit) {
        t.advance_clock(500ms);
        (void)settle(h, [] { return false; }, 10ms);
        if (auto text = view(h).notice()) {
            first_shown.try_emplace(text->starts_with("State slot 2") ? "State slot 2" : *text,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(t.app().now() - pressed));
            counted = counted || (text->starts_with("Could not load state") && text->ends_with("more failures"));
        }
    }
    // On the line's clock (the fake one, in steps of 500 ms): the window's answer once the failure shown has been
    // seen 3 s, the save's right after it.
    ASSERT_TRUE(first_shown.contains("State slot 2"));
    EXPECT_LE(first_shown["State slot 2"], 3500ms);
    ASSERT_TRUE(first_shown.contains("Saved state 2"));
    EXPECT_LE(first_shown["Saved state 2"], 7000ms);
    EXPECT_GT(first_shown["Saved state 2"], first_shown["State slot 2"]);
    EXPECT_TRUE(first_shown.contains("flood.lua finished"));
    EXPECT_TRUE(counted);
}

// The player saves at once as the game named on the command line starts, while its start notice holds the line
// and before the command line's script has run: the save's answer is told, not replaced by the script's run, which
// comes before anything the player asks of the game.
TEST_F(Lifecycle, ASaveAsTheGameStartsIsToldBeforeTheCommandLinesScriptsFailures) {
    fs::path rom = game("GAME.gb");
    const fs::path script = games.path() / "flood.lua";
    std::ofstream(script) << "while true do\n"
                             "  for s = 1, 9 do emu.load_state(s) end\n"
                             "  emu.frameadvance()\n"
                             "end\n";
    // The game and the script as the command line names them, opened without running the loop to its end.
    auto h = open();
    (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
        v.script = script.string();
        v.command_line_game = true;
        v.open({rom.string()}, w, cx);
    });
    // Turn by turn until the game has started: what its start sent off the UI thread has not come back yet.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!view(h).game.has_session() && std::chrono::steady_clock::now() < limit) {
        if (!t.run_turn()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(view(h).game.has_session());
    ASSERT_EQ(view(h).notice(), "Running GAME.gb");
    window(h).dispatch_action(kivrel::app::SaveState{});  // in this turn, as a key the window had already
    ASSERT_TRUE(settle(h, [&] { return fs::is_regular_file(games.path() / "GAME.ss1"); }));

    std::vector<std::string> shown;
    for (int step = 0; step < 240 && (shown.empty() || shown.back() != "Saved state 1"); ++step) {
        (void)settle(h, [] { return false; }, 10ms);
        if (auto text = view(h).notice(); text && (shown.empty() || shown.back() != *text)) shown.push_back(*text);
        t.advance_clock(500ms);
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "Saved state 1") << ::testing::PrintToString(shown);
    // The script ran before the save: its run was told first, its failures after the player's answer.
    auto at = [&](const std::string& text) { return std::find(shown.begin(), shown.end(), text) - shown.begin(); };
    EXPECT_LT(at("Running flood.lua"), at("Saved state 1")) << ::testing::PrintToString(shown);
    EXPECT_TRUE(std::none_of(shown.begin(), shown.end(),
                             [](const std::string& s) { return s.starts_with("Could not load state"); }))
        << ::testing::PrintToString(shown);
}

TEST_F(Lifecycle, StateActionsWithoutAGameDoNothing) {
    auto h = open();
    t.dispatch_action(window(h), kivrel::app::LoadState{});
    t.dispatch_action(window(h), kivrel::app::SaveState{});
    t.run_until_parked();
    EXPECT_FALSE(view(h).notice());
    t.dispatch_action(window(h), kivrel::app::NextStateSlot{});
    t.run_until_parked();
    EXPECT_TRUE(notice_is(h, "State slot 2"));
}

TEST_F(Lifecycle, QuittingKeepsTheResumePointAndThePlayTime) {
    fs::path rom = game("GAME.gb");
    auto h = open({rom.string()});
    settle(h, [] { return false; }, 1200ms);
    // A placement change whose save is still waiting is written at once.
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
        kivrel::settings::WindowPlace p;
        p.x = 77;
        p.width = 500;
        p.height = 700;
        v.note_window_place(p, cx);
    });
    t.app().quit();
    t.run_until_parked();
    EXPECT_TRUE(fs::is_regular_file(games.path() / "GAME.ss0"));
    auto entry = library_entry(rom);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->play_time, 1s);
    auto saved = kivrel::settings::Settings::load(home.path() / "Library/Application Support/kivrel/settings.toml");
    ASSERT_TRUE(saved && saved->window);
    EXPECT_EQ(saved->window->x, 77);
}

TEST_F(Lifecycle, ASaveUnderTheGamesShortNameThatIsNotUsedIsTold) {
    fs::path rom = game("GAME.gb");
    game("GAME.gbc");  // the two share the short name, so each names its files from its whole name
    std::ofstream(games.path() / "GAME.sav") << "someone's save";
    auto h = open({rom.string()});
    ASSERT_TRUE(view(h).game.has_session());
    EXPECT_EQ(view(h).notice().value_or(""),
              "Running GAME.gb · GAME.sav is not loaded, as it may be another game's of the same name; rename it "
              "GAME.gb.sav to play on from it");
}

TEST_F(Lifecycle, ClosingTheWindowKeepsTheResumePointAndThePlayTime) {
    fs::path rom = game("GAME.gb");
    {
        auto h = open({rom.string()});
        settle(h, [] { return false; }, 1200ms);
        window(h).remove();
    }  // the view goes with its last handle
    t.run_until_parked();
    EXPECT_TRUE(fs::is_regular_file(games.path() / "GAME.ss0"));
    auto entry = library_entry(rom);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->play_time, 1s);
}

// A save that fails as the app quits has no window to be shown in: the next start tells it.
TEST_F(Lifecycle, WhatCouldNotBeSavedAtQuitIsToldAtTheNextStart) {
    fs::path rom = game("GAME.gb");
    auto h = open({rom.string()});
    settle(h, [] { return false; }, 300ms);
    // The resume point cannot be written: a folder stands where its file would go.
    fs::create_directories(games.path() / "GAME.ss0");
    t.app().quit();
    t.run_until_parked();
    fs::path kept = home.path() / "Library/Application Support/kivrel/Unsaved.txt";
    ASSERT_TRUE(fs::is_regular_file(kept));
    std::ifstream in(kept);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.rfind("Could not save where you left off: ", 0), 0u) << line;

    // The next start without a game shows it as a notice that holds, once.
    auto again = open();
    std::string told = view(again).notice().value_or("");
    EXPECT_EQ(told, "When Corvane Emulator last quit: " + line);
    EXPECT_TRUE(view(again).notice_long());
    EXPECT_FALSE(fs::exists(kept));
}

TEST_F(Lifecycle, WhatCouldNotBeSavedAsTheWindowClosedJoinsTheNextStartNotice) {
    fs::path rom = game("GAME.gb");
    {
        auto h = open({rom.string()});
        settle(h, [] { return false; }, 300ms);
        fs::create_directories(games.path() / "GAME.ss0");
        window(h).remove();
    }
    t.run_until_parked();
    fs::path kept = home.path() / "Library/Application Support/kivrel/Unsaved.txt";
    ASSERT_TRUE(fs::is_regular_file(kept));
    fs::remove(games.path() / "GAME.ss0");
    auto again = open({game("OTHER.gb").string()});
    std::string told = view(again).notice().value_or("");
    EXPECT_NE(told.find("Running OTHER.gb · When Corvane Emulator last quit: Could not save where you left off: "),
              std::string::npos)
        << told;
    EXPECT_FALSE(fs::exists(kept));
}
