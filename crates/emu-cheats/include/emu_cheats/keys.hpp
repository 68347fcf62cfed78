#pragma once
// The encryption state one parse of a cheat text carries through its cheats.

#include <array>
#include <cstdint>

namespace emu_cheats {

struct TeaKey {
    std::array<uint8_t, 256> seed_a{};
    std::array<uint8_t, 256> seed_b{};
    std::array<uint32_t, 4> k{};
    bool operator==(const TeaKey&) const = default;
};

struct CodeBreakerKey {
    bool on = false;
    std::array<uint8_t, 48> permutation{};
    uint8_t k0 = 0;
    uint8_t k1 = 0;
    uint32_t mask_a = 0;
    uint32_t mask_b = 0;
    uint16_t mask_a16 = 0;
    uint16_t mask_b16 = 0;
    bool operator==(const CodeBreakerKey&) const = default;
};

struct Keys {
    TeaKey gsa;
    TeaKey par3;
    CodeBreakerKey codebreaker;

    // The devices' starting keys, with CodeBreaker encryption off.
    static Keys fresh();
    bool operator==(const Keys&) const = default;
};

}  // namespace emu_cheats
