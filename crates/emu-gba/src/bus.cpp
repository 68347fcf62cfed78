/*
 * Builds the per-region access time table from WAITCNT, names events for the debugger and sets up
 * a new bus, then drives the machine's timeline. Cycles advance only through `pass`, which runs
 * `run_due_events` once `cycles` reaches the cached `next_event`. That function pops each due
 * event and sends it to `handle`, which passes on the event's own due time. HBlank and LineStart
 * reschedule each other 1007 and 225 cycles apart, giving 1232 cycles per line over 228 lines, and
 * they draw lines, step affine references, raise display interrupts and start display-timed DMA.
 * Any change to the event set must leave `next_event` in step with the scheduler.
 */
#include "bus.hpp"
#include "io_registers.hpp"

#include <algorithm>
#include <bit>

namespace emu_gba::bus {

using emu_gba_cart::cartridge::Cartridge;

WaitStates WaitStates::make(uint16_t w) {
    // Indexed by a two-bit WAITCNT field to give a first-access wait count.
    static constexpr uint8_t FIRST[4] = {4, 3, 2, 8};
    WaitStates s;
    auto set = [&](uint32_t r, uint8_t n16, uint8_t s16, uint8_t n32, uint8_t s32) {
        s.t[r] = {n16, s16, n32, s32};
    };
    // Regions that no WAITCNT field controls. Region 2 (EWRAM) costs 3 per halfword, and 32-bit
    // accesses to regions 2, 5 and 6 cost twice their 16-bit time.
    for (uint32_t r : {0u, 1u, 3u, 4u, 7u}) set(r, 1, 1, 1, 1);
    set(2, 3, 3, 6, 6);
    set(5, 1, 1, 2, 2);
    set(6, 1, 1, 2, 2);
    // The first-access fields of the three ROM areas are bits 2-3, 5-6 and 8-9, and the sequential
    // bits are 4, 7 and 10. For w = 0x14: f = FIRST[1] = 3 and sc = 1, so N16 4, S16 2, N32 3+1+2
    // = 6, S32 4.
    uint8_t first[3] = {FIRST[(w >> 2) & 3], FIRST[(w >> 5) & 3], FIRST[(w >> 8) & 3]};
    uint8_t second[3] = {static_cast<uint8_t>((w & 0x10) ? 1 : 2), static_cast<uint8_t>((w & 0x80) ? 1 : 4),
                         static_cast<uint8_t>((w & 0x400) ? 1 : 8)};
    for (int area = 0; area < 3; ++area) {
        uint8_t f = first[area], sc = second[area];
        // Each area covers two 16 MiB regions (8/9, A/B, C/D). A 32-bit access costs a 16-bit
        // first access plus a sequential one.
        for (uint32_t r : {8u + 2 * area, 9u + 2 * area})
            set(r, f + 1, sc + 1, f + sc + 2, static_cast<uint8_t>(2 * (sc + 1)));
    }
    // SRAM uses bits 0-1 and the same time in all four columns for regions E and F.
    uint8_t sram = FIRST[w & 3] + 1;
    set(0xE, sram, sram, sram, sram);
    set(0xF, sram, sram, sram, sram);
    return s;
}

std::string Event::debug_text() const {
    static constexpr const char* NAMES[] = {"HBlank",       "LineStart",          "TimerOverflow", "TimerReload",
                                            "TimerControl", "InterruptSync",      "InterruptRequested",
                                            "InterruptLine", "AudioSample",       "SerialDone",    "DmaStart"};
    // NAMES must keep the EventKind order and count, because kind indexes it directly.
    std::string s = NAMES[static_cast<int>(kind)];
    switch (kind) {
        case EventKind::TimerOverflow:
        case EventKind::TimerReload:
        case EventKind::TimerControl:
        case EventKind::DmaStart:
            s += '(';
            s += std::to_string(arg);
            s += ')';
            break;
        case EventKind::InterruptRequested:
        case EventKind::InterruptLine: s += arg ? "(true)" : "(false)"; break;
        default: break;
    }
    return s;
}

Bus Bus::create(Cartridge cart, std::vector<uint8_t> bios) {
    Bus b;
    // The cartridge must be in place before `make_rom_tail`, which copies from its ROM.
    b.cart = std::move(cart);
    b.make_rom_tail();
    b.bios = std::move(bios);
    b.ewram.assign(262144, 0);
    b.iwram.assign(32768, 0);
    b.io.assign(io::SIZE, 0);
    // Only high bytes are set, so RCNT reads 0x8000 like `serial.rcnt`, and each affine PA/PD
    // register reads 0x0100.
    b.io[io::RCNT + 1] = 0x80;
    b.io[io::SOUNDBIAS + 1] = 0x02;
    for (uint32_t off : {io::BG2PA, io::BG2PD, io::BG3PA, io::BG3PD}) b.io[off + 1] = 0x01;
    // The first line starts in its visible part, and audio samples every 512 cycles from then on.
    b.schedule({EventKind::HBlank, 0}, 1007);
    b.schedule({EventKind::AudioSample, 0}, 512);
    return b;
}

void Bus::spend(uint32_t n) {
    while (n > 0) {
        if (dma_pending) run_dma();
        // If an event is already due, a one-cycle step lets `pass` run it, so the loop never takes
        // a zero step. For example, with n = 10 and an event 3 cycles ahead, it steps 3, runs the
        // event, then steps up to 7 more.
        uint64_t until = next_event > cycles ? next_event - cycles : 1;
        uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(n, until));
        pass(step);
        n -= step;
    }
}

void Bus::idle_to_next_event() {
    uint64_t n = 1;
    // Jumps straight to the earliest event, clamped to 32 bits for `pass`. With nothing scheduled
    // it passes a single cycle.
    if (auto e = events.earliest()) n = *e > cycles ? std::min<uint64_t>(*e - cycles, 0xFFFFFFFF) : 1;
    pass(static_cast<uint32_t>(n));
}

void Bus::drop_events(EventKind kind, uint8_t arg) {
    // Only events matching both kind and arg are removed.
    events.remove_if([&](const Event& e) { return e.kind == kind && e.arg == arg; });
    // The removed event may have been the cached earliest one.
    refresh_next_event();
}

void Bus::run_due_events() {
    events.set_now(cycles);
    while (auto e = events.pop_due()) handle(e->second, e->first);
    refresh_next_event();
    events_ran = true;
}

void Bus::handle(Event e, uint64_t t) {
    switch (e.kind) {
        case EventKind::HBlank: hblank(t); break;
        case EventKind::LineStart: line_start(t); break;
        case EventKind::TimerOverflow: timer_overflow(e.arg, t); break;
        // A delayed write: the reload value written earlier takes effect only now.
        case EventKind::TimerReload: timers[e.arg].reload = timers[e.arg].written_reload; break;
        case EventKind::TimerControl: timer_control(e.arg, t); break;
        case EventKind::InterruptSync: interrupt_sync(t); break;
        case EventKind::InterruptRequested: irq.requested = e.arg; break;
        case EventKind::InterruptLine: irq.line = e.arg; break;
        case EventKind::AudioSample:
            apu.sample();
            schedule({EventKind::AudioSample, 0}, t + 512);
            break;
        case EventKind::SerialDone: serial_done(t); break;
        case EventKind::DmaStart: {
            int n = e.arg;
            DmaChannel& c = dma[n];
            // Nothing happens unless the channel is still enabled (bit 15) when the start arrives.
            if (c.control & 0x8000) {
                bool fifo = (n == 1 || n == 2) && ((c.control >> 12) & 3) == 3;
                // FIFO channels (1 or 2 with start timing 3) get a count of 4 units, but only when
                // not already pending, so a second request leaves a running transfer alone.
                if (fifo && !(dma_pending & (1 << n))) c.count = 4;
                dma_pending |= static_cast<uint8_t>(1 << n);
            }
            break;
        }
    }
}

// ---------------------------------------------------------------- lines

void Bus::line_start(uint64_t t) {
    ppu.in_hblank = false;
    ppu.line = static_cast<uint16_t>((ppu.line + 1) % 228);
    if (ppu.line == 0) {
        ppu.reload_affine_reference(0);
        ppu.reload_affine_reference(1);
    }
    uint16_t dispstat = ppu.reg(io::DISPSTAT);
    if (ppu.line == 160) {
        ppu.frame_ready = true;
        if (dispstat & 0x08) request_interrupt(1, t + 2);
    }
    // The VCount match compares the line with DISPSTAT's high byte and needs bit 5 to be set.
    if (ppu.line == (dispstat >> 8) && (dispstat & 0x20)) request_interrupt(4, t + 3);
    if (ppu.line == 160)
        for (int n = 0; n < 4; ++n)
            if ((dma[n].control & 0xB000) == 0x9000) schedule({EventKind::DmaStart, static_cast<uint8_t>(n)}, t + 2);
    if (ppu.line == 162 && (dma[3].control & 0xB000) == 0xB000) dma[3].control &= 0x7FFF;
    schedule({EventKind::HBlank, 0}, t + 1007);
}

void Bus::hblank(uint64_t t) {
    ppu.in_hblank = true;
    ppu.update_window_vertical();
    // Only visible lines are drawn, and each adds the signed PB and PD values to its background's
    // reference point for the next line.
    if (ppu.line < 160) {
        ppu.draw_line();
        for (int k = 0; k < 2; ++k) {
            uint32_t base = io::affine_base(k);
            ppu.affine_ref[k][0] += static_cast<int16_t>(ppu.reg(base + io::AFFINE_PB));
            ppu.affine_ref[k][1] += static_cast<int16_t>(ppu.reg(base + io::AFFINE_PD));
        }
    }
    if (ppu.reg(io::DISPSTAT) & 0x10) request_interrupt(2, t + 2);
    if (ppu.line < 160)
        for (int n = 0; n < 4; ++n)
            if ((dma[n].control & 0xB000) == 0xA000) schedule({EventKind::DmaStart, static_cast<uint8_t>(n)}, t + 2);
    if (ppu.line >= 2 && ppu.line <= 161 && (dma[3].control & 0xB000) == 0xB000)
        schedule({EventKind::DmaStart, 3}, t + 2);
    schedule({EventKind::LineStart, 0}, t + 225);
}

}  // namespace emu_gba::bus
