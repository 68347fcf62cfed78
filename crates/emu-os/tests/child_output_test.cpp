// What is kept of a child's output, and when reading it ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "emu_os/fetch.hpp"
#include "emu_os/process.hpp"
#include "kivrel_test/stranger.hpp"
#include "kivrel_test/text.hpp"

namespace {

namespace process = emu_os::process;

// Collects with reaped(), so collect takes the child's status, and the Child is then marked
// reaped. Its descriptors are swapped for -1 because read_pipes closes both on return.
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

// The backgrounded sleep 60 inherits both pipes while the shell exits with 4. Collection must end
// after the 300 ms grace rather than the sixty seconds the pipes stay open, and still report exit
// 4 with all output written before the exit.
TEST(ChildOutput, PipesHeldByALeftProgramAreReadOnlyForTheGrace) {
    process::Keep keep;
    keep.grace = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    auto got = run("sleep 60 & echo $!; echo gone >&2; exit 4", keep);
    auto took = std::chrono::steady_clock::now() - started;
    // The output holds the backgrounded sleep's pid ($!), killed here so that it does not outlive
    // the test.
    auto left = kivrel_test::number_in<pid_t>(text(got.out));
    ASSERT_TRUE(left && *left > 0) << "the child wrote no pid: \"" << text(got.out) << '"';
    ::kill(*left, SIGKILL);
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(got.status));
    EXPECT_EQ(WEXITSTATUS(got.status), 4);
    EXPECT_EQ(text(got.err), "gone\n");
}

// Stdout is 5000000 zero bytes and then "end"; with keep 1000 what remains is 997 zeros followed
// by "end". Stderr's 3000 bytes are cut to 1000 the same way.
TEST(ChildOutput, OnlyTheNewestBytesAreKept) {
    process::Keep keep;
    keep.bytes = 1000;
    auto got = run("head -c 5000000 /dev/zero; printf end; head -c 3000 /dev/zero >&2", keep);
    ASSERT_EQ(got.out.size(), 1000u);
    EXPECT_EQ(text(got.out).substr(997), "end");
    EXPECT_EQ(got.err.size(), 1000u);
}

// The listing counts the descriptor the iterator itself holds, but comparing two counts taken the
// same way cancels it out.
size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(ChildOutput, EveryReaderEndsWithinItsGraceOfAChildThatLeftItsPipesHeld) {
    // The child starts a program that keeps its standard output and error, then exits: each way of
    // reading returns within its grace, with the child's status, its pipes closed and it reaped.
    using Read = std::function<int(emu_os::fetch::Child&)>;
    // One entry per way of reading; each returns a wait status for the common checks below.
    const std::pair<const char*, Read> readers[] = {
        {"collect_child", [](emu_os::fetch::Child& c) {
             auto got = process::collect_child(c.pid, std::exchange(c.out, -1), std::exchange(c.err, -1));
             EXPECT_TRUE(got);
             return got ? got->status : -1;
         }},
        {"read_and_reap", [](emu_os::fetch::Child& c) {
             auto got = process::read_and_reap(c.pid, std::exchange(c.out, -1), std::exchange(c.err, -1),
                                               [](process::Stream, std::span<const uint8_t>) { return true; });
             // stopped must be false: the callback takes every chunk, so the reading ended through
             // the grace.
             EXPECT_TRUE(got && got->status && !got->stopped);
             return got && got->status ? *got->status : -1;
         }},
        {"read_pipes, reaped by its owner", [](emu_os::fetch::Child& c) {
             // ended_unreaped only peeks, so the child is still waitable; the test reaps it itself
             // and checks that waitpid's status matches the one read_pipes reported.
             auto got = process::read_pipes(std::exchange(c.out, -1), std::exchange(c.err, -1),
                                            process::ended_unreaped(c.pid),
                                            [](process::Stream, std::span<const uint8_t>) { return true; });
             EXPECT_TRUE(got && got->status && !got->stopped);
             int status = -1;
             EXPECT_EQ(::waitpid(c.pid, &status, WNOHANG), c.pid);
             EXPECT_EQ(got && got->status ? *got->status : -2, status);
             return status;
         }},
    };
    // The backgrounded sleep writes its pid here so it can be killed after each reader; this
    // test's pid in the name keeps concurrent runs apart.
    const std::filesystem::path pid_file =
        std::filesystem::temp_directory_path() / ("kivrel-grandchild-" + std::to_string(::getpid()));
    for (const auto& [name, read] : readers) {
        size_t before = open_descriptors();
        // The shell exits with 3 at once, while sleep 20 keeps both pipes open.
        auto child = emu_os::fetch::spawn({"/bin/sh", {"-c", "sleep 20 & echo $! > '" + pid_file.string() + "'; exit 3"}});
        ASSERT_TRUE(child) << name;
        auto started = std::chrono::steady_clock::now();
        int status = read(*child);
        auto took = std::chrono::steady_clock::now() - started;
        // Every reader has reaped the child by now, so it is marked reaped; waitpid returning -1
        // below confirms no child of that pid is left.
        child->reaped = true;
        emu_os::fetch::stop(*child);
        EXPECT_LT(took, std::chrono::seconds(10)) << name;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << name << ": " << status;
        // An unchanged count shows that the reader closed both pipes.
        EXPECT_EQ(open_descriptors(), before) << name;
        EXPECT_EQ(::waitpid(child->pid, nullptr, WNOHANG), -1) << name;
        pid_t left = 0;
        // If the file holds no pid, left stays 0 and nothing is killed.
        std::ifstream(pid_file) >> left;
        if (left > 0) ::kill(left, SIGKILL);
    }
    std::filesystem::remove(pid_file);
}

TEST(ChildOutput, AReadingStoppedAfterTheChildWasReapedKeepsItsOwnStatus) {
    // The child writes past the reader's cap and exits at once; it has ended before the first
    // chunk is read, so the reader reaps it first and then stops. The pid, free again, must never
    // be signalled or waited for: the result is the child's own exit, not a kill's.
    struct Reader {
        const char* name;
        std::function<void(emu_os::fetch::Child&)> read;
    };
    // Refuses the first stdout chunk, which stops the reading; stderr chunks are accepted.
    auto past_cap = [](process::Stream s, std::span<const uint8_t>) { return s != process::Stream::Out; };
    const Reader readers[] = {
        {"read_and_reap",
         [&](emu_os::fetch::Child& c) {
             auto got = process::read_and_reap(c.pid, std::exchange(c.out, -1), std::exchange(c.err, -1), past_cap);
             ASSERT_TRUE(got);
             EXPECT_TRUE(got->stopped);
             ASSERT_TRUE(got->status);
             c.reaped = true;
             // The status read is copied into the Child, so the exit-7 checks below see it.
             c.status = *got->status;
         }},
        {"read_pipes", [&](emu_os::fetch::Child& c) {
             auto got = process::read_pipes(std::exchange(c.out, -1), std::exchange(c.err, -1),
                                            process::reaped(c.pid), past_cap);
             ASSERT_TRUE(got);
             EXPECT_TRUE(got->stopped);
             ASSERT_TRUE(got->status);
             c.reaped = true;
             c.status = *got->status;
         }},
        {"fetch::read_output", [](emu_os::fetch::Child& c) {
             std::vector<uint8_t> err;
             // The callback refuses the first chunk; *got being false reports that the reading was
             // stopped.
             auto got = emu_os::fetch::read_output(c, err, [](std::span<const uint8_t>) { return false; });
             ASSERT_TRUE(got);
             EXPECT_FALSE(*got) << "the reading was stopped";
             EXPECT_TRUE(c.reaped);
         }},
    };
    for (const auto& [name, read] : readers) {
        auto child = emu_os::fetch::spawn({"/bin/sh", {"-c", "head -c 1000 /dev/zero; exit 7"}});
        ASSERT_TRUE(child) << name;
        siginfo_t info{};
        // WNOWAIT waits until the child has exited without reaping it, so the reader's first check
        // already finds it ended.
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT), 0) << name;
        read(*child);
        EXPECT_TRUE(child->reaped) << name;
        EXPECT_TRUE(WIFEXITED(child->status) && WEXITSTATUS(child->status) == 7)
            << name << ": " << emu_os::fetch::status_words(child->status);
        // fetch::stop on a child already reaped must leave its status at exit 7, as the next check
        // asserts.
        emu_os::fetch::stop(*child);
        EXPECT_TRUE(WIFEXITED(child->status) && WEXITSTATUS(child->status) == 7) << name;
    }
}

TEST(ChildOutput, APidWhoseCheckFailedIsNeverSignalled) {
    // The child was reaped behind the reader's back and its pid taken by another process: waitpid
    // fails (ECHILD), the child's state is unknown, and nothing may be sent to that pid.
    struct Reader {
        const char* name;
        std::function<bool(pid_t)> read;  // whether it failed, as it must
    };
    auto all = [](process::Stream, std::span<const uint8_t>) { return true; };
    // With both descriptors -1, read_pipes still asks ended() first; that check fails with ECHILD,
    // the failure is returned, and the state counts as lost, so nothing is killed.
    const Reader readers[] = {
        {"read_and_reap", [&](pid_t pid) { return !process::read_and_reap(pid, -1, -1, all); }},
        {"collect_child", [](pid_t pid) { return !process::collect_child(pid, -1, -1); }},
        {"fetch::read_output, then fetch::stop", [](pid_t pid) {
             emu_os::fetch::Child c;
             c.pid = pid;
             std::vector<uint8_t> err;
             bool failed = !emu_os::fetch::read_output(c, err, [](std::span<const uint8_t>) { return true; });
             emu_os::fetch::stop(c);
             return failed;
         }},
    };
    for (const auto& [name, read] : readers) {
        // other's pid stands for a pid taken over by another process; it must still be alive after
        // each reader.
        kivrel_test::Stranger other;
        ASSERT_TRUE(other.alive()) << name;
        EXPECT_TRUE(read(other.pid())) << name;
        EXPECT_TRUE(other.alive()) << name << " signalled a pid it no longer knew";
    }
}

}  // namespace
