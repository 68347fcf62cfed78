#include <csignal>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "emu_3ds/host.hpp"

int main(int argc, char** argv) {
    // A peer that has gone (the 3DS helper, a child program) is an EPIPE error, not the end of the app.
    std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
    // Blocks of 4 MiB and more (a picture decoded at full size before it is scaled down, a state) come
    // straight from the system and go back to it when freed: otherwise the allocator raises this bound
    // after each such block and keeps the next ones in the arenas of the threads that freed them.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
    if (auto status = emu_3ds::host::run_helper_if_asked()) return *status;
    std::vector<std::string> args(argv, argv + argc);
    return kivrel::app::main_with(args);
}
