// Native BIOS calls: the trap at the SWI vector, its completion and the callback decompressions.
#include <cmath>

#include "emu_nds/bus.hpp"
#include "emu_nds/machine.hpp"
#include "emu_nds/math.hpp"

namespace emu_nds::machine {

using bios::Outcome;

// The ARM9 value follows the 4 KiB-aligned DTCM base in the CP15 region register. The ARM7 value
// is a fixed address.
uint32_t Machine::check_flags_address(int cpu) const {
    if (cpu == 0) return (arm9.model.cp15.dtcm_region & 0xFFFFF000u) + 0x3FF8;
    return 0x0380FFF8;
}

namespace {

// This is a snapshot of the caller at the SWI, taken before any register changes. Because the SWI
// entered a mode with its own SPSR, that SPSR holds the caller's CPSR.
struct Call {
    int cpu;
    uint32_t return_address;
    uint32_t caller_cpsr;
    uint32_t r[4];
    uint32_t check;
    // This is true when the marker recorded an earlier halting function-5 call at this same SWI
    // address.
    bool repeat;
};

template <class B>
void copy_or_fill(B& bus, uint32_t src, uint32_t dst, uint32_t count, bool fill, bool word) {
    uint32_t unit = word ? 4 : 2;
    src &= ~(unit - 1);
    dst &= ~(unit - 1);
    uint32_t first = word ? bus.read_32(src, 0) : bus.read_16(src, 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t v = fill ? first : (word ? bus.read_32(src, emu_arm::access::SEQUENTIAL) : bus.read_16(src, emu_arm::access::SEQUENTIAL));
        if (word) bus.write_32(dst, v, emu_arm::access::SEQUENTIAL);
        else bus.write_16(dst, v, emu_arm::access::SEQUENTIAL);
        if (!fill) src += unit;
        dst += unit;
    }
}

template <class B>
void bit_unpack(B& bus, uint32_t src, uint32_t dst, uint32_t info) {
    uint32_t length = bus.read_16(info, 0) & 0xFFFF;
    uint32_t src_width = bus.read_8(info + 2, 0) & 0xFF;
    uint32_t dst_width = bus.read_8(info + 3, 0) & 0xFF;
    uint32_t offset_word = bus.read_32(info + 4, 0);
    auto pow2 = [](uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
    if (length == 0 || (dst_width & 0x3F) == 0 || !pow2(src_width) || (src_width & 0xF) == 0 || !pow2(dst_width)) return;
    if (src_width > 8 || dst_width > 32) return;
    uint32_t offset = offset_word & 0x7FFFFFFF;
    bool zero_too = offset_word & 0x80000000u;
    uint32_t acc = 0, bit = 0;
    uint32_t unit_mask = (1u << src_width) - 1;
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t byte = bus.read_8(src + i, 0) & 0xFF;
        for (uint32_t b = 0; b < 8; b += src_width) {
            uint32_t u = (byte >> b) & unit_mask;
            if (u != 0 || zero_too) u += offset;
            if (bit + dst_width > 32) {
                bus.write_32(dst, acc, 0);
                dst += 4;
                acc = 0;
                bit = 0;
            }
            acc |= (dst_width == 32 ? u : (u & ((1u << dst_width) - 1))) << bit;
            bit += dst_width;
            if (bit >= 32) {
                bus.write_32(dst, acc, 0);
                dst += 4;
                acc = 0;
                bit = 0;
            }
        }
    }
}

template <class B>
Outcome perform(B& bus, const Call& c, uint8_t fn) {
    const bool arm9 = c.cpu == 0;
    const uint32_t r0 = c.r[0], r1 = c.r[1], r2 = c.r[2], r3 = c.r[3];
    Outcome o;
    o.function = fn;
    switch (fn) {
    case 0x00:
        // This clears 512 bytes starting 0x1F8 below the check-flags address. The reset entry
        // point is then read from a word in main memory that differs for each CPU.
        for (uint32_t i = 0; i < 128; ++i) bus.write_32(c.check - 0x1F8 + 4 * i, 0, 0);
        o.reset = bus.read_32(arm9 ? 0x027FFE24 : 0x027FFE34, 0);
        break;
    case 0x03: o.cycles = uint64_t{r0} * 4; break;
    case 0x04: o = bios::intr_wait(bus, c.check, r0 != 0, r1); break;
    // This is the 0x04 wait with mask 1. Its second argument is true only on first entry, not when
    // the call is repeated at the same SWI address.
    case 0x05: o = bios::intr_wait(bus, c.check, !c.repeat, 1); break;
    case 0x06: o.halt = true; break;
    case 0x07:
        if (!arm9) o.halt = true;
        break;
    case 0x08:
        if (!arm9) bus.write_16(0x04000504, r0 ? 0x200 : 0, 0);
        break;
    case 0x09: {
        // A zero divisor yields quotient ±1 and remainder n. INT32_MIN / -1 is special-cased
        // because C++ division would overflow there. For example, -7 / 2 gives r0 = -3, r1 = -1
        // and r3 = 3.
        int32_t n = static_cast<int32_t>(r0), d = static_cast<int32_t>(r1);
        int32_t q, rem;
        uint32_t absq;
        if (d == 0) {
            q = n < 0 ? -1 : 1;
            rem = n;
            absq = 1;
        } else if (n == INT32_MIN && d == -1) {
            q = INT32_MIN;
            rem = 0;
            absq = 0x80000000u;
        } else {
            q = n / d;
            rem = n % d;
            absq = static_cast<uint32_t>(q < 0 ? -int64_t{q} : q);
        }
        o.writes = {{0, static_cast<uint32_t>(q)}, {1, static_cast<uint32_t>(rem)}, {3, absq}};
        break;
    }
    // Bits 0-20 of r2 hold the count, bit 24 selects fill and bit 26 selects words.
    case 0x0B: copy_or_fill(bus, r0, r1, r2 & 0x1FFFFF, r2 & (1u << 24), r2 & (1u << 26)); break;
    // The word count is rounded up to a multiple of 8, so r2 = 5 copies 8 words.
    case 0x0C: copy_or_fill(bus, r0, r1, ((r2 & 0x1FFFFF) + 7) & ~7u, r2 & (1u << 24), true); break;
    case 0x0D: o.writes = {{0, static_cast<uint32_t>(math::isqrt(r0))}}; break;
    case 0x0E: {
        // The CRC is the reflected 0xA001 form over halfwords, low byte first. The byte length is
        // capped and halved, so an odd last byte is skipped. r3 gets the last halfword read, or 0
        // when none was read.
        uint16_t crc = static_cast<uint16_t>(r0);
        uint32_t length = std::min<uint32_t>(r2, 0x2000000);
        uint32_t last = 0;
        for (uint32_t i = 0; i < length / 2; ++i) {
            last = bus.read_16(r1 + 2 * i, 0) & 0xFFFF;
            for (int k = 0; k < 2; ++k) {
                crc ^= static_cast<uint8_t>(last >> (8 * k));
                for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
            }
        }
        o.writes = {{0, crc}, {3, last}};
        break;
    }
    case 0x0F: o.writes = {{0, 0}}; break;
    case 0x10: bit_unpack(bus, r0, r1, r2); break;
    case 0x11: {
        bios::decompress::Decoder d{};
        d.tag = bios::decompress::Decoder::Lz77Tag;
        emu_arm::bios::read_normal(bus, r0, r1, d);
        break;
    }
    case 0x14: {
        bios::decompress::Decoder d{};
        d.tag = bios::decompress::Decoder::RleTag;
        emu_arm::bios::read_normal(bus, r0, r1, d);
        break;
    }
    // These calls only build the decompression state in `next`. trap_finish starts it, because it
    // calls back into guest code.
    case 0x12: o.next = bios::callback::Decompression::start(0, r3, r0, r1, r2); break;
    case 0x13: o.next = bios::callback::Decompression::start(1, r3, r0, r1, r2); break;
    case 0x15: o.next = bios::callback::Decompression::start(2, r3, r0, r1, r2); break;
    case 0x16:
        if (arm9) emu_arm::bios::diff_unfilter(bus, r0, r1, false);
        break;
    case 0x18:
        if (arm9) emu_arm::bios::diff_unfilter(bus, r0, r1, true);
        break;
    case 0x1A:
        if (!arm9) o.writes = {{0, static_cast<uint32_t>(bios::sine_table(r0))}};
        break;
    case 0x1B:
        if (!arm9) o.writes = {{0, bios::pitch_table(r0)}};
        break;
    case 0x1C:
        if (!arm9) o.writes = {{0, bios::volume_table(r0)}};
        break;
    case 0x1F:
        if (arm9) bus.write_32(0x04000300, r0, 0);
        else bus.write_8(0x04000301, r2, 0);
        break;
    default: break;
    }
    // This is set again because the intr_wait cases replace the whole Outcome.
    o.function = fn;
    return o;
}

template <class P, class B>
Call make_call(P& p, B& bus, int cpu, const std::array<IntrWaitMarker, 2>& markers, uint32_t check) {
    Call c;
    c.cpu = cpu;
    c.return_address = p.registers[14];
    c.caller_cpsr = p.current_spsr();
    for (int i = 0; i < 4; ++i) c.r[i] = p.registers[i];
    c.check = check;
    bool thumb = c.caller_cpsr & emu_arm::psr::T;
    // The instruction size comes from the caller's Thumb bit. It locates the SWI just before the
    // return address.
    uint32_t swi_at = c.return_address - (thumb ? 2 : 4);
    c.repeat = markers[cpu].flag == 1 && markers[cpu].address == swi_at;
    return c;
}

template <class B>
uint8_t function_number(B& bus, const Call& c) {
    // A Thumb SWI keeps its number in the low byte of the halfword. An ARM SWI keeps it in bits
    // 16-23 of the word.
    if (c.caller_cpsr & emu_arm::psr::T) return static_cast<uint8_t>(bus.read_16(c.return_address - 2, 0));
    return static_cast<uint8_t>(bus.read_32(c.return_address - 4, 0) >> 16);
}

}  // namespace

Outcome Machine::trap_run(int cpu) {
    uint32_t check = check_flags_address(cpu);
    if (cpu == 0) {
        bus::Arm9TcmBus bus(arm9.model, hw);
        Call c = make_call(arm9, bus, 0, intr_wait, check);
        return perform(bus, c, function_number(bus, c));
    }
    bus::Arm7Bus bus(hw);
    Call c = make_call(arm7, bus, 1, intr_wait, check);
    return perform(bus, c, function_number(bus, c));
}

namespace {

template <class P, class B>
void finish_call(P& p, B& bus, hardware::SideState& side, const Outcome& o) {
    for (auto [reg, value] : o.writes) p.registers[reg & 15] = value;
    bool caller_thumb = p.current_spsr() & emu_arm::psr::T;
    if (o.repeat) p.registers[14] -= caller_thumb ? 2 : 4;
    if (o.halt) side.halted = true;
    side.clock += o.cycles;
    // LR is read before set_cpsr because the register is banked, and after the switch
    // registers[14] would be the caller mode's LR.
    uint32_t lr = p.registers[14];
    if (emu_arm::mode_info(p.cpsr).spsr >= 0) p.set_cpsr(p.current_spsr());
    p.registers[15] = lr & (p.thumb() ? ~1u : ~3u);
    p.reload_pipeline(bus);
}

template <class P, class B>
void reset_to(P& p, B& bus, bool arm9, uint32_t entry) {
    uint32_t svc_sp = arm9 ? 0x00803FC0 : 0x0380FFDC;
    uint32_t irq_sp = arm9 ? 0x00803FA0 : 0x0380FFB0;
    uint32_t sys_sp = arm9 ? 0x00803EC0 : 0x0380FF00;
    p.set_cpsr(0xD3);
    p.registers[13] = svc_sp;
    p.registers[14] = 0;
    p.set_cpsr(0xD2);
    p.registers[13] = irq_sp;
    p.registers[14] = 0;
    p.spsr[emu_arm::mode_info(0x12).spsr] = 0;
    p.spsr[emu_arm::mode_info(0x13).spsr] = 0;
    p.set_cpsr((entry & 1) ? 0x3F : 0x1F);
    for (int i = 0; i < 13; ++i) p.registers[i] = 0;
    p.registers[13] = sys_sp;
    p.registers[14] = entry;
    p.registers[15] = entry & ~1u;
    p.reload_pipeline(bus);
}

}  // namespace

// The DTCM window is rebuilt from the region register's size field, bits 1-5. For example, size 5
// gives mask 0xFFFFFE00 << 5 = 0xFFFFC000, which is 16 KiB. A size above 22 gives mask 0.
void Machine::soft_reset_arm9_cp15() {
    auto& cp = arm9.model.cp15;
    cp.control = 0x00012078;
    cp.itcm_window.read_base = 1;
    cp.itcm_window.write_base = 1;
    uint32_t size = (cp.dtcm_region >> 1) & 0x1F;
    uint32_t mask = size > 22 ? 0 : 0xFFFFFE00u << size;
    uint32_t base = cp.dtcm_region & mask & 0xFFFFF000u;
    cp.dtcm_window = {mask, base, base};
    cp.map_protection();
}

// There are three exits. A callback decompression saves the caller's registers in a record and
// runs its open callback. A reset drops every suspended record and re-enters at the reset address.
// Any other call returns through finish_call.
void Machine::trap_finish(int cpu, const Outcome& o) {
    if (o.next) {
        Suspended record;
        record.decompression = *o.next;
        auto suspend = [&](auto& p, auto& bus) {
            record.return_address = p.registers[14];
            record.caller_cpsr = p.current_spsr();
            record.lr = p.banked_r13_r14[0][1];
            record.r2 = p.registers[2];
            record.r11 = p.registers[11];
            record.r12 = p.registers[12];
            // The first word of the callbacks table is handed to the decompression's open step,
            // which chooses the first Step.
            uint32_t open = bus.read_32(record.decompression.callbacks, 0);
            proceed(cpu, record, record.decompression.open(open));
        };
        if (cpu == 0) {
            bus::Arm9TcmBus bus(arm9.model, hw);
            suspend(arm9, bus);
        } else {
            bus::Arm7Bus bus(hw);
            suspend(arm7, bus);
        }
        return;
    }
    if (o.reset) {
        suspended[cpu].clear();
        if (cpu == 0) {
            soft_reset_arm9_cp15();
            arm9.forget_code_pages();
            bus::Arm9Bus bus(hw);
            reset_to(arm9, bus, true, *o.reset);
        } else {
            bus::Arm7Bus bus(hw);
            reset_to(arm7, bus, false, *o.reset);
        }
        return;
    }
    if (cpu == 0) {
        bus::Arm9Bus bus(hw);
        finish_call(arm9, bus, hw.arm9, o);
    } else {
        bus::Arm7Bus bus(hw);
        finish_call(arm7, bus, hw.arm7, o);
    }
}

void Machine::proceed(int cpu, Suspended record, const bios::callback::Step& step) {
    uint32_t reserved = cpu == 0 ? ARM9_CALLBACK_RETURN : ARM7_CALLBACK_RETURN;
    auto run = [&](auto& p, auto& bus) {
        if (step.call) {
            uint32_t cpsr = (p.cpsr & 0xF0000000u) | 0x1F | ((step.address & 1) ? emu_arm::psr::T : 0) |
                            (record.caller_cpsr & emu_arm::psr::I);
            p.set_cpsr(cpsr);
            p.registers[0] = step.r0;
            p.registers[1] = step.r1;
            p.registers[2] = step.r2;
            p.registers[14] = reserved;
            p.registers[15] = step.address & ~1u;
            p.reload_pipeline(bus);
            suspended[cpu].push_back(record);
            return;
        }
        p.set_cpsr(0x1F);
        p.registers[14] = record.lr;
        p.registers[2] = record.r2;
        p.registers[11] = record.r11;
        p.registers[12] = record.r12;
        p.set_cpsr(record.caller_cpsr);
        p.registers[0] = step.result;
        p.registers[15] = record.return_address & (p.thumb() ? ~1u : ~3u);
        p.reload_pipeline(bus);
    };
    if (cpu == 0) {
        bus::Arm9Bus bus(hw);
        run(arm9, bus);
    } else {
        bus::Arm7Bus bus(hw);
        run(arm7, bus);
    }
}

// The newest record is taken because callbacks may nest. The callback's r0 feeds resume, and
// proceed may push the record again for the next callback.
void Machine::resume_callback(int cpu) {
    Suspended record = std::move(suspended[cpu].back());
    suspended[cpu].pop_back();
    bios::callback::Step step;
    if (cpu == 0) {
        bus::Arm9TcmBus bus(arm9.model, hw);
        step = record.decompression.resume(arm9.registers[0], bus);
    } else {
        bus::Arm7Bus bus(hw);
        step = record.decompression.resume(arm7.registers[0], bus);
    }
    proceed(cpu, std::move(record), step);
}

void Machine::serve_swi(int cpu) {
    Outcome o = trap_run(cpu);
    uint32_t swi_at;
    if (cpu == 0) swi_at = arm9.registers[14] - ((arm9.current_spsr() & emu_arm::psr::T) ? 2 : 4);
    else swi_at = arm7.registers[14] - ((arm7.current_spsr() & emu_arm::psr::T) ? 2 : 4);
    // This is computed before trap_finish, which can rewind LR or change mode. Function 0 and the
    // end of a repeated function-5 wait clear the marker.
    bool was_repeat = intr_wait[cpu].flag == 1 && intr_wait[cpu].address == swi_at;
    ++call_counts[cpu][o.function & 31];
    if (o.function == 5 && o.halt) intr_wait[cpu] = {1, swi_at};
    else if ((o.function == 5 && was_repeat) || o.function == 0) intr_wait[cpu].flag = 0;
    trap_finish(cpu, o);
}

}  // namespace emu_nds::machine
