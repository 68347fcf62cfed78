#pragma once
// The saved form of a whole DS machine: the payload written field by field in declaration order,
// its decoder, and the machine-wide checks a decoded machine must pass before it replaces the
// running one.

#include <memory>
#include <optional>
#include <string>

#include "emu_core/payload.hpp"

namespace emu_nds::machine {
class Machine;
}

namespace emu_nds::state {

// The text of every payload that does not decode, or has bytes left after the machine.
inline constexpr const char* NOT_A_STATE = "not a Nintendo DS state";

// Appends the machine's payload. Never fails.
void save(const machine::Machine& machine, emu_core::payload::Append& out);

// Decodes one machine from the reader's position (a linked pair reads two in a row). None when
// the payload does not decode; the reader has then failed. What the payload does not hold (ROM
// and BIOS images, the renderer) is left at its power-on value for the caller to carry over.
std::unique_ptr<machine::Machine> load(emu_core::payload::Reader& in);

// The text of the first check a decoded machine fails, none when it passes. `gba_cartridge`:
// the session's GBA slot holds a cartridge; `bios_dumps`: the session has BIOS dumps.
std::optional<std::string> check(const machine::Machine& machine, bool gba_cartridge, bool bios_dumps);

}  // namespace emu_nds::state
