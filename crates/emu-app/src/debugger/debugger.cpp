/*
 * Turns the debugger core's run results and machine state into the plain values the debugger
 * window draws. Outcome::of records why a run stopped, and code_lines picks 24 disassembled
 * instructions, either from a fixed address or around the program counter. build_snapshot gathers
 * the CPUs, code, 256 memory bytes, registers and at most one panel's data. describe_stop words a
 * stop for the toolbar.
 */
#include "debugger/debugger.hpp"

#include <fmt/format.h>

namespace kivrel::debugger {

using emu_core::debug::DebugStop;
using emu_core::debug::Instruction;

Outcome Outcome::of(const emu_core::debug::RunResult& run, uint32_t pc) {
    Outcome o;
    o.finished = run.frame_finished;
    // A run with no stop keeps kind 4; finished is copied either way.
    if (!run.stop) return o;
    o.cpu = run.stop->cpu;
    switch (run.stop->hit) {
        case DebugStop::Hit::Watch:
            // A watch hit is kind 1 for a write and 0 for a read, and it keeps the access's
            // address, size and value.
            o.kind = run.stop->access.write ? 1 : 0;
            o.address = run.stop->access.address;
            o.size = run.stop->access.size;
            o.value = run.stop->access.value;
            break;
        case DebugStop::Hit::AtBreakpoint:
            o.kind = 2;
            o.address = pc;
            break;
        case DebugStop::Hit::Step:
            o.kind = 3;
            o.address = pc;
            break;
    }
    return o;
}

uint32_t next_address(const Instruction& i) {
    size_t len = i.bytes.size();
    // Without this, a zero-length instruction would make code_lines decode the same address
    // forever.
    uint32_t step = (len == 0 || len > 0xFFFFFFFFu) ? 1 : static_cast<uint32_t>(len);
    return i.address + step;
}

std::vector<Instruction> code_lines(const emu_core::debug::Debugger& d, size_t cpu, const View& view,
                                    uint32_t pc) {
    constexpr size_t LINES = 24;
    std::vector<Instruction> out;
    uint32_t at = pc;
    if (view.code == CodeMode::Fixed) {
        at = view.code_address;
    } else {
        // To show code before pc, this tries start points 24 down to 1 bytes back and decodes at
        // most 6 instructions from each. The first start whose instructions end exactly at pc is
        // kept, so the farthest aligned start wins. With 4-byte instructions, back 24 takes six
        // steps and lands on pc. With 2-byte instructions, back 24 would need 12 steps and fails,
        // so back 12 is used.
        for (uint32_t back = 24; back >= 1 && out.empty(); --back) {
            std::vector<Instruction> walk;
            uint32_t a = pc - back;
            bool ok = false;
            for (int k = 0; k < 6; ++k) {
                Instruction ins = d.disassemble(cpu, a);
                ins.address = a;
                uint32_t next = next_address(ins);
                // Distance travelled from the start, so wrapping addresses compare right.
                uint32_t travelled = next - (pc - back);
                walk.push_back(std::move(ins));
                if (travelled == back) {
                    ok = true;
                    break;
                }
                // Passing pc means this start splits an instruction, so the next, shorter start is
                // tried.
                if (travelled > back) break;
                a = next;
            }
            if (ok) out = std::move(walk);
        }
    }
    // Lines from pc, or from the fixed address, fill the rest up to 24. In Follow mode the list is
    // the lines before pc followed by pc and what comes after; when no start aligned, it begins at
    // pc.
    while (out.size() < LINES) {
        Instruction ins = d.disassemble(cpu, at);
        ins.address = at;
        at = next_address(ins);
        out.push_back(std::move(ins));
    }
    return out;
}

Snapshot build_snapshot(const emu_core::debug::Debugger& d, const View& view, Outcome stop) {
    Snapshot s;
    s.cpus = d.cpus();
    // view.cpu is clamped to the last CPU; with no CPUs, 0 is used.
    s.cpu = s.cpus.empty() ? 0 : std::min(view.cpu, s.cpus.size() - 1);
    s.pc = d.pc(s.cpu);
    s.code = code_lines(d, s.cpu, view, s.pc);
    s.memory_address = view.memory_address;
    s.memory.reserve(256);
    // Each of the 256 addresses is read separately, with wrap-around at 32 bits, and each result
    // is stored as it is.
    for (uint32_t k = 0; k < 256; ++k) s.memory.push_back(d.read(s.cpu, view.memory_address + k));
    s.registers = d.registers(s.cpu);
    s.status = d.status(s.cpu);
    // Only the panel the window shows is fetched; the others stay empty.
    switch (view.panel) {
        case Panel::Graphics: s.graphics = d.graphics(s.cpu, view.graphics); break;
        case Panel::Io: s.io = d.io_registers(s.cpu); break;
        case Panel::Scheduler: s.scheduled = d.events(s.cpu); break;
        case Panel::None: break;
    }
    s.stop = stop;
    return s;
}

std::string describe_stop(const Outcome& o, const std::vector<std::string>& names, uint32_t pc) {
    // A CPU index outside names falls back to the word "CPU".
    std::string name = o.cpu < names.size() ? names[o.cpu] : "CPU";
    switch (o.kind) {
        case 2: return fmt::format("{} at breakpoint {:08X}", name, pc);
        case 3: return fmt::format("{} stepped to {:08X}", name, pc);
        case 0:
        case 1:
            // The value gets two hex digits per byte of the access, so a 2-byte access prints 4
            // digits, as in 00FF.
            return fmt::format("{} {} {:0{}X} at {:08X}, before {:08X}", name, o.kind == 0 ? "read" : "wrote",
                               o.value, static_cast<int>(o.size * 2), o.address, pc);
        // Kind 4, and any other kind, gives just the CPU name.
        default: return name;
    }
}

}  // namespace kivrel::debugger
