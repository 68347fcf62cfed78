/*
 * Tests for kivrel's command-line handling. Table-driven cases pass argument lists to
 * parse_command_line and check either the parsed line (the game paths, the script, and the help
 * and version flags) or the error message. main_with, which takes the whole argv with the program
 * name first, runs with stderr or stdout captured so the exit status and the exact printed text
 * can be checked. run_helper_if_asked decides helper mode from the raw argv before any parsing,
 * and a forked child runs one complete helper call whose output the parent reads back through a
 * pipe.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/command_line.hpp"

using kivrel::app::parse_command_line;

namespace {

// One expected parse result; help and version default to false, so most rows leave them out.
struct Case {
    std::vector<std::string> args;
    std::vector<std::string> paths;
    std::optional<std::string> script;
    bool help = false;
    bool version = false;
};

TEST(CommandLine, ArgumentsBecomePathsAndTheLastScript) {
    // The argument after --script is always taken as its path, even when it looks like an option,
    // and a later --script replaces an earlier one. For example, {"--script", "--script",
    // "game.nds"} gives script "--script" and path "game.nds". After "--" only the first "--" is
    // dropped, so {"a.gb", "--", "--", "-"} gives the paths a.gb, -- and -.
    const std::vector<Case> cases = {
        {{}, {}, std::nullopt},
        {{"--script", "a.lua", "--script", "b.lua", "game.gba"}, {"game.gba"}, "b.lua"},
        {{"--script", "--script", "game.nds"}, {"game.nds"}, "--script"},
        {{"a.nds", "b.gba", "c.gb"}, {"a.nds", "b.gba", "c.gb"}, std::nullopt},
        {{"--help", "-h", ""}, {""}, std::nullopt, true},
        {{"game.gb", "-h"}, {"game.gb"}, std::nullopt, true},
        {{"--script", "--help", "./-h", "-"}, {"./-h", "-"}, "--help"},
        {{"--script", "-weird.lua", "\xff\xfe.nds"}, {"\xff\xfe.nds"}, "-weird.lua"},
        {{"game.gb", "-v"}, {"game.gb"}, std::nullopt, false, true},
        {{"--script", "--version", "--version"}, {}, "--version", false, true},
        // "--" ends the options: what follows is games, whatever it looks like.
        {{"--", "-name.gb"}, {"-name.gb"}, std::nullopt},
        {{"--", "--version", "-h", "--script"}, {"--version", "-h", "--script"}, std::nullopt},
        {{"a.gb", "--", "--", "-"}, {"a.gb", "--", "-"}, std::nullopt},
        {{"--script", "--", "--", "-x.gba"}, {"-x.gba"}, "--"},
        {{"-v", "--", "--help"}, {"--help"}, std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        auto parsed = parse_command_line(c.args);
        // ASSERT stops before parsed.line is dereferenced; printing the arguments names the
        // failing row.
        ASSERT_TRUE(parsed.line) << ::testing::PrintToString(c.args);
        EXPECT_EQ(parsed.line->paths, c.paths) << ::testing::PrintToString(c.args);
        EXPECT_EQ(parsed.line->script, c.script) << ::testing::PrintToString(c.args);
        EXPECT_EQ(parsed.line->help, c.help) << ::testing::PrintToString(c.args);
        EXPECT_EQ(parsed.line->version, c.version) << ::testing::PrintToString(c.args);
    }
}

// Only exact spellings are options: a different case, "---", a single-dash long name or the
// "--script=" form each fails. Parsing reports the first bad argument, so {"-help", "--script"}
// never reaches the missing script path.
TEST(CommandLine, AnyOtherDashArgumentIsAnUnknownOption) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--script=a.lua"}, "--script=a.lua"},
        {{"x.gb", "--3ds-helper"}, "--3ds-helper"},
        {{"--SCRIPT", "s"}, "--SCRIPT"},
        {{"-help", "--script"}, "-help"},
        {{"---", "game.gb"}, "---"},
        {{"game.gb", "-V"}, "-V"},
    };
    for (const auto& [args, option] : cases) {
        auto parsed = parse_command_line(args);
        ASSERT_TRUE(parsed.error) << ::testing::PrintToString(args);
        EXPECT_EQ(parsed.error->message(), "unknown option " + option);
    }
}

// --script as the last argument fails even after a complete --script pair.
TEST(CommandLine, ScriptWithoutPathIsTheOneError) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"game.nds", "--script"}, {"--script"},
                                                                  {"--script", "a.lua", "--script"}}) {
        auto parsed = parse_command_line(args);
        ASSERT_TRUE(parsed.error);
        EXPECT_EQ(parsed.error->message(), "--script needs a path");
    }
}

TEST(CommandLine, ErrorPrintsTwoLinesAndExitsTwo) {
    ::testing::internal::CaptureStderr();
    // Element 0 is the program name. The error is printed with a "kivrel: " prefix, followed by
    // the usage line, and the exit status is 2.
    int status = kivrel::app::main_with({"kivrel", "a.nds", "--script"});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err,
              "kivrel: --script needs a path\n"
              "usage: kivrel [--script SCRIPT.lua] [--] [ROM [LINKED_ROM | GBA_ROM]]\n");
}

TEST(CommandLine, HelpPrintsTheUsageAndExitsZero) {
    for (const char* flag : {"--help", "-h"}) {
        ::testing::internal::CaptureStdout();
        int status = kivrel::app::main_with({"kivrel", flag});
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0);
        // rfind(..., 0) == 0 is a starts-with test: help goes to stdout and opens with the usage
        // line.
        EXPECT_EQ(out.rfind("usage: kivrel [--script SCRIPT.lua] [--] [ROM [LINKED_ROM | GBA_ROM]]\n", 0), 0u) << out;
        EXPECT_NE(out.find("  -h, --help "), std::string::npos) << out;
        EXPECT_NE(out.find("\n  --  "), std::string::npos) << out;
    }
}

// Helper mode applies only when --3ds-helper is argv[1], and it needs exactly four more arguments.
// A wrong count exits with 2 and prints the usage. nullopt means normal start-up goes on and
// nothing is printed, as when the flag comes later or there are no arguments.
TEST(CommandLine, HelperModeIsDecidedBeforeParsing) {
    struct HelperCase {
        std::vector<std::string> argv;
        std::optional<int> status;
        std::string err;
    };
    const std::vector<HelperCase> cases = {
        {{"kivrel", "--3ds-helper"}, 2, "usage: --3ds-helper CORE MOLTENVK GAME CONSOLE\n"},
        {{"kivrel", "--3ds-helper", "a", "b", "c"}, 2, "usage: --3ds-helper CORE MOLTENVK GAME CONSOLE\n"},
        {{"kivrel", "--3ds-helper", "a", "b", "c", "d", "e"}, 2, "usage: --3ds-helper CORE MOLTENVK GAME CONSOLE\n"},
        {{"kivrel", "game.nds", "--3ds-helper"}, std::nullopt, ""},
        {{"kivrel"}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        auto status = kivrel::app::run_helper_if_asked(c.argv);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << ::testing::PrintToString(c.argv);
        // Only the expected prefix is compared, so text after the usage line is allowed.
        EXPECT_EQ(err.substr(0, c.err.size()), c.err) << ::testing::PrintToString(c.argv);
        if (!c.status) { EXPECT_EQ(err, ""); }
    }
}

TEST(CommandLine, AWellFormedHelperCallRunsTheHelperAndEndsThere) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The helper ends the process, so it runs in a forked child with stdout sent into the pipe.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::setenv("KIVREL_3DS_RENDERER", "software", 1);
        // The core path does not exist, so the helper has to report that it failed to open the
        // core.
        kivrel::app::main_with({"kivrel", "--3ds-helper", "/no/core.so", "", "/no/game.3ds", "/no/console"});
        ::_exit(99);  // never reached: the helper ends the process
    }
    ::close(out[1]);
    std::string said;
    char buf[512];
    // read reaches end-of-file only because the parent closed its write end before reading.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // One ended message (kind 6) saying why the game cannot run.
    ASSERT_GT(said.size(), 5u);
    EXPECT_EQ(said[0], 6);
    // The text starts at byte 5: the kind byte comes first, then four more bytes.
    EXPECT_EQ(said.substr(5).rfind("Could not open the 3DS core: ", 0), 0u) << said;
}

}  // namespace
