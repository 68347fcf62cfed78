#pragma once
// ADDRESS:VALUE patches.

#include <cstdint>
#include <string>
#include <string_view>

#include "emu_cheats/ops.hpp"
#include "emu_core/result.hpp"

namespace emu_cheats::raw {

// The write of one "ADDRESS:VALUE" text (the value's length sets the width), or a message.
emu_core::Result<ops::Op, std::string> patch(std::string_view text);
// One hexadecimal number of up to 32 bits, with an optional "+", or a message.
emu_core::Result<uint32_t, std::string> hex(std::string_view text);

}  // namespace emu_cheats::raw
