// The debugger's view of the machine: registers, memory, checked stepping.

#include <cstring>

#include <fmt/format.h>

#include "disasm.hpp"
#include "emu_gb/gb.hpp"
#include "machine.hpp"

namespace emu_gb {

using emu_core::debug::DebugStop;
using emu_core::debug::MemoryAccess;
using emu_core::debug::Stops;
using emu_core::debug::WatchKind;

namespace debug {

// Reads bits 7 to 4 of F as Z, N, H and C, using a dash when a bit is clear; 0xA0 gives "Z-H-",
// and the low nibble is ignored.
std::string flag_letters(uint8_t f) {
    std::string s;
    s += (f & 0x80) ? 'Z' : '-';
    s += (f & 0x40) ? 'N' : '-';
    s += (f & 0x20) ? 'H' : '-';
    s += (f & 0x10) ? 'C' : '-';
    return s;
}

// The bus seen through the watchpoints of one CPU for one step.
class Watched {
public:
    // Holds references to the bus and the stops, so it must not outlive them; step_checked creates
    // one for each single step.
    Watched(size_t cpu, bus::Bus& bus, const Stops& stops) : cpu_(cpu), bus_(bus), stops_(stops) {}

    // The bus access runs first, so the value checked and reported is the byte actually read.
    uint8_t read(uint16_t address) {
        uint8_t v = bus_.read(address);
        check(address, v, false);
        return v;
    }
    // The write reaches the bus before the check, so memory has already changed by the time a
    // watch stop is reported.
    void write(uint16_t address, uint8_t v) {
        bus_.write(address, v);
        check(address, v, true);
    }
    // Everything else is passed straight through, giving the CPU the same calls here that Gb::step
    // makes on the bare bus.
    void tick() { bus_.tick(); }
    void wait_tick(bool halted) { bus_.wait_tick(halted); }
    void stop() { bus_.stop(); }
    uint8_t pending() const { return bus_.pending(); }
    uint8_t pending_at_fetch() const { return bus_.pending_at_fetch(); }
    void acknowledge(uint8_t bit) { bus_.acknowledge(bit); }

    // The first watched access of this step; check leaves it unchanged after that, so later
    // accesses in the same instruction don't replace it.
    std::optional<MemoryAccess> hit;

private:
    // Returns early once a hit is recorded or when there are no watchpoints, so an unwatched step
    // never builds a MemoryAccess; every access is reported as one byte.
    void check(uint16_t address, uint8_t v, bool is_write) {
        if (hit || stops_.watchpoints.empty()) return;
        hit = stops_.watch(cpu_, MemoryAccess{address, 1, v, is_write});
    }

    size_t cpu_;
    bus::Bus& bus_;
    const Stops& stops_;
};

}  // namespace debug

// Runs one CPU step through Watched, brings sound up to date, hands over a finished picture, then
// chooses the stop. A watch hit wins. Otherwise a step request for this CPU wins over a
// breakpoint, and either one counts only if an instruction ran or PC moved, so a processor that is
// waiting in place does not report the same stop again. The breakpoint is tested at the new PC,
// which stops execution before that instruction runs.
StepOutcome Gb::step_checked(size_t cpu, const Stops& stops) {
    Machine& m = *machine_;
    uint16_t pc_before = m.cpu.pc;
    debug::Watched w(cpu, m.bus, stops);
    bool executed = m.cpu.step(w);
    m.bus.apu.sync();
    StepOutcome out;
    // Clearing frame_ready makes each finished picture count only once.
    if (m.bus.ppu.frame_ready) {
        m.bus.ppu.frame_ready = false;
        std::memcpy(frame_.pixels.data(), m.bus.ppu.screen.data(), frame_.pixels.size() * sizeof(uint32_t));
        out.picture = true;
    }
    if (w.hit) {
        out.stop = DebugStop{cpu, DebugStop::Hit::Watch, *w.hit};
    } else if (executed || m.cpu.pc != pc_before) {
        if (stops.step && *stops.step == cpu) out.stop = DebugStop{cpu, DebugStop::Hit::Step, {}};
        else if (stops.has_breakpoint(cpu, m.cpu.pc)) out.stop = DebugStop{cpu, DebugStop::Hit::AtBreakpoint, {}};
    }
    return out;
}

// Follows run_frame's rule for ending a frame but steps one instruction at a time with checks and
// no idle shortcut. With the LCD on, a frame ends on a picture or after 140,448 cycles; with it
// off, after 70,224. A stop in the middle of a frame keeps frame_start_, so the next call
// continues the same frame. When a stop and the end of a frame fall on the same step, both are
// returned.
emu_core::debug::RunResult Gb::run_until(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio,
                                         const Stops& stops) {
    // Only the low eight bits of the first player's buttons are used, and no inputs means no
    // button is held.
    latch_input(inputs.empty() ? 0 : static_cast<uint8_t>(inputs[0].buttons.bits & 0xFF));
    Machine& m = *machine_;
    if (!frame_start_) frame_start_ = m.bus.cycles;
    uint64_t start = *frame_start_;
    for (;;) {
        StepOutcome o = step_checked(0, stops);
        // Clamps to zero, because the unsigned subtraction would wrap if the cycle count were
        // below start.
        uint64_t elapsed = m.bus.cycles > start ? m.bus.cycles - start : 0;
        bool ends = m.bus.ppu.lcd_on() ? (o.picture || elapsed >= 140'448) : elapsed >= 70'224;
        if (ends) {
            frame_start_.reset();
            drain_samples(audio);
            return {o.stop, true};
        }
        if (o.stop) return {o.stop, false};
    }
}

std::vector<std::pair<std::string, uint32_t>> Gb::cpus() const { return {{"SM83", 0}}; }

// Each pair is hi << 8 | lo, so A = 0x01 and F = 0xB0 give AF = 0x01B0.
std::vector<emu_core::debug::Register> Gb::registers(size_t) const {
    const cpu::Cpu& c = machine_->cpu;
    auto pair = [](uint8_t hi, uint8_t lo) { return static_cast<uint32_t>(hi << 8 | lo); };
    return {{"AF", pair(c.a, c.f), 16}, {"BC", pair(c.b, c.c), 16}, {"DE", pair(c.d, c.e), 16},
            {"HL", pair(c.h, c.l), 16}, {"SP", c.sp, 16},           {"PC", c.pc, 16}};
}

// Produces, for example, "Z-HC  IME on  halted  CGB"; a locked processor is also shown as halted.
std::string Gb::status(size_t) const {
    const cpu::Cpu& c = machine_->cpu;
    std::string s = debug::flag_letters(c.f) + "  IME " + (c.ime ? "on" : "off");
    if (c.halted || c.locked) s += "  halted";
    if (machine_->bus.model == Model::Cgb) s += "  CGB";
    else if (machine_->bus.model == Model::DmgOnCgb) s += "  CGB in DMG mode";
    return s;
}

uint32_t Gb::pc(size_t) const { return machine_->cpu.pc; }

// Goes through the bus's peek rather than Watched, so inspecting memory never trips a watchpoint.
std::optional<uint8_t> Gb::read(size_t, uint32_t address) const {
    if (address > 0xFFFF) return std::nullopt;
    return machine_->bus.peek(static_cast<uint16_t>(address));
}

// VRAM goes to the bank selected by vbk, so vbk 1 at 0x8010 writes index 0x2010. OAM is written
// directly, and cartridge RAM, work RAM, echo and HRAM go through poke. Anything else, such as
// ROM, I/O or IE, is refused with false.
bool Gb::write(size_t, uint32_t address, uint8_t value) {
    bus::Bus& b = machine_->bus;
    if (address >= 0x8000 && address <= 0x9FFF) {
        b.ppu.vram[b.ppu.vbk * 0x2000u + (address & 0x1FFF)] = value;
        return true;
    }
    if (address >= 0xFE00 && address <= 0xFE9F) {
        b.ppu.oam[address - 0xFE00] = value;
        return true;
    }
    if ((address >= 0xA000 && address <= 0xFDFF) || (address >= 0xFF80 && address <= 0xFFFE)) {
        b.poke(static_cast<uint16_t>(address), value);
        return true;
    }
    return false;
}

emu_core::debug::Instruction Gb::disassemble(size_t, uint32_t address) const {
    const bus::Bus& b = machine_->bus;
    uint16_t a = static_cast<uint16_t>(address);
    // The 16-bit sums wrap, so an instruction at 0xFFFF reads 0xFFFF, 0x0000 and 0x0001.
    uint8_t bytes[3] = {b.peek(a), b.peek(static_cast<uint16_t>(a + 1)), b.peek(static_cast<uint16_t>(a + 2))};
    auto d = disasm::disassemble(a, bytes[0] | bytes[1] << 8 | bytes[2] << 16);
    emu_core::debug::Instruction i;
    i.bytes.assign(bytes, bytes + d.length);
    i.text = d.text;
    i.address = a;
    i.call = d.call;
    return i;
}

std::vector<emu_core::debug::IoRegister> Gb::io_registers(size_t) const {
    static constexpr std::pair<const char*, uint16_t> kTable[] = {
        {"P1/JOYP", 0xFF00}, {"SB", 0xFF01},   {"SC", 0xFF02},   {"DIV", 0xFF04},  {"TIMA", 0xFF05},
        {"TMA", 0xFF06},     {"TAC", 0xFF07},  {"IF", 0xFF0F},   {"NR10", 0xFF10}, {"NR11", 0xFF11},
        {"NR12", 0xFF12},    {"NR13", 0xFF13}, {"NR14", 0xFF14}, {"NR21", 0xFF16}, {"NR22", 0xFF17},
        {"NR23", 0xFF18},    {"NR24", 0xFF19}, {"NR30", 0xFF1A}, {"NR31", 0xFF1B}, {"NR32", 0xFF1C},
        {"NR33", 0xFF1D},    {"NR34", 0xFF1E}, {"NR41", 0xFF20}, {"NR42", 0xFF21}, {"NR43", 0xFF22},
        {"NR44", 0xFF23},    {"NR50", 0xFF24}, {"NR51", 0xFF25}, {"NR52", 0xFF26}, {"LCDC", 0xFF40},
        {"STAT", 0xFF41},    {"SCY", 0xFF42},  {"SCX", 0xFF43},  {"LY", 0xFF44},   {"LYC", 0xFF45},
        {"DMA", 0xFF46},     {"BGP", 0xFF47},  {"OBP0", 0xFF48}, {"OBP1", 0xFF49}, {"WY", 0xFF4A},
        {"WX", 0xFF4B},      {"KEY1", 0xFF4D}, {"VBK", 0xFF4F},  {"HDMA1", 0xFF51}, {"HDMA2", 0xFF52},
        {"HDMA3", 0xFF53},   {"HDMA4", 0xFF54}, {"HDMA5", 0xFF55}, {"RP", 0xFF56},  {"BCPS/BGPI", 0xFF68},
        {"BCPD/BGPD", 0xFF69}, {"OCPS/OBPI", 0xFF6A}, {"OCPD/OBPD", 0xFF6B}, {"OPRI", 0xFF6C}, {"SVBK", 0xFF70},
        {"PCM12", 0xFF76},   {"PCM34", 0xFF77}, {"IE", 0xFFFF},
    };
    // Keeps the count fixed at 58 entries.
    static_assert(std::size(kTable) == 58);
    std::vector<emu_core::debug::IoRegister> out;
    for (auto [name, address] : kTable) out.push_back({name, address, 8, machine_->bus.peek(address)});
    return out;
}

}  // namespace emu_gb
