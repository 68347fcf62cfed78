// The machine: direct boot and the slice loop over the bus clock.
#include "emu_nds/machine.hpp"

#include <algorithm>

#include "emu_nds/bus.hpp"
#include "emu_nds/detail/slice.hpp"

namespace emu_nds::machine {

using hardware::Event;

// Reads a little-endian field, giving 0 when the ROM is too short to hold it; field16 does the
// same for 16 bits.
static uint32_t field32(const std::vector<uint8_t>& rom, size_t at) {
    if (at + 4 > rom.size()) return 0;
    return uint32_t(rom[at]) | uint32_t(rom[at + 1]) << 8 | uint32_t(rom[at + 2]) << 16 | uint32_t(rom[at + 3]) << 24;
}
static uint16_t field16(const std::vector<uint8_t>& rom, size_t at) {
    if (at + 2 > rom.size()) return 0;
    return static_cast<uint16_t>(rom[at] | rom[at + 1] << 8);
}

// Missing fields read as 0, so a tiny ROM boots with zero sizes and copies nothing.
BootHeader BootHeader::read(const std::vector<uint8_t>& rom) {
    BootHeader h;
    h.arm9_rom_offset = field32(rom, 0x20);
    h.arm9_entry = field32(rom, 0x24);
    h.arm9_ram = field32(rom, 0x28);
    h.arm9_size = field32(rom, 0x2C);
    h.arm7_rom_offset = field32(rom, 0x30);
    h.arm7_entry = field32(rom, 0x34);
    h.arm7_ram = field32(rom, 0x38);
    h.arm7_size = field32(rom, 0x3C);
    h.secure_crc = field16(rom, 0x6C);
    h.header_crc = field16(rom, 0x15E);
    return h;
}

static void store32(hardware::Hardware& hw, uint32_t address, uint32_t value) {
    for (int i = 0; i < 4; ++i) hw.arm9_write_8(address + i, static_cast<uint8_t>(value >> (8 * i)));
}
static void store16(hardware::Hardware& hw, uint32_t address, uint16_t value) {
    hw.arm9_write_8(address, static_cast<uint8_t>(value));
    hw.arm9_write_8(address + 1, static_cast<uint8_t>(value >> 8));
}

// Sets up the state a direct boot leaves behind. It copies the header and both program images into
// memory and writes boot information to main memory. It then sets power registers, queues the
// first events and points both CPUs at their entry points. Every memory write goes byte by byte
// through a CPU bus, so each address's own write handling applies.
Machine Machine::boot(hardware::Hardware hardware, bool hle) {
    Machine m(std::move(hardware));
    hardware::Hardware& hw = m.hw;
    m.hle_bios = hle;
    const std::vector<uint8_t>& rom = hw.cart.rom;
    BootHeader h = BootHeader::read(rom);

    std::array<uint8_t, 0x70> user = spi::firmware::user_settings(hw.spi.firmware.data);
    hw.wramcnt = 3;
    // The first 0x170 header bytes go to 0x027FFE00, or fewer from a shorter ROM.
    for (size_t i = 0; i < std::min<size_t>(rom.size(), 0x170); ++i) hw.arm9_write_8(0x027FFE00 + uint32_t(i), rom[i]);
    auto copy = [&](uint32_t offset, uint32_t size, uint32_t ram, bool arm9) {
        // The bound is tested in 64 bits so that offset + i cannot wrap; copying stops at the
        // ROM's end even when the header claims more.
        for (uint64_t i = 0; i < size && uint64_t{offset} + i < rom.size(); ++i) {
            uint8_t b = rom[offset + i];
            if (arm9) hw.arm9_write_8(ram + uint32_t(i), b);
            else hw.arm7_write_8(ram + uint32_t(i), b);
        }
    };
    copy(h.arm9_rom_offset, h.arm9_size, h.arm9_ram, true);
    copy(h.arm7_rom_offset, h.arm7_size, h.arm7_ram, false);

    // The header CRC sits in the low half and the secure CRC in the high half.
    uint32_t checksums = h.header_crc | uint32_t{h.secure_crc} << 16;
    store32(hw, 0x027FF800, hw.cart.chip_id);
    store32(hw, 0x027FF804, hw.cart.chip_id);
    store32(hw, 0x027FF808, checksums);
    store32(hw, 0x027FFC00, hw.cart.chip_id);
    store32(hw, 0x027FFC04, hw.cart.chip_id);
    store32(hw, 0x027FFC08, checksums);
    store16(hw, 0x027FF850, 0x5835);
    store16(hw, 0x027FFC10, 0x5835);

    static constexpr int16_t GBA_BYTES[12] = {0xBE, 0xBF, 0xB5, 0xB6, 0xB7, -1, 0xB0, 0xB1, 0xAC, 0xAD, 0xAE, 0xAF};
    for (int i = 0; i < 12; ++i) {
        uint8_t b = 0;
        if (!hw.gba_slot.present()) {
            // With the GBA slot empty, the first two bytes are 0xFF and the rest 0; the -1 entry
            // always stays 0.
            b = i < 2 ? 0xFF : 0;
        } else if (GBA_BYTES[i] >= 0) {
            uint32_t off = static_cast<uint32_t>(GBA_BYTES[i]);
            if (off < hw.gba_slot.rom().size()) b = hw.gba_slot.rom()[off];
            else b = static_cast<uint8_t>((off >> 1) >> ((off & 1) * 8));
        }
        hw.arm9_write_8(0x027FFC30 + i, b);
    }
    store16(hw, 0x027FFC40, 1);
    for (size_t i = 0; i < user.size(); ++i) hw.arm9_write_8(0x027FFC80 + uint32_t(i), user[i]);

    hw.arm9.postflg = 1;
    hw.arm7.postflg = 1;
    hw.powcnt1 = 0x820F;
    hw.powcnt2 = 0x0001;
    hw.write_half(1, 0x206, 0x30, 0xFFFF);
    hw.write_half(1, 0x504, 0x200, 0xFFFF);

    // The first HBlank and sound-sample events are queued relative to the scheduler's current
    // time.
    hw.scheduler.schedule({Event::HBlank}, hw.scheduler.now() + hardware::HBLANK_OFFSET);
    hw.scheduler.schedule({Event::SoundSample}, hw.scheduler.now() + sound::SAMPLE_PERIOD);

    // ARM9: system mode on the DTCM stack, TCMs on, protection off, high vectors.
    Arm9& a9 = m.arm9;
    a9.registers.fill(0);
    // r12, r14 and r15 hold the entry point. r13 and the banked stacks in slots 2 and 3 lie inside
    // the DTCM window mapped at 0x00800000 below.
    a9.registers[12] = a9.registers[14] = a9.registers[15] = h.arm9_entry;
    a9.registers[13] = 0x00803EC0;
    a9.banked_r13_r14 = {};
    a9.banked_r13_r14[2] = {0x00803FA0, 0};
    a9.banked_r13_r14[3] = {0x00803FC0, 0};
    a9.spsr = {};
    a9.cpsr = 0x1F;
    auto& cp = a9.model.cp15;
    cp.control = 0x00052078;
    cp.dtcm_region = 0x0080000A;
    cp.itcm_region = 0x00000020;
    cp.itcm_window = {0xFE000000, 0, 0};
    cp.dtcm_window = {0xFFFFC000, 0x00800000, 0x00800000};
    cp.map_protection();
    a9.set_cpsr(0x1F);
    bus::Arm9Bus b9(hw);
    a9.forget_code_pages();
    // The pipeline is refilled only after the CP15 windows and protection are mapped and cached
    // code pages are forgotten, so the first fetch sees the final map.
    a9.reload_pipeline(b9);

    Arm7& a7 = m.arm7;
    a7.registers.fill(0);
    a7.registers[12] = a7.registers[14] = a7.registers[15] = h.arm7_entry;
    a7.registers[13] = 0x0380FF00;
    a7.banked_r13_r14 = {};
    a7.banked_r13_r14[2] = {0x0380FFB0, 0};
    a7.banked_r13_r14[3] = {0x0380FFDC, 0};
    a7.spsr = {};
    a7.cpsr = 0x1F;
    a7.set_cpsr(0x1F);
    bus::Arm7Bus b7(hw);
    a7.forget_code_pages();
    a7.reload_pipeline(b7);

    // Both per-side clocks start at zero, whatever the boot writes did to them.
    hw.arm9.clock = 0;
    hw.arm7.clock = 0;
    return m;
}

// Rounds the distance to limit up to whole 64-cycle slices, at least one, and saturates at
// UINT64_MAX. For example, now 100 and limit 230 give a span of 130, three slices, and 292; a
// limit at or before now gives now + 64.
uint64_t Machine::whole_slices_past(uint64_t now, uint64_t limit) {
    uint64_t span = limit > now ? limit - now : 0;
    uint64_t k = std::max<uint64_t>(1, (span + 63) / 64);
    return k > (UINT64_MAX - now) / 64 ? UINT64_MAX : now + 64 * k;
}

uint64_t Machine::slice_end(uint64_t now, uint64_t limit) const {
    uint64_t next = hw.scheduler.earliest().value_or(UINT64_MAX);
    // Tested in turn, the cheap ones first: most slices end at the first.
    auto asleep = [&] { return arm9_halted() && hw.arm7.halted; };
    auto quiet = [&] {
        return (hw.arm9.ie & hw.arm9.if_) == 0 && (hw.arm7.ie & hw.arm7.if_) == 0 && !hw.arm9.dma.any_pending() &&
               !hw.arm7.dma.any_pending();
    };
    auto no_geometry_irq = [&] { return !(hw.geometry_wants_irq() && (hw.arm9.ie & hardware::irq::GEOMETRY_FIFO)); };
    auto no_geometry_dma = [&] { return hw.gpu3d.queued() > 131 || !hw.arm9.dma.waiting_for(); };
    // A long skip needs an event more than 64 cycles away and both CPUs halted. It also needs no
    // enabled interrupt or DMA pending, no enabled geometry interrupt wanted, and no geometry DMA
    // waiting with 131 or fewer entries queued. It then ends at the next event or at the whole
    // slices past limit, whichever comes first: now 0, an event at 1000 and limit 500 end at 512.
    if (next > now + 64 && asleep() && quiet() && no_geometry_irq() && no_geometry_dma())
        return std::min(next, whole_slices_past(now, limit));
    // Otherwise a slice runs to the next event, but for at least 1 and at most 64 cycles.
    return std::clamp(next, now + 1, now + 64);
}

// True only when the ARM7 is halted with nothing enabled pending and no DMA pending on either
// side. Any wanted geometry interrupt must already be flagged on the ARM9, and no ARM9 DMA may be
// waiting with 131 or fewer geometry entries queued.
bool Machine::arm7_sleeps_through() const {
    const hardware::SideState& s7 = hw.arm7;
    const hardware::SideState& s9 = hw.arm9;
    if (!s7.halted || (s7.ie & s7.if_) || s7.dma.any_pending() || s9.dma.any_pending()) return false;
    if (hw.geometry_wants_irq() && !(s9.if_ & hardware::irq::GEOMETRY_FIFO)) return false;
    return !(hw.gpu3d.queued() <= 131 && s9.dma.waiting_for());
}

size_t Machine::dispatch_events(bool& frame_done) {
    size_t handled = 0;
    // Pops until nothing is due and returns how many events were handled.
    while (auto due = hw.scheduler.pop_due()) {
        ++handled;
        auto [time, e] = *due;
        switch (e.kind) {
        case Event::HBlank: hw.hblank(time); break;
        case Event::LineStart:
            if (hw.line_start(time) == 192) frame_done = true;
            break;
        // The side and timer index are masked to 0–1 and 0–3 before use.
        case Event::TimerOverflow: hw.timer_overflow(static_cast<int>(e.side) & 1, e.timer & 3, time); break;
        case Event::SoundSample: hw.sound_sample(time); break;
        case Event::CartStep: hw.cart_step(); break;
        case Event::CartSpiDone: hw.cart.aux_busy = false; break;
        case Event::SpiDone: hw.spi_done(); break;
        case Event::Wifi:
            hw.wifi.advance(time);
            hw.sync_wifi();
            break;
        }
    }
    return handled;
}

// Explicit instantiation so that the PlainStepper form of the template is emitted in this
// translation unit.
template std::pair<bool, bool> Machine::run_slice_with<PlainStepper>(PlainStepper&, uint64_t);

void Machine::run_frame() {
    uint64_t limit = now() + hardware::FRAME_CYCLES;
    // Stops after FRAME_CYCLES cycles, or earlier when run_slice returns true.
    while (now() < limit)
        if (run_slice(limit)) break;
}

}  // namespace emu_nds::machine
