// guide: a developer tool for the Guide: its OpenRouter side, using the app's folders and key rules, and its
// question field on its own.

#include <cstdio>
#include <cstring>

#include "commands.hpp"

namespace {

struct Subcommand {
    const char* name;
    int (*run)(int argc, char** argv);
    const char* usage;
};

const Subcommand kSubcommands[] = {
    {"ask", guide_ask, "guide ask [--base URL] [--curl PATH] [--game KEY] [--shot FILE.png]... QUESTION"},
    {"connect", guide_connect, "guide connect [--base URL]"},
    {"compose", guide_compose, "guide compose [--width PX] [--placeholder TEXT]"},
};

int usage() {
    std::fprintf(stderr, "usage:\n");
    for (const auto& s : kSubcommands) std::fprintf(stderr, "  %s\n", s.usage);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    for (const auto& s : kSubcommands)
        if (std::strcmp(argv[1], s.name) == 0) return s.run(argc - 2, argv + 2);
    std::fprintf(stderr, "guide: no subcommand named %s\n", argv[1]);
    return usage();
}
