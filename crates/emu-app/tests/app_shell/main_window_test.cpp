// The main window's start-up notes, notices and the delayed settings save, with the settings
// files under a private KIVREL_HOME and the framework's fake clock.

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "bindings/bindings.hpp"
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
    EXPECT_FALSE(view(h).notice);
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
    ASSERT_TRUE(view(h).notice);
    EXPECT_EQ(*view(h).notice, *b + " · " + *s);
    EXPECT_FALSE(view(h).notice_long);
    EXPECT_FALSE(view(h).settings_path);
    t.advance_clock(2900ms);
    EXPECT_TRUE(view(h).notice);
    t.advance_clock(200ms);
    EXPECT_FALSE(view(h).notice);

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
    ASSERT_TRUE(view(h).notice);
    const std::string& notice = *view(h).notice;
    for (const char* told : {"cannot read bindings: it is too big to be a bindings file",
                             "cannot read settings: it is too big to be a settings file; using default settings, not saved",
                             "cannot read the library: it is too big to be a library file; the library is not saved"})
        EXPECT_NE(notice.find(told), std::string::npos) << notice;
    EXPECT_FALSE(view(h).settings_path);

    place(h, 1);
    t.advance_clock(2s);
    for (const auto& name : names) EXPECT_EQ(std::filesystem::file_size(config(name)), terabyte) << name;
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
    ASSERT_TRUE(view(*h).notice);
    t.draw();
    t.advance_clock(2900ms);
    EXPECT_TRUE(view(*h).notice);
    t.advance_clock(200ms);
    EXPECT_FALSE(view(*h).notice);
}

TEST_F(MainWindow, StartNotesWaitForTheGameNamedOnTheCommandLine) {
    shell_test::write_file(config("settings.toml"), "not toml [\n");
    shell_test::write_file(config("library.toml"), "[[game]\n");
    auto s = kivrel::settings::Stored::open(config("settings.toml")).problem;
    auto h = open({"/nowhere/a.nds"});
    // The load failed: its message shows alone, and the start-up notes wait for the next start.
    ASSERT_TRUE(view(h).notice);
    EXPECT_NE(view(h).notice->find("/nowhere/a.nds"), std::string::npos) << *view(h).notice;
    EXPECT_TRUE(view(h).notice_long);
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
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { v.show_for(text, false, cx); });
    };
    auto shown = [&] { return view(h).notice.value_or("(none)"); };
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
    show("No box art: offline");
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
    EXPECT_EQ(*view(h).notice, "second");
    EXPECT_FALSE(view(h).notice_long);
    t.advance_clock(2500ms);
    EXPECT_EQ(*view(h).notice, "second");
    t.advance_clock(600ms);
    EXPECT_FALSE(view(h).notice);
    show("long", true);
    t.advance_clock(11s);
    EXPECT_TRUE(view(h).notice);
    t.advance_clock(1100ms);
    EXPECT_FALSE(view(h).notice);
}

TEST_F(MainWindow, NoticesWaitBehindOneThatHoldsAndNewsNeverTakesTheirPlace) {
    using Keep = EmulatorView::NoticeKeep;
    using Kind = EmulatorView::NoticeKind;
    auto h = open();
    auto show = [&](std::string text, bool long_notice, Keep keep = Keep::Timed, Kind kind = Kind::Answer) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
            v.show_for(text, long_notice, cx, keep, kind);
        });
        t.draw();
    };
    auto fail = [&](std::string text) {
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { v.show_failure(text, cx); });
        t.draw();
    };
    auto shown = [&] { return view(h).notice.value_or("(none)"); };
    // What comes while the start notice holds its 3 s waits, in order. A failure keeps its place
    // whatever follows; a newer answer or news takes the place of the waiting one of its kind.
    show("Running GAME", false, Keep::Hold);
    t.advance_clock(10ms);
    show("Running GAME · Picked up where you left off", false);  // continues it: replaced in place
    fail("Cannot read s.lua: No such file or directory");
    show("No box art: offline", false, Keep::Timed, Kind::News);
    show("Running s.lua", false);
    show("s.lua: frame 1", false, Keep::Timed, Kind::Output);
    show("No box art: Game.gb", false, Keep::Timed, Kind::News);
    show("s.lua: frame 16", false, Keep::Timed, Kind::Output);
    show("Save failed", true, Keep::Timed, Kind::Failure);
    show("Save failed", true, Keep::Timed, Kind::Failure);  // identical: once
    show("Fast-forward on", false);
    show("Fast-forward off", false);
    const std::vector<std::pair<std::string, std::chrono::milliseconds>> expected = {
        {"Running GAME · Picked up where you left off", 3000ms},
        {"Cannot read s.lua: No such file or directory", 12000ms},
        {"No box art: Game.gb", 3000ms},
        {"Fast-forward off", 3000ms},
        {"s.lua: frame 16", 3000ms},
        {"Save failed", 12000ms},
    };
    for (const auto& [text, time] : expected) {
        EXPECT_EQ(shown(), text);
        t.advance_clock(time - 100ms);
        EXPECT_EQ(shown(), text);
        t.advance_clock(200ms);
    }
    EXPECT_EQ(shown(), "(none)");

    // Nothing holding: an answer or a failure replaces the shown notice at once; news and output
    // wait behind an answer or a failure, and take each other's place when shown.
    show("Saved state 1", false);
    show("No box art: offline", false, Keep::Timed, Kind::News);
    show("s.lua: frame 40", false, Keep::Timed, Kind::Output);
    EXPECT_EQ(shown(), "Saved state 1");
    t.advance_clock(3100ms);
    EXPECT_EQ(shown(), "No box art: offline");
    show("No box art: Other.gb", false, Keep::Timed, Kind::News);
    EXPECT_EQ(shown(), "No box art: Other.gb");
    show("s.lua: frame 41", false, Keep::Timed, Kind::Output);  // replaces the news, and the waiting line
    EXPECT_EQ(shown(), "s.lua: frame 41");
    show("Could not open x.gb", true, Keep::Timed, Kind::Failure);
    EXPECT_EQ(shown(), "Could not open x.gb");
    show("No box art: Third.gb", false, Keep::Timed, Kind::News);
    t.advance_clock(11s);
    EXPECT_EQ(shown(), "Could not open x.gb");
    show("Paused", false);
    EXPECT_EQ(shown(), "Paused");
    t.advance_clock(3100ms);
    EXPECT_EQ(shown(), "No box art: Third.gb");
    t.advance_clock(3100ms);
    EXPECT_EQ(shown(), "(none)");

    // A newer start notice is shown at once, and what waited for the older one is dropped.
    show("Running A", false, Keep::Hold);
    show("Saved state 2", false);
    show("Running B", false, Keep::Hold);
    EXPECT_EQ(shown(), "Running B");
    t.advance_clock(3100ms);
    EXPECT_EQ(shown(), "(none)");
}

// Random runs of notices of every kind and keep, with the clock moved in small steps: news and a
// script's output never take a shown answer's or failure's place, a failure that holds is always seen before the next
// start notice, and nothing waits without end.
TEST_F(MainWindow, RandomRunsOfNoticesKeepTheirPromises) {
    using Keep = EmulatorView::NoticeKeep;
    using Kind = EmulatorView::NoticeKind;
    auto h = open();
    std::mt19937 random(20261216);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    std::set<std::string> owed;  // held failures not yet seen
    int made = 0;
    auto sample = [&] {
        if (auto n = view(h).notice) owed.erase(*n);
    };
    for (int step = 0; step < 3000; ++step) {
        const int what = pick(10);
        const std::string text = "notice " + std::to_string(++made);
        const std::optional<std::string> before = view(h).notice;
        const bool before_holds = view(h).notice_holds;
        const Kind before_kind = view(h).notice_kind;
        (void)h.update(t.app(), [&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
            switch (what) {
                case 0: v.show_for(text, false, cx, Keep::Hold); break;  // a start notice
                case 1: v.show_failure(text, cx); break;
                case 2: v.show_for(text, pick(2) == 0, cx, Keep::Timed, Kind::Failure); break;
                case 3:
                case 4: v.show_for(text, false, cx, Keep::Timed, Kind::Answer); break;
                case 5:
                case 6: v.show_for(text, false, cx, Keep::Timed, Kind::Output); break;
                default: v.show_for(text, false, cx, Keep::Timed, Kind::News); break;
            }
        });
        t.draw();
        if (what == 0) owed.clear();  // a newer start notice drops what waited, by design
        if (what == 1) owed.insert(text);
        if (what >= 5 && before && (before_holds || !kivrel::ui::unasked(before_kind))) {
            ASSERT_EQ(view(h).notice, before) << "news or output took the place of a notice at step " << step;
        }
        // At most one notice of each kind but failures waits: a newer one takes the place of its kind's.
        for (Kind k : {Kind::Answer, Kind::News, Kind::Output})
            ASSERT_LE(std::count_if(view(h).waiting_notices.begin(), view(h).waiting_notices.end(),
                                    [&](const auto& w) { return w.kind == k; }),
                      1)
                << "step " << step;
        sample();
        for (int k = pick(8); k > 0; --k) {
            t.advance_clock(500ms);
            sample();
        }
    }
    for (int k = 0; k < 2000 && (view(h).notice || !view(h).waiting_notices.empty()); ++k) {
        t.advance_clock(500ms);
        sample();
    }
    EXPECT_FALSE(view(h).notice);
    EXPECT_TRUE(view(h).waiting_notices.empty());
    EXPECT_TRUE(owed.empty()) << owed.size() << " held failures were never shown, first " << *owed.begin();
}

TEST_F(MainWindow, ANoticesTimeStartsWhenAFrameShowsItOnTheScreen) {
    auto h = open();
    uifw::Window& w = t.window(h.id());
    w.minimize();
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { v.show_for("Reset", false, cx); });
    t.draw();
    // Drawn into a window nobody sees: its time has not begun.
    t.advance_clock(10s);
    EXPECT_EQ(view(h).notice, "Reset");
    w.activate();
    w.refresh();
    t.draw();
    t.advance_clock(2900ms);
    EXPECT_EQ(view(h).notice, "Reset");
    t.advance_clock(200ms);
    EXPECT_FALSE(view(h).notice);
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
    ASSERT_TRUE(view(h).notice);
    EXPECT_EQ(view(h).notice->rfind("Cannot save settings to " + config("settings.toml").string() + ": ", 0), 0u)
        << *view(h).notice;
}

TEST_F(MainWindow, AFailedSettingsSaveIsNotHiddenByALaterNotice) {
    auto h = open();
    std::filesystem::create_directories(config("settings.toml") / "x");
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
        v.change_state_slot(true, cx);
        v.show_for("State slot 2 · empty", false, cx);  // what the slot's preview says a moment later
    });
    t.draw();
    ASSERT_TRUE(view(h).notice);
    EXPECT_EQ(view(h).notice->rfind("Cannot save settings to ", 0), 0u) << *view(h).notice;
    // Once it has had its time, ordinary notices show again.
    t.advance_clock(30s);
    (void)h.update(t.app(), [](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { v.show_for("later", false, cx); });
    EXPECT_EQ(view(h).notice, "later");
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
