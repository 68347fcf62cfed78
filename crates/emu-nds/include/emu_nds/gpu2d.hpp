#pragma once
// One 2D engine: its registers, palette and OAM. Line drawing and composition are added on top
// of this record; the machine only needs the storage and the register reads and writes.

#include <array>
#include <cstdint>
#include <optional>

#include "emu_nds/gpu2d/registers.hpp"

namespace emu_nds::gpu2d {

enum class EngineId : uint8_t { A = 0, B = 1 };

class Engine2d {
public:
    EngineId engine = EngineId::A;
    registers::Registers registers;
    std::array<uint16_t, 512> palette{};
    std::array<uint16_t, 512> oam{};

    explicit Engine2d(EngineId id = EngineId::A);

    // A write to the engine's register block (offset relative to it), bytes chosen by the mask.
    void write_register_bytes(uint32_t offset, uint16_t value, uint16_t mask);
    // The registers that read back; none for write-only offsets (they read 0).
    std::optional<uint16_t> read_register(uint32_t offset) const;
    bool operator==(const Engine2d&) const = default;
};

}  // namespace emu_nds::gpu2d
