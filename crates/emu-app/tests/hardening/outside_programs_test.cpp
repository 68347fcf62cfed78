// Outside programs that misbehave: one that ends while a program it started keeps its output
// pipes open does not hold the caller, and one that writes without end costs bounded memory.

#include <signal.h>

#include <charconv>
#include <chrono>
#include <string>

#include "../import/fixtures.hpp"
#include "emu_os/process.hpp"
#include "randomizer/randomizer.hpp"

using namespace import_test;
namespace rnd = kivrel::randomizer;
namespace lo = kivrel::leftovers;

namespace {

class OutsidePrograms : public Sandbox {};

lo::Command shell(const std::string& script) {
    lo::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", script};
    c.out = lo::Stream::Pipe;
    c.err = lo::Stream::Pipe;
    return c;
}

TEST_F(OutsidePrograms, ARandomizerThatLeavesAProgramHoldingItsPipesIsNotWaitedFor) {
    auto work = lo::WorkFolder::create("randomize");
    ASSERT_TRUE(work);
    // The left program prints its pid, then holds standard output and error for a minute.
    auto started = std::chrono::steady_clock::now();
    auto ran = rnd::run(*work, shell("sleep 60 & echo $!; echo 'ERROR: Randomization failed; UNSUPPORTED_ROM'; exit 1"));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ran) << ran.error();
    std::string out(ran->out.begin(), ran->out.end());
    pid_t left = 0;
    ASSERT_TRUE(std::from_chars(out.data(), out.data() + out.size(), left).ec == std::errc() && left > 0)
        << "no process id in the randomizer's output: \"" << out << "\"";
    ::kill(left, SIGKILL);
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(rnd::failure(*ran), "The randomizer refused the game: it does not know this release of the game");
}

TEST_F(OutsidePrograms, EndlessOutputKeepsOnlyItsNewestPart) {
    auto work = lo::WorkFolder::create("randomize");
    ASSERT_TRUE(work);
    // 64 MiB on each stream, the reason last.
    auto ran = rnd::run(*work, shell("head -c 67108864 /dev/zero; head -c 67108864 /dev/zero >&2; "
                                     "echo >&2; echo 'ERROR: the disk is full' >&2; exit 3"));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_LE(ran->out.size(), emu_os::process::Keep{}.bytes);
    EXPECT_LE(ran->err.size(), emu_os::process::Keep{}.bytes);
    EXPECT_EQ(rnd::failure(*ran), "The randomizer stopped: the disk is full");
}

}  // namespace
