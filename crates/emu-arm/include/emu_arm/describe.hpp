#pragma once
// One-line summary of a status register: flags, control bits, state and mode.

#include <cstdint>
#include <string>

namespace emu_arm::describe {

// "NZCV IFT Thumb System", with "-" for clear bits.
std::string describe_psr(uint32_t psr);

// The name the system shows for a mode number ("User" for anything that is not a mode).
const char* mode_name(uint32_t mode);

}  // namespace emu_arm::describe
