/*
 * Tests the fetch layer that runs curl: which URLs each Allow mode accepts, the exact curl
 * arguments built, and how curl's exit status and standard error become an Error. It also runs
 * real downloads from a local loopback server, both into memory and into a file. A failed download
 * to a file must leave no file behind, even where an old one existed. Later tests spawn children
 * with extra inherited descriptors, and a fake curl that leaves a program holding its pipes, which
 * must not hold up a download.
 */
#include "emu_os/fetch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "kivrel_test/temp_dir.hpp"
#include "loopback_server.hpp"

using namespace emu_os::fetch;
namespace fs = std::filesystem;

namespace {
// Views the string's bytes as a span without copying, so the string must outlive it.
std::span<const uint8_t> b(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// For example, exited(63) is 16128.
int exited(int code) { return code << 8; }  // a wait status of a normal exit

Download loopback(const std::string& url, uint64_t max) { return Download{url, max, 30, Allow::Loopback, false}; }
}  // namespace

TEST(Fetch, AllowTakes) {
    struct Case { Allow allow; std::string url; bool taken; };
    const Case cases[] = {
        {Allow::HttpsOnly, "", false},
        {Allow::HttpsOnly, "https://", false},
        {Allow::HttpsOnly, "https://a", true},
        {Allow::HttpsOnly, "https://a b", false},
        {Allow::HttpsOnly, "https://a\tb", false},
        {Allow::HttpsOnly, "https://a\x7f", false},
        {Allow::HttpsOnly, "https://a\xc2\xa0", false},        // no-break space
        {Allow::HttpsOnly, "https://a\xe3\x80\x80", false},    // ideographic space
        {Allow::HttpsOnly, "https://a\xe2\x80\xa8", false},    // line separator
        {Allow::HttpsOnly, "https://caf\xc3\xa9", true},
        {Allow::HttpsOnly, "HTTPS://a", false},
        {Allow::HttpsOnly, "http://127.0.0.1:8080/", false},
        {Allow::Loopback, "https://a", true},
        {Allow::Loopback, "http://127.0.0.1:8080/cb?x", true},
        {Allow::Loopback, "http://127.0.0.1:8080", true},
        {Allow::Loopback, "http://127.0.0.1:99999999#f", true},
        {Allow::Loopback, "http://127.0.0.1:1?q", true},
        {Allow::Loopback, "http://127.0.0.1:", false},
        {Allow::Loopback, "http://127.0.0.1:80a", false},
        {Allow::Loopback, "http://127.0.0.1/", false},
        {Allow::Loopback, "http://localhost:8080/", false},
        {Allow::Loopback, "http://127.0.0.1:80@evil.example/", false},
        {Allow::Loopback, "file:///etc/passwd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(takes(c.allow, c.url), c.taken) << c.url;
}

// A URL its Allow refuses gives no command. --disable keeps curl from reading its config file,
// --globoff stops brackets and braces in the URL being expanded, and --proto with --proto-redir
// bind both the request and any redirect to the listed schemes.
TEST(Fetch, CurlCommandLine) {
    EXPECT_FALSE(curl("http://x", std::nullopt, Allow::HttpsOnly));
    auto c = curl("https://a/b", std::nullopt, Allow::HttpsOnly);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->program, "/usr/bin/curl");
    const std::vector<std::string> want = {"--disable", "--silent", "--show-error", "--connect-timeout", "10",
                                           "--user-agent", std::string("CorvaneEmulator/0.1.0 (+") + WEBSITE + ")",
                                           "--proto", "=https", "--proto-redir", "=https", "--globoff", "--url",
                                           "https://a/b"};
    EXPECT_EQ(c->args, want);
    // The optional second argument goes inside the user-agent's parentheses, and Loopback widens
    // both scheme lists to https,http. Indexes 6, 8 and 10 are the values after --user-agent,
    // --proto and --proto-redir.
    auto g = curl("http://127.0.0.1:1/", "Guide", Allow::Loopback);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->args[6], std::string("CorvaneEmulator/0.1.0 (Guide; +") + WEBSITE + ")");
    EXPECT_EQ(g->args[8], "=https,http");
    EXPECT_EQ(g->args[10], "=https,http");
}

// The limits come last: --location, then --max-time from the third field, --max-filesize from the
// second, and --compressed.
TEST(Fetch, DownloadCommandAddsLimits) {
    Download small{"https://a", 512, 600, Allow::HttpsOnly, false};
    auto c = small.command();
    ASSERT_TRUE(c);
    std::vector<std::string> tail(c->args.end() - 6, c->args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--location", "--max-time", "600", "--max-filesize", "512", "--compressed"}));

    // With the fifth field true, the tail instead ends in a minimum speed of 1024 bytes/s over 60
    // s and two retries.
    Download large{"https://a", 134217728, 1800, Allow::HttpsOnly, true};
    c = large.command();
    ASSERT_TRUE(c);
    tail.assign(c->args.end() - 11, c->args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--location", "--max-time", "1800", "--max-filesize", "134217728",
                                              "--speed-limit", "1024", "--speed-time", "60", "--retry", "2"}));

    // A plain http URL to another host is refused even under Loopback, by command() and by bytes()
    // alike, as NotHttps.
    Download plain{"http://example.com/x", 1, 1, Allow::Loopback, false};
    ASSERT_FALSE(plain.command());
    EXPECT_EQ(plain.command().error().message(), "its address is not an https:// one");
    EXPECT_EQ(plain.bytes().error().kind, Error::Kind::NotHttps);
}

TEST(Fetch, EndedWellAndStatus) {
    // Exit 0 succeeds whatever stderr holds; exit 63 is curl's file-size limit and maps to TooBig.
    EXPECT_TRUE(ended_well(exited(0), b("noise\n")));
    EXPECT_EQ(ended_well(exited(63), b("curl: (63) Maximum file size exceeded\n")).error().kind, Error::Kind::TooBig);
    struct Case { int status; std::string err; std::string message; bool unreachable = false; };
    // The message is the last non-blank stderr line, trimmed, with "curl: " prefixes removed along
    // with a "(N) " code that has text after it. Without a usable line it falls back to the exit
    // status or signal. Exits 6 and 7 are marked unreachable, and invalid bytes become replacement
    // characters.
    const Case cases[] = {
        {exited(7), "curl: (7) Failed to connect\n", "Failed to connect", true},
        {exited(6), "curl: curl: (6) Could not resolve host: x (y)\n", "Could not resolve host: x (y)", true},
        {exited(1), "(not a number) at first\n", "(not a number) at first"},
        {exited(1), "curl: (2)\n", "(2)"},
        {exited(6), "first\r\n  last one  \r\n\r\n   \n", "last one", true},
        {exited(6), "", "exit status: 6", true},
        {exited(22), " \n\t\n", "exit status: 22"},
        {exited(28), "curl: (28) Operation timed out\n", "Operation timed out"},
        {SIGKILL, "", "signal: 9 (SIGKILL)"},
        {exited(1), "bad \xff byte", "bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) {
        auto r = ended_well(c.status, b(c.err));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind, Error::Kind::Failed);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().unreachable, c.unreachable) << c.message;
    }
    // The code may have surrounding whitespace; anything else, even "2000", is an error that keeps
    // the text exactly as found.
    EXPECT_TRUE(answered_200(b(" 200\n")));
    EXPECT_EQ(answered_200(b("404")).error().message(), "the server answered with HTTP status 404");
    EXPECT_EQ(answered_200(b("")).error().text, "");
    EXPECT_EQ(answered_200(b("2000")).error().text, "2000");
}

TEST(Fetch, ErrorMessages) {
    EXPECT_EQ(Error::too_big().message(), "it is too big");
    EXPECT_EQ(Error::failed("x y").message(), "x y");
    // Spawn errors are worded by errno: ENOENT as curl not installed, any other with strerror's
    // text.
    EXPECT_EQ(Error::spawn(emu_os::IoError::from_errno(ENOENT)).message(), "curl isn't installed");
    EXPECT_EQ(Error::spawn(emu_os::IoError::from_errno(EACCES)).message(), "curl didn't start: Permission denied");
}

// A program path that does not exist makes both forms fail as not installed, and to_file_with
// still removes the file already at the destination.
TEST(Fetch, MissingCurlIsNotInstalled) {
    Download d = loopback("http://127.0.0.1:1/", 10);
    auto cmd = d.command().value();
    cmd.program = "/nonexistent/curl";
    auto r = d.bytes_with(cmd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "curl isn't installed");
    kivrel_test::TempDir dir;
    fs::path out = dir / "missing";
    std::ofstream(out) << "old";
    auto f = d.to_file_with(cmd, out);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "curl isn't installed");
    EXPECT_FALSE(fs::exists(out));
}

// Each body is also served through a route whose third field is false, and the size limit must
// hold on both routes. A max equal to the body size passes while one byte less fails, a 404 is
// reported by its status despite having a body, and an empty body succeeds with max 0.
TEST(Fetch, BytesFromLoopback) {
    LoopbackServer server;
    const std::string ten(10, 'x');
    server.on("/ten", {200, ten});
    server.on("/ten-open", {200, ten, false});
    server.on("/empty", {200, ""});
    server.on("/lines", {200, "a\nb\n"});
    server.on("/gone", {404, "not here, with a body"});

    struct Case { std::string path; uint64_t max; std::optional<std::string> body; std::string error; };
    const Case cases[] = {
        {"/ten", 10, ten, ""},
        {"/ten", 9, std::nullopt, "it is too big"},
        {"/ten-open", 10, ten, ""},
        {"/ten-open", 9, std::nullopt, "it is too big"},
        {"/empty", 0, "", ""},
        {"/lines", 4, "a\nb\n", ""},
        {"/gone", 1000, std::nullopt, "the server answered with HTTP status 404"},
    };
    for (const auto& c : cases) {
        auto r = loopback(server.url(c.path), c.max).bytes();
        if (c.body) {
            ASSERT_TRUE(r) << c.path << ": " << r.error().message();
            EXPECT_EQ(std::string(r->begin(), r->end()), *c.body) << c.path;
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().message(), c.error) << c.path;
        }
    }
    // Without a second curl argument the plain user-agent is sent.
    EXPECT_EQ(server.last_agent(), std::string("CorvaneEmulator/0.1.0 (+") + WEBSITE + ")");
}

// Each failing case first writes a stale file, which the failure must remove rather than leave old
// or partial content behind.
TEST(Fetch, ToFileFromLoopback) {
    LoopbackServer server;
    const std::string big(100000, 'y');
    server.on("/big", {200, big});
    server.on("/big-open", {200, big, false});
    server.on("/gone", {404, "nope"});
    kivrel_test::TempDir dir;
    fs::path out = dir / "download.bin";

    // A max of exactly the body's size, 100000 bytes, is enough.
    ASSERT_TRUE(loopback(server.url("/big"), big.size()).to_file(out));
    EXPECT_EQ(fs::file_size(out), big.size());

    struct Case { std::string path; uint64_t max; std::string error; };
    const Case cases[] = {
        {"/big", big.size() - 1, "it is too big"},
        {"/big-open", big.size() - 1, "it is too big"},
        {"/gone", 1000, "the server answered with HTTP status 404"},
    };
    for (const auto& c : cases) {
        std::ofstream(out) << "stale";
        auto r = loopback(server.url(c.path), c.max).to_file(out);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message(), c.error) << c.path;
        EXPECT_FALSE(fs::exists(out)) << c.path;
    }
}

TEST(Fetch, RefusedConnectionGivesCurlsMessage) {
    // The server is destroyed at the end of the inner block, so its port is taken to be closed and
    // the connection is refused.
    uint16_t port;
    { LoopbackServer s; port = s.port(); }
    auto r = loopback(fmt::format("http://127.0.0.1:{}/", port), 10).bytes();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Failed);
    // curl's own reason, without its "curl: (7) " prefix.
    EXPECT_EQ(r.error().message().rfind(fmt::format("Failed to connect to 127.0.0.1 port {} ", port), 0), 0u)
        << r.error().message();
}

// The extra pipe already holds "body" and its write end is closed, so cat reading /dev/fd/N
// reaches end of file after it. Because the pipe is O_CLOEXEC, only listing it in inherit keeps it
// open in the child.
TEST(Fetch, SpawnHandsOverInputAndExtraDescriptors) {
    int extra[2];
    ASSERT_EQ(::pipe2(extra, O_CLOEXEC), 0);
    ASSERT_EQ(::write(extra[1], "body", 4), 4);
    ::close(extra[1]);
    Pipes pipes;
    // With input true the child gets a stdin pipe. The test writes "config\n" and closes it so
    // that cat moves on to the second file, after the child's own copy of the extra read end let
    // the test close its copy.
    pipes.input = true;
    pipes.inherit = {extra[0]};
    auto child = spawn(Command{"/bin/cat", {"-", fmt::format("/dev/fd/{}", extra[0])}}, pipes);
    ::close(extra[0]);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_EQ(::write(child->in, "config\n", 7), 7);
    ::close(child->in);
    child->in = -1;
    std::string out;
    // Sleeps briefly on EAGAIN, since child->out may be non-blocking, and ends at end of file.
    for (;;) {
        char buf[64];
        ssize_t n = ::read(child->out, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else if (n == 0) break;
        else if (errno == EAGAIN) ::usleep(1000);
        else break;
    }
    stop(*child);
    EXPECT_TRUE(child->reaped);
    EXPECT_EQ(out, "config\nbody");
}

// A curl that leaves a program behind holding its output and error open: both downloads end with
// curl, without waiting for that program.
TEST(Fetch, AProgramLeftHoldingCurlsPipesIsNotWaitedFor) {
    kivrel_test::TempDir dir;
    fs::path script = dir / "left-behind-curl";
    fs::path pid_file = dir / "left-behind.pid";
    {
        // The fake curl finds its --output value and backgrounds sleep 1000, which holds the
        // inherited pipes, then records the sleep's pid. It prints "body" followed by 200 to
        // stdout, or writes "body" to the output file and only 200 to stdout.
        std::ofstream s(script);
        s << "#!/bin/sh\n"
             "out=-\n"
             "while [ $# -gt 0 ]; do [ \"$1\" = --output ] && out=$2; shift; done\n"
             "sleep 1000 &\n"
             "echo $! > '" << pid_file.string() << "'\n"
             "if [ \"$out\" = - ]; then printf 'body\\n200'; else printf body > \"$out\"; printf 200; fi\n";
    }
    // owner_all includes execute, so the script can be run directly through its #! line.
    fs::permissions(script, fs::perms::owner_all);
    // Reports whether the left-behind sleep still runs, proving the download returned without
    // waiting for it, and kills it before the next download.
    auto left_running = [&] {
        std::ifstream in(pid_file);
        pid_t pid = 0;
        in >> pid;
        bool alive = pid > 0 && ::kill(pid, 0) == 0;
        if (pid > 0) ::kill(pid, SIGKILL);
        return alive;
    };
    // Port 1 is never contacted, because the script ignores its URL.
    Download d = loopback("http://127.0.0.1:1/", 100);
    Command cmd{script.string(), {}};

    auto bytes = d.bytes_with(cmd);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "body");
    EXPECT_TRUE(left_running()) << "the download waited for the program curl left behind";

    fs::path out = dir / "left-behind.bin";
    auto file = d.to_file_with(cmd, out);
    ASSERT_TRUE(file) << file.error().message();
    // 4 bytes: "body" alone, since 200 went to stdout.
    EXPECT_EQ(fs::file_size(out), 4u);
    EXPECT_TRUE(left_running()) << "the download waited for the program curl left behind";
}
