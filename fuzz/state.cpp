// The state container: header, payload and thumbnail. With KIVREL_FUZZ_SEED set, a container
// with a thumbnail and one without are written there (seeds made by the writer itself).
#include <cstdlib>
#include <fstream>

#include "emu_state/state.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* seed = std::getenv("KIVREL_FUZZ_SEED");
    if (!seed) return 0;
    std::vector<uint8_t> payload(64, 0x5A), rgb(4 * 3 * 3, 0x80);
    auto plain = emu_state::encode({0xC0FFEE, 7, 3}, payload, std::nullopt);
    auto pictured = emu_state::encode({0xBEEF, 2, 1}, payload, emu_state::Thumbnail{rgb, 4, 3});
    std::ofstream(std::string(seed) + "/plain.state", std::ios::binary)
        .write(reinterpret_cast<const char*>(plain.data()), std::streamsize(plain.size()));
    std::ofstream(std::string(seed) + "/pictured.state", std::ios::binary)
        .write(reinterpret_cast<const char*>(pictured.data()), std::streamsize(pictured.size()));
    std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto view = emu_state::decode(fuzz::bytes(data, size));
    if (view && view.value().thumbnail) {
        const auto& t = *view.value().thumbnail;
        volatile uint8_t sink = t.rgb.empty() ? 0 : t.rgb.back();
        (void)sink;
    }
    return 0;
}
