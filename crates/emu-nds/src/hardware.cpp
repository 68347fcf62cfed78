#include "emu_nds/hardware.hpp"

#include <algorithm>
#include <cstring>

#include "emu_arm/bus.hpp"
#include "emu_nds/bus.hpp"

namespace emu_nds::hardware {

std::string Event::debug_text() const {
    static constexpr const char* NAMES[KINDS] = {"HBlank",   "LineStart",   "TimerOverflow", "SoundSample",
                                                 "CartStep", "CartSpiDone", "SpiDone",       "Wifi"};
    if (kind == TimerOverflow)
        return std::string("TimerOverflow(") + (side == ipc::Side::Arm9 ? "Arm9" : "Arm7") + ", " +
               std::to_string(timer) + ")";
    return NAMES[kind < KINDS ? kind : 0];
}

void Event::save(emu_core::payload::Append& out) const {
    out.variant(kind);
    if (kind == TimerOverflow) {
        out.variant(static_cast<uint32_t>(side));
        out.u8(timer);
    }
}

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
    n &= 3;
    SideState& me = side(s);
    dma::Channel& c = me.dma.channels[n];
    uint8_t t = me.dma.timing(n);
    uint32_t limit = t == dma::timing::SLOT1 ? 1 : t == dma::timing::GEOMETRY ? 112 : c.remaining;
    uint32_t k = std::min(limit, c.remaining);
    bool word = c.control & (1u << 26);
    int32_t size = word ? 4 : 2;
    auto step_of = [&](uint32_t field) { return field == 1 ? -size : field == 2 ? 0 : size; };
    int32_t dst_step = step_of((c.control >> 21) & 3);
    int32_t src_step = step_of((c.control >> 23) & 3);
    uint32_t src = c.current_source, dst = c.current_destination;
    // A fixed source in the ARM9's fill registers (the common way to clear memory) gives the
    // same value every unit while the writes land outside the I/O registers.
    const bool fill = s == 0 && src_step == 0 && (src & ~0xFu) == 0x040000E0u;
    bool filled = false;  // the fill value read last still holds
    uint32_t v = 0;
    // The VRAM page the ARM9's units last stored into, when one bank lies under it.
    uint32_t vram_key = ~0u;
    uint8_t* vram_page = nullptr;
    for (uint32_t i = 0; i < k; ++i) {
        uint8_t kind = emu_arm::access::BYPASS | (i ? emu_arm::access::SEQUENTIAL : 0);
        if (s == 0) {
            // A later unit from main RAM or the fill value into main RAM or VRAM: what the mapped
            // accesses do (charge, clear the fast step, count, move), with the places worked out here.
            const uint32_t to = dst >> 24;
            if (i != 0 && (filled || (src >> 24) == 0x02) && (to == 0x02 || to == 0x06) && !long_turn.active) {
                if (filled) {
                    arm9.clock += 2;
                    if (effects_watched[0]) ++effects[0];
                } else {
                    const uint32_t from = src & 0x3FFFFF & ~uint32_t(size - 1);
                    if (word) {
                        std::memcpy(&v, main_ram.data() + from, 4);
                    } else {
                        uint16_t half;
                        std::memcpy(&half, main_ram.data() + from, 2);
                        v = half;
                    }
                    arm9.clock += word ? 4 : 2;
                }
                arm9.fast_step = false;
                if (effects_watched[0]) ++effects[0];
                const uint32_t at = dst & ~uint32_t(size - 1);
                if (to == 0x02) {
                    arm9.clock += word ? 4 : 2;
                    std::memcpy(main_ram.data() + (at & 0x3FFFFF), &v, size);
                } else {
                    const Place p = arm9_vram_place(at);
                    arm9.clock += p.kind == PlaceKind::Vram && word ? 4 : 2;
                    if (p.kind == PlaceKind::Vram) {
                        const uint32_t offset = vram::Vram::wrap(p.view, p.offset);
                        const uint32_t key = uint32_t{p.view} << 24 | offset / vram::PAGE;
                        if (key != vram_key) {
                            vram_key = key;
                            vram_page = vram.single_bank_page(p.view, offset);
                        }
                        if (vram_page) std::memcpy(vram_page + offset % vram::PAGE, &v, size);
                        else vram.write(p.view, offset, v, size);
                    }
                }
                src += static_cast<uint32_t>(src_step);
                dst += static_cast<uint32_t>(dst_step);
                continue;
            }
            v = filled ? arm9_fill_reread(src, size, kind, v) : arm9_mapped_read(src, size, kind);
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
    if ((c.control & (1u << 25)) && t != dma::timing::IMMEDIATE) {
        uint32_t max = me.dma.max_units(n);
        c.remaining = c.control & (max - 1);
        if (c.remaining == 0) c.remaining = max;
        if (((c.control >> 21) & 3) == 3) c.current_destination = c.destination & me.dma.destination_mask(n);
    } else {
        c.control &= ~0x80000000u;
    }
    if (c.control & (1u << 30)) me.if_ |= irq::DMA0 << n;
}

// ---------------------------------------------------------------- timers

void Hardware::schedule_timer(int s, unsigned n) {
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
    uint8_t mask = me.timers.overflow(n, time);
    for (unsigned i = 0; i < 4; ++i)
        if (((mask >> i) & 1) && (me.timers.timers[i].control & 0x40)) me.if_ |= irq::TIMER0 << i;
    schedule_timer(s, n);
}

// ---------------------------------------------------------------- slot 1 and SPI

void Hardware::rom_event(cart::RomEvent event) {
    int owner = (exmemcnt & 0x800) ? 1 : 0;
    switch (event.kind) {
    case cart::RomEventKind::None: return;
    case cart::RomEventKind::Schedule:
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
    if (was && (spi.control & 0x4000)) raise(1, irq::SPI);
}

// ---------------------------------------------------------------- Wi-Fi window

uint16_t Hardware::wifi_read_16(uint32_t address) {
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
