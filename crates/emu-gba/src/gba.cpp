/*
 * Wraps a Machine, meaning a CPU plus a bus, behind the core interface. create checks the ROM
 * header and builds the bus from the cartridge and a BIOS image: a 16 KiB dump if one is supplied,
 * otherwise a stub. When the stub is in use, calls that reach 0x10 in mode bits 0x13 go to
 * bios::call. power_on sets up the registers and fills the two-slot fetch pipeline. run_frame,
 * step and step_checked drive the CPU, run DMA or idle while halted, and copy changed picture rows
 * into frame_. reset and load_state replace the whole Machine but carry the cartridge, the patches
 * and the BIOS image across.
 */
#include "emu_gba/gba.hpp"

#include <algorithm>
#include <cstdlib>

#include "fmt/format.h"
#include "io_registers.hpp"
#include "machine.hpp"

namespace emu_gba {

using emu_core::LoadError;
using emu_core::StateError;

Gba::Gba() = default;
Gba::~Gba() = default;
Gba::Gba(Gba&&) noexcept = default;
Gba& Gba::operator=(Gba&&) noexcept = default;

emu_core::Result<std::unique_ptr<Gba>, LoadError> Gba::create(const emu_core::Media& media) {
    if (media.second_rom) return emu_core::err(LoadError::unsupported("a second cartridge slot"));
    // A ROM must hold at least the 192-byte header and carry the fixed byte at 0xB2; anything else
    // is rejected before any state is built.
    if (media.rom.size() < 192)
        return emu_core::err(LoadError::invalid_rom(emu_core::System::Gba, "shorter than the 192-byte header"));
    if (media.rom[0xB2] != 0x96)
        return emu_core::err(LoadError::invalid_rom(emu_core::System::Gba, "header fixed value at 0xB2 is not 0x96"));
    std::unique_ptr<Gba> g(new Gba());
    emu_gba_cart::cartridge::Cartridge cart(std::vector<uint8_t>(media.rom.begin(), media.rom.end()), media.save,
                                            media.clock);
    std::vector<uint8_t> bios;
    auto dump = media.file(emu_core::FileKind::GbaBios);
    // Only a dump of exactly 16384 bytes is used; a dump of any other size falls back to the stub
    // image with hle_bios_ set.
    if (dump && dump->size() == 16384) {
        bios.assign(dump->begin(), dump->end());
        g->hle_bios_ = false;
    } else {
        bios = bios::stub_image();
        g->hle_bios_ = true;
    }
    g->machine_ = std::make_unique<Machine>();
    g->machine_->bus = bus::Bus::create(std::move(cart), std::move(bios));
    g->power_on();
    return g;
}

void Gba::power_on() {
    Cpu& cpu = machine_->cpu;
    bus::Bus& bus = machine_->bus;
    // The CPU is reset to its defaults on both paths, so reset and create start from the same
    // registers.
    cpu = Cpu{};
    // With the stub, the CPU starts as if the BIOS had already run: registers and SPSRs are zero,
    // two banked stack pointers and r13 are set, the mode is SYSTEM, and execution starts at the
    // cartridge entry 0x08000000.
    if (hle_bios_) {
        cpu.registers.fill(0);
        for (auto& set : cpu.banked_r8_r12) set.fill(0);
        for (auto& pair : cpu.banked_r13_r14) pair = {0, 0};
        cpu.spsr.fill(0);
        cpu.banked_r13_r14[2][0] = 0x03007FA0;
        cpu.banked_r13_r14[3][0] = 0x03007FE0;
        cpu.cpsr = emu_arm::mode::SYSTEM;
        cpu.registers[13] = 0x03007F00;
        cpu.registers[15] = 0x08000000;
        bus.in_bios = false;
    } else {
        // With a real BIOS, execution starts at address 0 with CPSR 0xD3.
        cpu.cpsr = 0xD3;
        cpu.registers[15] = 0;
    }
    uint32_t entry = cpu.registers[15];
    // A pending DMA is run before each of the two pipeline fetches, so the fetches see memory
    // after any transfer queued while the bus was being built.
    if (bus.dma_pending) bus.run_dma();
    cpu.pipeline[0] = bus.read_32(entry, emu_arm::access::CODE);
    if (bus.dma_pending) bus.run_dma();
    cpu.pipeline[1] = bus.read_32(entry + 4, emu_arm::access::CODE | emu_arm::access::SEQUENTIAL);
    // The PC ends two instructions past entry (entry + 8), matching the two filled pipeline slots;
    // the second fetch was sequential, so sequential starts out true.
    cpu.registers[15] = entry + 8;
    cpu.sequential = true;
    if (hle_bios_) bus.in_bios = false;
}

uint64_t Gba::cycles() const { return machine_->bus.cycles; }

// Returns false unless the PPU has flagged a finished frame. It clears the flag and copies only
// the rows marked changed into frame_. The frame count it bumps is what lets run_frame stop after
// one picture.
bool Gba::present_if_ready() {
    auto& ppu = machine_->bus.ppu;
    if (!ppu.frame_ready) return false;
    ppu.frame_ready = false;
    // Only the rows drawn differently since the last copy.
    for (int y = 0; y < ppu::HEIGHT; ++y) {
        if (!ppu.rows_changed[y]) continue;
        ppu.rows_changed[y] = false;
        auto row = ppu.picture.begin() + y * ppu::WIDTH;
        std::copy(row, row + ppu::WIDTH, frame_.pixels.begin() + y * ppu::WIDTH);
    }
    ++frames_presented_;
    return true;
}

// Fast-forwards a branch-to-self loop. The first call at a PC only records a probe. A later call
// that finds no event ran in between measures the cost of one iteration in `each`. Later calls
// then jump the cycle count ahead by whole iterations so that it stays below min(next_event,
// limit). Example: cycles 1000, each 6, end 1100: (1100 - 1 - 1000) / 6 = 16 iterations, so cycles
// becomes 1096 and the real loop reaches the event itself.
void Gba::skip_idle_loop(uint64_t limit) {
    Cpu& cpu = machine_->cpu;
    bus::Bus& bus = machine_->bus;
    bus::IdleProbe& probe = bus.idle_probe;
    bool self_branch = cpu.thumb() ? cpu.pipeline[0] == 0xE7FE : cpu.pipeline[0] == 0xEAFFFFFE;
    // A halt, a pending DMA, an unmasked interrupt line, or the stub's BIOS entry point all throw
    // the probe away, because the loop would not simply repeat.
    if (!self_branch || bus.halted || bus.dma_pending || (bus.irq.line && !(cpu.cpsr & emu_arm::psr::I)) ||
        (hle_bios_ && cpu.registers[15] == 0x10)) {
        probe = {};
        return;
    }
    bus::AccessState access = bus.access_state();
    uint32_t pc = cpu.registers[15];
    // The first fetch of an iteration is sequential or not as the instruction before left it.
    bool same_loop = probe.valid && probe.pc == pc && probe.sequential == cpu.sequential &&
                     probe.waitcnt == bus.waitcnt && probe.access == access;
    if (!same_loop) {
        probe = {true, pc, cpu.sequential, bus.waitcnt, bus.cycles, bus.next_event, access, 0};
        return;
    }
    // An iteration that ran no event and left the bus as it found it costs the same every time and
    // changes nothing else: the ones that end before the next event (and the limit) only add their
    // cycles.
    if (!probe.each && probe.next_event == bus.next_event && bus.cycles < bus.next_event)
        probe.each = bus.cycles - probe.cycles;
    uint64_t end = std::min(bus.next_event, limit);
    if (probe.each && end > bus.cycles) bus.cycles += (end - 1 - bus.cycles) / probe.each * probe.each;
    // The probe is re-based on every call, so the next call compares against the cycles and event
    // time as they are now.
    probe.cycles = bus.cycles;
    probe.next_event = bus.next_event;
}

// Runs one instruction, or one idle slice while halted. A halted CPU with a pending request wakes,
// passes one cycle, and then executes. Without a request it runs DMA, or idles to the next event
// if no DMA ran, and returns without executing.
void Gba::step() {
    Cpu& cpu = machine_->cpu;
    bus::Bus& bus = machine_->bus;
    if (bus.halted) {
        if (bus.irq.requested) {
            bus.halted = false;
            bus.pass(1);
        } else {
            if (!bus.run_dma()) bus.idle_to_next_event();
            present_if_ready();
            return;
        }
    }
    // Under the stub BIOS, reaching 0x10 with mode bits 0x13 is handled by bios::call in place of
    // fetching from the stub.
    if (hle_bios_ && cpu.registers[15] == 0x10 && (cpu.cpsr & 0x3F) == 0x13) {
        bios::call(cpu, bus);
    } else {
        // The interrupt line is copied into the CPU before every instruction, so the CPU sees the
        // line as the last event left it.
        cpu.irq_line = bus.irq.line;
        cpu.step(bus);
    }
    present_if_ready();
}

// Works like step, then reports a stop in a fixed order: a hit from the CPU itself, then a single
// step on this CPU, then a breakpoint at the new PC. A halted idle slice returns no stop without
// checking any of them.
std::optional<emu_core::debug::DebugStop> Gba::step_checked(size_t cpu_index, const emu_core::debug::Stops& stops) {
    Cpu& cpu = machine_->cpu;
    bus::Bus& bus = machine_->bus;
    if (bus.halted) {
        if (bus.irq.requested) {
            bus.halted = false;
            bus.pass(1);
        } else {
            if (!bus.run_dma()) bus.idle_to_next_event();
            present_if_ready();
            return std::nullopt;
        }
    }
    std::optional<emu_core::debug::DebugStop> hit;
    if (hle_bios_ && cpu.registers[15] == 0x10 && (cpu.cpsr & 0x3F) == 0x13) {
        bios::call(cpu, bus);
    } else {
        cpu.irq_line = bus.irq.line;
        hit = cpu.step_checked(bus, stops, cpu_index);
    }
    present_if_ready();
    if (hit) return hit;
    if (stops.step && *stops.step == cpu_index) {
        emu_core::debug::DebugStop s;
        s.cpu = cpu_index;
        s.hit = emu_core::debug::DebugStop::Hit::Step;
        return s;
    }
    // The breakpoint test runs after execution, so it reports the instruction that is about to run
    // next.
    if (stops.has_breakpoint(cpu_index, cpu.pc())) {
        emu_core::debug::DebugStop s;
        s.cpu = cpu_index;
        s.hit = emu_core::debug::DebugStop::Hit::AtBreakpoint;
        return s;
    }
    return std::nullopt;
}

emu_core::CoreInfo Gba::info() const {
    emu_core::CoreInfo i;
    i.screens = {{240, 160}};
    i.players = 1;
    i.clock_hz = 16777216;
    i.cycles_per_frame = CYCLES_PER_FRAME;
    i.sample_rate = 32768;
    i.state_version = STATE_VERSION;
    i.system = emu_core::System::Gba;
    return i;
}

void Gba::set_keys(const emu_core::PlayerInput* input) {
    bus::Bus& bus = machine_->bus;
    // KEYINPUT is active-low: pressed buttons read as 0 bits. Example: bits 0x001 give ~0x001 &
    // 0x3FF = 0x3FE. No input reads as 0x3FF, with every key released.
    bus.keyinput = input ? static_cast<uint16_t>(~input->buttons.bits & 0x3FF) : 0x3FF;
    // The keypad interrupt condition is checked again each time the keys change.
    bus.check_keypad_interrupt();
}

// Runs until CYCLES_PER_FRAME cycles have passed or one frame has been presented, whichever comes
// first, and then drains the audio samples produced meanwhile. Only the first player's input is
// used.
void Gba::run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) {
    set_keys(inputs.empty() ? nullptr : &inputs[0]);
    bus::Bus& bus = machine_->bus;
    uint64_t start = bus.cycles;
    uint64_t presented = frames_presented_;
    uint64_t end = start + CYCLES_PER_FRAME;
    Cpu& cpu = machine_->cpu;
    while (bus.cycles < end && frames_presented_ == presented) {
        // A halt with no request and no finished picture is handled here, without stepping the
        // CPU.
        if (bus.halted && !bus.irq.requested && !bus.ppu.frame_ready) {
            // Halted: from event to event (or DMA to DMA) until a request wakes the processor.
            bus.idle_probe = {};
            do {
                if (!bus.run_dma()) bus.idle_to_next_event();
            } while (bus.halted && !bus.irq.requested && !bus.ppu.frame_ready && bus.cycles < end);
            if (bus.ppu.frame_ready) present_if_ready();
            continue;
        }
        // A halt that has a request, or a picture waiting to be presented, is left to step, which
        // wakes the CPU and presents the picture.
        if (bus.halted || bus.ppu.frame_ready) {
            bus.idle_probe = {};
            step();
            continue;
        }
        // The same steps as `step`, with the rare cases left to it. The interrupt line and the
        // finished picture change only when events run, so instructions run back to back until
        // then, until the processor halts or the frame's cycles are spent.
        cpu.irq_line = bus.irq.line;
        // events_ran is cleared so that the inner loop stops as soon as any event runs, since only
        // an event can change the line or the picture.
        bus.events_ran = false;
        do {
            // The probe is fed only while the next instruction is a self-branch; any other
            // instruction clears it, so a stale measurement is never reused.
            if (cpu.pipeline[0] == 0xEAFFFFFE || cpu.pipeline[0] == 0xE7FE) skip_idle_loop(end);
            else if (bus.idle_probe.valid) bus.idle_probe = {};
            // The batch ends after a BIOS call, so the outer loop looks at the halt and frame
            // state again.
            if (cpu.registers[15] == 0x10 && hle_bios_ && (cpu.cpsr & 0x3F) == 0x13) [[unlikely]] {
                bios::call(cpu, bus);
                break;
            }
            cpu.step_inline(bus);
        } while (!bus.events_ran && !bus.halted && bus.cycles < end);
        if (bus.ppu.frame_ready) present_if_ready();
    }
    bus.apu.drain_samples(audio);
}

// Rebuilds the Machine from scratch but keeps the cartridge, the ROM patches and the BIOS image.
// The cartridge clock is first brought up to date.
void Gba::reset() {
    bus::Bus& old = machine_->bus;
    emu_gba_cart::cartridge::Cartridge cart = std::move(old.cart);
    if (cart.rtc) {
        auto& r = *cart.rtc;
        // The RTC advances by the cycles since synced_at, at 2^24 cycles per second. Example:
        // fraction 0x800000 plus elapsed 0x1800000 gives 0x2000000, so seconds goes up by 2 and
        // the fraction becomes 0.
        uint64_t elapsed = old.cycles > r.synced_at ? old.cycles - r.synced_at : 0;
        uint64_t total = r.cycle_fraction + elapsed;
        // If the sum wraps, it is clamped to the largest value instead.
        if (total < r.cycle_fraction) total = UINT64_MAX;
        r.seconds += static_cast<int64_t>(total >> 24);
        r.cycle_fraction = total & 0xFFFFFF;
        r.synced_at = 0;
    }
    auto patches = std::move(old.patches);
    auto bios_image = std::move(old.bios);
    auto fresh = std::make_unique<Machine>();
    fresh->bus = bus::Bus::create(std::move(cart), std::move(bios_image));
    fresh->bus.patches = std::move(patches);
    machine_ = std::move(fresh);
    power_on();
}

void Gba::save_state(std::vector<uint8_t>& out) const {
    emu_core::payload::Append a(out);
    machine_->save(a);
}

namespace {
// Reads the CPU and then the bus. Returns null once the reader reports a failure, so a
// half-decoded machine is never returned.
std::unique_ptr<Machine> decode_machine(emu_core::payload::Reader& in) {
    auto m = std::make_unique<Machine>();
    auto cpu = Cpu::load(in);
    if (!cpu || in.failed()) return nullptr;
    m->cpu = std::move(*cpu);
    m->bus = bus::Bus::load(in);
    if (in.failed()) return nullptr;
    return m;
}
}  // namespace

// The new bus takes the media from the bus it replaces. The whole picture is then copied, since
// the row flags do not describe frame_ for a loaded state.
void Gba::install(std::unique_ptr<Machine> m) {
    m->bus.take_media_from(machine_->bus);
    machine_ = std::move(m);
    refresh_frame();
}

void Gba::refresh_frame() {
    auto& ppu = machine_->bus.ppu;
    std::copy(ppu.picture.begin(), ppu.picture.end(), frame_.pixels.begin());
    ppu.rows_changed.fill(false);
}

emu_core::Result<void, StateError> Gba::load_state(std::span<const uint8_t> payload) {
    emu_core::payload::Reader in(payload);
    auto m = decode_machine(in);
    // Decode failure and trailing bytes (finish) are rejected, and so is a failed fits check. All
    // of this happens before install, so a bad payload leaves the running machine untouched.
    if (!m || !in.finish()) return emu_core::err(StateError::malformed("not a Game Boy Advance state"));
    if (auto e = m->bus.fits()) return emu_core::err(StateError::malformed(*e));
    install(std::move(m));
    return emu_core::ok;
}

std::optional<uint64_t> Gba::backup_generation(uint32_t index) const {
    // Only backup index 0 exists, and only when the cartridge has backup memory.
    if (index != 0 || !machine_->bus.cart.has_backup()) return std::nullopt;
    return machine_->bus.cart.generation;
}

void Gba::save_backup(uint32_t index, std::vector<uint8_t>& out) const {
    if (index != 0 || !machine_->bus.cart.has_backup()) return;
    const auto& d = machine_->bus.cart.backup.data;
    out.insert(out.end(), d.begin(), d.end());
}

// Only player 0 is accepted. The address's top byte picks EWRAM (mirrored every 256 KiB) or IWRAM
// (every 32 KiB). The two KEYINPUT bytes are also readable; every other address gives nullopt.
std::optional<uint8_t> Gba::peek(uint32_t player, uint32_t address) const {
    if (player != 0) return std::nullopt;
    const bus::Bus& bus = machine_->bus;
    switch (address >> 24) {
        case 0x02: return bus.ewram[address & 0x3FFFF];
        case 0x03: return bus.iwram[address & 0x7FFF];
        default: break;
    }
    if (address == io::BASE + io::KEYINPUT) return static_cast<uint8_t>(bus.keyinput);
    if (address == io::BASE + io::KEYINPUT + 1) return static_cast<uint8_t>(bus.keyinput >> 8);
    return std::nullopt;
}

// Only the two work RAMs can be poked; any other region returns false and writes nothing.
bool Gba::poke(uint32_t player, uint32_t address, uint8_t value) {
    if (player != 0) return false;
    bus::Bus& bus = machine_->bus;
    switch (address >> 24) {
        case 0x02: bus.ewram[address & 0x3FFFF] = value; return true;
        case 0x03: bus.iwram[address & 0x7FFF] = value; return true;
        default: return false;
    }
}

bool Gba::poke_io_16(uint32_t player, uint32_t address, uint16_t value) {
    if (player != 0 || address < io::BASE) return false;
    // The address is aligned down to a halfword. The offset must leave room for both bytes, and
    // POSTFLG is refused.
    uint32_t off = (address & ~1u) - io::BASE;
    if (off >= io::SIZE - 1 || off == io::POSTFLG) return false;
    machine_->bus.write_io_16(off, value);
    return true;
}

// Replaces the patch list. Only addresses from 0x08000000 to 0x0DFFFFFF are kept, masked to 25
// bits so that mirrors meet. Example: 0x0A000010 is stored as 0x10.
void Gba::set_rom_patches(uint32_t player, std::vector<emu_core::RomPatch> patches) {
    if (player != 0) return;
    auto& list = machine_->bus.patches;
    list.clear();
    for (auto& p : patches) {
        if (p.address < 0x08000000 || p.address > 0x0DFFFFFF) continue;
        p.address &= 0x1FFFFFF;
        list.push_back(p);
    }
    // Patched ROM is no longer plain memory to fetch from.
    machine_->cpu.forget_code_pages();
}

std::optional<std::span<const uint8_t>> Gba::memory(uint32_t selector) const {
    // Selector 0 gives nothing; any other selector gives the whole of VRAM.
    if (selector == 0) return std::nullopt;
    return std::span<const uint8_t>(machine_->bus.ppu.vram);
}

}  // namespace emu_gba
