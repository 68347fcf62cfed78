/*
 * Implements Hardware's DMA transfers, timer scheduling, slot-1 and SPI completion and the Wi-Fi
 * register window, plus the text form and save format of scheduler events. DMA moves data unit by
 * unit through the mapped ARM9 or ARM7 accesses; long ARM9 stretches from main RAM or the fill
 * registers are handed to arm9_plain_run as runs. A finished transfer either reloads (repeat) or
 * stops, and may raise its interrupt. Timers, slot 1, SPI and Wi-Fi each leave their next deadline
 * in the scheduler. Timers and Wi-Fi first remove any event they already have pending.
 */
#include "emu_nds/hardware.hpp"

#include <algorithm>
#include <cstring>

#include "emu_arm/bus.hpp"
#include "emu_nds/bus.hpp"

namespace emu_nds::hardware {

// Any kind outside the table prints as the first name.
std::string Event::debug_text() const {
    static constexpr const char* NAMES[KINDS] = {"HBlank",   "LineStart",   "TimerOverflow", "SoundSample",
                                                 "CartStep", "CartSpiDone", "SpiDone",       "Wifi"};
    if (kind == TimerOverflow)
        return std::string("TimerOverflow(") + (side == ipc::Side::Arm9 ? "Arm9" : "Arm7") + ", " +
               std::to_string(timer) + ")";
    return NAMES[kind < KINDS ? kind : 0];
}

// Only timer overflows store side and timer, and load reads exactly these fields back.
void Event::save(emu_core::payload::Append& out) const {
    out.variant(kind);
    if (kind == TimerOverflow) {
        out.variant(static_cast<uint32_t>(side));
        out.u8(timer);
    }
}

// The kind is bounded by KINDS, the side by 2 and the timer must be below 4. On any failure the
// default Event is returned instead.
Event Event::load(emu_core::payload::Reader& in) {
    Event e;
    e.kind = static_cast<Kind>(in.variant(KINDS));
    if (in.ok() && e.kind == TimerOverflow) {
        e.side = static_cast<ipc::Side>(in.variant(2));
        e.timer = in.u8();
        in.check(e.timer < 4);
    }
    if (in.failed()) return Event{};
    return e;
}

Hardware::Hardware(std::vector<uint8_t> bios9, std::vector<uint8_t> bios7)
    : main_ram(MAIN_RAM_SIZE, 0),
      shared_wram(SHARED_WRAM_SIZE, 0),
      arm7_wram(ARM7_WRAM_SIZE, 0),
      arm9_bios(std::move(bios9)),
      arm7_bios(std::move(bios7)) {
    // resize pads short BIOS images with zeros and cuts long ones to the fixed size.
    arm9_bios.resize(ARM9_BIOS_SIZE, 0);
    arm7_bios.resize(ARM7_BIOS_SIZE, 0);
    for (auto& p : io_pages) p.assign(IO_PAGE_SIZE, 0);
    for (auto& s : screens) s.assign(SCREEN_W * SCREEN_H, 0xFF000000u);
    arm7.dma.arm7 = true;
    sound.soundbias = 0x200;
    wifi = wifi::Wifi::create({});
}

// ---------------------------------------------------------------- DMA

void Hardware::run_dma_channel(int s, unsigned n) {
    // Moves one slot-1 unit or up to 112 geometry units per call, and everything remaining for
    // other timings. For example, a geometry channel with 300 units left moves 112 and stays
    // enabled with 188.
    n &= 3;
    SideState& me = side(s);
    dma::Channel& c = me.dma.channels[n];
    uint8_t t = me.dma.timing(n);
    uint32_t limit = t == dma::timing::SLOT1 ? 1 : t == dma::timing::GEOMETRY ? 112 : c.remaining;
    uint32_t k = std::min(limit, c.remaining);
    bool word = c.control & (1u << 26);
    int32_t size = word ? 4 : 2;
    // Address control values: 1 decrements, 2 stays fixed, and 0 or 3 increments.
    auto step_of = [&](uint32_t field) { return field == 1 ? -size : field == 2 ? 0 : size; };
    int32_t dst_step = step_of((c.control >> 21) & 3);
    int32_t src_step = step_of((c.control >> 23) & 3);
    uint32_t src = c.current_source, dst = c.current_destination;
    // A fixed source in the ARM9's fill registers (the common way to clear memory) gives the
    // same value every unit while the writes land outside the I/O registers.
    const bool fill = s == 0 && src_step == 0 && (src & ~0xFu) == 0x040000E0u;
    bool filled = false;  // the fill value read last still holds
    uint32_t v = 0;
    for (uint32_t i = 0; i < k; ++i) {
        uint8_t kind = emu_arm::access::BYPASS | (i ? emu_arm::access::SEQUENTIAL : 0);
        if (s == 0) {
            // The first unit always goes through the mapped path, and no runs are taken while
            // long_turn is active.
            if (i != 0 && !long_turn.active && (filled || (src >> 24) == 0x02)) {
                // Later units from main RAM or the fill value into main RAM or one VRAM page move
                // as a run, charged and counted as the mapped accesses would, unit by unit.
                const uint32_t n = arm9_plain_run(src, dst, k - i, size, src_step, dst_step, filled, v);
                // A result of 0 means no run was possible, so this unit falls through to the
                // mapped path. The i += n-1 together with the loop's ++i skips the units moved.
                if (n != 0) {
                    src += static_cast<uint32_t>(src_step) * n;
                    dst += static_cast<uint32_t>(dst_step) * n;
                    i += n - 1;
                    continue;
                }
            }
            v = filled ? arm9_fill_reread(src, size, kind, v) : arm9_mapped_read(src, size, kind);
            // Later units keep the fill value only while writes avoid I/O, because a write there
            // could change the fill registers.
            filled = fill && (dst >> 24) != 0x04;
            arm9_mapped_write(dst, v, size, kind);
        } else {
            bus::Arm7Bus bus(*this);
            // Work RAM is reached directly on the ARM7's side.
            auto rd = [&](uint32_t a) -> uint32_t {
                if ((a >> 24) == 0x03) return word ? bus.read<4>(a, 0) : bus.read<2>(a, 0);
                return arm7_mapped_read(a, size, kind);
            };
            uint32_t v = rd(src);
            if ((dst >> 24) == 0x03) {
                if (word) bus.write<4>(dst, v, 0);
                else bus.write<2>(dst, v, 0);
            } else {
                arm7_mapped_write(dst, v, size, kind);
            }
        }
        src += static_cast<uint32_t>(src_step);
        dst += static_cast<uint32_t>(dst_step);
    }
    c.current_source = src;
    c.current_destination = dst;
    c.pending = false;
    c.remaining -= k;
    if (c.remaining != 0) return;
    // Repeat (bit 25) applies to every timing except immediate. The count reloads from the
    // control's low bits masked by max-1, with 0 meaning max. Destination control 3 also reloads
    // the destination. A transfer without repeat clears enable bit 31.
    if ((c.control & (1u << 25)) && t != dma::timing::IMMEDIATE) {
        uint32_t max = me.dma.max_units(n);
        c.remaining = c.control & (max - 1);
        if (c.remaining == 0) c.remaining = max;
        if (((c.control >> 21) & 3) == 3) c.current_destination = c.destination & me.dma.destination_mask(n);
    } else {
        c.control &= ~0x80000000u;
    }
    // Bit 30 requests the channel's interrupt on completion.
    if (c.control & (1u << 30)) me.if_ |= irq::DMA0 << n;
}

// Units, this one included, before `address` moving by `step` leaves [low, high).
static uint32_t units_within(uint32_t address, int32_t step, uint32_t low, uint32_t high) {
    if (step > 0) return (high - address + static_cast<uint32_t>(step) - 1) / static_cast<uint32_t>(step);
    if (step < 0) return (address - low) / static_cast<uint32_t>(-step) + 1;
    return ~0u;
}

// Returns how many units it moved: as many as remain while the source stays in main RAM (unless
// filled) and the destination stays in main RAM or the current VRAM page. Other destinations give
// 0. Time is charged for all units at once. `value` returns the last unit, which lets later calls
// reuse the fill value.
uint32_t Hardware::arm9_plain_run(uint32_t src, uint32_t dst, uint32_t units, int32_t size, int32_t src_step,
                                  int32_t dst_step, bool filled, uint32_t& value) {
    const bool word = size == 4;
    const uint32_t align = ~uint32_t(size - 1);
    const uint32_t to = dst >> 24;
    uint32_t at = dst & align;
    uint32_t n = units;
    if (!filled) n = std::min(n, units_within(src, src_step, 0x02000000, 0x03000000));
    uint8_t* page = nullptr;  // the VRAM page's memory when one bank lies under it
    Place p{PlaceKind::MainRam};
    if (to == 0x02) {
        n = std::min(n, units_within(dst, dst_step, 0x02000000, 0x03000000));
    } else if (to == 0x06) {
        // The VRAM page bounds come from the aligned destination.
        n = std::min(n, units_within(at, dst_step, at & ~(vram::PAGE - 1), (at & ~(vram::PAGE - 1)) + vram::PAGE));
        p = arm9_vram_place(at);
        if (p.kind == PlaceKind::Vram) {
            p.offset = vram::Vram::wrap(p.view, p.offset);
            // When one bank backs the page, units are copied straight into its memory; otherwise
            // they go through vram.write.
            page = vram.single_bank_page(p.view, p.offset);
        }
    } else {
        return 0;
    }
    // Every unit after the first is sequential; the fill value is read as an I/O register.
    constexpr uint8_t kind = emu_arm::access::BYPASS | emu_arm::access::SEQUENTIAL;
    const uint32_t read_wait = arm9_wait(filled ? PlaceKind::Io : PlaceKind::MainRam, src, size, kind);
    arm9.clock += uint64_t{n} * (read_wait + arm9_wait(p.kind, at, size, kind));
    arm9.fast_step = false;
    if (effects_watched[0]) effects[0] += n * (filled ? 2 : 1);  // a fill value's read is no steady one
    uint32_t v = value;
    for (uint32_t j = 0; j < n; ++j) {
        if (!filled) {
            // Main RAM mirrors every 4 MB, and the address is aligned down to the unit size.
            const uint8_t* from = main_ram.data() + ((src & 0x3FFFFF) & align);
            if (word) {
                std::memcpy(&v, from, 4);
            } else {
                uint16_t half;
                std::memcpy(&half, from, 2);
                v = half;
            }
            src += static_cast<uint32_t>(src_step);
        }
        if (to == 0x02) {
            uint8_t* into = main_ram.data() + (at & 0x3FFFFF);
            if (word) std::memcpy(into, &v, 4);
            else std::memcpy(into, &v, 2);
        } else if (page) {
            if (word) std::memcpy(page + (p.offset & (vram::PAGE - 1)), &v, 4);
            else std::memcpy(page + (p.offset & (vram::PAGE - 1)), &v, 2);
        } else if (p.kind == PlaceKind::Vram) {
            vram.write(p.view, p.offset, v, size);
        }
        at += static_cast<uint32_t>(dst_step);
        p.offset += static_cast<uint32_t>(dst_step);
    }
    value = v;
    return n;
}

// ---------------------------------------------------------------- timers

void Hardware::schedule_timer(int s, unsigned n) {
    // Removes this timer's pending overflow first, so each timer has at most one such event. It
    // schedules a new one only when the timers report the timer as self-clocked.
    n &= 3;
    ipc::Side which = s == 0 ? ipc::Side::Arm9 : ipc::Side::Arm7;
    scheduler.remove_if([&](const Event& e) { return e.kind == Event::TimerOverflow && e.side == which && e.timer == n; });
    const timer::Timers& t = side(s).timers;
    if (!t.self_clocked(n)) return;
    scheduler.schedule(Event::timer_overflow(which, static_cast<uint8_t>(n)), t.first_overflow(n));
}

void Hardware::timer_overflow(int s, unsigned n, uint64_t time) {
    n &= 3;
    SideState& me = side(s);
    // The mask has one bit per timer that overflowed. Each of those with control bit 6 set raises
    // its timer interrupt.
    uint8_t mask = me.timers.overflow(n, time);
    for (unsigned i = 0; i < 4; ++i)
        if (((mask >> i) & 1) && (me.timers.timers[i].control & 0x40)) me.if_ |= irq::TIMER0 << i;
    schedule_timer(s, n);
}

// ---------------------------------------------------------------- slot 1 and SPI

void Hardware::rom_event(cart::RomEvent event) {
    // EXMEMCNT bit 11 gives slot 1 to the ARM7 (side 1); otherwise the ARM9 owns it.
    int owner = (exmemcnt & 0x800) ? 1 : 0;
    switch (event.kind) {
    case cart::RomEventKind::None: return;
    case cart::RomEventKind::Schedule:
        // The delay counts from the later of the owner's clock and the scheduler's time, so the
        // step is never scheduled in the past.
        scheduler.schedule({Event::CartStep}, std::max(side_time(owner), scheduler.now()) + event.delay);
        return;
    case cart::RomEventKind::WordReady: side(owner).dma.trigger(dma::timing::SLOT1); return;
    case cart::RomEventKind::Finished:
        if (event.irq) raise(owner, irq::SLOT1_DONE);
        return;
    }
}

void Hardware::cart_step() { rom_event(cart.step()); }

void Hardware::spi_done() {
    bool was = spi.busy;
    spi.busy = false;
    // The interrupt goes to the ARM7 only when a transfer was in progress and SPICNT bit 14 is
    // set.
    if (was && (spi.control & 0x4000)) raise(1, irq::SPI);
}

// ---------------------------------------------------------------- Wi-Fi window

uint16_t Hardware::wifi_read_16(uint32_t address) {
    // Unpowered, the window reads 0. When powered, the chip is first advanced to the later of the
    // ARM7 clock and the scheduler's time.
    uint16_t v = 0;
    if (wifi.powered) {
        uint64_t now = std::max(arm7.clock, scheduler.now());
        wifi.advance(now);
        v = wifi.read_window(address, now);
    }
    sync_wifi();
    return v;
}

void Hardware::wifi_write_16(uint32_t address, uint16_t value) {
    if (wifi.powered) {
        uint64_t now = std::max(arm7.clock, scheduler.now());
        wifi.advance(now);
        wifi.write_window(address, value, now);
    }
    sync_wifi();
}

// Forwards a pending chip interrupt to the ARM7. The Wi-Fi event is replaced only when the chip's
// next deadline has changed, and the old event is removed first, so at most one exists.
void Hardware::sync_wifi() {
    if (wifi.irq_pending) raise(1, irq::WIFI);
    wifi.irq_pending = false;
    std::optional<uint64_t> next = wifi.next_time();
    if (next == wifi.scheduled_at) return;
    wifi.scheduled_at = next;
    scheduler.remove_if([](const Event& e) { return e.kind == Event::Wifi; });
    if (next) scheduler.schedule({Event::Wifi}, *next);
}

}  // namespace emu_nds::hardware
