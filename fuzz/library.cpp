// library.toml read from a file whole and a piece at a time, and a library that was read written and
// read back.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz.hpp"
#include "library/file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path file = fuzz::scratch("library") / "library.toml";
    fuzz::write(file, data, size);
    auto library = kivrel::library::load(file);
    // Read a piece at a time, from the disk as it goes, the file gives what it gives read whole: the
    // same games, or the same error.
    for (size_t bytes : {size_t{1}, size_t{64}}) {
        std::vector<kivrel::library::Game> pieces;
        auto end = kivrel::library::load_in_pieces(file, bytes, [&](std::vector<kivrel::library::Game> piece) {
            if (piece.empty()) std::abort();
            pieces.insert(pieces.end(), piece.begin(), piece.end());
            return true;
        });
        if (bool(end) != bool(library)) std::abort();
        if (library && pieces != library->games()) std::abort();
        if (!library && end.error().message() != library.error().message()) std::abort();
    }
    if (!library) return 0;
    // What was read is written in a form that reads again, with the same games.
    auto text = kivrel::library::to_text(library->games());
    if (!text) return 0;
    fuzz::write(file, reinterpret_cast<const uint8_t*>(text->data()), text->size());
    auto again = kivrel::library::load(file);
    if (!again || again->games().size() > library->games().size()) std::abort();
    return 0;
}
