// The main window's start-up notes, notices and the delayed settings save, with the settings
// files under a private KIVREL_HOME and the framework's fake clock.

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "library/file.hpp"

#include "bindings/bindings.hpp"
#include "emulator/event.hpp"
#include "library/file.hpp"
#include "library_view/library_view.hpp"
#include "settings/settings.hpp"
#include "shell_fixture.hpp"
#include "uifw/test.hpp"
#include "view/emulator_view.hpp"

using kivrel::view::EmulatorView;
using namespace std::chrono_literals;

namespace {

class MainWindow : public ::testing::Test {
protected:
    std::filesystem::path config(const std::string& name) const {
        return home.path() / "Library/Application Support/kivrel" / name;
    }

    uifw::WindowHandle<EmulatorView> open(std::vector<std::string> paths = {}) {
        return t.open_window<EmulatorView>({512, 768}, 1, [paths](uifw::Window& w, uifw::App& app) {
            return app.new_entity<EmulatorView>(
                [&](EmulatorView::Cx& cx) { return EmulatorView::create(paths, std::nullopt, w, cx); });
        });
    }

    const EmulatorView& view(const uifw::WindowHandle<EmulatorView>& h) { return h.root().read(t.app()); }

    void place(const uifw::WindowHandle<EmulatorView>& h, float x) {
        (void)h.update(t.app(), [x](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
            kivrel::settings::WindowPlace p;
            p.x = x;
            p.y = 40;
            p.width = 600;
            p.height = 800;
            v.note_window_place(p, cx);
        });
    }

    shell_test::TempDir home;
    kivrel_test::ScopedEnv home_env{"KIVREL_HOME", home.path().string()};
    uifw::test::TestApp t;
};

TEST_F(MainWindow, MissingFilesGiveNoNoticeAndTheFirstChangeIsSaved) {
    auto h = open();
    EXPECT_FALSE(view(h).notice());
    EXPECT_TRUE(view(h).settings_path);
    EXPECT_EQ(view(h).game.state(), kivrel::view::GameSlot::State::None);
    EXPECT_TRUE(t.app().menus().size() == 5);
    place(h, 10);
    t.advance_clock(499ms);
    EXPECT_FALSE(std::filesystem::exists(config("settings.toml")));
    t.advance_clock(2ms);
    ASSERT_TRUE(std::filesystem::exists(config("settings.toml")));
    auto saved = kivrel::settings::Settings::load(config("settings.toml"));
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->window);
    EXPECT_EQ(saved->window->x, 10);
}

TEST_F(MainWindow, DamagedFilesGiveOneJoinedNoticeAndAreNeverOverwritten) {
    const std::string bad_settings = "speed = [oops\n";
    const std::string bad_bindings = "keys = = 1\n";
    shell_test::write_file(config("settings.toml"), bad_settings);
    shell_test::write_file(config("bindings.toml"), bad_bindings);
    auto b = kivrel::bindings::load_global(config("bindings.toml")).problem;
    auto s = kivrel::settings::Stored::open(config("settings.toml")).problem;
    ASSERT_TRUE(b && s);

    auto h = open();
    ASSERT_TRUE(view(h).notice());
    EXPECT_EQ(*view(h).notice(), *b + " · " + *s);
    EXPECT_FALSE(view(h).notice_long());
    EXPECT_FALSE(view(h).settings_path);
    t.advance_clock(2900ms);
    EXPECT_TRUE(view(h).notice());
    t.advance_clock(200ms);
    EXPECT_FALSE(view(h).notice());

    place(h, 1);
    place(h, 2);
    t.advance_clock(2s);
    EXPECT_EQ(shell_test::read_file(config("settings.toml")), bad_settings);
    EXPECT_EQ(shell_test::read_file(config("bindings.toml")), bad_bindings);
}

// Files far larger than any the app writes (sparse terabytes): each is told by what it is too big to
// be, the app runs on defaults, and none of them is written over.
TEST_F(MainWindow, FilesTooBigToBeOursAreToldAndNeverOverwritten) {
    constexpr uintmax_t terabyte = uintmax_t{1} << 40;
    const std::vector<std::string> names = {"settings.toml", "bindings.toml", "library.toml"};
    std::filesystem::create_directories(config(""));
    for (const auto& name : names) {
        std::ofstream(config(name), std::ios::binary).close();
        std::filesystem::resize_file(config(name), terabyte);
    }

    auto h = open();
    ASSERT_TRUE(view(h).notice());
    const std::string notice = *view(h).notice();
    for (const char* told : {"cannot read bindings: it is too big to be a bindings file",
                             "cannot read settings: it is too big to be a settings file; using default settings, not saved",
                             "cannot read the library: it is too big to be a library file; the library is not saved"})
        EXPECT_NE(notice.find(told), std::string::npos) << notice;
    EXPECT_FALSE(view(h).settings_path);

    place(h, 1);
    t.advance_clock(2s);
    for (const auto& name : names) EXPECT_EQ(std::filesystem::file_size(config(name)), terabyte) << name;
}

// A library file that cannot be read is told as the bindings file's problem is, on standard error,
// and in the window for a long failure's time: its games are gone from the window for the run.
TEST_F(MainWindow, ADamagedLibraryIsToldOnStandardErrorAndAtLength) {
    shell_test::write_file(config("library.toml"), "[[game]\n");
    auto problem = kivrel::library::load(config("library.toml"));
    ASSERT_FALSE(problem);
    const std::string told = problem.error().message() + "; the library is not saved";
    ::testing::internal::CaptureStderr();
    auto h = open();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kivrel: " + told + "\n");
    ASSERT_TRUE(view(h).notice());
    EXPECT_EQ(*view(h).notice(), told);
    EXPECT_TRUE(view(h).notice_long());
    t.draw();
    t.advance_clock(11s);
    EXPECT_TRUE(view(h).notice());
    t.advance_clock(2s);
    EXPECT_FALSE(view(h).notice());
    EXPECT_EQ(shell_test::read_file(config("library.toml")), "[[game]\n");
}

// A slow start: the notice of the start-up problems is made with the window's view, long before
// the window's first frame; its time counts from that frame.
TEST_F(MainWindow, ANoticesTimeStartsWithTheFrameThatFirstDrawsIt) {
    shell_test::write_file(config("bindings.toml"), "keys = = 1\n");
    uifw::WindowOptions o;
    o.bounds = uifw::WindowBounds::centered({512, 768});
    auto h = t.app().open_window<EmulatorView>(o, [](uifw::Window& w, uifw::App& app) {
        return app.new_entity<EmulatorView>(
            [&](EmulatorView::Cx& cx) { return EmulatorView::create({}, std::nullopt, w, cx); });
    });
    ASSERT_TRUE(h);
    t.app().advance_clock(5s);  // nothing drawn meanwhile
    ASSERT_TRUE(view(*h).notice());
    t.draw();
    t.advance_clock(2900ms);
    EXPECT_TRUE(view(*h).notice());
    t.advance_clock(200ms);
    EXPECT_FALSE(view(*h).notice());
}

TEST_F(MainWindow, StartNotesWaitForTheGameNamedOnTheCommandLine) {
    shell_test::write_file(config("settings.toml"), "not toml [\n");
    shell_test::write_file(config("library.toml"), "[[game]\n");
    auto s = kivrel::settings::Stored::open(config("settings.toml")).problem;
    auto h = open({"/nowhere/a.nds"});
    // The load failed: its message shows alone, and the start-up notes wait for the next start.
    ASSERT_TRUE(view(h).notice());
    EXPECT_NE(view(h).notice()->find("/nowhere/a.nds"), std::string::npos) << *view(h).notice();
    EXPECT_TRUE(view(h).notice_long());
    ASSERT_TRUE(view(h).start_note);
    const std::string& text = *view(h).start_note;
    auto settings_at = text.find(*s);
    auto library_at = text.find("; the library is not saved");
    EXPECT_NE(settings_at, std::string::npos) << text;
    EXPECT_NE(library_at, std::string::npos) << text;
    EXPECT_LT(settings_at, library_at);
    EXPECT_EQ(view(h).window_title, "Corvane Emulator");
    EXPECT_FALSE(view(h).library_path);
}

TEST_F(MainWindow, TheCommandLinesRefusedGameIsWrittenOutAndHoldsTheNotice) {
    const std::string refusal = "cannot read /nowhere/a.gb: " + std::string(std::strerror(ENOENT));
    ::testing::internal::CaptureStderr();
    auto h = open({"/nowhere/a.gb"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kivrel: " + refusal + "\n");
    auto show = [&](std::string text) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
            v.post_notice({text, kivrel::ui::NoticeKind::News, EmulatorView::NoticeKeep::Timed, false,
                           EmulatorView::NoticeSource::Library},
                          cx);
        });
    };
    auto shown = [&] { return view(h).notice().value_or("(none)"); };
    // The library's first notice waits for the refusal's full time.
    show("No box art: offline");
    EXPECT_EQ(shown(), refusal);
    t.advance_clock(11900ms);
    EXPECT_EQ(shown(), refusal);
    t.advance_clock(200ms);
    EXPECT_EQ(shown(), "No box art: offline");
    t.advance_clock(3100ms);

    // The same game chosen in the window later: told in the window only, as any failed load.
    ::testing::internal::CaptureStderr();
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) { v.open({"/nowhere/a.gb"}, w, cx); });
    t.advance_clock(0ms);  // the load's end
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(shown(), refusal);
    // A failure keeps its time: what comes meanwhile waits.
    show("No box art: offline");
    EXPECT_EQ(shown(), refusal);
    t.advance_clock(view(h).notice_long() ? 12100ms : 3100ms);
    EXPECT_EQ(shown(), "No box art: offline");
}

TEST_F(MainWindow, ANewerNoticeGetsItsFullTime) {
    auto h = open();
    auto show = [&](std::string text, bool long_notice) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
            v.show_for(text, long_notice, cx);
        });
        t.draw();
    };
    show("first", false);
    t.advance_clock(1s);
    show("second", false);
    EXPECT_EQ(*view(h).notice(), "second");
    EXPECT_FALSE(view(h).notice_long());
    t.advance_clock(2500ms);
    EXPECT_EQ(*view(h).notice(), "second");
    t.advance_clock(600ms);
    EXPECT_FALSE(view(h).notice());
    show("long", true);
    t.advance_clock(11s);
    EXPECT_TRUE(view(h).notice());
    t.advance_clock(1100ms);
    EXPECT_FALSE(view(h).notice());
}

// The window hands the line its own notices, the session's events and the library's toasts, each as
// its source: a script's lines come between its start and its end, a failure keeps its time whatever
// follows, and what waits is shown after, each for its time.
TEST_F(MainWindow, EachSourcesNoticesReachTheLineInOrder) {
    using kivrel::emulator::Event;
    auto h = open();
    auto update = [&](const std::function<void(EmulatorView&, EmulatorView::Cx&)>& f) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { f(v, cx); });
        t.draw();
    };
    auto event = [&](Event e) { update([&](EmulatorView& v, EmulatorView::Cx& cx) { v.handle_event(e, cx); }); };
    auto toast = [&](std::string text, kivrel::ui::NoticeKind kind) {
        update([&](EmulatorView& v, EmulatorView::Cx& cx) {
            v.library_view(cx).update(cx.app(), [&](kivrel::library_view::LibraryView&, auto& lcx) {
                lcx.emit(kivrel::library_view::LibraryEvent::toast(text, kind));
            });
        });
    };
    auto shown = [&] { return view(h).notice().value_or("(none)"); };
    auto expect = [&](const std::vector<std::pair<std::string, std::chrono::milliseconds>>& timeline) {
        for (const auto& [text, time] : timeline) {
            EXPECT_EQ(shown(), text);
            t.advance_clock(time - 100ms);
            EXPECT_EQ(shown(), text);
            t.advance_clock(200ms);
        }
        EXPECT_EQ(shown(), "(none)");
    };

    update([](EmulatorView& v, EmulatorView::Cx& cx) { v.show_for("Running GAME", false, cx, EmulatorView::NoticeKeep::Hold); });
    event(Event::notice("Running hello.lua"));
    event(Event::output("hello.lua: hello from the script"));
    toast("No box art: offline", kivrel::ui::NoticeKind::News);
    event(Event::notice("hello.lua finished"));
    // The script's end is an answer: it goes ahead of the library's news, never of the script's own lines.
    expect({{"Running GAME", 3000ms},
            {"Running hello.lua", 3000ms},
            {"hello.lua: hello from the script", 3000ms},
            {"hello.lua finished", 3000ms},
            {"No box art: offline", 3000ms}});

    update([](EmulatorView& v, EmulatorView::Cx& cx) { v.show_timed_failure("Cannot read s.lua: Is a directory", cx); });
    t.advance_clock(1s);
    event(Event::state_saved(1));
    toast("Cannot unpack Alpha.zip: Unrecognized archive format", kivrel::ui::NoticeKind::Failure);
    event(Event::failed("Could not save state: disk full"));
    t.advance_clock(1s);
    expect({{"Cannot read s.lua: Is a directory", 1000ms},
            {"Saved state 1", 3000ms},
            {"Cannot unpack Alpha.zip: Unrecognized archive format", 3000ms},
            {"Could not save state: disk full", 3000ms}});
}

TEST_F(MainWindow, ANoticesTimeStartsWhenAFrameShowsItOnTheScreen) {
    auto h = open();
    uifw::Window& w = t.window(h.id());
    w.minimize();
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { v.show_for("Reset", false, cx); });
    t.draw();
    // Drawn into a window nobody sees: its time has not begun.
    t.advance_clock(10s);
    EXPECT_EQ(view(h).notice(), "Reset");
    w.activate();
    w.refresh();
    t.draw();
    t.advance_clock(2900ms);
    EXPECT_EQ(view(h).notice(), "Reset");
    t.advance_clock(200ms);
    EXPECT_FALSE(view(h).notice());
}

// Minimized while a failing game floods the line and restored: the notice on the screen as the window went gets
// what it had left, from the first frame seen again, and the failures follow.
TEST_F(MainWindow, ANoticeOnTheScreenAtAMinimizeGetsWhatItHadLeftOnceTheWindowIsSeenAgain) {
    using kivrel::emulator::Event;
    auto h = open();
    uifw::Window& w = t.window(h.id());
    auto update = [&](const std::function<void(EmulatorView&, EmulatorView::Cx&)>& f) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { f(v, cx); });
        t.draw();
    };
    auto shown = [&] { return view(h).notice().value_or("(none)"); };
    update([](EmulatorView& v, EmulatorView::Cx& cx) {
        v.show_for("Running GAME", false, cx, EmulatorView::NoticeKeep::Hold);
    });
    t.advance_clock(1s);
    w.minimize();
    for (int frame = 0; frame < 600; ++frame) {
        update([](EmulatorView& v, EmulatorView::Cx& cx) {
            for (int slot = 1; slot <= 9; ++slot)
                v.handle_event(Event::failed(fmt::format("Could not load state {}", slot)), cx);
        });
        t.advance_clock(16ms);
    }
    EXPECT_EQ(shown(), "Running GAME");
    w.activate();
    w.refresh();
    t.draw();
    t.advance_clock(1900ms);
    EXPECT_EQ(shown(), "Running GAME");
    t.advance_clock(200ms);
    EXPECT_EQ(shown(), "Could not load state 1");
    // Hidden again a second into that one, for a minute: two seconds are left to it.
    t.advance_clock(1s);
    w.minimize();
    t.advance_clock(60s);
    w.activate();
    w.refresh();
    t.draw();
    t.advance_clock(1900ms);
    EXPECT_EQ(shown(), "Could not load state 1");
    t.advance_clock(200ms);
    EXPECT_EQ(shown(), "Could not load state 2");
}

TEST_F(MainWindow, PlacementSavedOnce500msAfterTheLastChange) {
    auto h = open();
    place(h, 1);
    t.advance_clock(300ms);
    place(h, 2);
    t.advance_clock(300ms);
    place(h, 1);  // back where it started: still a change from the stored placement
    t.advance_clock(499ms);
    EXPECT_FALSE(std::filesystem::exists(config("settings.toml")));
    t.advance_clock(2ms);
    ASSERT_TRUE(std::filesystem::exists(config("settings.toml")));
    std::filesystem::remove(config("settings.toml"));
    place(h, 1);  // unchanged: nothing is scheduled
    t.advance_clock(2s);
    EXPECT_FALSE(std::filesystem::exists(config("settings.toml")));

    // The framework's bounds changes reach the same path.
    t.window(h.id()).toggle_fullscreen();
    t.window(h.id()).handle_resize({700, 700}, 1);
    t.advance_clock(600ms);
    auto saved = kivrel::settings::Settings::load(config("settings.toml"));
    ASSERT_TRUE(saved && saved->window);
    EXPECT_TRUE(saved->window->fullscreen);
}

TEST_F(MainWindow, EnteringAndLeavingFullScreenAreChangesOfPlacementThemselves) {
    auto h = open();
    for (bool full : {true, false}) {
        t.window(h.id()).toggle_fullscreen();
        t.run_until_parked();
        t.advance_clock(600ms);
        auto saved = kivrel::settings::Settings::load(config("settings.toml"));
        ASSERT_TRUE(saved && saved->window) << full;
        EXPECT_EQ(saved->window->fullscreen, full);
    }
}

TEST_F(MainWindow, QuittingWritesAWaitingSaveAtOnce) {
    auto h = open();
    place(h, 33);
    t.app().quit();
    t.run_until_parked();
    auto saved = kivrel::settings::Settings::load(config("settings.toml"));
    ASSERT_TRUE(saved && saved->window);
    EXPECT_EQ(saved->window->x, 33);
}

TEST_F(MainWindow, UnwritableSettingsShowTheSaveNotice) {
    auto h = open();
    // A folder where the file should be makes the save fail.
    std::filesystem::create_directories(config("settings.toml") / "x");
    place(h, 5);
    t.advance_clock(600ms);
    ASSERT_TRUE(view(h).notice());
    EXPECT_EQ(view(h).notice()->rfind("Cannot save settings to " + config("settings.toml").string() + ": ", 0), 0u)
        << *view(h).notice();
}

TEST_F(MainWindow, AFailedSettingsSaveIsNotHiddenByALaterNotice) {
    auto h = open();
    std::filesystem::create_directories(config("settings.toml") / "x");
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
        v.change_state_slot(true, cx);
        v.show_for("State slot 2 · empty", false, cx);  // what the slot's preview says a moment later
    });
    t.draw();
    // Told with the answer of the action whose save failed, its whole (long) time, with the preview's answer
    // between once it has been seen 3 s.
    ASSERT_TRUE(view(h).notice());
    EXPECT_EQ(view(h).notice()->rfind("State slot 2 · Cannot save settings to ", 0), 0u) << *view(h).notice();
    t.advance_clock(2900ms);
    EXPECT_EQ(view(h).notice()->rfind("State slot 2 · Cannot save settings to ", 0), 0u) << *view(h).notice();
    t.advance_clock(200ms);
    EXPECT_EQ(view(h).notice(), "State slot 2 · empty");
    t.advance_clock(3000ms);
    EXPECT_EQ(view(h).notice()->rfind("State slot 2 · Cannot save settings to ", 0), 0u) << *view(h).notice();
    t.advance_clock(8800ms);
    EXPECT_EQ(view(h).notice()->rfind("State slot 2 · Cannot save settings to ", 0), 0u) << *view(h).notice();
    t.advance_clock(200ms);
    EXPECT_FALSE(view(h).notice());
    // Once it has had its time, ordinary notices show again.
    t.advance_clock(30s);
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { v.show_for("later", false, cx); });
    EXPECT_EQ(view(h).notice(), "later");
}

// Only what one action tells is joined: notices of other actions in the same frame are told apart, however
// their texts read.
TEST_F(MainWindow, AFailureIsToldWithTheAnswerOfItsOwnActionOnly) {
    using kivrel::emulator::Event;
    auto h = open();
    auto in_one_frame = [&](const std::function<void(EmulatorView&, EmulatorView::Cx&)>& f) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { f(v, cx); });
        const std::string shown = view(h).notice().value_or("(none)");
        t.draw();
        t.advance_clock(20s);
        return shown;
    };
    // The slot change and a script that cannot be read.
    EXPECT_EQ(in_one_frame([](EmulatorView& v, EmulatorView::Cx& cx) {
                  v.change_state_slot(true, cx);
                  v.refuse("Cannot read /g/missing.lua: No such file or directory", false, false, cx);
              }),
              "Cannot read /g/missing.lua: No such file or directory");
    // The session's answer and a failure of another command.
    EXPECT_EQ(in_one_frame([](EmulatorView& v, EmulatorView::Cx& cx) {
                  v.handle_event(Event::notice("Paused"), cx);
                  v.handle_event(Event::failed("Could not save state: disk full"), cx);
              }),
              "Could not save state: disk full");
    // A script that fails as it starts fails its run.
    EXPECT_EQ(in_one_frame([](EmulatorView& v, EmulatorView::Cx& cx) {
                  v.handle_event(Event::notice("Running boom.lua"), cx);
                  v.handle_event(Event::failed("boom.lua:1: attempt to call a nil value · script stopped", true), cx);
              }),
              "Running boom.lua · boom.lua:1: attempt to call a nil value · script stopped");
    // The resume point goes on from the game's start notice only, not from whatever is shown.
    EXPECT_EQ(in_one_frame([](EmulatorView& v, EmulatorView::Cx& cx) {
                  v.handle_event(Event::state_saved(1), cx);
                  v.handle_event(Event::resumed(true), cx);
              }),
              "Picked up where you left off");
}

TEST_F(MainWindow, RootCarriesTheEmulatorContextAndTheLibraryPlace) {
    auto h = open();
    std::string tree = t.dump_tree(t.window(h.id()));
    EXPECT_NE(tree.find("Emulator"), std::string::npos) << tree;
    auto library = t.bounds_of(t.window(h.id()), "library");
    ASSERT_TRUE(library);
    EXPECT_EQ(library->size.width, 512);
}

}  // namespace

namespace {

TEST_F(MainWindow, ANewerNoticeTakesTheSlotPictureAway) {
    auto h = open();
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
        v.show_for("Slot 2", false, cx);
        v.slot_picture = *uifw::Image::from_rgba(2, 2, std::vector<uint8_t>(16, 0xFF));
        cx.notify();
    });
    t.draw();
    EXPECT_TRUE(view(h).slot_picture);
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { v.show_for("Saved", false, cx); });
    EXPECT_FALSE(view(h).slot_picture);
    EXPECT_EQ(view(h).retired_images.size(), 1u);
    t.draw();
    EXPECT_TRUE(view(h).retired_images.empty());
}

}  // namespace
