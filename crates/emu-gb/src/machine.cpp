/*
 * Builds a Machine either at power-on or from a save-state record, and writes that record.
 * power_on points the bus at the processor's program counter. It then either maps a boot ROM or
 * sets the register values a finished boot would leave, and seeds the timer, PPU, APU and sound
 * registers. For DmgOnCgb it also loads the chosen compatibility palettes into colour RAM. save
 * and load walk the same fields in the same order, so a field added to one has to go into the
 * other at the same position. load checks ranges as it reads and returns null once the reader has
 * failed.
 */
#include "machine.hpp"

#include <cmath>

#include "compat_palettes.hpp"

namespace emu_gb {

std::unique_ptr<Machine> Machine::power_on(Model model, uint8_t dmg_colors, uint8_t dmg_combo,
                                           cartridge::Cartridge cartridge,
                                           std::shared_ptr<const std::vector<uint8_t>> boot_rom) {
    auto m = std::make_unique<Machine>();
    // The bus keeps a raw pointer to cpu.pc. The Machine sits on the heap behind a unique_ptr, so
    // that address stays put for as long as the Machine lives.
    m->bus.processor_pc = &m->cpu.pc;
    const auto& rom = cartridge.rom();
    auto colours = compat_palettes::choose(rom, dmg_colors, dmg_combo);
    cpu::Cpu& c = m->cpu;
    bus::Bus& b = m->bus;
    // With a boot ROM the registers are left as constructed, and boot_mapped makes the bus show
    // the boot ROM.
    if (boot_rom) {
        b.boot_mapped = true;
    } else {
        c.pc = 0x0100;
        c.sp = 0xFFFE;
        switch (model) {
        case Model::Dmg:
            c.a = 0x01; c.f = 0xB0; c.b = 0x00; c.c = 0x13; c.d = 0x00; c.e = 0xD8; c.h = 0x01; c.l = 0x4D;
            break;
        case Model::Cgb:
            c.a = 0x11; c.f = 0x80; c.b = 0x00; c.c = 0x00; c.d = 0xFF; c.e = 0x56; c.h = 0x00; c.l = 0x0D;
            break;
        case Model::DmgOnCgb: {
            // B holds the title sum only for maker-licensed cartridges, otherwise 0. Sums 0x43 and
            // 0x58 give HL = 0x991A; every other sum gives HL = 0x007C.
            uint8_t sum = compat_palettes::maker_licensed(rom) ? compat_palettes::title_sum(rom) : 0;
            c.a = 0x11; c.f = 0x80; c.b = sum; c.c = 0x00; c.d = 0x00; c.e = 0x08;
            if (sum == 0x43 || sum == 0x58) { c.h = 0x99; c.l = 0x1A; }
            else { c.h = 0x00; c.l = 0x7C; }
            break;
        }
        }
    }
    b.boot_rom = std::move(boot_rom);
    b.model = model;
    // The timer's internal counter starts one value apart for Dmg and for both colour models.
    b.timer.counter = model == Model::Dmg ? 0xABC8 : 0xABCC;
    b.serial.model = model;
    b.ppu = ppu::Ppu::after_boot(model);
    b.apu = apu::Apu(model);
    static constexpr std::pair<uint8_t, uint8_t> kSound[] = {
        {0x10, 0x80}, {0x11, 0xBF}, {0x12, 0xF3}, {0x13, 0xFF}, {0x14, 0x3F}, {0x16, 0x3F},
        {0x18, 0xFF}, {0x19, 0x3F}, {0x1A, 0x7F}, {0x1B, 0xFF}, {0x1C, 0x9F}, {0x1D, 0xFF},
        {0x1E, 0x3F}, {0x20, 0xFF}, {0x23, 0x3F}, {0x24, 0x77}, {0x25, 0xF3},
    };
    // The pairs go through psg.write in table order, so each write has its normal effect on the
    // sound unit. Channel 1 is then forced on.
    for (auto [reg, value] : kSound) b.apu.psg.write(reg, value);
    b.apu.psg.pulse[0].enabled = true;
    b.cartridge = std::move(cartridge);
    if (model == Model::DmgOnCgb && colours) {
        // Stores each of four 16-bit colours low byte first. For example, colour 2 lands at at+4
        // and at+5.
        auto put = [](std::array<uint8_t, 64>& ram, size_t at, const compat_palettes::Set& set) {
            for (size_t i = 0; i < 4; ++i) {
                ram[at + 2 * i] = static_cast<uint8_t>(set[i]);
                ram[at + 2 * i + 1] = static_cast<uint8_t>(set[i] >> 8);
            }
        };
        put(b.ppu.bg_palettes, 0, colours->bg);
        put(b.ppu.obj_palettes, 0, colours->obj0);
        // OBJ palette 1 begins at byte 8, right after the four two-byte colours of OBJ palette 0.
        put(b.ppu.obj_palettes, 8, colours->obj1);
        // Tells the PPU its palette RAM changed so its cached colour tables follow.
        b.ppu.palettes_changed();
    }
    return m;
}

void Machine::save(emu_core::payload::Append& o) const {
    const cpu::Cpu& c = cpu;
    for (uint8_t r : {c.a, c.f, c.b, c.c, c.d, c.e, c.h, c.l}) o.u8(r);
    o.u16(c.sp);
    o.u16(c.pc);
    o.boolean(c.ime);
    o.u8(c.ei_delay);
    o.boolean(c.halted);
    o.boolean(c.halt_bug);
    o.boolean(c.locked);

    const bus::Bus& b = bus;
    o.variant(static_cast<uint32_t>(b.model));
    b.cartridge.save(o);
    o.boolean(b.boot_mapped);
    o.bytes(b.wram);
    o.u8(b.wram_bank);
    o.bytes(b.hram);
    const auto& t = b.timer;
    o.u16(t.counter);
    o.u8(t.tima);
    o.u8(t.tma);
    o.u8(t.tac);
    o.boolean(t.overflow);
    o.boolean(t.reloaded);
    o.boolean(t.reloaded_now);
    b.ppu.save(o);
    b.apu.psg.save(o);
    o.i32(b.apu.sum.first);
    o.i32(b.apu.sum.second);
    o.u32(b.apu.count);
    o.u32(b.apu.phase);
    o.f32(b.apu.highpass.first);
    o.f32(b.apu.highpass.second);
    o.u8(b.joypad.select);
    o.u8(b.joypad.buttons);
    o.u8(b.joypad.directions);
    const auto& s = b.serial;
    o.variant(static_cast<uint32_t>(s.model));
    o.u8(s.sb);
    o.u8(s.sc);
    o.u16(s.countdown);
    o.u8(s.incoming);
    // An optional value is written as a presence tag, followed by the value only when it is
    // present.
    o.tag(s.out_byte.has_value());
    if (s.out_byte) o.u8(*s.out_byte);
    o.u8(b.interrupt_flag);
    o.u8(b.interrupt_enable);
    const auto& d = b.oam_dma;
    o.u8(d.dma_register);
    o.tag(d.source.has_value());
    if (d.source) o.u16(*d.source);
    o.tag(d.pending_source.has_value());
    if (d.pending_source) o.u16(*d.pending_source);
    o.tag(d.bus_byte.has_value());
    if (d.bus_byte) o.u8(*d.bus_byte);
    o.boolean(d.bus_vram);
    o.u16(b.hdma.source);
    o.u16(b.hdma.dest);
    o.u8(b.hdma.blocks);
    o.boolean(b.hdma.hblank);
    o.boolean(b.double_speed);
    o.boolean(b.speed_armed);
    o.u8(b.reg_ff72);
    o.u8(b.reg_ff73);
    o.u8(b.reg_ff74);
    o.u8(b.reg_ff75);
    o.u8(b.rp);
    o.u64(b.cycles);
}

namespace {

// An OAM DMA address is a source only when its low byte lies within the 160-byte OAM.
bool dma_source_ok(const std::optional<uint16_t>& a) { return !a || (*a & 0xFF) <= 0x9F; }

}  // namespace

std::unique_ptr<Machine> Machine::load(emu_core::payload::Reader& r) {
    auto m = std::make_unique<Machine>();
    // A freshly built Machine has to point its bus at its own cpu.pc again.
    m->bus.processor_pc = &m->cpu.pc;
    cpu::Cpu& c = m->cpu;
    for (uint8_t* reg : {&c.a, &c.f, &c.b, &c.c, &c.d, &c.e, &c.h, &c.l}) *reg = r.u8();
    c.sp = r.u16();
    c.pc = r.u16();
    c.ime = r.boolean();
    c.ei_delay = r.u8();
    c.halted = r.boolean();
    c.halt_bug = r.boolean();
    c.locked = r.boolean();

    bus::Bus& b = m->bus;
    // The bound of 3 matches Model's three values.
    b.model = static_cast<Model>(r.variant(3));
    b.cartridge = cartridge::Cartridge::load(r);
    b.boot_mapped = r.boolean();
    r.bytes_exact(b.wram);
    b.wram_bank = r.u8();
    // WRAM bank numbers run from 0 to 7.
    r.check(b.wram_bank < 8);
    r.bytes_exact(b.hram);
    auto& t = b.timer;
    t.counter = r.u16();
    t.tima = r.u8();
    t.tma = r.u8();
    t.tac = r.u8() & 7;
    t.overflow = r.boolean();
    t.reloaded = r.boolean();
    t.reloaded_now = r.boolean();
    // Stops at the first failure instead of decoding the PPU and everything after it from a broken
    // stream.
    if (r.failed()) return nullptr;
    b.ppu = ppu::Ppu::load(r);
    if (r.failed()) return nullptr;
    b.apu.psg = emu_psg::Psg::load(r);
    b.apu.sum.first = r.i32();
    b.apu.sum.second = r.i32();
    b.apu.count = r.u32();
    // The APU's sample counter and phase are held below 0x400000.
    r.check(b.apu.count < 0x400000);
    b.apu.phase = r.u32();
    r.check(b.apu.phase < 0x400000);
    b.apu.highpass.first = r.f32();
    b.apu.highpass.second = r.f32();
    // A filter value that is not a finite number would turn every later sample into noise.
    r.check(std::isfinite(b.apu.highpass.first) && std::isfinite(b.apu.highpass.second));
    // The joypad fields are masked to the bits Joypad::write and latch ever store: select to 0x30,
    // buttons and directions to the low nibble.
    b.joypad.select = r.u8() & 0x30;
    b.joypad.buttons = r.u8() & 0x0F;
    b.joypad.directions = r.u8() & 0x0F;
    auto& s = b.serial;
    s.model = static_cast<Model>(r.variant(3));
    s.sb = r.u8();
    s.sc = r.u8();
    s.countdown = r.u16();
    s.incoming = r.u8();
    if (r.tag()) s.out_byte = r.u8();
    // IF keeps only the five interrupt bits, kIntVblank through kIntJoypad.
    b.interrupt_flag = r.u8() & 0x1F;
    b.interrupt_enable = r.u8();
    auto& d = b.oam_dma;
    d.dma_register = r.u8();
    if (r.tag()) d.source = r.u16();
    if (r.tag()) d.pending_source = r.u16();
    if (r.tag()) d.bus_byte = r.u8();
    d.bus_vram = r.boolean();
    r.check(dma_source_ok(d.source) && dma_source_ok(d.pending_source));
    b.hdma.source = r.u16();
    // The HDMA destination is kept as a 16-byte-aligned offset below 0x2000.
    b.hdma.dest = r.u16() & 0x1FF0;
    b.hdma.blocks = r.u8();
    b.hdma.hblank = r.boolean();
    b.double_speed = r.boolean();
    b.speed_armed = r.boolean();
    b.reg_ff72 = r.u8();
    b.reg_ff73 = r.u8();
    b.reg_ff74 = r.u8();
    b.reg_ff75 = r.u8();
    b.rp = r.u8();
    b.cycles = r.u64();
    // This one check covers every r.check made since the PPU was loaded.
    if (r.failed()) return nullptr;
    return m;
}

}  // namespace emu_gb
