/*
 * PairDebugger shows two consoles as one list of CPUs. Each query maps a flat CPU index through
 * route to a console number and that console's own CPU index, fetches that console's debugger and
 * forwards the call. When the console has no debugger it returns an empty value, zero or false
 * instead. Running is not routed: run_until hands inputs, audio and stops to the pair as a whole.
 * mix averages two stereo sample streams into one.
 */
#include "emu_core/pair.hpp"

namespace emu_core::pair {

// For Nds pairs, indices 0–1 belong to console 0 and 2–3 to console 1, with the inner CPU being
// cpu % 2 (cpu 3 → console 1, inner 1, its ARM7). For other kinds, index 0 is console 0 and any
// other index is console 1, always inner CPU 0. This matches the order cpus() lists.
std::pair<uint32_t, size_t> PairDebugger::route(size_t cpu) const {
    if (pair_.pair_kind() == PairKind::Nds) return {cpu < 2 ? 0u : 1u, cpu % 2};
    return {cpu == 0 ? 0u : 1u, 0};
}

// Casts away the const of pair_ so the const queries can reach a console; the debugger it returns
// may be null, which every caller checks.
debug::Debugger* PairDebugger::console_debugger(uint32_t console) const {
    return const_cast<Pair&>(pair_).console(console).debugger();
}

// The position in this list is the flat index that route decodes; each entry pairs a CPU name with
// the console it sits on.
std::vector<std::pair<std::string, uint32_t>> PairDebugger::cpus() const {
    switch (pair_.pair_kind()) {
        case PairKind::Nds: return {{"ARM9", 0}, {"ARM7", 0}, {"ARM9", 1}, {"ARM7", 1}};
        case PairKind::Gba: return {{"ARM7TDMI", 0}, {"ARM7TDMI", 1}};
        // Gb ends the switch and takes the two SM83 entries below.
        case PairKind::Gb: break;
    }
    return {{"SM83", 0}, {"SM83", 1}};
}

std::vector<debug::Register> PairDebugger::registers(size_t cpu) const {
    auto [c, inner] = route(cpu);
    auto* d = console_debugger(c);
    return d ? d->registers(inner) : std::vector<debug::Register>{};
}

std::string PairDebugger::status(size_t cpu) const {
    auto [c, inner] = route(cpu);
    auto* d = console_debugger(c);
    return d ? d->status(inner) : std::string();
}

uint32_t PairDebugger::pc(size_t cpu) const {
    auto [c, inner] = route(cpu);
    auto* d = console_debugger(c);
    return d ? d->pc(inner) : 0;
}

std::optional<uint8_t> PairDebugger::read(size_t cpu, uint32_t address) const {
    auto [c, inner] = route(cpu);
    auto* d = console_debugger(c);
    return d ? d->read(inner, address) : std::nullopt;
}

bool PairDebugger::write(size_t cpu, uint32_t address, uint8_t value) {
    auto [c, inner] = route(cpu);
    auto* d = console_debugger(c);
    return d && d->write(inner, address, value);
}

debug::Instruction PairDebugger::disassemble(size_t cpu, uint32_t address) const {
    auto [c, inner] = route(cpu);
    auto* d = console_debugger(c);
    // Without a debugger this still returns an instruction for the asked address, with its other
    // fields empty and its flag false.
    return d ? d->disassemble(inner, address) : debug::Instruction{{}, {}, address, false};
}

std::vector<debug::IoRegister> PairDebugger::io_registers(size_t cpu) const {
    auto [c, inner] = route(cpu);
    auto* d = console_debugger(c);
    return d ? d->io_registers(inner) : std::vector<debug::IoRegister>{};
}

std::vector<debug::ScheduledEvent> PairDebugger::events(size_t cpu) const {
    // Gb pairs report no scheduled events without asking either console.
    if (pair_.pair_kind() == PairKind::Gb) return {};
    auto [c, inner] = route(cpu);
    auto* d = console_debugger(c);
    return d ? d->events(inner) : std::vector<debug::ScheduledEvent>{};
}

std::optional<debug::Graphics> PairDebugger::graphics(size_t cpu, const debug::GraphicsRequest& request) const {
    auto [c, inner] = route(cpu);
    auto* d = console_debugger(c);
    return d ? d->graphics(inner, request) : std::nullopt;
}

debug::RunResult PairDebugger::run_until(std::span<const PlayerInput> inputs, core::Samples& audio,
                                         const debug::Stops& stops) {
    // Both consoles run together under the pair's own loop, so no CPU index is routed here.
    return pair_.run_pair_until(inputs, audio, stops);
}

// Appends to out. With longest, the shorter stream is padded with zeros; otherwise output stops at
// the shorter one's end.
void mix(std::span<const core::Sample> a, std::span<const core::Sample> b, bool longest, core::Samples& out) {
    const size_t n = longest ? std::max(a.size(), b.size()) : std::min(a.size(), b.size());
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) {
        core::Sample s;
        for (int ch = 0; ch < 2; ++ch) {
            int32_t x = i < a.size() ? a[i][ch] : 0;
            int32_t y = i < b.size() ? b[i][ch] : 0;
            // Summing in int32 keeps two int16 samples from overflowing before halving: 30000 and
            // 20000 give 25000. The division truncates toward zero, so -3 and 0 give -1.
            s[ch] = static_cast<int16_t>((x + y) / 2);
        }
        out.push_back(s);
    }
}

}  // namespace emu_core::pair
