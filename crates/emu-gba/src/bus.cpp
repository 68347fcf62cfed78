#include "bus.hpp"

#include <algorithm>
#include <bit>

namespace emu_gba::bus {

using emu_gba_cart::cartridge::Cartridge;

WaitStates WaitStates::make(uint16_t w) {
    static constexpr uint8_t FIRST[4] = {4, 3, 2, 8};
    WaitStates s;
    auto set = [&](uint32_t r, uint8_t n16, uint8_t s16, uint8_t n32, uint8_t s32) {
        s.t[r] = {n16, s16, n32, s32};
    };
    for (uint32_t r : {0u, 1u, 3u, 4u, 7u}) set(r, 1, 1, 1, 1);
    set(2, 3, 3, 6, 6);
    set(5, 1, 1, 2, 2);
    set(6, 1, 1, 2, 2);
    uint8_t first[3] = {FIRST[(w >> 2) & 3], FIRST[(w >> 5) & 3], FIRST[(w >> 8) & 3]};
    uint8_t second[3] = {static_cast<uint8_t>((w & 0x10) ? 1 : 2), static_cast<uint8_t>((w & 0x80) ? 1 : 4),
                         static_cast<uint8_t>((w & 0x400) ? 1 : 8)};
    for (int area = 0; area < 3; ++area) {
        uint8_t f = first[area], sc = second[area];
        for (uint32_t r : {8u + 2 * area, 9u + 2 * area})
            set(r, f + 1, sc + 1, f + sc + 2, static_cast<uint8_t>(2 * (sc + 1)));
    }
    uint8_t sram = FIRST[w & 3] + 1;
    set(0xE, sram, sram, sram, sram);
    set(0xF, sram, sram, sram, sram);
    return s;
}

std::string Event::debug_text() const {
    static constexpr const char* NAMES[] = {"HBlank",       "LineStart",          "TimerOverflow", "TimerReload",
                                            "TimerControl", "InterruptSync",      "InterruptRequested",
                                            "InterruptLine", "AudioSample",       "SerialDone",    "DmaStart"};
    std::string s = NAMES[static_cast<int>(kind)];
    switch (kind) {
        case EventKind::TimerOverflow:
        case EventKind::TimerReload:
        case EventKind::TimerControl:
        case EventKind::DmaStart: s += "(" + std::to_string(arg) + ")"; break;
        case EventKind::InterruptRequested:
        case EventKind::InterruptLine: s += arg ? "(true)" : "(false)"; break;
        default: break;
    }
    return s;
}

Bus Bus::create(Cartridge cart, std::vector<uint8_t> bios) {
    Bus b;
    b.cart = std::move(cart);
    b.bios = std::move(bios);
    b.ewram.assign(262144, 0);
    b.iwram.assign(32768, 0);
    b.io.assign(1024, 0);
    b.io[0x135] = 0x80;
    b.io[0x89] = 0x02;
    for (uint32_t off : {0x20u, 0x26u, 0x30u, 0x36u}) b.io[off + 1] = 0x01;
    b.schedule({EventKind::HBlank, 0}, 1007);
    b.schedule({EventKind::AudioSample, 0}, 512);
    return b;
}

// ---------------------------------------------------------------- timing

void Bus::advance_prefetch(uint32_t n) {
    Prefetch& p = prefetch;
    if (!p.active || !p.filling) return;
    if (n < p.cycles_left) {
        p.cycles_left -= n;
        return;
    }
    n -= p.cycles_left;
    ++p.buffered;
    for (;;) {
        if (!(waitcnt & 0x4000) || p.unit * p.buffered >= 16) {
            p.filling = false;
            p.cycles_left = p.unit_cycles;
            return;
        }
        if (n < p.unit_cycles) {
            p.cycles_left = p.unit_cycles - n;
            return;
        }
        n -= p.unit_cycles;
        ++p.buffered;
    }
}

void Bus::stop_prefetch() {
    Prefetch& p = prefetch;
    if (p.filling && p.active && rom_fetch &&
        (p.cycles_left == 1 || (p.unit == 4 && p.cycles_left == p.unit_cycles / 2 + 1)))
        pass(1);
    p.active = false;
    p.filling = false;
}

void Bus::buffered_code_fetch(uint32_t a, bool word, bool seq) {
    Prefetch& p = prefetch;
    const auto& w = wait.t[(a >> 24) & 0xF];
    uint32_t col = word ? 2 : 0;
    if (p.active && p.filling && a == p.next_address + p.buffered * p.unit) {
        uint32_t c = p.cycles_left;
        p.filling = false;
        pass(c);
        p.buffered = 0;
        p.next_address = a + p.unit;
        p.filling = (waitcnt & 0x4000) != 0;
        p.cycles_left = p.unit_cycles;
        return;
    }
    if (p.active || p.filling) stop_prefetch();
    uint32_t n;
    if (seq && !force_nonsequential) n = w[col + 1];
    else {
        if (seq) force_nonsequential = false;
        n = w[col];
    }
    pass(n);
    if (waitcnt & 0x4000) {
        p.unit = word ? 4 : 2;
        p.next_address = a + p.unit;
        p.buffered = 0;
        p.unit_cycles = p.cycles_left = w[col + 1];
        p.active = p.filling = true;
    }
}

void Bus::spend(uint32_t n) {
    while (n > 0) {
        if (dma_pending) run_dma();
        uint64_t until = next_event > cycles ? next_event - cycles : 1;
        uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(n, until));
        pass(step);
        n -= step;
    }
}

void Bus::idle_to_next_event() {
    uint64_t n = 1;
    if (auto e = events.earliest()) n = *e > cycles ? std::min<uint64_t>(*e - cycles, 0xFFFFFFFF) : 1;
    pass(static_cast<uint32_t>(n));
}

void Bus::drop_events(EventKind kind, uint8_t arg) {
    events.remove_if([&](const Event& e) { return e.kind == kind && e.arg == arg; });
    refresh_next_event();
}

void Bus::run_due_events() {
    events.set_now(cycles);
    while (auto e = events.pop_due()) handle(e->second, e->first);
    refresh_next_event();
}

void Bus::handle(Event e, uint64_t t) {
    switch (e.kind) {
        case EventKind::HBlank: hblank(t); break;
        case EventKind::LineStart: line_start(t); break;
        case EventKind::TimerOverflow: timer_overflow(e.arg, t); break;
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
            if (c.control & 0x8000) {
                bool fifo = (n == 1 || n == 2) && ((c.control >> 12) & 3) == 3;
                if (fifo && !(dma_pending & (1 << n))) c.count = 4;
                dma_pending |= static_cast<uint8_t>(1 << n);
            }
            break;
        }
    }
}

// ---------------------------------------------------------------- lines and interrupts

void Bus::line_start(uint64_t t) {
    ppu.in_hblank = false;
    ppu.line = static_cast<uint16_t>((ppu.line + 1) % 228);
    if (ppu.line == 0) {
        ppu.reload_affine_reference(0);
        ppu.reload_affine_reference(1);
    }
    uint16_t dispstat = ppu.reg(4);
    if (ppu.line == 160) {
        ppu.frame_ready = true;
        if (dispstat & 0x08) request_interrupt(1, t + 2);
    }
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
    if (ppu.line < 160) {
        ppu.draw_line();
        for (int k = 0; k < 2; ++k) {
            uint32_t base = k == 0 ? 0x20 : 0x30;
            ppu.affine_ref[k][0] += static_cast<int16_t>(ppu.reg(base + 2));
            ppu.affine_ref[k][1] += static_cast<int16_t>(ppu.reg(base + 6));
        }
    }
    if (ppu.reg(4) & 0x10) request_interrupt(2, t + 2);
    if (ppu.line < 160)
        for (int n = 0; n < 4; ++n)
            if ((dma[n].control & 0xB000) == 0xA000) schedule({EventKind::DmaStart, static_cast<uint8_t>(n)}, t + 2);
    if (ppu.line >= 2 && ppu.line <= 161 && (dma[3].control & 0xB000) == 0xB000)
        schedule({EventKind::DmaStart, 3}, t + 2);
    schedule({EventKind::LineStart, 0}, t + 225);
}

void Bus::request_interrupt(uint32_t bit, uint64_t sync_time) {
    irq.if_written |= static_cast<uint16_t>(bit);
    schedule({EventKind::InterruptSync, 0}, sync_time);
}

void Bus::interrupt_sync(uint64_t t) {
    irq.ie = irq.ie_written;
    irq.if_flags = irq.if_written;
    irq.ime = irq.ime_written;
    bool req = (irq.ie & irq.if_flags) != 0;
    bool line = irq.ime && req;
    if (req != irq.requested) schedule({EventKind::InterruptRequested, req}, t + 1);
    if (line != irq.line_next) schedule({EventKind::InterruptLine, line}, t + 2);
    irq.line_next = line;
}

void Bus::check_keypad_interrupt() {
    uint16_t keycnt = static_cast<uint16_t>(io[0x132] | (io[0x133] << 8));
    if (!(keycnt & 0x4000)) return;
    uint16_t keys = keycnt & 0x3FF;
    uint16_t pressed = keys & ~keyinput & 0x3FF;
    bool hit = (keycnt & 0x8000) ? pressed == keys : pressed != 0;
    if (hit) request_interrupt(0x1000, cycles + 1);
}

// ---------------------------------------------------------------- timers

uint16_t Bus::timer_counter(int i) const {
    const Timer& tm = timers[i];
    if (!tm.running) return tm.counter;
    uint64_t add = cycles > tm.start ? (cycles - tm.start) >> tm.shift() : 0;
    return static_cast<uint16_t>(tm.counter + add);
}

void Bus::schedule_timer(int i) {
    events.remove_if([&](const Event& e) { return e.kind == EventKind::TimerOverflow && e.arg == i; });
    refresh_next_event();
    const Timer& tm = timers[i];
    if (tm.running)
        schedule({EventKind::TimerOverflow, static_cast<uint8_t>(i)},
                 tm.start + ((uint64_t{0x10000} - tm.counter) << tm.shift()));
}

void Bus::timers_overflowed(uint32_t mask, uint64_t t) {
    for (int i = 0; i < 4; ++i) {
        if (!(mask & (1u << i))) continue;
        if (timers[i].control & 0x40) request_interrupt(8u << i, t + 1);
        if (i > 1) continue;
        uint16_t h = apu.soundcnt_h;
        for (int f = 0; f < 2; ++f) {
            int clocked_by = (h >> (f == 0 ? 10 : 14)) & 1;
            if (clocked_by != i) continue;
            if (!apu.fifos[f].pop()) continue;
            uint32_t fifo_address = f == 0 ? 0x040000A0 : 0x040000A4;
            for (int n = 1; n <= 2; ++n)
                if ((dma[n].control & 0xB000) == 0xB000 && dma[n].dest == fifo_address)
                    schedule({EventKind::DmaStart, static_cast<uint8_t>(n)}, t + 2);
        }
    }
}

void Bus::timer_overflow(int n, uint64_t t) {
    uint32_t mask = 1u << n;
    timers[n].counter = timers[n].reload;
    for (int m = n + 1; m < 4; ++m) {
        Timer& tm = timers[m];
        if ((tm.control & 0x84) != 0x84) break;
        if (tm.counter == 0xFFFF) {
            tm.counter = tm.reload;
            mask |= 1u << m;
        } else {
            ++tm.counter;
            break;
        }
    }
    timers[n].start = t;
    timers_overflowed(mask, t);
    schedule_timer(n);
}

void Bus::timer_control(int n, uint64_t t) {
    Timer& tm = timers[n];
    uint32_t overflow = 0;
    bool was_enabled = tm.control & 0x80;
    if (tm.running) {
        tm.running = false;
        uint64_t value = tm.counter + (t > tm.start ? (t - tm.start) >> tm.shift() : 0);
        if (value < 0x10000) {
            tm.counter = static_cast<uint16_t>(value);
        } else {
            tm.counter = tm.reload;
            overflow = 1u << n;
            for (int m = n + 1; m < 4; ++m) {
                Timer& c = timers[m];
                if ((c.control & 0x84) != 0x84) break;
                if (c.counter == 0xFFFF) {
                    c.counter = c.reload;
                    overflow |= 1u << m;
                } else {
                    ++c.counter;
                    break;
                }
            }
        }
    }
    tm.control = tm.written_control;
    if (tm.control & 0x80) {
        uint32_t shift = tm.shift();
        uint64_t phase = t & ((uint64_t{1} << shift) - 1);
        uint64_t base = t - phase;
        bool cascade = n > 0 && (tm.control & 4);
        if (was_enabled) {
            if (!cascade) {
                tm.running = true;
                tm.start = base;
            }
        } else if (cascade) {
            tm.counter = tm.reload;
        } else if (tm.counter == 0xFFFF && phase == 0) {
            tm.running = true;
            tm.start = t;
        } else {
            tm.counter = tm.reload;
            tm.running = true;
            tm.start = base + 1;
        }
    }
    if (overflow) timers_overflowed(overflow, t);
    schedule_timer(n);
}

// ---------------------------------------------------------------- serial port

void Bus::schedule_serial_done(uint64_t delay) {
    drop_events(EventKind::SerialDone, 0);
    schedule({EventKind::SerialDone, 0}, cycles + delay);
}

void Bus::serial_write_siocnt(uint16_t value) {
    Serial& s = serial;
    bool busy = s.siocnt & 0x80;
    uint16_t kept = static_cast<uint16_t>((value & ~0x80) | (s.siocnt & 0x80));
    uint32_t mode = (value >> 12) & 3;
    if (!(s.rcnt & 0x8000) && mode != 3) {
        s.siocnt = kept;
        if ((value & 0x80) && !busy) {
            if (value & 0x2000) {
                if (mode == 2 && s.link_index == 0) {
                    s.siocnt = value;
                    static constexpr uint64_t BAUD[4] = {9600, 38400, 57600, 115200};
                    uint64_t c = s.link_consoles * (16777216 / BAUD[value & 3]) * 18;
                    s.sio_pending = Transfer{true, s.send, 0, 0, c};
                    s.sio_incoming = {s.send, 0xFFFF, 0xFFFF, 0xFFFF};
                    schedule_serial_done(c);
                }
            } else {
                s.siocnt = value;
                s.sio_incoming = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
                if (value & 1) {
                    uint32_t bits = mode == 1 ? 32 : 8;
                    uint32_t data = mode == 1 ? (s.multi[0] | (uint32_t{s.multi[1]} << 16)) : (s.send & 0xFF);
                    uint64_t c = (value & 2) ? uint64_t{bits} << 3 : uint64_t{bits} << 6;
                    s.sio_pending = Transfer{false, 0, data, bits, c};
                    schedule_serial_done(c);
                }
            }
        } else if (!(value & 0x80) && busy && mode != 2) {
            s.siocnt &= static_cast<uint16_t>(~0x80);
            s.sio_pending.reset();
            drop_events(EventKind::SerialDone, 0);
        }
    } else {
        s.siocnt = value;
        if (busy && s.sio_pending) {
            s.sio_pending.reset();
            drop_events(EventKind::SerialDone, 0);
        }
    }
}

void Bus::serial_done(uint64_t t) {
    Serial& s = serial;
    if (!(s.siocnt & 0x80)) return;
    if (!(s.rcnt & 0x8000)) {
        uint32_t mode = (s.siocnt >> 12) & 3;
        if (mode == 2) s.multi = s.sio_incoming;
        else if (mode == 1) {
            s.multi[0] = s.sio_incoming[0];
            s.multi[1] = s.sio_incoming[1];
        } else if (mode == 0) {
            s.send = static_cast<uint16_t>((s.send & 0xFF00) | (s.sio_incoming[0] & 0xFF));
        }
    }
    s.siocnt &= static_cast<uint16_t>(~0x80);
    s.sio_pending.reset();
    if (s.siocnt & 0x4000) request_interrupt(0x80, t + 1);
}

uint16_t Bus::serial_read(uint32_t off) const {
    const Serial& s = serial;
    uint32_t mode = (s.siocnt >> 12) & 3;
    bool multi = !(s.rcnt & 0x8000) && mode == 2;
    switch (off) {
        case 0x120:
        case 0x122:
            if (s.rcnt & 0x8000) return 0;
            if (mode == 1 || mode == 2) return s.multi[(off - 0x120) / 2];
            return 0;
        case 0x124:
        case 0x126:
            if (multi) return s.multi[(off - 0x120) / 2];
            return 0;
        case 0x128:
            if (multi) {
                uint16_t v = static_cast<uint16_t>(s.siocnt & 0x6F83);
                if (s.all_ready) v |= 8;
                if (s.link_index != 0) v |= 4;
                if (s.link_index) v |= static_cast<uint16_t>(*s.link_index << 4);
                return v;
            }
            return static_cast<uint16_t>((s.siocnt & 0x7F8F) | (mode == 3 ? 0x20 : 0));
        case 0x12A: return mode == 3 ? 0 : s.send;
        case 0x134:
            if (s.rcnt & 0x8000) return (s.rcnt & 0x4000) ? (s.rcnt & 0xC1FC) : (s.rcnt & ~0x3E00);
            if (s.siocnt & 0x2000) return s.rcnt & ~0x3E00;
            return s.rcnt & 0x41F5;
    }
    return 0;
}

}  // namespace emu_gba::bus
