/*
 * Tests the process helpers. `text_editor_command` turns every file name into an absolute path for
 * xdg-open, so a name such as -rf reaches the opener as a file. `start_detached` names the program
 * in its errors for a missing or non-executable file, and passes its arguments through without any
 * shell splitting.
 */
#include "emu_os/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace fs = std::filesystem;
using namespace emu_os;

TEST(Process, EditorGetsAnAbsolutePath) {
    auto cwd = fs::current_path();
    struct Case { fs::path in; fs::path out; };
    const Case cases[] = {
        {"-rf", cwd / "-rf"},
        {"--help", cwd / "--help"},
        {"cheats/game.cht", cwd / "cheats/game.cht"},
        {"/abs/x.toml", "/abs/x.toml"},
    };
    for (const auto& c : cases) {
        auto cmd = process::text_editor_command(c.in);
        ASSERT_EQ(cmd.size(), 2u);
        EXPECT_EQ(cmd[0], "/usr/bin/xdg-open");
        // A leading slash means the opener can never read the argument as an option, even for the
        // -rf and --help cases.
        EXPECT_EQ(cmd[1], c.out.string());
        EXPECT_EQ(cmd[1].front(), '/');
    }
}

TEST(Process, StartFailuresNameTheProgram) {
    auto missing = process::start_detached("/nonexistent/editor", {"x"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "/nonexistent/editor isn't installed");
    EXPECT_TRUE(missing.error().not_found());

    // The process id in the folder name keeps concurrent test runs from sharing or deleting each
    // other's files.
    fs::path dir = fs::temp_directory_path() / fmt::format("emu_os_proc_{}", getpid());
    fs::create_directories(dir);
    fs::path plain = dir / "not-executable";
    std::ofstream(plain) << "data";
    // Read and write bits only, so starting it fails with Permission denied rather than not-found.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    auto denied = process::start_detached(plain.string(), {});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), plain.string() + " didn't start: Permission denied");
    fs::remove_all(dir);
}

TEST(Process, StartsWithTheArgumentVectorAsGiven) {
    fs::path dir = fs::temp_directory_path() / fmt::format("emu_os_proc2_{}", getpid());
    fs::create_directories(dir);
    fs::path script = dir / "record";
    fs::path out = dir / "args";
    // The script writes its arguments to a .part file and renames it, so the polling loop below
    // never reads a half-written file.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << out.string() << ".part\"\nmv \""
                          << out.string() << ".part\" \"" << out.string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    // A space, a semicolon and $HOME would be split or expanded by a shell; the expected output
    // demands they arrive literally.
    ASSERT_TRUE(process::start_detached(script.string(), {"-t", "a b; rm -rf x", "$HOME"}));
    // Polls up to 200 times 25 ms, about five seconds, because the started program runs detached
    // and nothing waits for it.
    for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream f(out);
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_EQ(s.str(), "-t\na b; rm -rf x\n$HOME\n");
    fs::remove_all(dir);
}
