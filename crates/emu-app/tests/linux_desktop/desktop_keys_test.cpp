// The built program's keys on a Linux desktop with no portal and no window manager: Ctrl+O in the
// focused window opens zenity's chooser each time it is pressed and a path typed into it opens that
// game; F11 switches to full screen.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/program.hpp"
#include "../common/temp_dir.hpp"
#include "kivrel_test/testroms.hpp"
#include "uifw/xvfb.hpp"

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

// Waits up to a minute for a visible window matching xdotool's search; whether one showed.
bool window_shows(const std::string& how, const std::string& pattern) {
    return run({"/usr/bin/timeout", "60", "/usr/bin/xdotool", "search", "--sync", "--onlyvisible", how, pattern}) == 0;
}

// With no window manager a window gets the keyboard only when given it.
int focus(const std::string& how, const std::string& pattern) {
    return run({"/usr/bin/xdotool", "search", "--onlyvisible", how, pattern, "windowfocus"});
}

bool within(std::chrono::seconds limit, const std::function<bool()>& ready) {
    for (auto end = std::chrono::steady_clock::now() + limit; !ready();) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The program with no session bus (so no portal: the file chooser is zenity's), a private home for it
// and GTK, and no settings daemon; killed at the end unless it was stopped.
class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
        if (!uifw::test::xvfb(1280, 900)) GTEST_SKIP() << "Xvfb is not installed";
        fs::create_directories(home);
    }
    void TearDown() override {
        if (app <= 0) return;
        kill(app, SIGKILL);
        kivrel_test::wait_status(app);
    }

    void start(const std::vector<std::string>& more_env = {}) {
        const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> env{"DISPLAY=" + std::string(getenv("DISPLAY")), "LIBGL_ALWAYS_SOFTWARE=1",
                                     "SDL_AUDIODRIVER=dummy", "KIVREL_HOME=" + home.string(), "HOME=" + home.string(),
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kivrel-test-bus",
                                     "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"};
        env.insert(env.end(), more_env.begin(), more_env.end());
        app = kivrel_test::spawn({kivrel_test::PROGRAM}, env, err);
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
    std::string log() { return "program's errors:\n" + kivrel_test::read_file(dir / "err.txt"); }

    kivrel_test::TempDir dir;
    fs::path home = dir / "home";
    pid_t app = 0;
};

TEST_F(Desktop, CtrlOOpensZenitysChooserEveryTimeAndTheTypedGameOpens) {
    KIVREL_NEEDS_TESTROMS();
    if (access("/usr/bin/zenity", X_OK) != 0) GTEST_SKIP() << "zenity is not installed";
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
            ASSERT_TRUE(within(30s, [] { return run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Open$"}) != 0; }));
        } else {
            // A leading "/" opens the chooser's location field.
            ASSERT_EQ(run({"/usr/bin/xdotool", "type", "--delay", "60", game.string()}), 0);
            ASSERT_EQ(run({"/usr/bin/xdotool", "key", "Return"}), 0);
        }
    }

    // The game runs once its battery lock is taken; ending the program then leaves its resume point beside it.
    const fs::path locks = home / "Library/Application Support/kivrel/Locks";
    ASSERT_TRUE(within(60s, [&] { return fs::exists(locks) && !fs::is_empty(locks); })) << log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(stop(), 0) << log();
    EXPECT_TRUE(fs::is_regular_file(dir / "GAME.ss0")) << log();
}

TEST_F(Desktop, F11SwitchesToFullScreen) {
    const fs::path probe = dir / "probe";
    fs::create_directories(probe);
    start({"KIVREL_PROBE=" + probe.string()});
    // The probe's record of the window's parts: the settings button sits at the window's right edge. (Back
    // from full screen cannot be seen here: without a window manager the window keeps the screen's size.)
    auto settings_button_x = [&] {
        std::string text = kivrel_test::read_file(probe / "main.tsv");
        auto at = text.find("button:settings\t");
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + 16));
    };
    ASSERT_TRUE(within(60s, [&] { return settings_button_x() > 0; })) << log();
    ASSERT_LT(settings_button_x(), 1000);
    ASSERT_EQ(focus("--class", "^kivrel$"), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(run({"/usr/bin/xdotool", "key", "F11"}), 0);
    // Full screen on the 1280-pixel-wide screen.
    EXPECT_TRUE(within(30s, [&] { return settings_button_x() > 1200; })) << settings_button_x() << "\n" << log();
    EXPECT_EQ(stop(), 0) << log();
}

}  // namespace
