// guide: small commands around the Guide, one per first argument.

#include <cstdio>
#include <cstring>

#include "compose.hpp"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "compose") == 0) return guide_compose(argc - 1, argv + 1);
    std::fprintf(stderr, "usage: guide compose [--width PX] [--placeholder TEXT]\n");
    return 2;
}
