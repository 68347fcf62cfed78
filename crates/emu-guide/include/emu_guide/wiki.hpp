#pragma once
// A MediaWiki whose page pictures answers may show.

#include <string>

namespace emu_guide::pictures {

struct Wiki {
    std::string name;  // as the source map writes it; shown to the model
    std::string api;   // full address of its MediaWiki API: "https://", host, path
    bool operator==(const Wiki&) const = default;
};

}  // namespace emu_guide::pictures
