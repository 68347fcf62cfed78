#pragma once
#include <cstdint>

namespace emu_gb {

// The emulated hardware.
enum class Model : uint8_t { Dmg = 0, Cgb = 1, DmgOnCgb = 2 };

// Bits of IF / IE.
inline constexpr uint8_t kIntVblank = 0x01;
inline constexpr uint8_t kIntStat = 0x02;
inline constexpr uint8_t kIntTimer = 0x04;
inline constexpr uint8_t kIntSerial = 0x08;
inline constexpr uint8_t kIntJoypad = 0x10;

}  // namespace emu_gb
