#pragma once
// The ARM9's divider and square-root unit; results are ready as soon as an operand changes.

#include <cstdint>

#include "emu_core/payload.hpp"

namespace emu_nds::math {

class Math {
public:
    uint32_t div_mode = 0;
    uint64_t numerator = 0;
    uint64_t denominator = 0;
    uint64_t quotient = 0;
    uint64_t remainder = 0;
    uint32_t sqrt_mode = 0;
    uint64_t sqrt_param = 0;
    uint32_t sqrt_result = 0;

    // Offsets from 0x04000280.
    uint32_t read(uint32_t offset) const;
    void write(uint32_t offset, uint32_t value);

    void divide();
    void square_root();

    void save(emu_core::payload::Append& out) const;
    static Math load(emu_core::payload::Reader& in);
    bool operator==(const Math&) const = default;
};

// floor(sqrt(v)) for every 64-bit value.
uint64_t isqrt(uint64_t v);

}  // namespace emu_nds::math
