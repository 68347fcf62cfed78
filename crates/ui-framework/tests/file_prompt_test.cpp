// File prompts with no desktop portal: zenity's file chooser, the real one under a private Xvfb,
// and stand-ins on PATH for the outcomes the real one cannot be made to give.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services.hpp"
#include "kivrel_test/temp_dir.hpp"
#include "uifw/xdotool.hpp"
#include "uifw/xvfb.hpp"
#include "kivrel_test/tools.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using uifw::PathPromptOptions;
using uifw::PromptAnswer;
using Kind = uifw::PromptAnswer::Kind;
using Env = kivrel_test::ScopedEnv;
using kivrel_test::TempDir;

// No session bus, so no portal answers and zenity is asked.
struct NoPortal {
    Env bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivrel-test-bus"};
};

// GTK keeps its recent files and settings under the home: a private one, and no settings daemon.
struct PrivateHome {
    TempDir dir;
    Env home{"HOME", dir.path().string()};
    Env settings{"GSETTINGS_BACKEND", "memory"};
    Env accessibility{"NO_AT_BRIDGE", "1"};
};

std::future<PromptAnswer> start(const PathPromptOptions& o) {
    auto promise = std::make_shared<std::promise<PromptAnswer>>();
    auto answer = promise->get_future();
    uifw::detail::prompt_paths_async(o, std::nullopt, [promise](PromptAnswer a) { promise->set_value(std::move(a)); });
    return answer;
}

std::optional<PromptAnswer> within(std::future<PromptAnswer>& answer, std::chrono::seconds limit) {
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

std::string error_text(const uifw::Error& e) {
    std::string text = e.message();
    for (const auto& c : e.causes) text += ": " + c;
    return text;
}

// Runs a program to its end; its exit status.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ZenityPrompt, TheRealChooserOpensTakesEscapeAndATypedPath) {
    KIVREL_NEEDS_TOOL(kivrel_test::installed("/usr/bin/zenity"), "zenity");
    KIVREL_NEEDS_TOOL(kivrel_test::installed("/usr/bin/xdotool"), "xdotool");
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    NoPortal no_portal;
    PrivateHome home;
    const fs::path game = home.dir / "game.gb";
    std::ofstream(game) << "rom";

    struct Case {
        const char* button;
        bool files;
        std::vector<std::string> keys;  // xdotool's command line after the chooser shows
        Kind kind;
        std::vector<std::string> paths;
    };
    // A leading "/" opens the chooser's location field.
    const std::vector<Case> cases = {
        {"Open", true, {"type", "--delay", "60", game.string()}, Kind::Paths, {game.string()}},
        {"Insert", true, {"key", "Escape"}, Kind::Cancelled, {}},
        {"Open", false, {"key", "Escape"}, Kind::Cancelled, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.button) + (c.files ? " files" : " folders"));
        PathPromptOptions o;
        o.files = c.files;
        o.directories = true;
        o.button_label = c.button;
        auto answer = start(o);
        // The chooser is found by its title, which carries the button's word.
        ASSERT_EQ(uifw::test::xdotool({"search", "--sync", "--onlyvisible", "--name", std::string("^") + c.button + "$"}),
                  0)
            << "no chooser window";
        // Keys sent before GTK has drawn the chooser are lost. With no window manager the chooser is given
        // the keyboard here.
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(uifw::test::xdotool({"search", "--onlyvisible", "--name", std::string("^") + c.button + "$",
                                       "windowfocus"}),
                  0);
        // On a busy machine GTK may still drop keys that come while it sets the chooser up: the keys are sent
        // again, the location field cleared first (Ctrl+L selects its text), until the chooser answers.
        std::optional<PromptAnswer> got;
        for (int attempt = 0; attempt < 4 && !got; ++attempt) {
            if (attempt > 0 && c.kind == Kind::Paths) {
                ASSERT_EQ(uifw::test::xdotool({"search", "--onlyvisible", "--name", std::string("^") + c.button + "$",
                                               "windowfocus"}),
                          0);
                ASSERT_EQ(run({"/usr/bin/xdotool", "key", "ctrl+l"}), 0);
            }
            std::vector<std::string> keys{"/usr/bin/xdotool"};
            keys.insert(keys.end(), c.keys.begin(), c.keys.end());
            ASSERT_EQ(run(keys), 0);
            if (c.kind == Kind::Paths) {
                ASSERT_EQ(run({"/usr/bin/xdotool", "key", "Return"}), 0);
            }
            got = within(answer, 20s);
        }
        ASSERT_TRUE(got) << "the chooser did not answer";
        EXPECT_EQ(got->kind, c.kind) << error_text(got->error);
        EXPECT_EQ(got->paths, c.paths);
    }
}

// At quit an open chooser is ended with the app, never left behind it: a stand-in that never
// answers, and the real chooser under Xvfb.
TEST(ZenityPrompt, AChooserStillOpenIsEndedWithTheApp) {
    NoPortal no_portal;
    PrivateHome home;
    const fs::path bin = home.dir / "bin";
    fs::create_directories(bin);
    const fs::path started = home.dir / "started";
    std::ofstream(bin / "zenity") << "#!/bin/sh\necho $$ > '" << started.string() << "'\nexec /bin/sleep 300\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    const bool real = kivrel_test::tool_present(kivrel_test::installed("/usr/bin/zenity"), "zenity") &&
                      kivrel_test::tool_present(kivrel_test::installed("/usr/bin/xdotool"), "xdotool") &&
                      kivrel_test::tool_present(uifw::test::xvfb(), "Xvfb");
    for (const bool stand_in : {true, false}) {
        if (!stand_in && !real) continue;
        SCOPED_TRACE(stand_in ? "a stand-in that never answers" : "the real chooser");
        std::optional<Env> path;
        if (stand_in) path.emplace("PATH", bin.string());
        PathPromptOptions o;
        o.button_label = "Quit with me";
        auto answer = start(o);
        if (stand_in) {
            for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(fs::exists(started)) << "the stand-in did not start";
        } else {
            ASSERT_EQ(uifw::test::xdotool({"search", "--sync", "--onlyvisible", "--name", "^Quit with me$"}), 0)
                << "no chooser window";
        }
        EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "the chooser answered by itself";
        uifw::detail::end_captured_programs();
        // Once it returns the chooser is reaped: the answer follows at once.
        auto got = within(answer, 10s);
        ASSERT_TRUE(got) << "the chooser was not ended";
        EXPECT_EQ(got->kind, Kind::Error);
        EXPECT_NE(error_text(got->error).find("signal 15"), std::string::npos) << error_text(got->error);
    }
}

// What zenity is asked: the button's word as the title (its file chooser refuses --ok-label), folders
// only as --directory, several paths one a line, and the filters with either case of each letter.
TEST(ZenityPrompt, TheArgumentVector) {
    NoPortal no_portal;
    TempDir bin;
    Env path("PATH", bin.path().string());
    const fs::path zenity = bin / "zenity", args = bin / "args";
    std::ofstream(zenity) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << args.string() << "'\nexit 1\n";
    fs::permissions(zenity, fs::perms::owner_all);

    PathPromptOptions open{true, true, false, "Open", {{"Games", {"gb", "3ds"}}, {"All files", {}}}};
    PathPromptOptions folders{false, true, false, "Open", {{"Games", {"gb"}}}};
    PathPromptOptions add{true, true, true, "Add", {{"Games", {"Zip"}}}};
    const std::vector<std::pair<PathPromptOptions, std::vector<std::string>>> cases = {
        {open,
         {"--file-selection", "--title=Open", "--file-filter=Games | *.[gG][bB] *.3[dD][sS]",
          "--file-filter=All files | *"}},
        {folders, {"--file-selection", "--title=Open", "--directory"}},
        {add, {"--file-selection", "--title=Add", "--multiple", "--separator=\n", "--file-filter=Games | *.[zZ][iI][pP]"}},
        {PathPromptOptions{}, {"--file-selection"}},
    };
    for (const auto& [options, expected] : cases) {
        auto answer = start(options);
        auto got = within(answer, 30s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->kind, Kind::Cancelled);
        std::string text = kivrel_test::read_file(args);
        std::vector<std::string> argv;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\0', at);
            argv.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        EXPECT_EQ(argv, expected);
    }
}

TEST(ZenityPrompt, OnlyZeroAndOneAreAnswersAndEveryFailureSaysWhy) {
    NoPortal no_portal;
    TempDir bin;
    Env path("PATH", bin.path().string());
    const fs::path zenity = bin / "zenity";
    auto stand_in = [&](const std::string& body, fs::perms mode) {
        std::ofstream(zenity, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(zenity, mode);
    };
    const fs::perms runnable = fs::perms::owner_all;

    struct Case {
        const char* what;
        std::string body;
        fs::perms mode;
        Kind kind;
        std::vector<std::string> paths;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a chosen path", "echo /games/a.gb", runnable, Kind::Paths, {"/games/a.gb"}, ""},
        {"dismissed", "exit 1", runnable, Kind::Cancelled, {}, ""},
        {"refused option: its last line, after GTK's noise",
         "echo '(zenity:1): Gtk-WARNING **: noise' >&2; echo '--ok-label is not supported for this dialog' >&2; exit 255",
         runnable, Kind::Error, {}, "the file chooser failed: --ok-label is not supported for this dialog"},
        {"silent status", "exit 5", runnable, Kind::Error, {}, "the file chooser failed: zenity ended with status 5"},
        {"killed", "kill -KILL $$", runnable, Kind::Error, {}, "the file chooser failed: zenity was stopped by signal 9"},
        {"not runnable", "exit 0", fs::perms::owner_read | fs::perms::owner_write, Kind::Error, {},
         "the file chooser failed: zenity cannot start: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stand_in(c.body, c.mode);
        auto answer = start(PathPromptOptions{});
        auto got = within(answer, 30s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->kind, c.kind);
        EXPECT_EQ(got->paths, c.paths);
        if (c.kind == Kind::Error) {
            EXPECT_EQ(error_text(got->error), c.error);
        }
    }

    // Not installed: both places that were asked, and why each gave nothing.
    fs::remove(zenity);
    auto answer = start(PathPromptOptions{});
    auto got = within(answer, 30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, Kind::Error);
    EXPECT_EQ(got->error.message(), "no file chooser");
    ASSERT_EQ(got->error.causes.size(), 2u);
    EXPECT_EQ(got->error.causes[0].rfind("xdg-desktop-portal: ", 0), 0u) << got->error.causes[0];
    EXPECT_EQ(got->error.causes[1], "zenity is not installed");
}

}  // namespace
