// IPS, UPS, BPS, VCDIFF and Archipelago patches applied to a small game.
#include "emu_patch/patch.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> game = [] {
        std::vector<uint8_t> g(4096);
        for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<uint8_t>(i * 31 + 7);
        return g;
    }();
    (void)emu_patch::apply(fuzz::bytes(data, size), game, uint64_t{1} << 22);
    return 0;
}
