// The debugger's view of the machine.

#include <algorithm>

#include "emu_arm/describe.hpp"
#include "emu_arm/disasm.hpp"
#include "emu_gba/gba.hpp"
#include "fmt/format.h"
#include "machine.hpp"

namespace emu_gba {

namespace dbg = emu_core::debug;

namespace {

struct IoRow {
    const char* name;
    uint32_t address;
    uint32_t bits;
};

constexpr IoRow IO_TABLE[] = {
    {"DISPCNT", 0x04000000, 16},     {"GREENSWP", 0x04000002, 16},    {"DISPSTAT", 0x04000004, 16},
    {"VCOUNT", 0x04000006, 16},      {"BG0CNT", 0x04000008, 16},      {"BG1CNT", 0x0400000A, 16},
    {"BG2CNT", 0x0400000C, 16},      {"BG3CNT", 0x0400000E, 16},      {"BG0HOFS", 0x04000010, 16},
    {"BG0VOFS", 0x04000012, 16},     {"BG1HOFS", 0x04000014, 16},     {"BG1VOFS", 0x04000016, 16},
    {"BG2HOFS", 0x04000018, 16},     {"BG2VOFS", 0x0400001A, 16},     {"BG3HOFS", 0x0400001C, 16},
    {"BG3VOFS", 0x0400001E, 16},     {"BG2PA", 0x04000020, 16},       {"BG2PB", 0x04000022, 16},
    {"BG2PC", 0x04000024, 16},       {"BG2PD", 0x04000026, 16},       {"BG2X", 0x04000028, 32},
    {"BG2Y", 0x0400002C, 32},        {"BG3PA", 0x04000030, 16},       {"BG3PB", 0x04000032, 16},
    {"BG3PC", 0x04000034, 16},       {"BG3PD", 0x04000036, 16},       {"BG3X", 0x04000038, 32},
    {"BG3Y", 0x0400003C, 32},        {"WIN0H", 0x04000040, 16},       {"WIN1H", 0x04000042, 16},
    {"WIN0V", 0x04000044, 16},       {"WIN1V", 0x04000046, 16},       {"WININ", 0x04000048, 16},
    {"WINOUT", 0x0400004A, 16},      {"MOSAIC", 0x0400004C, 16},      {"BLDCNT", 0x04000050, 16},
    {"BLDALPHA", 0x04000052, 16},    {"BLDY", 0x04000054, 16},        {"SOUND1CNT_L", 0x04000060, 16},
    {"SOUND1CNT_H", 0x04000062, 16}, {"SOUND1CNT_X", 0x04000064, 16}, {"SOUND2CNT_L", 0x04000068, 16},
    {"SOUND2CNT_H", 0x0400006C, 16}, {"SOUND3CNT_L", 0x04000070, 16}, {"SOUND3CNT_H", 0x04000072, 16},
    {"SOUND3CNT_X", 0x04000074, 16}, {"SOUND4CNT_L", 0x04000078, 16}, {"SOUND4CNT_H", 0x0400007C, 16},
    {"SOUNDCNT_L", 0x04000080, 16},  {"SOUNDCNT_H", 0x04000082, 16},  {"SOUNDCNT_X", 0x04000084, 16},
    {"SOUNDBIAS", 0x04000088, 16},   {"FIFO_A", 0x040000A0, 32},      {"FIFO_B", 0x040000A4, 32},
    {"DMA0SAD", 0x040000B0, 32},     {"DMA0DAD", 0x040000B4, 32},     {"DMA0CNT_L", 0x040000B8, 16},
    {"DMA0CNT_H", 0x040000BA, 16},   {"DMA1SAD", 0x040000BC, 32},     {"DMA1DAD", 0x040000C0, 32},
    {"DMA1CNT_L", 0x040000C4, 16},   {"DMA1CNT_H", 0x040000C6, 16},   {"DMA2SAD", 0x040000C8, 32},
    {"DMA2DAD", 0x040000CC, 32},     {"DMA2CNT_L", 0x040000D0, 16},   {"DMA2CNT_H", 0x040000D2, 16},
    {"DMA3SAD", 0x040000D4, 32},     {"DMA3DAD", 0x040000D8, 32},     {"DMA3CNT_L", 0x040000DC, 16},
    {"DMA3CNT_H", 0x040000DE, 16},   {"TM0CNT_L", 0x04000100, 16},    {"TM0CNT_H", 0x04000102, 16},
    {"TM1CNT_L", 0x04000104, 16},    {"TM1CNT_H", 0x04000106, 16},    {"TM2CNT_L", 0x04000108, 16},
    {"TM2CNT_H", 0x0400010A, 16},    {"TM3CNT_L", 0x0400010C, 16},    {"TM3CNT_H", 0x0400010E, 16},
    {"SIOMULTI0", 0x04000120, 16},   {"SIOMULTI1", 0x04000122, 16},   {"SIOMULTI2", 0x04000124, 16},
    {"SIOMULTI3", 0x04000126, 16},   {"SIOCNT", 0x04000128, 16},      {"SIOMLT_SEND", 0x0400012A, 16},
    {"KEYINPUT", 0x04000130, 16},    {"KEYCNT", 0x04000132, 16},      {"RCNT", 0x04000134, 16},
    {"JOYCNT", 0x04000140, 16},      {"JOY_RECV", 0x04000150, 32},    {"JOY_TRANS", 0x04000154, 32},
    {"JOYSTAT", 0x04000158, 16},     {"IE", 0x04000200, 16},          {"IF", 0x04000202, 16},
    {"WAITCNT", 0x04000204, 16},     {"IME", 0x04000208, 16},         {"POSTFLG", 0x04000300, 8},
    {"HALTCNT", 0x04000301, 8},
};
static_assert(std::size(IO_TABLE) == 97);

}  // namespace

std::vector<std::pair<std::string, uint32_t>> Gba::cpus() const { return {{"ARM7TDMI", 0}}; }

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

std::optional<uint8_t> Gba::read(size_t, uint32_t a) const {
    const bus::Bus& bus = machine_->bus;
    switch (a >> 24) {
        case 0x00:
            if (a < 0x4000) return bus.bios[a];
            return std::nullopt;
        case 0x02: return bus.ewram[a & 0x3FFFF];
        case 0x03: return bus.iwram[a & 0x7FFF];
        case 0x04: {
            if (a & 0x00FFFC00) return std::nullopt;
            uint32_t off = a & 0x3FE;
            auto v = bus.read_io_16(off);
            uint16_t h = v ? *v : static_cast<uint16_t>(bus.io[off] | (bus.io[off + 1] << 8));
            return static_cast<uint8_t>(h >> (8 * (a & 1)));
        }
        case 0x05: return bus.ppu.palette[a & 0x3FF];
        case 0x06: {
            uint32_t off = a & 0x1FFFF;
            if (off >= 0x18000) off -= 0x8000;
            return bus.ppu.vram[off];
        }
        case 0x07: return bus.ppu.oam[a & 0x3FF];
        case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: {
            const auto& cart = bus.cart;
            if (cart.backup.kind == emu_gba_cart::backup::Kind::Eeprom && (a >> 24) == 0x0D &&
                (cart.rom.size() <= 0x1000000 || a >= 0x0DFFFF00))
                return std::nullopt;
            uint32_t off = a & 0x1FFFFFE;
            uint16_t h = cart.rom_16(a);
            uint8_t lo = static_cast<uint8_t>(h), hi = static_cast<uint8_t>(h >> 8);
            uint8_t nlo = lo, nhi = hi;
            bool dl = false, dh = false;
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
    bool thumb = machine_->cpu.cpsr & emu_arm::psr::T;
    uint32_t at = address & (thumb ? ~1u : ~3u);
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = read(cpu, at + i).value_or(0);
    emu_arm::disasm::Disassembly d;
    if (thumb)
        d = emu_arm::disasm::disassemble_thumb(at, static_cast<uint16_t>(b[0] | (b[1] << 8)),
                                               static_cast<uint16_t>(b[2] | (b[3] << 8)));
    else
        d = emu_arm::disasm::disassemble_arm(at, b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24));
    dbg::Instruction ins;
    ins.bytes.assign(b, b + std::min<uint32_t>(d.length, 4));
    ins.text = d.text;
    ins.address = at;
    ins.call = d.call;
    return ins;
}

std::vector<dbg::IoRegister> Gba::io_registers(size_t cpu) const {
    std::vector<dbg::IoRegister> rows;
    for (const auto& row : IO_TABLE) {
        uint32_t value = 0;
        bool ok = true;
        for (uint32_t i = 0; i < row.bits / 8; ++i) {
            auto b = read(cpu, row.address + i);
            if (!b) {
                ok = false;
                break;
            }
            value |= uint32_t{*b} << (8 * i);
        }
        if (ok) rows.push_back({row.name, row.address, row.bits, value});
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
    while (bus.cycles - start < CYCLES_PER_FRAME) {
        auto stop = step_checked(0, stops);
        if (frames_presented_ != presented) {
            result.stop = stop;
            break;
        }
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
    bus.apu.drain_samples(audio);
    result.frame_finished = true;
    return result;
}

}  // namespace emu_gba
