/*
 * Reads and writes little-endian values of up to eight bytes, one byte at a time, through the
 * core's debugger when it has one, and otherwise through peek and poke with 0 in place of cpu.
 */
#include "emu_script/memory.hpp"

#include "emu_core/debug.hpp"

namespace emu_script::memory {

std::optional<uint64_t> read(emu_core::Core& core, size_t cpu, uint32_t address, uint32_t width) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < width && i < 8; ++i) {
        uint32_t at = address + i;
        std::optional<uint8_t> byte;
        if (auto* d = core.debugger())
            byte = d->read(cpu, at);
        else
            byte = core.peek(0, at);
        // One unreadable byte fails the whole read.
        if (!byte) return std::nullopt;
        value |= static_cast<uint64_t>(*byte) << (8 * i);
    }
    return value;
}

bool write(emu_core::Core& core, size_t cpu, uint32_t address, uint32_t width, uint64_t value) {
    bool all = true;
    for (uint32_t i = 0; i < width && i < 8; ++i) {
        uint32_t at = address + i;
        auto byte = static_cast<uint8_t>(value >> (8 * i));
        bool done;
        if (auto* d = core.debugger())
            done = d->write(cpu, at, byte);
        else
            done = core.poke(0, at, byte);
        // Later bytes are still written after a failed one.
        all = all && done;
    }
    return all;
}

}  // namespace emu_script::memory
