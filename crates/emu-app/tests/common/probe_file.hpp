#pragma once
// Reading a window's probe file ("<window>.tsv": one "name\tx\ty\tw\th" line per part) back into parts.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "probe/probe.hpp"

namespace kivrel_test {

inline kivrel::probe::Parts read_probe_parts(const std::filesystem::path& file) {
    kivrel::probe::Parts out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        kivrel::probe::PartBounds b;
        std::getline(fields, name, '\t');
        fields >> b.x >> b.y >> b.width >> b.height;
        out[name] = b;
    }
    return out;
}

}  // namespace kivrel_test
