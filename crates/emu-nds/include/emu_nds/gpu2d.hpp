#pragma once
// One 2D engine: its registers, palette and OAM, and the drawing of one screen line from them.

#include <array>
#include <cstdint>
#include <optional>

#include "emu_nds/gpu2d/compose.hpp"
#include "emu_nds/gpu2d/registers.hpp"

namespace emu_nds::vram {
class Vram;
}

namespace emu_nds::gpu2d {

enum class EngineId : uint8_t { A = 0, B = 1 };

using Line = std::array<uint32_t, 256>;

class Engine2d {
public:
    EngineId engine = EngineId::A;
    registers::Registers registers;
    std::array<uint16_t, 512> palette{};
    std::array<uint16_t, 512> oam{};

    // Working fields, not part of the machine's state.
    std::array<uint16_t, 256> capture_line{};  // last composed line, 15-bit with bit 15 set
    std::optional<compose::LineLayers> layers;
    bool shows_3d = false;

    explicit Engine2d(EngineId id = EngineId::A);

    // A write to the engine's register block (offset relative to it), bytes chosen by the mask.
    void write_register_bytes(uint32_t offset, uint16_t value, uint16_t mask);
    // The registers that read back; none for write-only offsets (they read 0).
    std::optional<uint16_t> read_register(uint32_t offset) const;

    // Draws line `line` into `out` as RGB666. `line3d` is engine A's 3D line (RGB666, alpha in
    // bits 18-22) or null. Returns whether background 0 showed the 3D layer.
    bool graphics_line(unsigned line, const vram::Vram& vram, const uint32_t* line3d, compose::LineLayers& layers,
                       Line& out) const;
    compose::Effects composer(const compose::LineLayers& layers) const;
    // Master brightness and the conversion to 0xFFRRGGBB.
    static void output(uint16_t master_bright, const Line& line, uint32_t* out);

    // Affine reference points: reloaded from the registers, advanced after a visible line.
    void reload_reference_points();
    void advance_reference_points();

    bool operator==(const Engine2d& o) const {
        return engine == o.engine && registers == o.registers && palette == o.palette && oam == o.oam;
    }

private:
    void draw_text(unsigned bg, unsigned line, const vram::Vram& vram, uint32_t* dst) const;
    void draw_affine(unsigned bg, unsigned kind, unsigned line, const vram::Vram& vram, uint32_t* dst) const;
    void draw_sprites(unsigned line, const vram::Vram& vram, compose::LineLayers& layers,
                      std::array<uint8_t, 256>& sprite_window) const;
    void build_window(unsigned line, compose::LineLayers& layers, const std::array<uint8_t, 256>& sprite_window) const;
};

}  // namespace emu_nds::gpu2d
