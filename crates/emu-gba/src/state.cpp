// The save-state payload of the machine.

#include "machine.hpp"

namespace emu_gba {

using emu_core::payload::Append;
using emu_core::payload::Reader;

// The CPU goes first and the bus second; load has to read them in the same order.
void Machine::save(Append& out) const {
    cpu.save(out);
    bus.save(out);
}

namespace bus {

namespace {

// Writes the kind, then the argument only for kinds that use one: an index byte for timer and DMA
// kinds, a flag for the interrupt kinds.
void save_event(Append& out, const Event& e) {
    out.variant(static_cast<uint32_t>(e.kind));
    switch (e.kind) {
        case EventKind::TimerOverflow:
        case EventKind::TimerReload:
        case EventKind::TimerControl:
        case EventKind::DmaStart: out.u8(e.arg); break;
        case EventKind::InterruptRequested:
        case EventKind::InterruptLine: out.boolean(e.arg != 0); break;
        default: break;
    }
}

Event load_event(Reader& in) {
    Event e;
    e.kind = static_cast<EventKind>(in.variant(EVENT_KINDS));
    switch (e.kind) {
        case EventKind::TimerOverflow:
        case EventKind::TimerReload:
        case EventKind::TimerControl:
        case EventKind::DmaStart:
            e.arg = in.u8();
            // Index kinds name one of four timers or DMA channels, so any value from 4 up marks
            // the state bad.
            in.check(e.arg < 4);
            break;
        case EventKind::InterruptRequested:
        case EventKind::InterruptLine: e.arg = in.boolean() ? 1 : 0; break;
        default: break;
    }
    return e;
}

}  // namespace

// The field order here is the stored format. Bus::load reads the same fields in the same order, so
// a field added to one must go in the other at the same place.
void Bus::save(Append& out) const {
    cart.save(out);
    out.bytes(ewram);
    out.bytes(iwram);
    ppu.save(out);
    for (const auto& c : dma) {
        out.u32(c.sad);
        out.u32(c.dad);
        out.u16(c.count_reg);
        out.u16(c.control);
        out.u32(c.source);
        out.u32(c.dest);
        out.u32(c.count);
        out.u32(c.length);
        out.u32(c.latch);
    }
    out.u8(dma_pending);
    for (const auto& t : timers) {
        out.u16(t.reload);
        out.u16(t.control);
        out.u16(t.counter);
        out.u64(t.start);
        out.boolean(t.running);
        out.u16(t.written_reload);
        out.u16(t.written_control);
    }
    apu.save(out);
    const Serial& s = serial;
    out.u16(s.rcnt);
    out.u16(s.siocnt);
    for (uint16_t m : s.multi) out.u16(m);
    out.u16(s.send);
    out.tag(s.link_index.has_value());
    if (s.link_index) out.u8(*s.link_index);
    out.u8(s.link_consoles);
    out.boolean(s.all_ready);
    out.tag(s.sio_pending.has_value());
    if (s.sio_pending) {
        const Transfer& t = *s.sio_pending;
        // Variant 0 is a multiplayer transfer carrying its send halfword; variant 1 is a normal
        // one carrying data and a bit count.
        out.variant(t.multiplayer ? 0 : 1);
        if (t.multiplayer) {
            out.u16(t.send);
        } else {
            out.u32(t.data);
            out.u32(t.bits);
        }
        out.u64(t.cycles);
    }
    for (uint16_t m : s.sio_incoming) out.u16(m);
    out.bytes(io);
    out.u16(irq.ie);
    out.u16(irq.if_flags);
    out.boolean(irq.ime);
    out.u16(irq.ie_written);
    out.u16(irq.if_written);
    out.boolean(irq.ime_written);
    out.boolean(irq.requested);
    out.boolean(irq.line);
    out.boolean(irq.line_next);
    out.u16(waitcnt);
    out.u16(keyinput);
    out.boolean(halted);
    out.tag(intr_wait_return.has_value());
    if (intr_wait_return) out.u32(*intr_wait_return);
    out.u32(bios_latch);
    out.boolean(in_bios);
    out.u32(last_fetch);
    out.boolean(prefetch.active);
    out.u32(prefetch.next_address);
    out.u32(prefetch.buffered);
    out.boolean(prefetch.filling);
    out.u32(prefetch.cycles_left);
    out.u32(prefetch.unit);
    out.u32(prefetch.unit_cycles);
    out.boolean(rom_fetch);
    out.boolean(dma_access);
    out.boolean(force_nonsequential);
    out.u32(dma_cycles_left);
    out.u32(dma_latch);
    out.boolean(last_was_dma);
    // The scheduler's time is the cycle counter (kept equal while running).
    out.u64(cycles);
    out.u64(events.next_sequence());
    out.count(events.entries().size());
    for (const auto& e : events.entries()) {
        out.u64(e.time);
        out.u64(e.sequence);
        save_event(out, e.event);
    }
    // This is written again after the events: load passes the first copy to the scheduler and
    // reads this one into cycles, and fits checks that the two agree.
    out.u64(cycles);
}

Bus Bus::load(Reader& in) {
    Bus b;
    b.cart = emu_gba_cart::cartridge::Cartridge::load(in);
    // Both RAMs are sized to 256 KiB and 32 KiB before bytes_exact reads into them.
    b.ewram.assign(262144, 0);
    b.iwram.assign(32768, 0);
    in.bytes_exact(b.ewram);
    in.bytes_exact(b.iwram);
    // A reader that has failed by this point ends the load at once, leaving the rest of the Bus at
    // its defaults.
    if (!in.ok()) return b;
    b.ppu = ppu::Ppu::load(in);
    for (auto& c : b.dma) {
        c.sad = in.u32();
        c.dad = in.u32();
        c.count_reg = in.u16();
        c.control = in.u16();
        c.source = in.u32();
        c.dest = in.u32();
        c.count = in.u32();
        c.length = in.u32();
        c.latch = in.u32();
    }
    b.dma_pending = in.u8();
    // There is one pending bit per DMA channel, so the value is at most 15.
    in.check(b.dma_pending <= 15);
    for (auto& t : b.timers) {
        t.reload = in.u16();
        t.control = in.u16();
        t.counter = in.u16();
        t.start = in.u64();
        t.running = in.boolean();
        t.written_reload = in.u16();
        t.written_control = in.u16();
    }
    b.apu = apu::Apu::load(in);
    Serial& s = b.serial;
    s.rcnt = in.u16();
    s.siocnt = in.u16();
    for (uint16_t& m : s.multi) m = in.u16();
    s.send = in.u16();
    if (in.tag()) s.link_index = in.u8();
    s.link_consoles = in.u8();
    s.all_ready = in.boolean();
    if (in.tag()) {
        Transfer t;
        t.multiplayer = in.variant(2) == 0;
        if (t.multiplayer) {
            t.send = in.u16();
        } else {
            t.data = in.u32();
            t.bits = in.u32();
        }
        t.cycles = in.u64();
        s.sio_pending = t;
    }
    for (uint16_t& m : s.sio_incoming) m = in.u16();
    b.io.assign(io::SIZE, 0);
    in.bytes_exact(b.io);
    b.irq.ie = in.u16();
    b.irq.if_flags = in.u16();
    b.irq.ime = in.boolean();
    b.irq.ie_written = in.u16();
    b.irq.if_written = in.u16();
    b.irq.ime_written = in.boolean();
    b.irq.requested = in.boolean();
    b.irq.line = in.boolean();
    b.irq.line_next = in.boolean();
    b.waitcnt = in.u16();
    b.keyinput = in.u16();
    b.halted = in.boolean();
    if (in.tag()) b.intr_wait_return = in.u32();
    b.bios_latch = in.u32();
    b.in_bios = in.boolean();
    b.last_fetch = in.u32();
    Prefetch& p = b.prefetch;
    p.active = in.boolean();
    p.next_address = in.u32();
    p.buffered = in.u32();
    p.filling = in.boolean();
    p.cycles_left = in.u32();
    p.unit = in.u32();
    p.unit_cycles = in.u32();
    b.rom_fetch = in.boolean();
    b.dma_access = in.boolean();
    b.force_nonsequential = in.boolean();
    b.dma_cycles_left = in.u32();
    b.dma_latch = in.u32();
    b.last_was_dma = in.boolean();
    auto sched = emu_sched::Scheduler<Event>::load(in, load_event);
    // If the scheduler cannot be read, events keep their default.
    if (sched) b.events = std::move(*sched);
    b.cycles = in.u64();
    // WaitStates are not stored: they are rebuilt from WAITCNT, and the next event is refreshed
    // from the restored queue.
    b.wait = WaitStates::make(b.waitcnt);
    b.refresh_next_event();
    return b;
}

// Checks a loaded state against what a running machine can hold, returning the first problem as a
// message, or nullopt when everything fits.
std::optional<std::string> Bus::fits() const {
    if (!apu.psg.in_range()) return "the state's sound registers hold values they cannot";
    if (!cart.in_range()) return "the state's cartridge holds what its chips cannot";
    bool counts_ok = true;
    for (const auto& t : timers) {
        if (!t.running) continue;
        // A running timer's start may lie at most 65536 cycles ahead and its overflow at most
        // 65536 cycles behind. For example, counter 0xFF00 with shift 0 overflows 256 cycles after
        // start.
        uint64_t overflow = t.start + ((uint64_t{0x10000} - t.counter) << t.shift());
        if (t.start > cycles + 65536 || overflow + 65536 < cycles) counts_ok = false;
    }
    for (const auto& c : dma)
        if (c.count > 0x10000 || c.length > 0x10000) counts_ok = false;
    const Prefetch& p = prefetch;
    // Prefetch is either never used (unit 0, nothing active) or within bounds: 2- or 4-byte units,
    // at most 16 bytes buffered, 1 to 64 cycles per unit and cycles_left within the unit.
    bool idle = p.unit == 0 && !p.active && !p.filling;
    bool valid = (p.unit == 2 || p.unit == 4) && uint64_t{p.unit} * p.buffered <= 16 && p.unit_cycles >= 1 &&
                 p.unit_cycles <= 64 && p.cycles_left >= 1 && p.cycles_left <= p.unit_cycles;
    if (!idle && !valid) counts_ok = false;
    if (!counts_ok) return "the state's timers, DMA or prefetch hold counts they cannot";
    if (cycles != events.now()) return "the state's two clocks disagree";
    constexpr uint64_t LIMIT = uint64_t{1} << 62;
    // Both counters must stay below 2^62 and at most 256 events may be queued. No event may lie
    // more than 65536 cycles in the past; the sum below saturates at UINT64_MAX rather than
    // wrapping.
    bool events_ok = cycles < LIMIT && events.next_sequence() < LIMIT && events.size() <= 256;
    for (const auto& e : events.entries()) {
        uint64_t t = e.time > UINT64_MAX - 65536 ? UINT64_MAX : e.time + 65536;
        if (t < cycles) events_ok = false;
    }
    if (!events_ok) return "the state's events are not ones the machine schedules";
    return std::nullopt;
}

// Copies the ROM, BIOS and patches from the running bus into this one. It rebuilds the ROM tail
// and the wait states, sets the cartridge generation one past the running one's so the two differ,
// and drops queued audio samples.
void Bus::take_media_from(Bus& running) {
    cart.rom = running.cart.rom;
    make_rom_tail();
    cart.generation = running.cart.generation + 1;
    bios = running.bios;
    patches = running.patches;
    wait = WaitStates::make(waitcnt);
    apu.samples.clear();
}

}  // namespace bus
}  // namespace emu_gba
