// What is kept of a child's output, and when reading it ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "emu_os/fetch.hpp"
#include "emu_os/process.hpp"

namespace {

namespace process = emu_os::process;

process::Collected run(const std::string& script, const process::Keep& keep = {}) {
    auto child = emu_os::fetch::spawn({"/bin/sh", {"-c", script}});
    EXPECT_TRUE(child);
    auto got = process::collect(std::exchange(child->out, -1), std::exchange(child->err, -1),
                                process::reaped(child->pid), keep);
    EXPECT_TRUE(got);
    child->reaped = true;
    return got ? std::move(got).value() : process::Collected{};
}

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(ChildOutput, PipesHeldByALeftProgramAreReadOnlyForTheGrace) {
    process::Keep keep;
    keep.grace = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    auto got = run("sleep 60 & echo $!; echo gone >&2; exit 4", keep);
    auto took = std::chrono::steady_clock::now() - started;
    ::kill(static_cast<pid_t>(std::stol(text(got.out))), SIGKILL);
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(got.status));
    EXPECT_EQ(WEXITSTATUS(got.status), 4);
    EXPECT_EQ(text(got.err), "gone\n");
}

TEST(ChildOutput, OnlyTheNewestBytesAreKept) {
    process::Keep keep;
    keep.bytes = 1000;
    auto got = run("head -c 5000000 /dev/zero; printf end; head -c 3000 /dev/zero >&2", keep);
    ASSERT_EQ(got.out.size(), 1000u);
    EXPECT_EQ(text(got.out).substr(997), "end");
    EXPECT_EQ(got.err.size(), 1000u);
}

}  // namespace
