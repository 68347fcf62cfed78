#pragma once
// What the debugger window asks of the session, and what the session shows it back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "emu_core/debug.hpp"

namespace kivrel::debugger {

// How a run ended: kinds 0 a watched read, 1 a watched write, 2 a breakpoint,
// 3 a single step, 4 no stop.
struct Outcome {
    size_t cpu = 0;
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t value = 0;
    uint8_t kind = 4;
    bool finished = true;
    bool operator==(const Outcome&) const = default;

    // A run of the debugger that stopped at `pc` (the address of a breakpoint or step).
    static Outcome of(const emu_core::debug::RunResult& run, uint32_t pc);
};

enum class CodeMode : uint8_t { Follow, Fixed, Closed };
enum class Panel : uint8_t { None, Graphics, Io, Scheduler };

// What the debugger window shows; a closed window wants no snapshots.
struct View {
    CodeMode code = CodeMode::Closed;
    uint32_t code_address = 0;
    size_t cpu = 0;
    emu_core::debug::GraphicsRequest graphics;
    uint32_t memory_address = 0;
    Panel panel = Panel::None;
    bool operator==(const View&) const = default;
};

struct Command {
    struct View {
        debugger::View view;
    };
    struct SetStops {
        std::vector<emu_core::debug::Breakpoint> breakpoints;
        std::vector<emu_core::debug::Watchpoint> watchpoints;
    };
    struct Pause {};
    struct Continue {};
    struct Step {
        size_t cpu = 0;
    };
    struct StepOver {
        size_t cpu = 0;
    };
    struct NextFrame {};
    struct Write {
        size_t cpu = 0;
        uint32_t address = 0;
        uint8_t value = 0;
    };
    using Kind = std::variant<View, SetStops, Pause, Continue, Step, StepOver, NextFrame, Write>;

    template <class T>
    Command(T v) : kind(std::move(v)) {}
    uint8_t tag() const { return static_cast<uint8_t>(kind.index()); }

    Kind kind;
};

// The machine as the debugger window last saw it.
struct Snapshot {
    std::vector<std::pair<std::string, uint32_t>> cpus;
    std::vector<emu_core::debug::Register> registers;
    std::string status;
    std::vector<emu_core::debug::Instruction> code;
    std::vector<std::optional<uint8_t>> memory;
    std::vector<emu_core::debug::IoRegister> io;
    std::vector<emu_core::debug::ScheduledEvent> scheduled;
    std::optional<emu_core::debug::Graphics> graphics;
    // The last stop; its kind is the run state: 0-3 a stop, 4 running, 5 paused,
    // 7 a step, step-over or next frame under way.
    Outcome stop;
    size_t cpu = 0;
    uint32_t pc = 0;
    uint32_t memory_address = 0;
};

// The address after an instruction (a length of 0 counts as 1; wraps at 32 bits).
uint32_t next_address(const emu_core::debug::Instruction& i);

// The 24 code lines around pc (following it) or from the view's address.
std::vector<emu_core::debug::Instruction> code_lines(const emu_core::debug::Debugger& d, size_t cpu,
                                                     const View& view, uint32_t pc);

// A snapshot of the machine for the view; `stop` is the run state as described above.
Snapshot build_snapshot(const emu_core::debug::Debugger& d, const View& view, Outcome stop);

// "ARM9 at breakpoint 02000000", "ARM9 stepped to 02000004",
// "ARM9 wrote 00FF at 02000010, before 0200041C".
std::string describe_stop(const Outcome& outcome, const std::vector<std::string>& names, uint32_t pc);

}  // namespace kivrel::debugger
