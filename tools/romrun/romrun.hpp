#pragma once
// The parts of romrun: its options, the run of a built core and the whole program.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/input.hpp"

namespace romrun {

// What stops the program; printed as "romrun: <text>" with exit status 1.
struct Failure {
    std::string text;
};

struct Press {
    uint64_t frame = 0;  // first frame, counting from 0
    uint64_t count = 1;
    emu_core::Buttons buttons;
    std::optional<emu_core::input::Touch> touch;
};

struct Options {
    uint64_t frames = 60;
    bool help = false;
    std::vector<Press> presses;
    std::optional<std::string> png;
    bool serial = false;
    bool regs = false;
    bool bench = false;
    std::optional<std::string> linked;
    std::optional<std::string> rom;
};

// Throws Failure on a bad command line.
Options parse(int argc, char** argv);
// Runs the frames with the presses applied to every player and prints the report to out.
void run_core(emu_core::core::Core& core, const Options& options, std::FILE* out);
// The whole program: loads the game(s) named on the command line and runs them.
int run(int argc, char** argv);

}  // namespace romrun
