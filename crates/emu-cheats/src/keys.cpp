// The devices' key material.
#include "emu_cheats/keys.hpp"

namespace emu_cheats {

namespace {

// Starting TEA key words of the GameShark Advance and of the Pro Action Replay v3.
constexpr std::array<uint32_t, 4> kGsaWords = {0x09F4FBBD, 0x9681884A, 0x352027E9, 0xF3DEE5A7};
constexpr std::array<uint32_t, 4> kPar3Words = {0x7AA9648F, 0x7FAE6994, 0xC0EFAAD5, 0x42712C57};

// Seed tables for re-seeding after a DEADFACE code. These are stand-ins generated from a fixed
// formula: re-seeding codes from real devices decrypt correctly only once the devices' own
// 256-byte tables replace them here.
constexpr std::array<uint8_t, 256> stand_in_table(uint8_t mul, uint8_t add) {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = uint8_t(i * mul + add);
    return t;
}

}  // namespace

Keys Keys::fresh() {
    Keys k;
    k.gsa.k = kGsaWords;
    k.gsa.seed_a = stand_in_table(0x3B, 0x11);
    k.gsa.seed_b = stand_in_table(0x65, 0x9C);
    k.par3.k = kPar3Words;
    k.par3.seed_a = stand_in_table(0x1D, 0x47);
    k.par3.seed_b = stand_in_table(0xA7, 0x2E);
    return k;
}

}  // namespace emu_cheats
