// The built program's keys on a Linux desktop with no portal and no window manager: Ctrl+O in the
// focused window opens zenity's chooser each time it is pressed and a path typed into it opens that
// game, one chooser at a time, each offering games first; F11 covers the screen with the picture and
// brings the window back. The window keeps its place through restarts and a quit in full screen, with no
// window manager and under Openbox, where a quit maximized or in the window manager's own full screen keeps
// the plain window; a remembered window larger than the screen opens smaller than it. Under Openbox, Fluxbox,
// IceWM, Xfwm4, Mutter, KWin and pekwm a full-screen start left with F11 gives the saved window at every start, a
// remembered window opens plain with its frame on the screen and smaller than it, whenever its window manager
// tells the frame, and a remembered place is kept on a busy machine. Under a window manager that never tells
// the window's frame, the window is placed at last, and where that frame has a title bar the window opens where
// it was at every start, and F11 covers the screen with it and brings it back where it was, also where the window
// manager puts the window's content, not its frame, where the window asks to be as it shows or moves it. Where such
// a window manager is busy and moves the frame where it belongs only seconds later, the settings keep the
// remembered place whatever comes meanwhile; a window manager replaced while the window is full screen gives back
// the plain window at F11.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../common/program.hpp"
#include "../common/temp_dir.hpp"
#include "kivrel_test/testroms.hpp"
#include "kivrel_test/text.hpp"
#include "screen.hpp"
#include "uifw/xdotool.hpp"
#include "uifw/xvfb.hpp"
#include "kivrel_test/tools.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a helper program to its end, its output dropped; its exit status.
int run(const std::vector<std::string>& args) {
    const int null = open("/dev/null", O_WRONLY);
    const pid_t pid = kivrel_test::spawn(args, {}, -1, null);
    close(null);
    return pid > 0 ? kivrel_test::wait_status(pid) : -1;
}

bool within(std::chrono::seconds limit, const std::function<bool()>& ready) {
    for (auto end = std::chrono::steady_clock::now() + limit; !ready();) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Waits up to a minute for a visible window matching xdotool's search; whether one showed.
bool window_shows(const std::string& how, const std::string& pattern) {
    return within(60s, [&] { return uifw::test::xdotool({"search", "--onlyvisible", how, pattern}, 10) == 0; });
}

// Whether no visible window matches xdotool's search.
bool no_window(const std::string& how, const std::string& pattern) {
    return uifw::test::xdotool({"search", "--onlyvisible", how, pattern}) != 0;
}

// With no window manager a window gets the keyboard only when given it.
int focus(const std::string& how, const std::string& pattern) {
    return uifw::test::xdotool({"search", "--onlyvisible", how, pattern, "windowfocus"});
}

// The pids of the program's children that run `name` (any name when empty).
std::vector<pid_t> children_named(pid_t parent, const std::string& name = {}) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = kivrel_test::read_file(e.path() / "stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        if (!name.empty() && stat.substr(open + 1, close - open - 1) != name) continue;
        if (std::atoi(stat.c_str() + close + 4) == parent) found.push_back(std::atoi(pid.c_str()));
    }
    return found;
}

// Types a path into a GTK file chooser and answers it: Ctrl+L opens its location field with the text
// in it selected, so each try replaces what an earlier one left. On a busy machine GTK may lose keys
// sent before it is ready, or a Return while the field still completes the path: the path is typed
// again until the chooser has answered and closed. Whether it did.
bool answer_chooser(const std::string& title, const fs::path& path) {
    for (int attempt = 1; attempt <= 5; ++attempt) {
        if (focus("--name", title) != 0) return true;  // gone: it answered
        std::this_thread::sleep_for(500ms);
        run({"/usr/bin/xdotool", "key", "ctrl+l"});
        run({"/usr/bin/xdotool", "type", "--delay", "60", path.string()});
        std::this_thread::sleep_for(1s);
        run({"/usr/bin/xdotool", "key", "Return"});
        if (within(20s, [&] { return no_window("--name", title); }))
            return true;
    }
    return false;
}

// The program with no session bus (so no portal: the file chooser is zenity's), a private home for it
// and GTK, and no settings daemon; killed at the end unless it was stopped.
class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        KIVREL_NEEDS_TOOL(kivrel_test::installed("/usr/bin/xdotool"), "xdotool");
        KIVREL_NEEDS_TOOL(uifw::test::xvfb(1280, 900), "Xvfb");
        ASSERT_TRUE(kivrel_test::keys_do_not_repeat());
        fs::create_directories(home);
    }
    void TearDown() override {
        if (app <= 0) return;
        // A chooser the program started goes with it, not left open on the display for the next test.
        for (pid_t child : children_named(app)) kill(child, SIGKILL);
        kill(app, SIGKILL);
        kivrel_test::wait_status(app);
    }

    void start(const std::vector<std::string>& more_env = {}, const std::vector<std::string>& args = {}) {
        const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> env{"DISPLAY=" + std::string(getenv("DISPLAY")), "LIBGL_ALWAYS_SOFTWARE=1",
                                     "SDL_AUDIODRIVER=dummy", "KIVREL_HOME=" + home.string(), "HOME=" + home.string(),
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kivrel-test-bus",
                                     "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"};
        env.insert(env.end(), more_env.begin(), more_env.end());
        std::vector<std::string> argv{kivrel_test::PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        app = kivrel_test::spawn(argv, env, err);
        close(err);
        ASSERT_GT(app, 0);
        ASSERT_TRUE(window_shows("--class", "^kivrel$")) << log();
    }
    // Asks the program to end as the desktop does at log-out; its exit status.
    int stop() {
        kill(app, SIGTERM);
        int status = kivrel_test::wait_status_within(app);
        app = 0;
        return status;
    }
    // Ends the program as the player does, with Ctrl+Q; its exit status, -1 when it has not ended in a
    // minute (a busy machine may take several seconds).
    int quit() {
        press("ctrl+q");
        int status = -1;
        within(60s, [&] {
            int st = 0;
            if (waitpid(app, &st, WNOHANG) != app) return false;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        });
        if (status < 0) {
            kill(app, SIGKILL);
            kivrel_test::wait_status(app);
        }
        app = 0;
        return status;
    }
    // The settings file holding only this placement of the window.
    void place_window(bool fullscreen, int x, int y, int width, int height) {
        const fs::path folder = home / "Library/Application Support/kivrel";
        fs::create_directories(folder);
        std::ofstream(folder / "settings.toml") << "[window]\n" << placement(fullscreen, x, y, width, height);
    }
    static std::string placement(bool fullscreen, int x, int y, int width, int height) {
        return "fullscreen = " + std::string(fullscreen ? "true" : "false") + "\nx = " + std::to_string(x) +
               ".0\ny = " + std::to_string(y) + ".0\nwidth = " + std::to_string(width) + ".0\nheight = " +
               std::to_string(height) + ".0\n";
    }
    std::string log() { return "program's errors:\n" + kivrel_test::read_file(dir / "err.txt"); }
    // Keys to the program's window.
    void press(const std::string& keys) {
        ASSERT_EQ(focus("--class", "^kivrel$"), 0);
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(run({"/usr/bin/xdotool", "key", keys}), 0);
    }
    // Its game running: the battery lock is taken.
    bool game_runs() {
        const fs::path locks = home / "Library/Application Support/kivrel/Locks";
        return within(60s, [&] { return fs::exists(locks) && !fs::is_empty(locks); });
    }
    void expect_f11_covers_the_screen_and_comes_back();
    void expect_a_full_screen_quit_to_keep_the_placed_window();
    void expect_the_window_to_open_where_it_was_at_every_start();
    void expect_larger_windows_to_open_smaller_than_the_screen();
    std::string settings() { return kivrel_test::read_file(home / "Library/Application Support/kivrel/settings.toml"); }

    kivrel_test::TempDir dir;
    fs::path home = dir / "home";
    pid_t app = 0;
};

TEST_F(Desktop, CtrlOOpensZenitysChooserEveryTimeAndTheTypedGameOpens) {
    KIVREL_NEEDS_TESTROMS();
    KIVREL_NEEDS_TOOL(kivrel_test::installed("/usr/bin/zenity"), "zenity");
    const fs::path game = dir / "GAME.gb";
    fs::copy_file(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb", game);
    start();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("press " + std::to_string(round));
        ASSERT_EQ(focus("--class", "^kivrel$"), 0);
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(run({"/usr/bin/xdotool", "key", "ctrl+o"}), 0);
        // The chooser's title is the button's word.
        ASSERT_TRUE(window_shows("--name", "^Open$")) << log();
        std::this_thread::sleep_for(1s);  // keys sent before GTK has drawn the chooser are lost
        ASSERT_EQ(focus("--name", "^Open$"), 0);
        if (round < 3) {
            ASSERT_EQ(run({"/usr/bin/xdotool", "key", "Escape"}), 0);
            ASSERT_TRUE(within(30s, [] { return no_window("--name", "^Open$"); }));
        } else {
            ASSERT_TRUE(answer_chooser("^Open$", game)) << log();
        }
    }

    // The game runs once its battery lock is taken; ending the program then leaves its resume point beside it.
    const fs::path locks = home / "Library/Application Support/kivrel/Locks";
    ASSERT_TRUE(within(60s, [&] { return fs::exists(locks) && !fs::is_empty(locks); })) << log();
    std::this_thread::sleep_for(1s);

    // Add Games' chooser takes several games: the one typed joins the library. (Another game than the
    // one playing, already in the library: once it is there the chooser has answered and ended, and is
    // not left to write into the home folder after the program and the test are done.)
    const fs::path other = dir / "OTHER.gbc";
    fs::copy_file(kivrel_test::testroms_dir() / "gb/cgb-acid2/cgb-acid2.gbc", other);
    press("ctrl+shift+a");
    ASSERT_TRUE(window_shows("--name", "^Add$")) << log();
    ASSERT_TRUE(answer_chooser("^Add$", other)) << log();
    const fs::path library = home / "Library/Application Support/kivrel/library.toml";
    EXPECT_TRUE(within(60s, [&] { return kivrel_test::read_file(library).find(other.string()) != std::string::npos; }))
        << kivrel_test::read_file(library) << log();
    EXPECT_EQ(stop(), 0) << log();
    EXPECT_TRUE(fs::is_regular_file(dir / "GAME.ss0")) << log();
}


// Every file and folder under the home but the program's own, with its time of change.
std::vector<std::pair<std::string, fs::file_time_type>> home_files(const fs::path& home) {
    std::vector<std::pair<std::string, fs::file_time_type>> out;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == home / "Library") {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code ec;
        out.emplace_back(it->path().string(), fs::symlink_status(it->path()).type() == fs::file_type::directory
                                                  ? fs::file_time_type{}
                                                  : fs::last_write_time(it->path(), ec));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A chooser still open when the player quits with Ctrl+Q ends with the program: reaped by it before it
// exits, and so never left to write into the home afterwards. A stand-in that never answers, and the
// real chooser.
TEST_F(Desktop, AChooserOpenAtCtrlQEndsWithTheProgram) {
    const bool real = kivrel_test::tool_present(kivrel_test::installed("/usr/bin/zenity"), "zenity");
    const fs::path bin = dir / "bin", started = dir / "started";
    fs::create_directories(bin);
    std::ofstream(bin / "zenity") << "#!/bin/sh\necho $$ > '" << started.string() << "'\nexec /bin/sleep 300\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    for (const bool stand_in : {true, false}) {
        if (!stand_in && !real) continue;
        SCOPED_TRACE(stand_in ? "a stand-in that never answers" : "the real chooser");
        start(stand_in ? std::vector<std::string>{"PATH=" + bin.string() + ":/usr/bin:/bin"}
                       : std::vector<std::string>{});
        const pid_t program = app;
        press("ctrl+o");
        pid_t chooser = 0;
        if (stand_in) {
            ASSERT_TRUE(within(30s, [&] { return fs::exists(started) && fs::file_size(started) > 0; })) << log();
            chooser = std::atoi(kivrel_test::read_file(started).c_str());
        } else {
            ASSERT_TRUE(window_shows("--name", "^Open$")) << log();
            const auto found = children_named(program, "zenity");
            ASSERT_EQ(found.size(), 1u);
            chooser = found[0];
        }
        ASSERT_GT(chooser, 0);
        const auto before = home_files(home);
        // The program's window takes the keys while the chooser stays open.
        EXPECT_EQ(quit(), 0) << log();
        // Its children were reaped before it exited: none is left, running or unreaped.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(chooser))) << "the chooser outlived the program";
        EXPECT_EQ(home_files(home), before) << "the home changed after the quit";
        fs::remove(started);
    }
}

// A zenity of our own ahead of the real one: each run records its arguments and stays open until the
// test answers it (as dismissed), or its folder is gone.
class StandInChooser : public Desktop {
protected:
    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(bin);
        fs::create_directories(calls);
        std::ofstream(bin / "zenity") << "#!/bin/sh\n"
                                         "printf '%s\\0' \"$@\" > \"$CALLS/args.part.$$\"\n"
                                         "mv \"$CALLS/args.part.$$\" \"$CALLS/args.$$\"\n"
                                         "while [ -d \"$CALLS\" ] && [ ! -e \"$CALLS/answer.$$\" ]; do sleep 0.05; done\n"
                                         "exit 1\n";
        fs::permissions(bin / "zenity", fs::perms::owner_all);
    }
    void start() { Desktop::start({"PATH=" + bin.string() + ":/usr/bin:/bin", "CALLS=" + calls.string()}); }

    struct Run {
        std::string pid;
        std::vector<std::string> args;
    };
    // The runs so far, in the order they started.
    std::vector<Run> runs() {
        std::vector<std::pair<fs::file_time_type, Run>> found;
        for (const auto& e : fs::directory_iterator(calls)) {
            std::string name = e.path().filename().string();
            if (name.rfind("args.", 0) != 0 || name.rfind("args.part.", 0) == 0) continue;
            Run r{name.substr(5), {}};
            std::string text = kivrel_test::read_file(e.path());
            for (size_t at = 0; at < text.size();) {
                size_t end = text.find('\0', at);
                r.args.push_back(text.substr(at, end - at));
                at = end + 1;
            }
            found.emplace_back(e.last_write_time(), std::move(r));
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Run> out;
        for (auto& f : found) out.push_back(std::move(f.second));
        return out;
    }
    // Dismisses a run and waits for it to end.
    bool dismiss(const Run& r) {
        std::ofstream(calls / ("answer." + r.pid));
        return within(10s, [&] { return !fs::exists("/proc/" + r.pid); });
    }

    fs::path bin = dir / "bin", calls = dir / "calls";
};

// The arguments of zenity's file chooser: the button's word as the title (its file chooser refuses
// --ok-label), and for games the game types first, every file second.
void expect_game_chooser(const std::vector<std::string>& args, const std::string& word) {
    SCOPED_TRACE(word);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], "--file-selection");
    EXPECT_NE(std::find(args.begin(), args.end(), "--title=" + word), args.end());
    for (const auto& a : args) EXPECT_EQ(a.find("--ok-label"), std::string::npos) << a;
    std::vector<std::string> filters;
    for (const auto& a : args)
        if (a.rfind("--file-filter=", 0) == 0) filters.push_back(a.substr(14));
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].rfind("Games | *.", 0), 0u) << filters[0];
    for (const char* pattern : {" *.[gG][bB] ", " *.[gG][bB][cC] ", " *.[gG][bB][aA] ", " *.[nN][dD][sS] ",
                                " *.3[dD][sS] ", " *.[zZ][iI][pP] ", " *.7[zZ] ", " *.[iI][pP][sS] "})
        EXPECT_NE((filters[0] + " ").find(pattern), std::string::npos) << pattern;
    EXPECT_EQ(filters[1], "All files | *");
}

TEST_F(StandInChooser, OneChooserAtATimeEachOfferingGamesUnderItsButtonWord) {
    start();
    press("ctrl+o");
    ASSERT_TRUE(within(30s, [&] { return runs().size() == 1; })) << log();
    // While it is open, neither Open again nor Add Games starts another.
    press("ctrl+o");
    press("ctrl+shift+a");
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(runs().size(), 1u);
    expect_game_chooser(runs()[0].args, "Open");
    ASSERT_TRUE(dismiss(runs()[0]));

    // Once it is dismissed the next one opens.
    press("ctrl+shift+a");
    ASSERT_TRUE(within(30s, [&] { return runs().size() == 2; })) << log();
    const auto add = runs()[1].args;
    expect_game_chooser(add, "Add");
    EXPECT_NE(std::find(add.begin(), add.end(), "--multiple"), add.end());
    ASSERT_TRUE(dismiss(runs()[1]));
    EXPECT_EQ(stop(), 0) << log();
}

// With the desktop portal the Open chooser asks for the same filters, and the path it answers opens.
TEST_F(Desktop, ThePortalsOpenChooserOffersGamesFirst) {
    KIVREL_NEEDS_TESTROMS();
    KIVREL_NEEDS_TOOL(run({"/usr/bin/python3", "-c", "import dbus, dbus.mainloop.glib, gi.repository.GLib"}) == 0,
                      "python3-dbus or python3-gi");
    const fs::path game = dir / "GAME.gb", calls = dir / "calls.jsonl", portal = dir / "portal.pid";
    fs::copy_file(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb", game);
    const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t session = kivrel_test::spawn(
        {"/usr/bin/dbus-run-session", "--", "/usr/bin/python3", PORTAL_FAKE, "--answer", game.string(), "--log",
         calls.string(), "--pid", portal.string(), "--", kivrel_test::PROGRAM},
        {"DISPLAY=" + std::string(getenv("DISPLAY")), "LIBGL_ALWAYS_SOFTWARE=1", "SDL_AUDIODRIVER=dummy",
         "KIVREL_HOME=" + home.string()},
        err);
    close(err);
    ASSERT_GT(session, 0);
    EXPECT_TRUE(window_shows("--class", "^kivrel$")) << log();
    press("ctrl+o");
    EXPECT_TRUE(game_runs()) << log();
    // The portal script hands a termination request on to the program and ends with it.
    const std::string pid_text = kivrel_test::read_file(portal);
    const auto portal_pid = kivrel_test::number_in<pid_t>(pid_text);
    if (!portal_pid || *portal_pid <= 0) {
        // The program is asked to quit by itself; the script and the session end with it.
        press("ctrl+q");
        kivrel_test::wait_status_within(session);
        FAIL() << "no process id in the portal's pid file: \"" << pid_text << "\"\n" << log();
    }
    kill(*portal_pid, SIGTERM);
    EXPECT_EQ(kivrel_test::wait_status_within(session), 0) << log();
    const std::string call = kivrel_test::read_file(calls);
    EXPECT_NE(call.find("\"accept_label\": \"Open\""), std::string::npos) << call;
    for (const char* part : {"dbus.String('Games')", "dbus.String('*.[gG][bB]')", "dbus.String('*.[zZ][iI][pP]')",
                             "dbus.String('All files')", "dbus.String('*')"})
        EXPECT_NE(call.find(part), std::string::npos) << part << "\n" << call;
}

TEST_F(Desktop, F11SwitchesToFullScreen) {
    const fs::path probe = dir / "probe";
    fs::create_directories(probe);
    start({"KIVREL_PROBE=" + probe.string()});
    // The probe's record of the window's parts: the settings button sits at the window's right edge.
    // Its x, or -1 while the record holds no number for it.
    std::string record;
    auto settings_button_x = [&] {
        record = kivrel_test::read_file(probe / "main.tsv");
        auto at = record.find("button:settings\t");
        if (at == std::string::npos) return -1.0;
        auto field = record.substr(at + 16, record.find_first_of("\t\n", at + 16) - (at + 16));
        return kivrel_test::number_in<double>(field).value_or(-1.0);
    };
    ASSERT_TRUE(within(60s, [&] { return settings_button_x() > 0; })) << "probe's record:\n" << record << log();
    ASSERT_LT(settings_button_x(), 1000) << record;
    ASSERT_EQ(focus("--class", "^kivrel$"), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(run({"/usr/bin/xdotool", "key", "F11"}), 0);
    // Full screen on the 1280-pixel-wide screen.
    EXPECT_TRUE(within(30s, [&] { return settings_button_x() > 1200; })) << "probe's record:\n" << record << log();
    EXPECT_EQ(stop(), 0) << log();
}

// The extent of white pixels on the screen: dmg-acid2's picture, whose background is white.
std::optional<kivrel_test::ScreenRect> white_extent(const kivrel_test::Screenshot& shot) {
    int left = shot.width, top = shot.height, right = -1, bottom = -1;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            if (shot.at(x, y) == 0xFFFFFF) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    if (right < 0) return std::nullopt;
    return kivrel_test::ScreenRect{left, top, right - left + 1, bottom - top + 1};
}

std::string shown(const std::optional<kivrel_test::ScreenRect>& r) {
    if (!r) return "none";
    return std::to_string(r->x) + "," + std::to_string(r->y) + " " + std::to_string(r->width) + "x" +
           std::to_string(r->height);
}

// F11 with dmg-acid2 running: the picture fills the screen's height in the middle (not a strip of the
// window's size), and the second F11 puts the window back as it was, its picture too. The settings
// remember each state.
void Desktop::expect_f11_covers_the_screen_and_comes_back() {
    const fs::path game = dir / "GAME.gb";
    fs::copy_file(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb", game);
    start({}, {game.string()});
    ASSERT_TRUE(game_runs()) << log();
    std::this_thread::sleep_for(4s);  // drawn, and the first notice gone
    ASSERT_EQ(focus("--class", "^kivrel$"), 0);
    std::this_thread::sleep_for(1s);
    const auto windowed = kivrel_test::window_rect("kivrel");
    const auto framed = kivrel_test::frame_rect("kivrel");
    ASSERT_TRUE(windowed && framed);
    ASSERT_LT(windowed->width, 1280);
    // The window's picture, once what else the screen showed while the game started is gone.
    std::optional<kivrel_test::Screenshot> before;
    std::optional<kivrel_test::ScreenRect> picture;
    EXPECT_TRUE(within(10s, [&] {
        before = kivrel_test::take_screenshot();
        picture = before ? white_extent(*before) : std::nullopt;
        return picture && picture->width <= windowed->width;
    })) << shown(picture) << " in a window of " << shown(windowed);
    ASSERT_TRUE(before && picture);

    press("F11");
    const kivrel_test::ScreenRect screen{0, 0, 1280, 900};
    EXPECT_TRUE(within(30s, [&] { return kivrel_test::window_rect("kivrel") == screen; }))
        << shown(kivrel_test::window_rect("kivrel")) << "\n" << log();
    // The 160 x 144 picture at the screen's full height, in the middle.
    std::optional<kivrel_test::ScreenRect> covering;
    EXPECT_TRUE(within(30s, [&] {
        auto shot = kivrel_test::take_screenshot();
        covering = shot ? white_extent(*shot) : std::nullopt;
        return covering && covering->y == 0 && covering->height == 900 && covering->width >= 990 &&
               std::abs(covering->x * 2 + covering->width - 1280) <= 2;
    })) << shown(covering);
    EXPECT_TRUE(within(10s, [&] { return settings().find("fullscreen = true\n") != std::string::npos; }))
        << settings();

    press("F11");
    EXPECT_TRUE(within(30s, [&] { return kivrel_test::window_rect("kivrel") == windowed; }))
        << shown(kivrel_test::window_rect("kivrel"));
    // The screen as it was before, but for a pixel here and there.
    size_t differ = 0;
    EXPECT_TRUE(within(30s, [&] {
        auto shot = kivrel_test::take_screenshot();
        if (!shot || shot->pixels.size() != before->pixels.size()) return false;
        differ = 0;
        for (size_t i = 0; i < shot->pixels.size(); ++i) differ += shot->pixels[i] != before->pixels[i];
        return differ < before->pixels.size() / 100;
    })) << differ << " pixels differ";
    // The corner kept is the frame's, where a window manager frames the window; the size is the window's.
    const std::string place = placement(false, framed->x, framed->y, windowed->width, windowed->height);
    EXPECT_TRUE(within(10s, [&] { return settings().find(place) != std::string::npos; })) << settings();
    EXPECT_EQ(stop(), 0) << log();
}

// With no window manager to grant full screen, the window covers the screen itself.
TEST_F(Desktop, F11CoversTheScreenWithThePictureAndBringsTheWindowBack) {
    KIVREL_NEEDS_TESTROMS();
    expect_f11_covers_the_screen_and_comes_back();
}

// A window manager that grants full screen does it (Openbox, when installed).
TEST_F(Desktop, F11UnderAWindowManagerCoversTheScreenAndBringsTheWindowBack) {
    KIVREL_NEEDS_TESTROMS();
    KIVREL_NEEDS_TOOL(kivrel_test::installed("/usr/bin/openbox"), "openbox");
    const int null = open("/dev/null", O_WRONLY);
    pid_t wm = kivrel_test::spawn({"/usr/bin/openbox", "--config-file", "/dev/null"}, {}, null, null);
    close(null);
    ASSERT_GT(wm, 0);
    if (within(30s, [] { return kivrel_test::window_manager_runs(); }))
        expect_f11_covers_the_screen_and_comes_back();
    else ADD_FAILURE() << "openbox did not start";
    if (app > 0) {
        kill(app, SIGKILL);
        kivrel_test::wait_status(app);
        app = 0;
    }
    kill(wm, SIGTERM);
    kivrel_test::wait_status_within(wm);
}

// A move alone is a change of placement: the settings remember where the window went.
TEST_F(Desktop, AMovedWindowIsRemembered) {
    start();
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(uifw::test::xdotool({"search", "--onlyvisible", "--class", "^kivrel$", "windowmove", "50", "60"}), 0);
    EXPECT_TRUE(within(30s, [&] { return kivrel_test::window_rect("kivrel").value_or(kivrel_test::ScreenRect{}).x == 50; }));
    EXPECT_TRUE(within(10s, [&] {
        return settings().find("fullscreen = false\nx = 50.0\ny = 60.0\n") != std::string::npos;
    })) << settings();
    EXPECT_EQ(stop(), 0) << log();
}

// Started from a remembered full-screen placement with no window manager, the window covers the screen,
// and F11 puts it where the placement says.
TEST_F(Desktop, ARememberedFullScreenCoversTheScreenAndF11BringsThePlacedWindow) {
    const fs::path folder = home / "Library/Application Support/kivrel";
    fs::create_directories(folder);
    std::ofstream(folder / "settings.toml")
        << "[window]\nfullscreen = true\nx = 100.0\ny = 80.0\nwidth = 480.0\nheight = 720.0\n";
    start();
    const kivrel_test::ScreenRect screen{0, 0, 1280, 900}, placed{100, 80, 480, 720};
    EXPECT_TRUE(within(30s, [&] { return kivrel_test::window_rect("kivrel") == screen; }))
        << shown(kivrel_test::window_rect("kivrel"));
    // The library's light page to every corner of the screen.
    EXPECT_TRUE(within(30s, [] {
        auto shot = kivrel_test::take_screenshot();
        if (!shot) return false;
        for (auto [x, y] : {std::pair{0, 0}, {1279, 0}, {0, 899}, {1279, 899}})
            if ((shot->at(x, y) & 0xE0E0E0) != 0xE0E0E0) return false;
        return true;
    }));
    press("F11");
    EXPECT_TRUE(within(30s, [&] { return kivrel_test::window_rect("kivrel") == placed; }))
        << shown(kivrel_test::window_rect("kivrel"));
    EXPECT_TRUE(within(10s, [&] { return settings().find("fullscreen = false\n") != std::string::npos; }))
        << settings();
    EXPECT_EQ(stop(), 0) << log();
}

// A window manager the window is tried under: the program and its arguments, whether it is given a D-Bus
// session of its own (Xfwm4 reads its settings through one, Mutter and KWin offer their services on one), and
// settings of its own.
struct WindowManager {
    const char* name;
    std::vector<std::string> command;
    bool session_bus;
    std::vector<std::string> env = {};
};

void PrintTo(const WindowManager& m, std::ostream* os) { *os << m.name; }

const WindowManager kOpenbox{"Openbox", {"/usr/bin/openbox", "--config-file", "/dev/null"}, false};
const WindowManager kPekwm{"Pekwm", {"/usr/bin/pekwm", "--config", "/dev/null"}, false};

// The program's desktop under a window manager, which frames its window and grants full screen. The window
// manager runs in a session of its own, with a private home, so that its whole process group (its D-Bus daemon
// and what that starts) ends with it, and a private runtime folder (without one, KWin's toolkit makes one in the
// temporary folder, and leaves it there).
class UnderAWindowManager : public Desktop {
protected:
    // Starts the window manager, or skips the test when it is not installed.
    void start_manager(const WindowManager& m) {
        KIVREL_NEEDS_TOOL(kivrel_test::installed(m.command[0]), m.name);
        if (m.session_bus) KIVREL_NEEDS_TOOL(kivrel_test::installed("/usr/bin/dbus-run-session"), "dbus-run-session");
        ASSERT_FALSE(kivrel_test::window_manager_runs()) << "a window manager runs already";
        const fs::path wm_home = dir / "wm-home", runtime = wm_home / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        std::vector<std::string> argv{"/usr/bin/setsid"};
        if (m.session_bus) argv.insert(argv.end(), {"/usr/bin/dbus-run-session", "--"});
        argv.insert(argv.end(), m.command.begin(), m.command.end());
        const int log = open((dir / "wm.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> env{"HOME=" + wm_home.string(), "XDG_CONFIG_HOME=" + (wm_home / "config").string(),
                                     "XDG_DATA_HOME=" + (wm_home / "data").string(),
                                     "XDG_CACHE_HOME=" + (wm_home / "cache").string(),
                                     "XDG_RUNTIME_DIR=" + runtime.string(),
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kivrel-test-bus",
                                     "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"};
        env.insert(env.end(), m.env.begin(), m.env.end());
        wm = kivrel_test::spawn(argv, env, log, log);
        close(log);
        ASSERT_GT(wm, 0);
        ASSERT_TRUE(within(30s, [] { return kivrel_test::window_manager_runs(); }))
            << m.name << " did not start:\n" << kivrel_test::read_file(dir / "wm.txt");
        // Mutter turns key repeat back on as it starts.
        ASSERT_TRUE(kivrel_test::keys_do_not_repeat());
    }
    // Waits for the window's frame to sit at the corner with the window at that size.
    bool placed_at(int x, int y, int width, int height) {
        std::optional<kivrel_test::ScreenRect> framed, own;
        const bool placed = within(30s, [&] {
            framed = kivrel_test::frame_rect("kivrel");
            own = kivrel_test::window_rect("kivrel");
            return framed && own && framed->x == x && framed->y == y && own->width == width && own->height == height;
        });
        if (!placed)
            ADD_FAILURE() << "frame " << shown(framed) << ", window " << shown(own) << ", states "
                          << kivrel_test::window_states("kivrel");
        return placed;
    }
    // Started from a remembered full-screen placement, the window covers the screen, and F11 gives the placed
    // window.
    void start_full_screen_and_leave_it(int x, int y, int width, int height) {
        place_window(true, x, y, width, height);
        start();
        ASSERT_TRUE(covers_the_screen()) << log();
        press("F11");
        ASSERT_TRUE(placed_at(x, y, width, height)) << log();
    }
    // Waits for the window to cover the screen.
    bool covers_the_screen() {
        const kivrel_test::ScreenRect screen{0, 0, 1280, 900};
        const bool covers = within(30s, [&] { return kivrel_test::window_rect("kivrel") == screen; });
        if (!covers)
            ADD_FAILURE() << "the window is at " << shown(kivrel_test::window_rect("kivrel")) << ", states "
                          << kivrel_test::window_states("kivrel");
        return covers;
    }
    void TearDown() override {
        Desktop::TearDown();
        stop_manager();
    }
    // Ends the window manager: gone from the screen before another starts.
    void stop_manager() {
        if (wm <= 0) return;
        kill(-wm, SIGTERM);
        kill(-wm, SIGCONT);  // one stopped by the test
        kivrel_test::wait_status_within(wm);
        kill(-wm, SIGKILL);
        wm = 0;
        EXPECT_TRUE(within(30s, [] { return !kivrel_test::window_manager_runs(); }));
    }
    // How many moments the stepwise window manager has held so far.
    size_t holds() {
        const std::string said = kivrel_test::read_file(dir / "wm.txt");
        size_t n = 0;
        for (size_t at = said.find("held\n"); at != std::string::npos; at = said.find("held\n", at + 1)) ++n;
        return n;
    }
    pid_t wm = 0;
};

// Under Openbox, when installed.
class UnderOpenbox : public UnderAWindowManager {
protected:
    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        start_manager(kOpenbox);
    }
};

// Waits for the window's frame (the window itself with no window manager) to sit at the corner with the window at
// the size, both at once: a window manager may move the frame before it sizes the window (Openbox giving back the
// plain window after full screen, on a busy machine). The window's own rectangle.
std::optional<kivrel_test::ScreenRect> expect_placed_at(int x, int y, int width, int height) {
    std::optional<kivrel_test::ScreenRect> framed, placed;
    EXPECT_TRUE(within(30s, [&] {
        framed = kivrel_test::frame_rect("kivrel");
        placed = kivrel_test::window_rect("kivrel");
        return framed && placed && framed->x == x && framed->y == y && placed->width == width &&
               placed->height == height;
    })) << "frame " << shown(framed) << ", window " << shown(placed) << " in place of " << x << "," << y << " "
        << width << "x" << height;
    return placed;
}

// F11 then Ctrl+Q: the settings keep the placed window with the full-screen state, the next start covers the
// screen, and F11 then brings the window back where it was placed, at its size.
void Desktop::expect_a_full_screen_quit_to_keep_the_placed_window() {
    place_window(false, 100, 80, 480, 720);
    start();
    // Opened at the placement's corner: a window manager's frame there, the window inside it.
    const auto placed = expect_placed_at(100, 80, 480, 720);
    ASSERT_TRUE(placed);

    press("F11");
    const kivrel_test::ScreenRect screen{0, 0, 1280, 900};
    ASSERT_TRUE(within(30s, [&] { return kivrel_test::window_rect("kivrel") == screen; }))
        << shown(kivrel_test::window_rect("kivrel"));
    EXPECT_EQ(quit(), 0) << log();
    EXPECT_NE(settings().find(placement(true, 100, 80, 480, 720)), std::string::npos) << settings();

    start();
    EXPECT_TRUE(within(30s, [&] { return kivrel_test::window_rect("kivrel") == screen; }))
        << shown(kivrel_test::window_rect("kivrel"));
    press("F11");
    EXPECT_TRUE(within(30s, [&] { return kivrel_test::window_rect("kivrel") == placed; }))
        << shown(kivrel_test::window_rect("kivrel")) << " in place of " << shown(placed);
    EXPECT_EQ(quit(), 0) << log();
    EXPECT_NE(settings().find(placement(false, 100, 80, 480, 720)), std::string::npos) << settings();
}

// With no window manager the window covers the screen itself.
TEST_F(Desktop, AFullScreenQuitKeepsThePlacedWindow) { expect_a_full_screen_quit_to_keep_the_placed_window(); }

TEST_F(UnderOpenbox, AFullScreenQuitKeepsThePlacedWindow) { expect_a_full_screen_quit_to_keep_the_placed_window(); }

// The corner the settings keep is the frame's, and the window opens with its frame there, the screen's own
// corner too: started and quit three times, the window neither moves nor grows, and the settings stay as
// they were.
void Desktop::expect_the_window_to_open_where_it_was_at_every_start() {
    for (auto [x, y] : {std::pair{300, 200}, {0, 0}}) {
        SCOPED_TRACE("placed at " + std::to_string(x) + "," + std::to_string(y));
        place_window(false, x, y, 500, 600);
        const std::string place = placement(false, x, y, 500, 600);
        std::optional<kivrel_test::ScreenRect> first;
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE("start " + std::to_string(round));
            start();
            const auto shown_at = expect_placed_at(x, y, 500, 600);
            ASSERT_TRUE(shown_at);
            if (round == 1) first = shown_at;
            else EXPECT_EQ(shown_at, first) << shown(shown_at) << " after " << shown(first);
            EXPECT_EQ(quit(), 0) << log();
            EXPECT_NE(settings().find(place), std::string::npos) << settings();
        }
    }
}

TEST_F(Desktop, TheWindowOpensWhereItWasAtEveryStart) { expect_the_window_to_open_where_it_was_at_every_start(); }

TEST_F(UnderOpenbox, TheWindowOpensWhereItWasAtEveryStart) { expect_the_window_to_open_where_it_was_at_every_start(); }

// A remembered window larger than the screen (older runs saved such) opens smaller than it, frame and all: each
// side of its frame that was longer than 7/8 of the screen's is 7/8 of it, and the frame is put on the screen,
// where the window was as far as it fits. One remembered in full screen with bounds that cover the screen has no
// plain window: F11 gives the default one.
void Desktop::expect_larger_windows_to_open_smaller_than_the_screen() {
    struct Case {
        const char* what;
        bool fullscreen;
        int x, y, width, height;
        kivrel_test::ScreenRect frame;  // a width of 0: the window's own width, with its frame
    };
    const Case cases[] = {
        {"larger both ways, at the corner", false, 0, 0, 1920, 1080, {0, 0, 1120, 787}},
        {"larger both ways, placed inward", false, 200, 100, 1920, 1080, {160, 100, 1120, 787}},
        {"taller only", false, 100, 80, 480, 1000, {100, 80, 0, 787}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        place_window(c.fullscreen, c.x, c.y, c.width, c.height);
        start();
        std::optional<kivrel_test::ScreenRect> framed, own;
        EXPECT_TRUE(within(30s, [&] {
            framed = kivrel_test::frame_rect("kivrel");
            own = kivrel_test::window_rect("kivrel");
            return framed && own && framed->x == c.frame.x && framed->y == c.frame.y &&
                   framed->height == c.frame.height &&
                   (c.frame.width ? framed->width == c.frame.width : own->width == c.width);
        })) << shown(framed) << ", window " << shown(own);
        EXPECT_EQ(quit(), 0) << log();
    }
    SCOPED_TRACE("larger, in full screen");
    place_window(true, 0, 0, 1920, 1080);
    start();
    const kivrel_test::ScreenRect screen{0, 0, 1280, 900};
    ASSERT_TRUE(within(30s, [&] { return kivrel_test::window_rect("kivrel") == screen; }))
        << shown(kivrel_test::window_rect("kivrel"));
    press("F11");
    std::optional<kivrel_test::ScreenRect> framed, own;
    EXPECT_TRUE(within(30s, [&] {
        framed = kivrel_test::frame_rect("kivrel");
        own = kivrel_test::window_rect("kivrel");
        return framed && own && own->width == 480 && own->height == 720 && framed->x >= 0 && framed->y >= 0 &&
               framed->x + framed->width <= 1280 && framed->y + framed->height <= 900;
    })) << shown(framed) << ", window " << shown(own);
    EXPECT_EQ(quit(), 0) << log();
}

TEST_F(Desktop, ALargerRememberedWindowOpensSmallerThanTheScreen) { expect_larger_windows_to_open_smaller_than_the_screen(); }

TEST_F(UnderOpenbox, ALargerRememberedWindowOpensSmallerThanTheScreen) {
    expect_larger_windows_to_open_smaller_than_the_screen();
}

// What takes the window out of its plain state before Ctrl+Q: Openbox's maximize and full screen, asked as
// its title bar button and key binding ask, and F11.
enum class Step { Maximize, FullScreenByTheWindowManager, EndFullScreenByTheWindowManager, F11 };
struct LeftPlain {
    const char* name;
    std::vector<Step> steps;
    bool fullscreen;  // what the settings keep
};

void PrintTo(const LeftPlain& c, std::ostream* os) { *os << c.name; }

class UnderOpenboxLeavingThePlainWindow : public UnderOpenbox, public ::testing::WithParamInterface<LeftPlain> {};

// The settings keep the plain window's bounds, with the full-screen state whoever made it, and the next
// start shows that window (from full screen, through F11), never a screen-sized one.
TEST_P(UnderOpenboxLeavingThePlainWindow, AQuitKeepsThePlainWindow) {
    place_window(false, 100, 80, 480, 720);
    start();
    const auto placed = expect_placed_at(100, 80, 480, 720);
    ASSERT_TRUE(placed);
    const kivrel_test::ScreenRect screen{0, 0, 1280, 900};
    auto rect_becomes = [&](const std::function<bool(const kivrel_test::ScreenRect&)>& want) {
        return within(30s, [&] {
            auto r = kivrel_test::window_rect("kivrel");
            return r && want(*r);
        });
    };
    for (Step step : GetParam().steps) {
        switch (step) {
            case Step::Maximize:
                ASSERT_TRUE(kivrel_test::ask_window_state(
                    "kivrel", true, {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}));
                // The screen's width under the title bar.
                ASSERT_TRUE(rect_becomes([](auto& r) { return r.width == 1280 && r.y > 0 && r.y + r.height == 900; }))
                    << shown(kivrel_test::window_rect("kivrel"));
                break;
            case Step::FullScreenByTheWindowManager:
                ASSERT_TRUE(kivrel_test::ask_window_state("kivrel", true, {"_NET_WM_STATE_FULLSCREEN"}));
                ASSERT_TRUE(rect_becomes([&](auto& r) { return r == screen; }))
                    << shown(kivrel_test::window_rect("kivrel"));
                break;
            case Step::EndFullScreenByTheWindowManager:
                ASSERT_TRUE(kivrel_test::ask_window_state("kivrel", false, {"_NET_WM_STATE_FULLSCREEN"}));
                ASSERT_TRUE(rect_becomes([&](auto& r) { return r == *placed; }))
                    << shown(kivrel_test::window_rect("kivrel"));
                break;
            case Step::F11:
                press("F11");
                ASSERT_TRUE(rect_becomes([&](auto& r) { return r == screen; }))
                    << shown(kivrel_test::window_rect("kivrel"));
                break;
        }
    }
    EXPECT_EQ(quit(), 0) << log();
    EXPECT_NE(settings().find(placement(GetParam().fullscreen, 100, 80, 480, 720)), std::string::npos) << settings();

    start();
    if (GetParam().fullscreen) {
        EXPECT_TRUE(rect_becomes([&](auto& r) { return r == screen; })) << shown(kivrel_test::window_rect("kivrel"));
        press("F11");
    }
    expect_placed_at(100, 80, 480, 720);
    EXPECT_EQ(quit(), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Openbox, UnderOpenboxLeavingThePlainWindow,
    ::testing::Values(LeftPlain{"Maximized", {Step::Maximize}, false},
                      LeftPlain{"FullScreenByTheWindowManager", {Step::FullScreenByTheWindowManager}, true},
                      LeftPlain{"MaximizedThenF11", {Step::Maximize, Step::F11}, true},
                      LeftPlain{"MaximizedThenFullScreenByTheWindowManager",
                                {Step::Maximize, Step::FullScreenByTheWindowManager}, true},
                      LeftPlain{"F11EndedByTheWindowManager", {Step::F11, Step::EndFullScreenByTheWindowManager},
                                false}),
    [](const ::testing::TestParamInfo<LeftPlain>& info) { return std::string(info.param.name); });

// Under each window manager, when installed.
class UnderEachWindowManager : public UnderAWindowManager, public ::testing::WithParamInterface<WindowManager> {
protected:
    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        start_manager(GetParam());
    }
    // Waits for the window to be plain (neither maximized nor full screen), its frame inside the work area and
    // smaller than it both ways; and it stays so.
    bool plain_inside_the_work_area() {
        const auto area = kivrel_test::work_area();
        if (!area) return false;
        std::optional<kivrel_test::ScreenRect> framed;
        auto plain_inside = [&] {
            framed = kivrel_test::frame_rect("kivrel");
            const std::string states = kivrel_test::window_states("kivrel");
            return framed && states.find("MAXIMIZED") == std::string::npos &&
                   states.find("FULLSCREEN") == std::string::npos && framed->x >= area->x && framed->y >= area->y &&
                   framed->x + framed->width <= area->x + area->width &&
                   framed->y + framed->height <= area->y + area->height && framed->width < area->width &&
                   framed->height < area->height;
        };
        bool plain = within(30s, plain_inside);
        if (plain) {
            std::this_thread::sleep_for(1s);  // a window manager's own maximizing, should it come late
            plain = plain_inside();
        }
        if (!plain)
            ADD_FAILURE() << "frame " << shown(framed) << " in " << shown(area) << ", states "
                          << kivrel_test::window_states("kivrel");
        return plain;
    }
};

// A window shown full screen from its start has no plain window its window manager knows: F11 must still give
// the saved one, frame at its corner and window at its size, and the settings keep it and the window's state,
// so that nothing drifts from start to start. At the last start the window manager maximizes the plain window
// (as its title bar button does; Fluxbox does it one way, then the other) before the quit, and the settings
// keep the plain window for the next start.
TEST_P(UnderEachWindowManager, AFullScreenStartLeftWithF11GivesTheSavedWindowAtEveryStart) {
    place_window(true, 200, 150, 800, 600);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        start();
        ASSERT_TRUE(covers_the_screen()) << log();
        press("F11");
        ASSERT_TRUE(placed_at(200, 150, 800, 600)) << log();
        const bool fullscreen = round < 3;
        if (fullscreen) {
            press("F11");
            ASSERT_TRUE(covers_the_screen()) << log();
        } else {
            ASSERT_TRUE(kivrel_test::ask_window_state(
                "kivrel", true, {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}));
            const auto area = kivrel_test::work_area();
            ASSERT_TRUE(area);
            std::optional<kivrel_test::ScreenRect> framed;
            ASSERT_TRUE(within(30s, [&] {
                framed = kivrel_test::frame_rect("kivrel");
                const std::string states = kivrel_test::window_states("kivrel");
                return framed && framed->x <= area->x && framed->x + framed->width >= area->x + area->width &&
                       states.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
                       states.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
            })) << shown(framed) << ", states " << kivrel_test::window_states("kivrel");
        }
        const std::string states = kivrel_test::window_states("kivrel");
        EXPECT_EQ(quit(), 0) << log();
        ASSERT_NE(settings().find(placement(fullscreen, 200, 150, 800, 600)), std::string::npos)
            << settings() << "states at the quit: " << states << "\n" << log();
    }
    start();
    EXPECT_TRUE(placed_at(200, 150, 800, 600)) << log();
    EXPECT_EQ(quit(), 0) << log();
}

// The number a line "name = number" of the settings holds.
std::optional<double> saved_number(const std::string& settings, const std::string& name) {
    const size_t at = settings.find("\n" + name + " = ");
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + name.size() + 4;
    return kivrel_test::number_in<double>(settings.substr(from, settings.find('\n', from) - from));
}

// Whether its window manager tells the frame before the window shows or only after (Fluxbox, KWin), a remembered
// window opens plain, with its frame wholly on the screen, clear of the window manager's panels, and smaller than
// the screen both ways, so that no window manager takes it for a maximized one (KWin maximizes a window whose
// frame reaches the screen's width or height, Mutter one that fills most of it). None is saved off the screen or
// covering it, and the next start opens it so again: one larger than the screen, one saved with its frame above
// the screen, and one saved in full screen with the screen's own bounds (left with F11).
TEST_P(UnderEachWindowManager, ARememberedWindowOpensSmallerThanTheScreenAtEveryStart) {
    struct Case {
        const char* what;
        bool fullscreen;
        int x, y, width, height;
    };
    const Case cases[] = {
        {"larger than the screen", false, 0, 0, 1920, 1080},
        {"its frame above the screen", false, 0, -19, 1280, 900},
        {"in full screen, with the screen's bounds", true, 0, 0, 1280, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        place_window(c.fullscreen, c.x, c.y, c.width, c.height);
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("start " + std::to_string(round));
            start();
            if (c.fullscreen && round == 1) {
                ASSERT_TRUE(covers_the_screen()) << log();
                press("F11");
            }
            EXPECT_TRUE(plain_inside_the_work_area()) << log();
            EXPECT_EQ(quit(), 0) << log();
            const std::string saved = settings();
            EXPECT_NE(saved.find("fullscreen = false\n"), std::string::npos) << saved;
            EXPECT_EQ(saved.find("x = -"), std::string::npos) << saved;
            EXPECT_EQ(saved.find("y = -"), std::string::npos) << saved;
            const auto width = saved_number(saved, "width"), height = saved_number(saved, "height");
            EXPECT_TRUE(width && *width < 1280 && height && *height < 900) << saved;
        }
    }
}

// Busy loops beside the test for as long as it lives.
class BusyMachine {
public:
    explicit BusyMachine(int loops) {
        for (int i = 0; i < loops; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long n = 0;
                for (;;) n = n + 1;
            }
            if (pid > 0) loops_.push_back(pid);
        }
    }
    ~BusyMachine() {
        for (pid_t pid : loops_) kill(pid, SIGKILL);
        for (pid_t pid : loops_) kivrel_test::wait_status(pid);
    }

private:
    std::vector<pid_t> loops_;
};

// On a busy machine a window manager takes its time over each step of framing and placing a window, and KWin
// may frame it at the screen's corner, and tell its frame there, before it moves it where it was placed. The
// window still opens at its remembered place and the settings keep it there, at every start, and at every
// full-screen start left with F11.
TEST_P(UnderEachWindowManager, ARememberedPlaceIsKeptOnABusyMachine) {
    const BusyMachine busy(8);
    place_window(false, 300, 250, 500, 600);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        start();
        ASSERT_TRUE(placed_at(300, 250, 500, 600)) << log();
        EXPECT_EQ(quit(), 0) << log();
        ASSERT_NE(settings().find(placement(false, 300, 250, 500, 600)), std::string::npos) << settings();
    }
    place_window(true, 200, 139, 800, 600);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("full-screen start " + std::to_string(round));
        start();
        ASSERT_TRUE(covers_the_screen()) << log();
        press("F11");
        ASSERT_TRUE(placed_at(200, 139, 800, 600)) << log();
        press("F11");
        ASSERT_TRUE(covers_the_screen()) << log();
        EXPECT_EQ(quit(), 0) << log();
        ASSERT_NE(settings().find(placement(true, 200, 139, 800, 600)), std::string::npos) << settings();
    }
}

// Under the tests' own window manager that frames a window at the screen's corner, tells its frame there, and
// only a moment later moves it where it was placed, as KWin does on a busy machine: it shows it there either
// only once moved ("hidden") or at once, framed at the corner ("shown").
class UnderAStepwiseWindowManager : public UnderAWindowManager, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        start_manager(WindowManager{"the stepwise window manager", {STEPWISE_WINDOW_MANAGER, GetParam()}, false});
    }
};

// The window opens at its remembered place, not where its window manager had it before it placed it, and the
// settings keep that place at every start. A full-screen start left with F11 gives the remembered window too.
TEST_P(UnderAStepwiseWindowManager, ARememberedPlaceIsKeptWhileTheWindowIsPlaced) {
    place_window(false, 300, 250, 500, 600);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        start();
        ASSERT_TRUE(placed_at(300, 250, 500, 600)) << log();
        std::this_thread::sleep_for(1s);  // a move the program may still ask for
        EXPECT_TRUE(placed_at(300, 250, 500, 600)) << log();
        EXPECT_EQ(quit(), 0) << log();
        ASSERT_NE(settings().find(placement(false, 300, 250, 500, 600)), std::string::npos) << settings();
    }
    ASSERT_NO_FATAL_FAILURE(start_full_screen_and_leave_it(200, 139, 800, 600));
    EXPECT_EQ(quit(), 0) << log();
    EXPECT_NE(settings().find(placement(false, 200, 139, 800, 600)), std::string::npos) << settings();
}

INSTANTIATE_TEST_SUITE_P(Steps, UnderAStepwiseWindowManager, ::testing::Values("hidden", "shown"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Under a window manager that places a window elsewhere than it asked to be, the window's place is the window
// manager's, once it has stood a moment: the settings keep it.
TEST_F(UnderAWindowManager, APlaceItsWindowManagerChoseIsRemembered) {
    start_manager(WindowManager{"the stepwise window manager", {STEPWISE_WINDOW_MANAGER, "elsewhere"}, false});
    place_window(false, 300, 250, 500, 600);
    start();
    ASSERT_TRUE(placed_at(340, 290, 500, 600)) << log();
    EXPECT_TRUE(within(30s, [&] { return settings().find(placement(false, 340, 290, 500, 600)) != std::string::npos; }))
        << settings();
    EXPECT_EQ(quit(), 0) << log();
    EXPECT_NE(settings().find(placement(false, 340, 290, 500, 600)), std::string::npos) << settings();
}

// Under a window manager that tells frames (_NET_FRAME_EXTENTS is among what it supports) but never tells the
// window's, the window is placed all the same a while after it shows: a move is saved, and a full-screen start
// ends full screen.
TEST_F(UnderAWindowManager, AWindowWhoseFrameIsNeverToldIsPlacedAtLast) {
    start_manager(WindowManager{"the stepwise window manager", {STEPWISE_WINDOW_MANAGER, "untold"}, false});
    place_window(false, 200, 150, 800, 600);
    start();
    ASSERT_TRUE(placed_at(200, 150, 800, 600)) << log();
    ASSERT_EQ(uifw::test::xdotool({"search", "--onlyvisible", "--class", "^kivrel$", "windowmove", "300", "200"}), 0);
    ASSERT_TRUE(placed_at(300, 200, 800, 600)) << log();
    EXPECT_TRUE(within(30s, [&] { return settings().find(placement(false, 300, 200, 800, 600)) != std::string::npos; }))
        << settings();
    EXPECT_EQ(quit(), 0) << log();
    ASSERT_NO_FATAL_FAILURE(start_full_screen_and_leave_it(200, 150, 800, 600));
    EXPECT_EQ(quit(), 0) << log();
}

// A window manager that frames a window with a title bar and never tells the frame: the stepwise one given these
// ways, and how long after it shows the window is placed at the latest (with _NET_FRAME_EXTENTS among what the
// window manager supports, once a while has passed; else once it has stood still a moment). It may put the window's
// content where the window asked to be as it shows it (pekwm), or as it moves it (Fvwm3), as xdotool asks too.
struct UntoldTitleBar {
    const char* name;
    std::vector<std::string> ways;
    std::chrono::seconds placed_within;
    bool moves_content = false;  // it moves the window's content, not its frame, where it is asked to
};

void PrintTo(const UntoldTitleBar& m, std::ostream* os) { *os << m.name; }

class UnderAnUntoldTitleBar : public UnderAWindowManager, public ::testing::WithParamInterface<UntoldTitleBar> {
protected:
    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::vector<std::string> command{STEPWISE_WINDOW_MANAGER};
        command.insert(command.end(), GetParam().ways.begin(), GetParam().ways.end());
        start_manager(WindowManager{"the stepwise window manager", command, false});
    }
    // Waits for the window's own rectangle to be that.
    static bool window_at(const kivrel_test::ScreenRect& want) {
        std::optional<kivrel_test::ScreenRect> own;
        if (within(30s, [&] { return (own = kivrel_test::window_rect("kivrel")) == want; })) return true;
        ADD_FAILURE() << "window " << shown(own) << " in place of " << shown(want);
        return false;
    }
    static constexpr int TITLE_BAR = 30;  // the stepwise window manager's
};

// The corner the settings keep is the frame's, which the X server's window tree gives: started and quit three
// times, each time once the window was placed, it opens with its frame at the remembered corner, its content never
// higher or lower by the title bar, and the settings stay as they were. A window moved is reopened where it was
// moved.
TEST_P(UnderAnUntoldTitleBar, TheWindowOpensWhereItWasAtEveryStart) {
    place_window(false, 300, 250, 500, 600);
    const kivrel_test::ScreenRect placed{300, 250 + TITLE_BAR, 500, 600};
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        start();
        ASSERT_TRUE(window_at(placed)) << log();
        std::this_thread::sleep_for(GetParam().placed_within);
        const auto then = kivrel_test::window_rect("kivrel");
        EXPECT_EQ(then, placed) << shown(then);
        EXPECT_EQ(quit(), 0) << log();
        ASSERT_NE(settings().find(placement(false, 300, 250, 500, 600)), std::string::npos) << settings();
    }
    SCOPED_TRACE("moved");
    start();
    ASSERT_TRUE(window_at(placed)) << log();
    ASSERT_EQ(uifw::test::xdotool({"search", "--onlyvisible", "--class", "^kivrel$", "windowmove", "400", "150"}), 0);
    const int frame_y = GetParam().moves_content ? 150 - TITLE_BAR : 150;
    const kivrel_test::ScreenRect moved{400, frame_y + TITLE_BAR, 500, 600};
    ASSERT_TRUE(window_at(moved)) << log();
    EXPECT_TRUE(within(30s, [&] { return settings().find(placement(false, 400, frame_y, 500, 600)) != std::string::npos; }))
        << settings();
    EXPECT_EQ(quit(), 0) << log();
    start();
    EXPECT_TRUE(window_at(moved)) << log();
    EXPECT_EQ(quit(), 0) << log();
    EXPECT_NE(settings().find(placement(false, 400, frame_y, 500, 600)), std::string::npos) << settings();
}

// Such a window manager grants no full screen: the window covers the screen with its content itself, the title bar
// above the screen, and F11 brings it back where it was, from a full-screen start (asked once the window is placed)
// and after. The settings keep the plain window.
TEST_P(UnderAnUntoldTitleBar, F11CoversTheScreenAndBringsTheWindowBack) {
    place_window(true, 300, 250, 500, 600);
    start();
    ASSERT_TRUE(covers_the_screen()) << log();
    const kivrel_test::ScreenRect placed{300, 250 + TITLE_BAR, 500, 600};
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("F11 " + std::to_string(round));
        press("F11");
        ASSERT_TRUE(window_at(placed)) << log();
        press("F11");
        ASSERT_TRUE(covers_the_screen()) << log();
    }
    press("F11");
    ASSERT_TRUE(window_at(placed)) << log();
    EXPECT_EQ(quit(), 0) << log();
    EXPECT_NE(settings().find(placement(false, 300, 250, 500, 600)), std::string::npos) << settings();
}

INSTANTIATE_TEST_SUITE_P(
    Frames, UnderAnUntoldTitleBar,
    ::testing::Values(UntoldTitleBar{"Supported", {"untold", "titled"}, 12s},
                      UntoldTitleBar{"Unsupported", {"unlisted", "titled"}, 3s},
                      UntoldTitleBar{"ContentShown", {"unlisted", "titled", "content"}, 3s},
                      UntoldTitleBar{"ContentMoved", {"unlisted", "titled", "content-moves"}, 3s, true}),
    [](const ::testing::TestParamInfo<UntoldTitleBar>& info) { return std::string(info.param.name); });

// A window manager that puts the content of a window it shows where the window asked its frame to be, busy as it
// shows it: the move that puts the frame where it belongs lands seconds later. pekwm, stopped the moment the window
// shows, and the stepwise window manager, holding the window's first move. That move is part of placing the window:
// whether the player quits while it waits, past the while the window manager is waited for, or the window manager
// maximizes the window or makes it full screen as soon as the move lands, the settings keep the remembered place,
// never the one the window showed at before it.
struct BusyManager {
    const char* name;
    WindowManager manager;
    bool stepwise;  // it holds the window's first move (else it is stopped as the window shows)
};

void PrintTo(const BusyManager& m, std::ostream* os) { *os << m.name; }

class UnderABusyWindowManager : public UnderAWindowManager, public ::testing::WithParamInterface<BusyManager> {
protected:
    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        start_manager(GetParam().manager);
    }
    // Starts the program, its window manager busy once the window shows; whether it is.
    bool start_busy() {
        if (GetParam().stepwise) {
            const size_t before = holds();
            start();
            return within(30s, [&] { return holds() > before; });
        }
        bool stopped = false;
        std::thread stopper([&] { stopped = kivrel_test::stop_as_shown(wm, "kivrel", 60); });
        start();
        stopper.join();
        return stopped;
    }
    void go_on() { kill(wm, GetParam().stepwise ? SIGUSR1 : SIGCONT); }
};

TEST_P(UnderABusyWindowManager, TheMovePlacingTheFrameIsPartOfPlacingTheWindow) {
    enum class Then { Quit, Maximize, FullScreen };
    struct Case {
        const char* what;
        std::chrono::seconds busy;
        Then then;
        bool fullscreen;  // what the settings keep
    };
    const Case cases[] = {
        {"quit while the window manager is busy, past the while it is waited for", 7s, Then::Quit, false},
        {"maximized as the move lands", 2s, Then::Maximize, false},
        {"made full screen as the move lands", 2s, Then::FullScreen, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The content where the frame was to be. On a busy machine pekwm may be stopped only after it took the
        // program's move of the frame there: the case is then tried again.
        const kivrel_test::ScreenRect content_there{200, 150, 480, 720};
        std::optional<kivrel_test::ScreenRect> shown_at;
        for (int attempt = 1; attempt <= 5; ++attempt) {
            place_window(false, 200, 150, 480, 720);
            ASSERT_TRUE(start_busy()) << log();
            shown_at = kivrel_test::window_rect("kivrel");
            if (GetParam().stepwise || shown_at == content_there) break;
            go_on();
            ASSERT_EQ(quit(), 0) << log();
        }
        ASSERT_EQ(shown_at, content_there) << shown(shown_at);
        std::this_thread::sleep_for(c.busy);
        if (c.then == Then::Quit) {
            EXPECT_EQ(quit(), 0) << log();
            go_on();
        } else {
            const std::vector<std::string> states =
                c.then == Then::Maximize
                    ? std::vector<std::string>{"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}
                    : std::vector<std::string>{"_NET_WM_STATE_FULLSCREEN"};
            // Handled by the window manager right after the move it was busy with.
            ASSERT_TRUE(kivrel_test::ask_window_state("kivrel", true, states));
            go_on();
            ASSERT_TRUE(within(30s, [&] {
                return kivrel_test::window_states("kivrel").find(states[0]) != std::string::npos;
            })) << kivrel_test::window_states("kivrel");
            EXPECT_EQ(quit(), 0) << log();
        }
        EXPECT_NE(settings().find(placement(c.fullscreen, 200, 150, 480, 720)), std::string::npos) << settings();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Busy, UnderABusyWindowManager,
    ::testing::Values(BusyManager{"Pekwm", kPekwm, false},
                      BusyManager{"Stepwise",
                                  {"the stepwise window manager",
                                   {STEPWISE_WINDOW_MANAGER, "unlisted", "titled", "content", "late", "held", "states"},
                                   false},
                                  true}),
    [](const ::testing::TestParamInfo<BusyManager>& info) { return std::string(info.param.name); });

// A window manager that puts a window where a state puts it and only then tells the state, busy in between (a busy
// Fluxbox sizes a window for full screen before it tells the full screen): what the player asked last holds while
// the state is on its way. A quit then keeps the full screen asked for, and F11 pressed again brings back the placed
// window.
class UnderAWindowManagerTellingStatesLate : public UnderAWindowManager {
protected:
    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        start_manager(
            WindowManager{"the stepwise window manager", {STEPWISE_WINDOW_MANAGER, "state-late", "held"}, false});
    }
    // Waits for the window manager to hold its moment after the `n`th; whether it did.
    bool held_after(size_t n) {
        return within(30s, [&] { return holds() > n; });
    }
    void go_on() { kill(wm, SIGUSR1); }
};

TEST_F(UnderAWindowManagerTellingStatesLate, WhatThePlayerAskedLastHoldsUntilTheStateIsTold) {
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "F11 again before the full screen is told" : "a quit before the full screen is told");
        place_window(false, 200, 150, 480, 720);
        start();
        ASSERT_TRUE(placed_at(200, 150, 480, 720)) << log();
        const size_t before = holds();
        press("F11");
        ASSERT_TRUE(held_after(before)) << log();
        ASSERT_TRUE(covers_the_screen()) << log();
        std::this_thread::sleep_for(500ms);  // the program has seen the window cover the screen
        if (!again) {
            EXPECT_EQ(quit(), 0) << log();
            go_on();
            EXPECT_NE(settings().find(placement(true, 200, 150, 480, 720)), std::string::npos) << settings();
            continue;
        }
        press("F11");
        std::this_thread::sleep_for(500ms);
        go_on();  // tells the full screen, then takes the second F11's request
        ASSERT_TRUE(held_after(before + 1)) << log();
        go_on();
        ASSERT_TRUE(placed_at(200, 150, 480, 720)) << log();
        EXPECT_EQ(quit(), 0) << log();
        EXPECT_NE(settings().find(placement(false, 200, 150, 480, 720)), std::string::npos) << settings();
    }
}

// A window manager replaced by another while the window is full screen: the one that takes the window over knows no
// plain window of it, and gives back one that covers the screen as it ends the full screen; pekwm tells no frame,
// while the frame Openbox told stays on the window. F11 gives back the plain window, on the screen, and the settings
// keep it.
struct Replacement {
    const char* name;
    WindowManager before, after;
};

void PrintTo(const Replacement& r, std::ostream* os) { *os << r.name; }

class AWindowManagerReplacedInFullScreen : public UnderAWindowManager,
                                           public ::testing::WithParamInterface<Replacement> {};

TEST_P(AWindowManagerReplacedInFullScreen, F11GivesBackThePlainWindowAndTheSettingsKeepIt) {
    ASSERT_NO_FATAL_FAILURE(start_manager(GetParam().before));
    if (IsSkipped()) return;
    place_window(true, 200, 150, 480, 720);
    start();
    ASSERT_TRUE(covers_the_screen()) << log();
    // Once the program has seen it full screen: it saved so.
    ASSERT_TRUE(within(30s, [&] {
        const std::string saved = settings();
        return saved.rfind("# Saved by kivrel", 0) == 0 && saved.find(placement(true, 200, 150, 480, 720)) != std::string::npos;
    })) << settings();
    stop_manager();
    ASSERT_NO_FATAL_FAILURE(start_manager(GetParam().after));
    if (IsSkipped()) return;
    const kivrel_test::ScreenRect screen{0, 0, 1280, 900};
    // Taken over in full screen, and given the keyboard with the window manager knowing it: as it starts, a window
    // manager frames the window anew (it cannot take the keyboard meanwhile) and may give the keyboard elsewhere.
    ASSERT_TRUE(within(30s, [&] {
        return kivrel_test::window_states("kivrel").find("_NET_WM_STATE_FULLSCREEN") != std::string::npos &&
               kivrel_test::window_rect("kivrel") == screen && focus("--class", "^kivrel$") == 0 &&
               within(1s, [] { return kivrel_test::window_active("kivrel"); });
    })) << shown(kivrel_test::window_rect("kivrel")) << ", states " << kivrel_test::window_states("kivrel");

    press("F11");
    std::optional<kivrel_test::ScreenRect> own;
    EXPECT_TRUE(within(30s, [&] {
        own = kivrel_test::window_rect("kivrel");
        return own && own->width == 480 && own->height == 720 && own->x >= 0 && own->y >= 0 &&
               own->x + own->width <= screen.width && own->y + own->height <= screen.height &&
               kivrel_test::window_states("kivrel").find("FULLSCREEN") == std::string::npos;
    })) << shown(own) << ", states " << kivrel_test::window_states("kivrel") << "\n" << log();
    EXPECT_TRUE(within(10s, [&] { return settings().find(placement(false, 200, 150, 480, 720)) != std::string::npos; }))
        << settings() << log();
    EXPECT_EQ(quit(), 0) << log();
    EXPECT_NE(settings().find(placement(false, 200, 150, 480, 720)), std::string::npos) << settings();
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, AWindowManagerReplacedInFullScreen,
                         ::testing::Values(Replacement{"OpenboxThenPekwm", kOpenbox, kPekwm},
                                           Replacement{"PekwmThenOpenbox", kPekwm, kOpenbox}),
                         [](const ::testing::TestParamInfo<Replacement>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Desktops, UnderEachWindowManager,
    ::testing::Values(kOpenbox,
                      WindowManager{"Fluxbox", {"/usr/bin/fluxbox"}, false},
                      WindowManager{"IceWM", {"/usr/bin/icewm"}, false},
                      WindowManager{"Xfwm4", {"/usr/bin/xfwm4"}, true},
                      WindowManager{"Mutter", {"/usr/bin/mutter", "--x11", "--replace"}, true},
                      WindowManager{"KWin", {"/usr/bin/kwin_x11", "--replace"}, true, {"KWIN_COMPOSE=N"}},
                      kPekwm),
    [](const ::testing::TestParamInfo<WindowManager>& info) { return std::string(info.param.name); });

// With no window manager, full-screen bounds that cover the whole screen (saved so by older runs) are no plain
// window: F11 gives the default one, centred, and the settings keep it.
TEST_F(Desktop, AFullScreenSavedWithTheScreensBoundsLeavesToTheDefaultWindow) {
    place_window(true, 0, 0, 1280, 900);
    start();
    const kivrel_test::ScreenRect screen{0, 0, 1280, 900};
    ASSERT_TRUE(within(30s, [&] { return kivrel_test::window_rect("kivrel") == screen; }))
        << shown(kivrel_test::window_rect("kivrel"));
    press("F11");
    expect_placed_at(400, 90, 480, 720);
    EXPECT_EQ(quit(), 0) << log();
    EXPECT_NE(settings().find(placement(false, 400, 90, 480, 720)), std::string::npos) << settings();
}

// With no window manager, a window moved to the screen's corner from where it opened is there after a full
// screen, and the settings keep it there (with none saved yet, the window opened centred).
TEST_F(Desktop, AWindowMovedToTheScreensCornerIsRemembered) {
    start();
    const auto opened = kivrel_test::window_rect("kivrel");
    ASSERT_TRUE(opened);
    ASSERT_EQ(uifw::test::xdotool({"search", "--onlyvisible", "--class", "^kivrel$", "windowmove", "0", "0"}), 0);
    const kivrel_test::ScreenRect corner{0, 0, opened->width, opened->height}, screen{0, 0, 1280, 900};
    ASSERT_TRUE(within(30s, [&] { return kivrel_test::window_rect("kivrel") == corner; }))
        << shown(kivrel_test::window_rect("kivrel"));
    press("F11");
    ASSERT_TRUE(within(30s, [&] { return kivrel_test::window_rect("kivrel") == screen; }))
        << shown(kivrel_test::window_rect("kivrel"));
    press("F11");
    EXPECT_TRUE(within(30s, [&] { return kivrel_test::window_rect("kivrel") == corner; }))
        << shown(kivrel_test::window_rect("kivrel"));
    EXPECT_EQ(quit(), 0) << log();
    EXPECT_NE(settings().find(placement(false, 0, 0, opened->width, opened->height)), std::string::npos) << settings();
    start();
    expect_placed_at(0, 0, opened->width, opened->height);
    EXPECT_EQ(quit(), 0) << log();
}


// The CRC-32 (IEEE) of some bytes.
uint32_t crc32_of(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The line of the window's notice in its probe file, empty while none shows.
std::string probed_notice(const fs::path& probes) {
    std::istringstream lines(kivrel_test::read_file(probes / "main.tsv"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("notice:", 0) == 0) return line.substr(7, line.find('\t') - 7);
    return {};
}

std::string probed_part(const fs::path& probes, const std::string& name) {
    std::istringstream lines(kivrel_test::read_file(probes / "main.tsv"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + "\t", 0) == 0) return line;
    return {};
}

// A library file just under the 32 MiB its reader takes: the program opens it, answers the keys, tells
// that Add Games' addition cannot be saved, and ends at Ctrl+Q. (Some 38,000 RPG Maker games of about
// 880 bytes each, and a game added whose databases and box art are in the cache: nothing is asked of
// the network.)
TEST_F(Desktop, ALibraryAtTheReadersCapOpensAnswersAndQuits) {
    KIVREL_NEEDS_TOOL(kivrel_test::installed("/usr/bin/zenity"), "zenity");
    const fs::path support = home / "Library/Application Support/kivrel";
    const fs::path cache = home / "Library/Caches/kivrel";
    fs::create_directories(support);
    const uint64_t cap = 32ull << 20;
    std::string text = "# Saved by kivrel whenever the library changes.\n\n";
    const std::string folder = "/games/RPG Maker/A Collection Of Games Made By Many People Over Many Years/";
    for (size_t i = 0;; ++i) {
        std::string record = std::string(i ? "\n" : "") + "[[game]]\npath = \"" + folder + "Game " + std::to_string(i) +
                             " - A Long Journey Through Lands Far Away\"\nplatform = \"rpgmaker\"\ncrc32 = \"" +
                             fmt::format("{:08X}", i) + "\"\ntitle = \"Game " + std::to_string(i) +
                             ": A Long Journey Through Lands Far Away, Told In Many Chapters And Many Songs\"\nname = \"" +
                             std::string(555, 'n') + "\"\nlooked_up = true\nplay_time = " + std::to_string(60 + i) + "\n";
        if (text.size() + record.size() > cap - 64) break;
        text += record;
    }
    text.insert(text.rfind("\"\nlooked_up"), std::string(cap - 64 - text.size(), 'n'));  // the last name fills it
    ASSERT_EQ(text.size(), cap - 64);
    std::ofstream(support / "library.toml", std::ios::binary) << text;

    // The game Add Games adds, its box art and the databases it is looked for in.
    const std::string rom(32768, '\0');
    const fs::path extra = dir / "Extra.gb";
    std::ofstream(extra, std::ios::binary) << rom;
    fs::create_directories(cache / "boxart");
    fs::create_directories(cache / "databases");
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    std::ofstream(cache / "boxart" / fmt::format("{:08X}.png", crc32_of(rom)), std::ios::binary) << png;
    for (const char* system : {"Nintendo - Game Boy", "Nintendo - Game Boy Color"})
        std::ofstream(cache / "databases" / (std::string(system) + ".dat"))
            << "clrmamepro (\n\tname \"x\"\n)\ngame (\n\tname \"Other (USA)\"\n\trom ( name \"f\" size 1 crc 12345678 )\n)\n";

    const fs::path probes = dir / "probe";
    fs::create_directories(probes);
    start({"KIVREL_PROBE=" + probes.string()});
    ASSERT_TRUE(within(600s, [&] { return !probed_part(probes, "button:play").empty(); })) << log();
    const std::string chosen = probed_part(probes, "button:play");
    press("Right");
    EXPECT_TRUE(within(120s, [&] { return probed_part(probes, "button:play") != chosen; })) << log();

    press("ctrl+shift+a");
    ASSERT_TRUE(window_shows("--name", "^Add$")) << log();
    ASSERT_TRUE(answer_chooser("^Add$", extra)) << log();
    EXPECT_TRUE(within(120s, [&] {
        return probed_notice(probes).find("Cannot save the library to " + (support / "library.toml").string() +
                                          ": it would be larger than 32 MiB") != std::string::npos;
    })) << probed_notice(probes) << log();
    EXPECT_EQ(kivrel_test::read_file(support / "library.toml"), text);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(quit(), 0) << log();
    std::printf("Ctrl+Q ended the program after %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
}

// A large library file damaged near its end is read while the window shows; Add Games of one game
// while it is read, then Ctrl+Q: the program ends cleanly, the file stays byte for byte, and the
// failure is told on standard error.
TEST_F(Desktop, ADamagedLargeLibraryWithAGameAddedWhileItIsReadQuitsCleanly) {
    const fs::path support = home / "Library/Application Support/kivrel";
    fs::create_directories(support);
    std::string text = "# Saved by kivrel whenever the library changes.\n\n";
    for (size_t i = 0; text.size() < (30u << 20); ++i)
        text += fmt::format("{}[[game]]\npath = \"/games/Collection/Game {:06} - A Long Journey Through Lands Far Away.gba\"\n"
                            "platform = \"gba\"\ncrc32 = \"{:08X}\"\ntitle = \"Game {:06}: A Long Journey\"\nname = \"{}\"\n"
                            "looked_up = true\nplay_time = {}\n",
                            i ? "\n" : "", i, i + 1, i, std::string(600, 'n'), 60 + i);
    text.insert(text.rfind("[[game]]"), "[[game]]\ntitle = 5\n\n");
    std::ofstream(support / "library.toml", std::ios::binary) << text;
    // The chooser answers at once with one game.
    const fs::path bin = dir / "bin", game = dir / "One.gb";
    fs::create_directories(bin);
    std::ofstream(game, std::ios::binary) << std::string(32768, '\0');
    std::ofstream(bin / "zenity") << "#!/bin/sh\necho '" << game.string() << "'\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);

    start({"PATH=" + bin.string() + ":/usr/bin:/bin"});
    press("ctrl+shift+a");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(quit(), 0) << log();
    EXPECT_TRUE(kivrel_test::read_file(support / "library.toml") == text) << "the damaged file was written over";
    const std::string errors = kivrel_test::read_file(dir / "err.txt");
    EXPECT_NE(errors.find("kivrel: invalid library file: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("; the library is not saved\n"), std::string::npos) << errors;
}

}  // namespace
