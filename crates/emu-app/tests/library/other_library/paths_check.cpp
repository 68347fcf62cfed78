// Path comparison built with another standard library than the program's (the test builds it with
// libc++, whose path iterators keep their element inside themselves). Exits 0 when every check holds;
// otherwise prints the ones that fail.

#include <cstdio>
#include <string>
#include <vector>

#include "library/paths.hpp"

using kivrel::library::path_key;
using kivrel::library::same_path;

int main() {
    int failed = 0;
    auto check = [&](bool ok, const std::string& what) {
        if (ok) return;
        std::printf("%s\n", what.c_str());
        ++failed;
    };
    const std::vector<std::string> paths{"/g/a.gb", "/g//a.gb", "/g/./a.gb", "/g/a.gb/", "/g/a.gb/.", "g/a.gb",
                                         "./g/a.gb", ".", "./", "", "/", "//", "/g", "/g/", "/g/../g", "a", "a/",
                                         "A", "/g/a.gb/./", "a.gb", "b.gb", "/h/a.gb"};
    for (const auto& a : paths)
        for (const auto& b : paths)
            check(same_path(a, b) == (path_key(a) == path_key(b)), "keys differ from same_path: \"" + a + "\" \"" + b + "\"");
    check(!same_path("a.gb", "b.gb"), "a.gb is b.gb");
    check(!same_path("/g/a.gb", "/h/a.gb"), "/g/a.gb is /h/a.gb");
    check(same_path("/g/a.gb", "/g//./a.gb/"), "/g//./a.gb/ is not /g/a.gb");
    check(!same_path("/g/a.gb", "g/a.gb"), "a relative path is its absolute one");
    check(path_key("/g/a.gb") == std::string("/\0g\0a.gb\0", 9), "the key of /g/a.gb lost a component");
    return failed == 0 ? 0 : 1;
}
