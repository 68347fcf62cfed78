#include <csignal>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "emu_3ds/host.hpp"

int main(int argc, char** argv) {
    // A peer that has gone (the 3DS helper, a child program) is an EPIPE error, not the end of the app.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto status = emu_3ds::host::run_helper_if_asked()) return *status;
    std::vector<std::string> args(argv, argv + argc);
    return kivrel::app::main_with(args);
}
