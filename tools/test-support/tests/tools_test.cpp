// A test whose outside program is missing skips on a machine set up by hand, and fails where CI is set: run
// in a child process of this program, as CTest runs it.

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kivrel_test/tools.hpp"

extern char** environ;

namespace {

// Stand for tests whose tool is missing; run only by the test below.
TEST(MissingTool, DISABLED_WholeTest) { KIVREL_NEEDS_TOOL(kivrel_test::installed("/nonexistent/kivrel-tool"), "kivrel-tool"); }

TEST(MissingTool, DISABLED_PartOfATest) {
    if (!kivrel_test::tool_present(kivrel_test::installed("/nonexistent/kivrel-tool"), "kivrel-tool")) return;
    ADD_FAILURE() << "the part ran";
}

struct Outcome {
    int status = -1;
    std::string output;
};

// This program running one of the tests above, with CI set to `ci` (unset when null).
Outcome run_alone(const std::string& test, const char* ci) {
    std::string command = ci ? "env CI='" + std::string(ci) + "'" : "env -u CI";
    command += " /proc/" + std::to_string(getpid()) + "/exe --gtest_also_run_disabled_tests --gtest_filter=" + test +
               " 2>&1";
    Outcome o;
    FILE* out = popen(command.c_str(), "r");
    if (!out) return o;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) o.output.append(buf, n);
    const int st = pclose(out);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

TEST(MissingTool, SkipsOnAMachineSetUpByHandAndFailsUnderCi) {
    struct Case {
        const char* ci;
        bool fails;
    };
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"false", false}, {"true", true}, {"1", true}};
    for (const char* test : {"MissingTool.DISABLED_WholeTest", "MissingTool.DISABLED_PartOfATest"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(test) + " with CI " + (c.ci ? "\"" + std::string(c.ci) + "\"" : "unset"));
            const Outcome o = run_alone(test, c.ci);
            if (c.fails) {
                EXPECT_EQ(o.status, 1) << o.output;
                EXPECT_NE(o.output.find("kivrel-tool is not installed, and CI installs it"), std::string::npos)
                    << o.output;
            } else {
                EXPECT_EQ(o.status, 0) << o.output;
                EXPECT_EQ(o.output.find("[  FAILED  ]"), std::string::npos) << o.output;
            }
        }
}

// curl asked for an address, its output thrown away; its exit status.
int curl(const std::string& address) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string a0 = "curl", a1 = "--silent", a2 = "--max-time", a3 = "20", a4 = "--url", a5 = address;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/usr/bin/curl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Run only by the test below. Each stops before asking curl when the guard has not named its proxy, so
// that without it nothing is sent beyond loopback.
bool guarded() {
    const char* proxy = std::getenv("https_proxy");
    const std::string p = proxy ? proxy : "";
    return p.starts_with("http://127.0.0.1:") && p != "http://127.0.0.1:9";
}

TEST(LoopbackGuard, DISABLED_OtherHosts) {
    ASSERT_TRUE(guarded());
    std::thread background([] { EXPECT_EQ(curl("https://store.example/catalog.json"), 56); });
    background.join();
    EXPECT_EQ(curl("http://thumbnails.example/boxart.png"), 0);  // the refusal is a 403 answer
}

TEST(LoopbackGuard, DISABLED_Loopback) {
    ASSERT_TRUE(guarded());
    for (const char* address : {"https://127.0.0.1:9/x", "http://localhost:9/x", "https://[::1]:9/x", "https://127.0.0.2:9/x"})
        EXPECT_EQ(curl(address), 7) << address;  // straight to the closed port, not through the tripwire
}

TEST(LoopbackGuard, ARequestBeyondLoopbackFailsTheTestThatMadeIt) {
    KIVREL_NEEDS_TOOL(kivrel_test::installed("/usr/bin/curl"), "curl");
    const Outcome other = run_alone("LoopbackGuard.DISABLED_OtherHosts", nullptr);
    EXPECT_EQ(other.status, 1) << other.output;
    for (const char* line : {"A download reached beyond loopback: \"CONNECT store.example:443 HTTP/1.1\"",
                             "A download reached beyond loopback: \"GET http://thumbnails.example/boxart.png HTTP/1.1\""})
        EXPECT_NE(other.output.find(line), std::string::npos) << other.output;
    EXPECT_NE(other.output.find("[  FAILED  ] LoopbackGuard.DISABLED_OtherHosts"), std::string::npos) << other.output;

    const Outcome loopback = run_alone("LoopbackGuard.DISABLED_Loopback", nullptr);
    EXPECT_EQ(loopback.status, 0) << loopback.output;
    EXPECT_EQ(loopback.output.find("[  FAILED  ]"), std::string::npos) << loopback.output;
}

}  // namespace
