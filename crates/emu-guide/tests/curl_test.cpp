/*
 * Tests the curl wrapper's `request` and its `config_header` quoting: size caps, how the status is
 * read, error texts built from curl's exit code and standard error, and that no child process or
 * descriptor is left behind. Some cases talk to the fake OpenRouter server. Others pass a shell
 * script, written into a temporary folder, as `request`'s last argument in place of the curl
 * program, so each exit code or output shape can be produced on demand.
 */
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "emu_guide/chat.hpp"
#include "emu_guide/curl.hpp"
#include "fake_server.hpp"

using namespace emu_guide;
using namespace emu_guide::curl;

namespace {
// Turns a response body's bytes into a string so results compare as text.
std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
// An empty request body, for the requests that send nothing.
std::span<const uint8_t> none() { return {}; }
}  // namespace

// config_header wraps a header in double quotes for a curl config line, writing each backslash as
// two and each quote as backslash-quote; a tab, a newline and the other listed bytes make it fail,
// while a multi-byte letter passes.
TEST(CurlConfig, HeaderLines) {
    EXPECT_EQ(config_header("X: a\\\"b"), "header = \"X: a\\\\\\\"b\"\n");
    for (const char* bad : {"X: a\tb", "X: a\nb", "X: \xC2\x85", "X: \x7F"}) EXPECT_FALSE(config_header(bad)) << bad;
    EXPECT_TRUE(config_header("X: caf\xC3\xA9"));
}

// Each scripted reply goes through the fake's key route with max_bytes as the cap: a body of
// exactly the cap passes, and one byte more fails whether the reply is a single body or sent in
// parts. A 404 or 204 is still returned as a response, not an error.
TEST(CurlRequest, SizeAndStatusEdges) {
    guide_test::FakeOpenRouter fake;
    std::string ten = "0123456789";
    struct Case {
        const char* name;
        Json script;
        uint64_t max_bytes;
        std::string expect;  // "status:body" or the error text
    };
    const Case cases[] = {
        {"exactly max_bytes", {{"status", 200}, {"body", ten}}, 10, "200:" + ten},
        {"one byte more, caught by curl", {{"status", 200}, {"body", ten + "x"}}, 10, "the answer is too big"},
        {"one byte more without a declared length", {{"status", 200}, {"parts", {ten + "x"}}}, 10, "the answer is too big"},
        {"404 with a body is an answer", {{"status", 404}, {"body", "missing"}}, 100, "404:missing"},
        {"empty body", {{"status", 204}, {"body", ""}}, 100, "204:"},
    };
    for (const auto& c : cases) {
        fake.queue("key", c.script);
        auto r = request(fake.base() + "/api/v1/key", {}, none(), 10, c.max_bytes);
        // Folds success and failure into one string, "status:body" or the error text, so one
        // expectation covers both.
        std::string got = r ? std::to_string(r->status) + ":" + text_of(r->body) : r.error();
        EXPECT_EQ(got, c.expect) << c.name;
    }
    auto refused = request("http://127.0.0.1/", {}, none(), 10, 10);
    EXPECT_EQ(refused.error(), "its address is not an https:// one");
    auto failed = request("https://127.0.0.1:1/", {}, none(), 10, 10);
    ASSERT_FALSE(failed);
    // rfind from position 0 returning 0 means the error starts with that text; only curl's prefix
    // is compared.
    EXPECT_EQ(failed.error().rfind("Failed to connect to 127.0.0.1 port 1 ", 0), 0u) << failed.error();
}

// The script drains its input, then prints or exits as scripted. This shows how request reads
// curl's output: the body, then a last line holding the status, which may carry a plus sign and
// spaces. Text, or a number as large as 70000, counts as no status. Repeated "curl: " prefixes are
// stripped from standard error, a silent exit 7 becomes a connection failure and exit 63 the size
// error.
TEST(CurlRequest, OutputAndErrorsOfTheProgram) {
    auto dir = guide_test::temp_folder("curl-out");
    struct Case {
        const char* name;
        std::string script;
        std::string expect;
    };
    const Case cases[] = {
        {"newline then status", "printf '\\n200'", "200:"},
        {"only a number", "printf '204'", "204:"},
        {"plus sign", "printf 'body\\n +201 '", "201:body"},
        {"no status", "printf 'body\\nnope'", "curl gave no status"},
        {"status too large", "printf 'x\\n70000'", "curl gave no status"},
        {"prefixes removed", "echo 'curl: curl: (6) Could not resolve host' >&2; exit 6", "Could not resolve host"},
        {"silent failure", "exit 7", "the connection failed"},
        {"exit 63", "exit 63", "the answer is too big"},
    };
    for (const auto& c : cases) {
        // cat >/dev/null reads the request written to the program's input before the scripted part
        // runs.
        auto program = guide_test::write_script(dir / "curl", "cat >/dev/null\n" + c.script);
        auto r = request("https://example.invalid/", {}, none(), 10, 100, program.string());
        std::string got = r ? std::to_string(r->status) + ":" + text_of(r->body) : r.error();
        EXPECT_EQ(got, c.expect) << c.name;
    }
    // A program path with nothing at it is reported as curl not being installed.
    EXPECT_EQ(request("https://a/", {}, none(), 1, 1, (dir / "absent").string()).error(), "curl isn't installed");
}

// The script records its pid, closes its standard input and then sleeps 30 seconds, so the body
// cannot be written. Request must report that, return in under 10 seconds and leave no process
// with that pid.
TEST(CurlRequest, RefusedInputLeavesNoProcessBehind) {
    auto dir = guide_test::temp_folder("curl-refuse");
    // A stand-in that closes its input at once and would otherwise linger.
    auto program = guide_test::write_script(dir / "curl", "echo $$ > \"" + (dir / "pid").string() +
                                                              "\"\nexec 0<&-\nexec sleep 30");
    // 1 << 20 bytes, one MiB, of input for the closed pipe to refuse.
    std::vector<uint8_t> input(1 << 20, 'x');
    auto start = std::chrono::steady_clock::now();
    auto r = request("https://example.invalid/", {}, input, 10, 100, program.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("curl didn't take the request: ", 0), 0u) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    pid_t pid = 0;
    std::ifstream(dir / "pid") >> pid;
    // The script writes the pid file before closing its input; 0 here means it never ran that far.
    ASSERT_GT(pid, 0);
    // Killed and reaped: not even a zombie is left.
    EXPECT_EQ(::kill(pid, 0), -1);
    // kill with signal 0 sends nothing and only looks the pid up; ESRCH is what it gives once no
    // process holds the pid.
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChildOutput, AProgramLeftHoldingCurlsPipesIsNotWaitedFor) {
    // The stand-in starts a program that keeps its standard output and error, answers and exits:
    // both the one-shot request and the chat stream return within the pipes' grace, with the answer,
    // and leave no descriptor open.
    auto dir = guide_test::temp_folder("curl-left");
    // Counts this process's open descriptors by listing /proc/self/fd; the listing's own
    // descriptor is open in both counts, so before and after compare evenly.
    auto descriptors = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    // The script backgrounds a 20-second sleep that inherits its standard output and error, stores
    // that sleep's pid, prints the answer and exits, so both pipes stay open after the script
    // ends.
    auto leave = [&](const std::string& answer) {
        return guide_test::write_script(dir / "curl", "cat >/dev/null\nsleep 20 &\necho $! > '" +
                                                          (dir / "pid").string() + "'\n" + answer + "\nexit 0");
    };
    // Kills the leftover sleep after each half so it does not outlive the test.
    auto kill_left = [&] {
        pid_t left = 0;
        std::ifstream(dir / "pid") >> left;
        ASSERT_GT(left, 0);
        ::kill(left, SIGKILL);
    };

    size_t before = descriptors();
    auto program = leave("printf 'body\\n200'");
    auto start = std::chrono::steady_clock::now();
    auto r = request("https://example.invalid/", {}, none(), 10, 100, program.string());
    // Returning within 10 seconds, under the sleep's 20, shows request stopped waiting for the
    // held pipes to close.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(text_of(r->body), "body");
    EXPECT_EQ(descriptors(), before);
    kill_left();

    // Second half: the same leftover sleep under chat::ask, whose answer is one SSE data line with
    // a text delta followed by the status line.
    program = leave("printf 'data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\\n\\n200\\n'");
    chat::Request question;
    question.model = chat::GUIDE_MODEL;
    question.messages.push_back({chat::Role::User, "q", {}, {}});
    std::vector<chat::Event::Kind> kinds;
    before = descriptors();
    start = std::chrono::steady_clock::now();
    chat::ask("https://127.0.0.1:9", "sk-test", question, chat::Stop(),
              [&](chat::Event e) { kinds.push_back(e.kind); }, program.string());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // At least one Text event shows the streamed delta was read although the pipes were still
    // held.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), chat::Event::Kind::Text), kinds.end());
    EXPECT_EQ(descriptors(), before);
    kill_left();
}
