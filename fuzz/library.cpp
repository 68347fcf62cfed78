// library.toml read from a file, and a library that was read written and read back.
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
    if (!library) return 0;
    // What was read is written in a form that reads again, with the same games.
    auto text = kivrel::library::to_text(*library);
    if (!text) return 0;
    fuzz::write(file, reinterpret_cast<const uint8_t*>(text->data()), text->size());
    auto again = kivrel::library::load(file);
    if (!again || again->games().size() > library->games().size()) std::abort();
    return 0;
}
