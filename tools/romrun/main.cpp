// romrun: loads a game through the core registry and runs it headless.
//   romrun [--frames N] [--press F:BUTTONS[:N]]... [--png OUT.png] [--serial] [--regs] [--bench]
//          [--linked ROM2] ROM
// Frames count from 0: --press 60:start:2 holds Start in frames 60 and 61.
#include <cstdio>

#include "romrun.hpp"

int main(int argc, char** argv) {
    try {
        return romrun::run(argc, argv);
    } catch (const romrun::Failure& f) {
        std::fflush(stdout);
        std::fprintf(stderr, "romrun: %s\n", f.text.c_str());
        return 1;
    }
}
