// The debugger's view of one DS.
#include "emu_nds/debug.hpp"

#include <algorithm>

#include "emu_arm/describe.hpp"
#include "emu_arm/disasm.hpp"
#include "emu_nds/detail/slice.hpp"
#include "emu_nds/graphics.hpp"
#include "emu_nds/io.hpp"
#include "emu_nds/machine.hpp"
#include "emu_nds/nds.hpp"

namespace emu_nds {

// Instantiates the slice loop with Checks as its per-step hook, the form run_checked_slice and
// run_until call.
template std::pair<bool, bool> machine::Machine::run_slice_with<debug::Checks>(debug::Checks&, uint64_t);

// The Inspector is made on first request and kept in inspector_, so every later call returns the
// same object.
emu_core::debug::Debugger* Nds::debugger() {
    if (!inspector_) inspector_ = std::make_unique<debug::Inspector>(*this);
    return inspector_.get();
}

}  // namespace emu_nds

namespace emu_nds::debug {

namespace dbg = emu_core::debug;

namespace {

template <class P>
uint32_t next_pc(const P& p) {
    return p.pc();
}

// The TCM byte an ARM9 address reaches, null when neither window covers it.
template <class Model>
uint8_t* tcm_byte(Model& model, uint32_t address, bool write) {
    // Reads and writes can see the windows at different bases. ITCM is tried first, so it wins
    // where both windows match; the index masks with size-1 to mirror within the array.
    const auto& iw = model.cp15.itcm_window;
    const auto& dw = model.cp15.dtcm_window;
    if ((address & iw.mask) == (write ? iw.write_base : iw.read_base))
        return &model.itcm[address & (model.itcm.size() - 1)];
    if ((address & dw.mask) == (write ? dw.write_base : dw.read_base))
        return &model.dtcm[address & (model.dtcm.size() - 1)];
    return nullptr;
}

}  // namespace

bool Checks::after_step(machine::Machine& m, int cpu) {
    // Once a stop is recorded every later step reports it again, so the slice ends at once.
    if (stop) return true;
    // Debugger CPU numbers are offset by base: the ARM9 is base and the ARM7 base+1.
    size_t index = base + static_cast<size_t>(cpu);
    // A pending single step stops before breakpoints are looked at, after exactly one instruction.
    if (stops.step && *stops.step == index) {
        stop = dbg::DebugStop{index, dbg::DebugStop::Hit::Step, {}};
        return true;
    }
    if (stops.breakpoints.empty()) return false;
    // The pc is read after the step, so a breakpoint stops before the instruction at its address
    // runs.
    uint32_t at = cpu == 0 ? m.arm9.pc() : m.arm7.pc();
    if (stops.has_breakpoint(index, at)) {
        stop = dbg::DebugStop{index, dbg::DebugStop::Hit::AtBreakpoint, {}};
        return true;
    }
    return false;
}

std::pair<bool, bool> run_checked_slice(machine::Machine& m, Checks& checks, uint64_t limit) {
    return m.run_slice_with(checks, limit);
}

// Index 0 is the ARM9 and index 1 the ARM7, the numbering every other method here uses.
std::vector<std::pair<std::string, uint32_t>> Inspector::cpus() const { return {{"ARM9", 0}, {"ARM7", 0}}; }

std::vector<dbg::Register> Inspector::registers(size_t cpu) const {
    const machine::Machine& m = nds_.machine();
    return cpu == 0 ? m.arm9.named_registers() : m.arm7.named_registers();
}

std::string Inspector::status(size_t cpu) const {
    const machine::Machine& m = nds_.machine();
    std::string s = emu_arm::describe::describe_psr(cpu == 0 ? m.arm9.cpsr : m.arm7.cpsr);
    if (cpu == 0 ? m.arm9_halted() : m.hw.arm7.halted) s += "  halted";
    if (m.hle_bios) s += "  HLE BIOS";
    return s;
}

uint32_t Inspector::pc(size_t cpu) const {
    const machine::Machine& m = nds_.machine();
    return cpu == 0 ? next_pc(m.arm9) : next_pc(m.arm7);
}

std::optional<uint8_t> Inspector::read(size_t cpu, uint32_t address) const {
    machine::Machine& m = nds_.machine();
    if (cpu == 0) {
        // TCM sits in front of the bus only for the ARM9; every other address goes to hw.peek,
        // whose empty result passes through.
        if (uint8_t* b = tcm_byte(m.arm9.model, address, false)) return *b;
        return m.hw.peek(true, address);
    }
    return m.hw.peek(false, address);
}

bool Inspector::write(size_t cpu, uint32_t address, uint8_t value) {
    machine::Machine& m = nds_.machine();
    if (cpu == 0) {
        // Writes that land in a TCM window always succeed; the rest report what hw.poke returns.
        if (uint8_t* b = tcm_byte(m.arm9.model, address, true)) {
            *b = value;
            return true;
        }
        return m.hw.poke(true, address, value);
    }
    return m.hw.poke(false, address, value);
}

dbg::Instruction Inspector::disassemble(size_t cpu, uint32_t address) const {
    const machine::Machine& m = nds_.machine();
    // Alignment follows the CPU's current T bit, not the address: 0x02000003 becomes 0x02000000 in
    // ARM state and 0x02000002 in Thumb.
    bool thumb = (cpu == 0 ? m.arm9.cpsr : m.arm7.cpsr) & emu_arm::psr::T;
    uint32_t at = address & (thumb ? ~1u : ~3u);
    uint8_t b[4];
    // Four bytes are always fetched, unreadable ones as 0, so Thumb gets two halfwords and can
    // decode a two-halfword instruction; the bytes kept are then cut to the decoded length.
    for (uint32_t i = 0; i < 4; ++i) b[i] = read(cpu, at + i).value_or(0);
    // Only the ARM9 is disassembled as ARMv5.
    bool armv5 = cpu == 0;
    emu_arm::disasm::Disassembly d =
        thumb ? emu_arm::disasm::disassemble_thumb(at, static_cast<uint16_t>(b[0] | b[1] << 8),
                                                   static_cast<uint16_t>(b[2] | b[3] << 8), armv5)
              : emu_arm::disasm::disassemble_arm(at, b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24, armv5);
    dbg::Instruction ins;
    ins.bytes.assign(b, b + std::min<uint32_t>(d.length, 4));
    ins.text = d.text;
    ins.address = at;
    ins.call = d.call;
    return ins;
}

std::vector<dbg::IoRegister> Inspector::io_registers(size_t cpu) const {
    hardware::Hardware& hw = nds_.machine().hw;
    bool arm9 = cpu == 0;
    std::vector<dbg::IoRegister> rows;
    auto list = [&](std::span<const io::IoRegister> table) {
        rows.reserve(table.size());
        for (const auto& r : table) {
            // Only the register page: the receive port beyond it would give up a word.
            if (uint64_t{r.address} + r.width / 8 > 0x04002000) continue;
            rows.push_back({r.name, r.address, r.width, io::read_register(hw, arm9, r)});
        }
    };
    if (arm9) list(io::ARM9_REGISTERS);
    else list(io::ARM7_REGISTERS);
    return rows;
}

std::vector<dbg::ScheduledEvent> Inspector::events(size_t) const {
    const hardware::Scheduler& s = nds_.machine().hw.scheduler;
    std::vector<dbg::ScheduledEvent> out;
    // Times are cycles left from now, clamped to 0 for overdue events, in the scheduler's sorted
    // order.
    for (const auto& e : s.sorted()) out.push_back({e.event.debug_text(), e.time > s.now() ? e.time - s.now() : 0});
    return out;
}

std::optional<dbg::Graphics> Inspector::graphics(size_t, const dbg::GraphicsRequest& request) const {
    return graphics::draw(nds_.machine().hw, request);
}

dbg::RunResult Inspector::run_until(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio,
                                    const dbg::Stops& stops) {
    machine::Machine& m = nds_.machine();
    if (m.hw.spi.powered_off()) {
        nds_.run_frame(inputs, audio);  // black screens, nothing run
        return {std::nullopt, true};
    }
    // Only the first player's input is used; no input gives a default one.
    nds_.set_input(inputs.empty() ? emu_core::PlayerInput{} : inputs[0]);
    Checks checks(0, stops);
    uint64_t start = m.now();
    // Slices run until a frame's worth of cycles has passed or the machine reports a finished
    // frame. A debug stop returns at once, leaving audio samples and outgoing wifi data in place
    // and skipping present.
    while (m.now() - start < hardware::FRAME_CYCLES) {
        auto [frame_done, stopped] = m.run_slice_with(checks, start + hardware::FRAME_CYCLES);
        if (stopped) return {checks.stop, false};
        if (frame_done) break;
    }
    m.hw.wifi.outgoing.clear();
    auto& samples = m.hw.sound.samples;
    audio.reserve(audio.size() + samples.size());
    // Each sample word gives its low 16 bits as the first value of the pair and its high 16 bits
    // as the second.
    for (uint32_t s : samples) audio.push_back({static_cast<int16_t>(s & 0xFFFF), static_cast<int16_t>(s >> 16)});
    samples.clear();
    nds_.present();
    return {std::nullopt, true};
}

}  // namespace emu_nds::debug
