// The randomizer's pin file (TOML with its download's address and digest), read from a file.
#include "fuzz.hpp"
#include "randomizer/randomizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path file = fuzz::scratch("randomizer-pin") / "pin.toml";
    fuzz::write(file, data, size);
    (void)kivrel::randomizer::read_pin(file);
    return 0;
}
