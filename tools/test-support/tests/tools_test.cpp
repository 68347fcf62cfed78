// A test whose outside program is missing skips on a machine set up by hand, and fails where CI is set: run
// in a child process of this program, as CTest runs it.

#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "kivrel_test/tools.hpp"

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

}  // namespace
