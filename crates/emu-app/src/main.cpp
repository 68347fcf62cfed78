#include <cstdio>

int main(int argc, char** argv) {
    std::fprintf(stderr, "kivrel: the application shell is not built yet\n");
    return 1;
}
