#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/video.hpp"

namespace emu_core::debug {

struct Instruction {
    std::vector<uint8_t> bytes;
    std::string text;
    uint32_t address = 0;
    bool call = false;  // a call (branch with link) that stepping over skips
    bool operator==(const Instruction&) const = default;
};

struct Breakpoint {
    size_t cpu = 0;
    uint32_t address = 0;
    bool operator==(const Breakpoint&) const = default;
};

enum class WatchKind : uint8_t { Read = 0, Write = 1, Access = 2 };

struct Watchpoint {
    size_t cpu = 0;
    uint32_t first = 0;
    uint32_t last = 0;  // inclusive
    WatchKind kind = WatchKind::Access;
    bool operator==(const Watchpoint&) const = default;
};

// One data load or store of a CPU as the watch test sees it.
struct MemoryAccess {
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t value = 0;
    bool write = false;
    bool operator==(const MemoryAccess&) const = default;
};

struct Stops {
    std::optional<size_t> step;
    std::vector<Breakpoint> breakpoints;
    std::vector<Watchpoint> watchpoints;

    // The access when a watchpoint of that CPU hits it (first in list order), else none.
    std::optional<MemoryAccess> watch(size_t cpu, const MemoryAccess& access) const;
    bool has_breakpoint(size_t cpu, uint32_t address) const {
        for (const auto& b : breakpoints)
            if (b.cpu == cpu && b.address == address) return true;
        return false;
    }
    bool empty() const { return !step && breakpoints.empty() && watchpoints.empty(); }
};

// Why a debug run stopped.
struct DebugStop {
    enum class Hit : uint8_t { Watch, AtBreakpoint, Step };
    size_t cpu = 0;
    Hit hit = Hit::Step;
    MemoryAccess access;  // Watch only
    bool operator==(const DebugStop&) const = default;
};

struct RunResult {
    std::optional<DebugStop> stop;
    bool frame_finished = false;
};

struct ScheduledEvent {
    std::string name;
    uint64_t cycles = 0;  // until due
    bool operator==(const ScheduledEvent&) const = default;
};

struct IoRegister {
    std::string name;
    uint32_t address = 0;
    uint32_t width = 0;  // bits: 8, 16 or 32
    uint32_t value = 0;
    bool operator==(const IoRegister&) const = default;
};

struct Register {
    std::string name;
    uint32_t value = 0;
    uint32_t width = 32;
    bool operator==(const Register&) const = default;
};

enum class GraphicsPage : uint8_t { Tiles = 0, Map = 1, Sprites = 2, Palettes = 3 };

// What the debugger window asks a core's graphics viewer for.
struct GraphicsRequest {
    uint32_t base = 0;      // start of the tile sheet
    uint8_t engine = 0;     // DS 2D engine: 0 A, 1 B
    uint8_t layer = 0;      // background number (Game Boy: 0 map 0x9800, 1 map 0x9C00)
    uint8_t palette = 0;
    uint8_t page = 0;       // a GraphicsPage; values above 3 are the cores' to interpret
    bool eight_bpp = false;
    bool operator==(const GraphicsRequest&) const = default;
};

struct Graphics {
    video::Frame picture;
    std::vector<std::string> notes;
};

// The inspection side of a core.
class Debugger {
public:
    virtual ~Debugger() = default;
    // (name, console index) per CPU, in CPU-index order.
    virtual std::vector<std::pair<std::string, uint32_t>> cpus() const = 0;
    virtual std::vector<Register> registers(size_t cpu) const = 0;
    virtual std::string status(size_t cpu) const = 0;
    virtual uint32_t pc(size_t cpu) const = 0;
    virtual std::optional<uint8_t> read(size_t cpu, uint32_t address) const = 0;
    virtual bool write(size_t cpu, uint32_t address, uint8_t value) = 0;
    virtual Instruction disassemble(size_t cpu, uint32_t address) const = 0;
    virtual std::vector<IoRegister> io_registers(size_t cpu) const = 0;
    virtual std::vector<ScheduledEvent> events(size_t cpu) const { return {}; }
    virtual std::optional<Graphics> graphics(size_t cpu, const GraphicsRequest& request) const = 0;
    virtual RunResult run_until(std::span<const PlayerInput> inputs, core::Samples& audio, const Stops& stops) = 0;
};

namespace draw {
// A one-pixel outline in opaque magenta; coordinates wrap around the frame's edges.
void outline_wrapping(video::Frame& frame, int64_t x, int64_t y, uint32_t width, uint32_t height);
}  // namespace draw

namespace gba_video {
// 1024x512, 128 cells of 64x64 in a checkerboard of 0xFF202020 / 0xFF2C2C2C.
video::Frame sprite_sheet();

struct Sprite {
    uint64_t attributes = 0;  // word 0 bits 0-15, word 1 bits 16-31, word 2 bits 32-47
    uint32_t index = 0;
    int32_t y = 0;
    std::string palette;
    std::string mode3_name;
    std::vector<std::pair<bool, std::string>> extras;
    std::string note() const;
};
}  // namespace gba_video

}  // namespace emu_core::debug
