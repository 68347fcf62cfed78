// The helper program of the tests: the 3DS helper mode alone, as the app's main starts it.
#include <csignal>
#include <cstdio>

#include "emu_3ds/host.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    if (auto status = emu_3ds::host::run_helper_if_asked()) return *status;
    std::fprintf(stderr, "usage: helper --3ds-helper CORE MOLTENVK GAME CONSOLE\n");
    return 2;
}
