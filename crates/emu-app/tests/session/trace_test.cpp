/*
 * Tests trace output at three levels: the line formatter and microsecond conversion on their own,
 * a trace file written by several threads at once, and a whole emulator session writing its timing
 * trace. The session test runs in a death-test child because the process-wide trace reads
 * KIVREL_TRACE once. That child drives a fake core held between frames, sends a display period and
 * an input, and then exits. The parent reads back the file the child wrote and checks the order
 * and contents of its lines.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "../common/temp_dir.hpp"
#include "fakes.hpp"
#include "trace/trace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file into a string. A missing file yields an empty string, and the checks that
// parse it then see no lines.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using kivrel_test::TempDir;

TEST(Trace, LineFormat) {
    struct Row {
        uint64_t micros;
        const char* name;
        std::vector<uint64_t> values;
        const char* line;
    };
    std::vector<Row> rows = {
        {0, "render", {}, "0 render\n"},
        {1234, "run", {7, 0x11, 16000}, "1234 run 7 17 16000\n"},
        {5, "late", {18446744073709551615ull}, "5 late 18446744073709551615\n"},
    };
    // Each line is the microsecond stamp, the name and each value, separated by single spaces and
    // ended by a newline, with values in decimal: 0x11 prints as 17, and the largest uint64_t
    // prints in full.
    for (auto& r : rows) EXPECT_EQ(kivrel::trace::line(r.micros, r.name, r.values), r.line);

    // A negative duration clamps to 0, and part microseconds are cut off: 1500 ns gives 1, and 3 s
    // plus 250 us gives 3,000,250.
    EXPECT_EQ(kivrel::trace::micros(std::chrono::nanoseconds(-5)), 0u);
    EXPECT_EQ(kivrel::trace::micros(1500ns), 1u);
    EXPECT_EQ(kivrel::trace::micros(3s + 250us), 3'000'250u);
}

TEST(Trace, FileIsTruncatedAndLinesNeverInterleave) {
    TempDir dir;
    auto path = dir.path() / "trace.txt";
    {
        // The first trace writes an "old" line and closes at the end of the block. Reopening must
        // truncate the file, or that line would break both the regex and the count below.
        auto t = kivrel::trace::Trace::open(path);
        ASSERT_TRUE(t);
        t->event("old", std::vector<uint64_t>{1});
    }
    auto t = kivrel::trace::Trace::open(path);
    ASSERT_TRUE(t);
    std::vector<std::thread> threads;
    // Four threads each write 500 lines of twenty copies of their own index, so any line split or
    // merged between threads shows up as mixed digits.
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            std::vector<uint64_t> values(20, static_cast<uint64_t>(k));
            for (int i = 0; i < 500; ++i) t->event("drawn", values);
        });
    for (auto& th : threads) th.join();
    std::istringstream lines(slurp(path));
    std::string line;
    int n = 0;
    // The digit after "drawn" is captured and the backreference demands the same digit 19 more
    // times, so only a whole line from one thread matches.
    std::regex whole(R"(\d+ drawn( ([0-3]))( \2){19})");
    while (std::getline(lines, line)) {
        ++n;
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
    }
    // 4 threads times 500 events gives 2000 lines.
    EXPECT_EQ(n, 2000);

    // Opening fails when the parent folder does not exist; no folder is made for it.
    EXPECT_FALSE(kivrel::trace::Trace::open(dir.path() / "missing" / "trace.txt"));
}

// Runs three frames of a session with the trace on, then leaves the process.
[[noreturn]] void run_traced_session(const fs::path& path) {
    ::setenv("KIVREL_TRACE", path.c_str(), 1);
    // The frame numbers given to allow and wait_entered are what the trace's run lines are checked
    // against below. The input's 0x11 is expected to appear as 17 in the second run line, and
    // 16,666,667 ns as "refresh 16666".
    auto record = std::make_shared<fakes::Record>();
    auto clock = std::make_shared<fakes::Clock>();
    record->allow(0);
    kivrel::emulator::Loaded loaded;
    loaded.paths = {"/games/a.gb"};
    loaded.bases = loaded.paths;
    loaded.core = std::make_unique<fakes::Core>(record, clock);
    kivrel::emulator::Services s;
    s.clock = clock;
    auto [tx, rx] = emu_core::channel<kivrel::emulator::Event>();
    auto session = kivrel::emulator::Emulator::start(std::move(loaded), std::move(tx), std::move(s));
    record->wait_entered(1);
    session->send(kivrel::emulator::Command::DisplayPeriod{std::chrono::nanoseconds(16'666'667)});
    session->send(kivrel::emulator::Command::Input{0, {std::nullopt, emu_core::Buttons(0x11), 0, 0}});
    record->allow(3);
    record->wait_entered(4);
    record->allow(std::numeric_limits<uint64_t>::max());
    { auto ended = std::move(session.value()); }
    std::exit(0);
}

// The process-wide trace reads KIVREL_TRACE once, so this runs in a fresh process.
TEST(TraceDeathTest, SessionWritesItsTimingTrace) {
    // The threadsafe style re-executes the test binary, so the child runs this test body from its
    // start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process runs the test from its start, so the path travels in the environment; only
    // the parent makes the folder, since the child leaves through exit and would leave its own behind.
    std::optional<TempDir> dir;
    std::optional<kivrel_test::ScopedEnv> given;
    // Only the parent finds the variable unset. The child inherits it and reuses the parent's
    // path, so both sides agree on one file.
    if (!std::getenv("KIVREL_TEST_TRACE_PATH")) {
        dir.emplace();
        given.emplace("KIVREL_TEST_TRACE_PATH", (dir->path() / "trace.txt").string());
    }
    const fs::path path = std::getenv("KIVREL_TEST_TRACE_PATH");
    EXPECT_EXIT(run_traced_session(path), ::testing::ExitedWithCode(0), "");
    std::istringstream lines(slurp(path));
    std::string line;
    std::vector<std::string> names;
    // Every line must take one of four forms. The refresh period can only be 16666, the truncated
    // microseconds of 16,666,667 ns.
    std::regex form(R"(\d+ (run \d+ \d+ \d+|busy \d+|late \d+|refresh 16666))");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, form)) << line;
        // Keeps only the text after the timestamp, whose value varies between runs.
        names.push_back(line.substr(line.find(' ') + 1));
    }
    // Index 2 is left unchecked. Its line must still match one of the four forms checked above.
    ASSERT_GE(names.size(), 7u);
    EXPECT_EQ(names[0], "run 1 0 0");
    EXPECT_EQ(names[1], "busy 0");
    EXPECT_EQ(names[3], "refresh 16666");
    EXPECT_EQ(names[4], "run 2 17 0");
}

}  // namespace
