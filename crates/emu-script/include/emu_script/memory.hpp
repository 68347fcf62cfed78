#pragma once
// Byte-wise access to a core's memory as one of its CPUs sees it.

#include <cstdint>
#include <optional>

#include "emu_core/core.hpp"

namespace emu_script::memory {

// `width` bytes (at most 8) from address + i (mod 2^32), combined little-endian; none at the
// first unreadable byte. Through the core's debugger for that CPU, else Core::peek of console 0.
std::optional<uint64_t> read(emu_core::Core& core, size_t cpu, uint32_t address, uint32_t width);
// Writes the `width` low bytes of value little-endian, trying every byte; true when all were taken.
bool write(emu_core::Core& core, size_t cpu, uint32_t address, uint32_t width, uint64_t value);

}  // namespace emu_script::memory
