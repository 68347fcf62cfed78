#pragma once
// The 3D engine as the machine's I/O sees it: DISP3DCNT, the render-register bytes, GXSTAT's
// flags and the geometry command queue with its packed-command unpacking. The geometry engine
// and renderer execute what `run` takes from the queue.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "emu_nds/gpu3d/geometry.hpp"
#include "emu_nds/gpu3d/polygon.hpp"
#include "emu_nds/gpu3d/registers.hpp"

namespace emu_nds::vram {
class Vram;
}

namespace emu_nds::gpu3d {

namespace render {
class Renderer;
}


struct Command {
    uint8_t command = 0;
    uint32_t parameter = 0;
    bool operator==(const Command&) const = default;
};

inline constexpr size_t FIFO_LIMIT = 65536;
// Parameters of each geometry command; 0xFF for numbers that are no command.
extern const std::array<uint8_t, 256> PARAMETER_COUNTS;

// The engine's machine state: what a saved state holds and what comparing two engines looks at.
struct EngineState {
    registers::RenderRegisters registers;
    std::deque<Command> fifo;
    uint32_t packed = 0;
    uint64_t packed_due = 0;
    uint8_t collecting = 0;
    std::array<uint32_t, 32> parameters{};
    uint64_t collected = 0;
    std::optional<uint32_t> swap;
    uint8_t fifo_irq = 0;  // GXSTAT bits 30-31
    geometry::Geometry geometry;  // also holds the back polygon list and the RAM overflow flag
    polygon::PolygonList front;
    bool operator==(const EngineState&) const = default;
};

// The engine with its renderer. The renderer holds pictures drawn from the state, not state of
// its own: copies start with a fresh renderer at the same scale, and comparisons leave it out.
class Gpu3d : public EngineState {
public:
    Gpu3d();
    ~Gpu3d();
    Gpu3d(const Gpu3d& other);
    Gpu3d& operator=(const Gpu3d& other);
    Gpu3d(Gpu3d&&) noexcept;
    Gpu3d& operator=(Gpu3d&&) noexcept;

    // Entries waiting, the FIFO and the 4-entry pipe together.
    size_t queued() const { return fifo.size(); }
    // DISP3DCNT (ARM9 0x060) written with a byte mask.
    void write_control(uint16_t value, uint16_t mask);
    // Word write at ARM9 offsets 0x320-0x6A3 (bytes selected by the mask).
    void write_word(uint32_t offset, uint32_t value, uint32_t mask);
    // Register reads at 0x060 and 0x320-0x6A3 (word-aligned offset).
    uint32_t read_register(uint32_t offset) const;
    // Executes queued commands until the queue is empty or a swap waits for VBlank.
    void run();
    // VBlank: a waiting swap exchanges the polygon lists and the queue resumes.
    void vblank();
    // The back list becomes the front list; the emptied old front list collects the next frame
    // with the flags of the swap's parameter (bit 0 manual translucent order, bit 1 depth from w).
    void exchange(uint32_t swap_parameter);
    bool operator==(const Gpu3d& other) const { return EngineState::operator==(other); }

    render::Renderer& renderer() { return *renderer_; }
    const render::Renderer& renderer() const { return *renderer_; }
    // Line 214: waits for the previous frame's bands, builds the scene of the front list and hands
    // one job per band to the render workers.
    void render_frame(const vram::Vram& vram);
    // The native 3D line `line` (0-191, RGB666 with alpha in bits 18-22), waiting for its band;
    // an all-transparent line when no band holds it.
    const uint32_t* native_line(unsigned line);

private:
    void push(uint8_t command, uint32_t parameter);
    void unpack();
    void execute(uint8_t command, const uint32_t* p);

    std::unique_ptr<render::Renderer> renderer_;
};

}  // namespace emu_nds::gpu3d
