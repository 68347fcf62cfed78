// The debugger's view of the machine.

#include <algorithm>

#include "emu_arm/describe.hpp"
#include "emu_arm/disasm.hpp"
#include "emu_gba/gba.hpp"
#include "fmt/format.h"
#include "io_registers.hpp"
#include "machine.hpp"

namespace emu_gba {

namespace dbg = emu_core::debug;

std::vector<std::pair<std::string, uint32_t>> Gba::cpus() const { return {{"ARM7TDMI", 0}}; }

// The PC row is overwritten with `cpu.pc()`, so it agrees with `Gba::pc`.
std::vector<dbg::Register> Gba::registers(size_t) const {
    auto rows = machine_->cpu.named_registers();
    for (auto& r : rows)
        if (r.name == "PC") r.value = machine_->cpu.pc();
    return rows;
}

std::string Gba::status(size_t) const {
    std::string s = emu_arm::describe::describe_psr(machine_->cpu.cpsr);
    if (machine_->bus.halted) s += "  halted";
    if (hle_bios_) s += "  HLE BIOS";
    return s;
}

uint32_t Gba::pc(size_t) const { return machine_->cpu.pc(); }

// Reads one byte for the debugger without any timing, DMA or open-bus effects. It returns nullopt
// where the byte has no fixed backing.
std::optional<uint8_t> Gba::read(size_t, uint32_t a) const {
    const bus::Bus& bus = machine_->bus;
    switch (a >> 24) {
        case 0x00:
            // BIOS bytes are served only below 0x4000, and RAM addresses wrap with their mirror
            // masks.
            if (a < 0x4000) return bus.bios[a];
            return std::nullopt;
        case 0x02: return bus.ewram[a & 0x3FFFF];
        case 0x03: return bus.iwram[a & 0x7FFF];
        case 0x04: {
            if (a - io::BASE >= io::SIZE) return std::nullopt;
            // Uses `read_io_16` where it gives a value, else the stored io bytes. The low address
            // bit then picks the low or high byte.
            uint32_t off = (a - io::BASE) & ~1u;
            auto v = bus.read_io_16(off);
            uint16_t h = v ? *v : static_cast<uint16_t>(bus.io[off] | (bus.io[off + 1] << 8));
            return static_cast<uint8_t>(h >> (8 * (a & 1)));
        }
        case 0x05: return bus.ppu.palette[a & 0x3FF];
        case 0x06: {
            uint32_t off = a & 0x1FFFF;
            // The top 32 KiB of the 128 KiB window folds back onto the 32 KiB below it. For
            // example, 0x0601A000 gives 0x1A000, then 0x12000.
            if (off >= 0x18000) off -= 0x8000;
            return bus.ppu.vram[off];
        }
        case 0x07: return bus.ppu.oam[a & 0x3FF];
        case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: {
            const auto& cart = bus.cart;
            // With EEPROM, region 0x0D reads nothing when the ROM is at most 16 MiB, and otherwise
            // only its last 256 bytes read nothing.
            if (cart.backup.kind == emu_gba_cart::backup::Kind::Eeprom && (a >> 24) == 0x0D &&
                (cart.rom.size() <= 0x1000000 || a >= 0x0DFFFF00))
                return std::nullopt;
            uint32_t off = a & 0x1FFFFFE;
            uint16_t h = cart.rom_16(a);
            uint8_t lo = static_cast<uint8_t>(h), hi = static_cast<uint8_t>(h >> 8);
            uint8_t nlo = lo, nhi = hi;
            bool dl = false, dh = false;
            // For each byte of the halfword, the first patch at that offset whose compare value,
            // if any, matches the original byte wins.
            for (const auto& p : bus.patches) {
                if (!dl && p.address == off && (!p.compare || *p.compare == lo)) nlo = p.value, dl = true;
                if (!dh && p.address == off + 1 && (!p.compare || *p.compare == hi)) nhi = p.value, dh = true;
            }
            return (a & 1) ? nhi : nlo;
        }
        case 0x0E: case 0x0F: return bus.cart.read_backup(a);
        default: return std::nullopt;
    }
}

// Writes only RAM, palette, VRAM and OAM. Any other address is left untouched and reports false.
bool Gba::write(size_t, uint32_t a, uint8_t v) {
    bus::Bus& bus = machine_->bus;
    switch (a >> 24) {
        case 0x02: bus.ewram[a & 0x3FFFF] = v; return true;
        case 0x03: bus.iwram[a & 0x7FFF] = v; return true;
        case 0x05: bus.ppu.palette[a & 0x3FF] = v; return true;
        case 0x06: {
            uint32_t off = a & 0x1FFFF;
            if (off >= 0x18000) off -= 0x8000;
            bus.ppu.vram[off] = v;
            return true;
        }
        case 0x07: bus.ppu.oam[a & 0x3FF] = v; return true;
        default: return false;
    }
}

dbg::Instruction Gba::disassemble(size_t cpu, uint32_t address) const {
    // The alignment and decoder follow the current CPU state bit, not the kind of code at the
    // address.
    bool thumb = machine_->cpu.cpsr & emu_arm::psr::T;
    uint32_t at = address & (thumb ? ~1u : ~3u);
    uint8_t b[4];
    // Unreadable bytes read as 0, and Thumb decoding gets the next halfword as well for
    // instructions two halfwords long.
    for (int i = 0; i < 4; ++i) b[i] = read(cpu, at + i).value_or(0);
    emu_arm::disasm::Disassembly d;
    if (thumb)
        d = emu_arm::disasm::disassemble_thumb(at, static_cast<uint16_t>(b[0] | (b[1] << 8)),
                                               static_cast<uint16_t>(b[2] | (b[3] << 8)));
    else
        d = emu_arm::disasm::disassemble_arm(at, b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24));
    dbg::Instruction ins;
    // Shows at most 4 bytes, or fewer when the instruction is shorter.
    ins.bytes.assign(b, b + std::min<uint32_t>(d.length, 4));
    ins.text = d.text;
    ins.address = at;
    ins.call = d.call;
    return ins;
}

std::vector<dbg::IoRegister> Gba::io_registers(size_t cpu) const {
    std::vector<dbg::IoRegister> rows;
    for (const auto& row : io::REGISTERS) {
        uint32_t address = io::BASE + row.offset;
        uint32_t value = 0;
        bool ok = true;
        // A register is listed only if every one of its bytes is readable.
        for (uint32_t i = 0; i < row.bits / 8; ++i) {
            auto b = read(cpu, address + i);
            if (!b) {
                ok = false;
                break;
            }
            value |= uint32_t{*b} << (8 * i);
        }
        if (ok) rows.push_back({row.name, address, row.bits, value});
    }
    return rows;
}

std::vector<dbg::ScheduledEvent> Gba::events(size_t) const {
    const bus::Bus& bus = machine_->bus;
    std::vector<dbg::ScheduledEvent> out;
    for (const auto& e : bus.events.sorted())
        out.push_back({e.event.debug_text(), e.time > bus.cycles ? e.time - bus.cycles : 0});
    return out;
}

dbg::RunResult Gba::run_until(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio,
                              const dbg::Stops& stops) {
    set_keys(inputs.empty() ? nullptr : &inputs[0]);
    bus::Bus& bus = machine_->bus;
    uint64_t start = bus.cycles;
    uint64_t presented = frames_presented_;
    dbg::RunResult result;
    // Steps for at most one frame's worth of cycles. The loop ends early when a frame is
    // presented, with `stop` recorded even if empty.
    while (bus.cycles - start < CYCLES_PER_FRAME) {
        auto stop = step_checked(0, stops);
        if (frames_presented_ != presented) {
            result.stop = stop;
            break;
        }
        // A stop that lands mid-frame returns at once, without draining audio, and reports the
        // frame as unfinished. A stop on or past the budget counts as finishing the frame.
        if (stop) {
            if (bus.cycles - start >= CYCLES_PER_FRAME) {
                result.stop = stop;
                break;
            }
            result.stop = stop;
            result.frame_finished = false;
            return result;
        }
    }
    // Audio is handed out only when the frame counts as finished.
    bus.apu.drain_samples(audio);
    result.frame_finished = true;
    return result;
}

}  // namespace emu_gba
