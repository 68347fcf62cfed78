/*
 * Executes the SM83 instruction set over a caller-supplied bus that provides read, write, tick,
 * wait_tick, pending, pending_at_fetch, acknowledge and stop. step runs one fetch and then either
 * an interrupt dispatch or execute, which decodes the opcode by its bit fields into register, ALU,
 * shift and control groups. The cycle cost of each instruction comes only from the bus calls it
 * makes, so internal delays are added with extra tick calls. The ime, ei_delay, halted, halt_bug
 * and locked fields carry state from one step to the next.
 */
#pragma once
// The SM83 processor: one instruction, interrupt dispatch or idle M-cycle per step.
// Every bus call is one M-cycle; the bus is a compile-time parameter.

#include <cstdint>

namespace emu_gb::cpu {

// True for eleven opcodes, all of which the switch in execute leaves to its default branch, which
// locks the processor.
inline bool undefined_opcode(uint8_t op) {
    switch (op) {
    case 0xD3: case 0xDB: case 0xDD: case 0xE3: case 0xE4: case 0xEB: case 0xEC: case 0xED: case 0xF4: case 0xFC:
    case 0xFD: return true;
    default: return false;
    }
}

class Cpu {
public:
    uint16_t sp = 0;
    uint16_t pc = 0;
    uint8_t a = 0, f = 0, b = 0, c = 0, d = 0, e = 0, h = 0, l = 0;
    // EI sets this to 2 and each step decrements it first. Interrupts therefore become possible at
    // the fetch two steps later, after the instruction that follows EI has run.
    uint8_t ei_delay = 0;
    bool ime = false;
    bool halted = false;
    // Set by HALT when ime is off and an interrupt is already pending: the next fetch does not
    // advance pc, so the byte after HALT is read twice.
    bool halt_bug = false;
    // Set by an undefined opcode. From then on every step only idles, and nothing in this class
    // clears it.
    bool locked = false;

    // Only the upper nibble of f is used, which is why POP AF masks it with 0xF0.
    static constexpr uint8_t Z = 0x80, N = 0x40, H = 0x20, C = 0x10;

    uint16_t bc() const { return static_cast<uint16_t>(b << 8 | c); }
    uint16_t de() const { return static_cast<uint16_t>(d << 8 | e); }
    uint16_t hl() const { return static_cast<uint16_t>(h << 8 | l); }
    void set_bc(uint16_t v) { b = v >> 8; c = v & 0xFF; }
    void set_de(uint16_t v) { d = v >> 8; e = v & 0xFF; }
    void set_hl(uint16_t v) { h = v >> 8; l = v & 0xFF; }

    // Answers whether an instruction was executed (not an idle cycle or a dispatch).
    template <class Bus>
    bool step(Bus& bus) {
        // Runs before the locked and halted checks, so a pending EI still completes while the
        // processor idles.
        if (ei_delay && --ei_delay == 0) ime = true;
        if (locked) {
            bus.wait_tick(false);
            return false;
        }
        if (halted) {
            // Wakes on any pending interrupt, even with ime off, and goes on to fetch in the same
            // step.
            if (bus.pending() == 0) {
                bus.wait_tick(true);
                return false;
            }
            halted = false;
        }
        // The opcode is fetched first; an interrupt pending at the end of that fetch (one the
        // timer or serial port raised during it included) takes over, and the fetched opcode
        // runs after the return.
        uint8_t op = bus.read(pc);
        if (ime && bus.pending_at_fetch() != 0) {
            dispatch(bus);
            return false;
        }
        if (halt_bug) halt_bug = false;
        else ++pc;
        execute(bus, op);
        return true;
    }

private:
    template <class Bus>
    // The rest of an interrupt dispatch after the discarded fetch: four M-cycles.
    void dispatch(Bus& bus) {
        ime = false;
        bus.tick();
        // halt_bug is set only by the HALT just executed, so pc-1 is that HALT, and it runs again
        // after the handler returns.
        uint16_t ret = halt_bug ? static_cast<uint16_t>(pc - 1) : pc;
        halt_bug = false;
        bus.write(static_cast<uint16_t>(sp - 1), static_cast<uint8_t>(ret >> 8));
        // Sampled after the high byte is written, so that write can change which interrupt is
        // taken. If none remains pending, nothing is acknowledged and execution jumps to 0.
        uint8_t pending = bus.pending();
        bus.write(static_cast<uint16_t>(sp - 2), static_cast<uint8_t>(ret));
        sp = static_cast<uint16_t>(sp - 2);
        if (pending) {
            // The lowest set bit wins. Pending 0b00110 gives n=1, acknowledges bit 1 and jumps to
            // 0x48. The if keeps ctz away from zero, where it is undefined.
            int n = __builtin_ctz(pending);
            bus.acknowledge(static_cast<uint8_t>(1u << n));
            pc = static_cast<uint16_t>(0x40 + 8 * n);
        } else {
            pc = 0;
        }
        bus.tick();
    }

    template <class Bus>
    uint8_t imm(Bus& bus) {
        return bus.read(pc++);
    }
    template <class Bus>
    uint16_t imm16(Bus& bus) {
        uint8_t lo = bus.read(pc++);
        uint8_t hi = bus.read(pc++);
        return static_cast<uint16_t>(hi << 8 | lo);
    }
    template <class Bus>
    uint8_t get(Bus& bus, int r) {
        switch (r) {
        case 0: return b;
        case 1: return c;
        case 2: return d;
        case 3: return e;
        case 4: return h;
        case 5: return l;
        case 6: return bus.read(hl());
        default: return a;
        }
    }
    template <class Bus>
    void put(Bus& bus, int r, uint8_t v) {
        switch (r) {
        case 0: b = v; break;
        case 1: c = v; break;
        case 2: d = v; break;
        case 3: e = v; break;
        case 4: h = v; break;
        case 5: l = v; break;
        case 6: bus.write(hl(), v); break;
        default: a = v; break;
        }
    }
    // Index 3 is SP for the 16-bit load, increment, decrement and add groups; push and pop of AF
    // are handled separately.
    uint16_t rr(int i) const {
        switch (i) {
        case 0: return bc();
        case 1: return de();
        case 2: return hl();
        default: return sp;
        }
    }
    void set_rr(int i, uint16_t v) {
        switch (i) {
        case 0: set_bc(v); break;
        case 1: set_de(v); break;
        case 2: set_hl(v); break;
        default: sp = v; break;
        }
    }
    // cc 0..3 is NZ, Z, NC, C, taken from opcode bits 3..4.
    bool cond(int cc) const {
        switch (cc) {
        case 0: return !(f & Z);
        case 1: return (f & Z) != 0;
        case 2: return !(f & C);
        default: return (f & C) != 0;
        }
    }
    template <class Bus>
    void push(Bus& bus, uint16_t v) {
        bus.write(--sp, static_cast<uint8_t>(v >> 8));
        bus.write(--sp, static_cast<uint8_t>(v));
    }
    template <class Bus>
    uint16_t pop(Bus& bus) {
        uint8_t lo = bus.read(sp++);
        uint8_t hi = bus.read(sp++);
        return static_cast<uint16_t>(hi << 8 | lo);
    }

    // op is opcode bits 3..5: ADD, ADC, SUB, SBC, AND, XOR, OR, CP. For example, a=0x0F plus 0x01
    // gives 0x10 with H set and C clear.
    void alu(int op, uint8_t v) {
        switch (op) {
        case 0:
        case 1: {  // ADD, ADC
            unsigned carry = (op == 1 && (f & C)) ? 1 : 0;
            unsigned r = a + v + carry;
            f = static_cast<uint8_t>(((r & 0xFF) == 0 ? Z : 0) | (((a & 0xF) + (v & 0xF) + carry) > 0xF ? H : 0) |
                                     (r > 0xFF ? C : 0));
            a = static_cast<uint8_t>(r);
            break;
        }
        case 2:
        case 3:
        case 7: {  // SUB, SBC, CP
            unsigned carry = (op == 3 && (f & C)) ? 1 : 0;
            // Signed, so a borrow shows as a negative r. For example, 0x10 - 0x20 gives -16, which
            // sets C and leaves a at 0xF0. CP (op 7) keeps the flags but not the result.
            int r = a - v - static_cast<int>(carry);
            f = static_cast<uint8_t>(((r & 0xFF) == 0 ? Z : 0) | N |
                                     ((a & 0xF) < (v & 0xF) + carry ? H : 0) | (r < 0 ? C : 0));
            if (op != 7) a = static_cast<uint8_t>(r);
            break;
        }
        case 4: a &= v; f = static_cast<uint8_t>((a ? 0 : Z) | H); break;
        case 5: a ^= v; f = a ? 0 : Z; break;
        default: a |= v; f = a ? 0 : Z; break;
        }
    }

    uint8_t shift_op(int op, uint8_t v) {
        uint8_t r;
        uint8_t carry;
        switch (op) {
        case 0: carry = v >> 7; r = static_cast<uint8_t>(v << 1 | carry); break;                    // RLC
        case 1: carry = v & 1; r = static_cast<uint8_t>(v >> 1 | carry << 7); break;                // RRC
        case 2: carry = v >> 7; r = static_cast<uint8_t>(v << 1 | ((f & C) ? 1 : 0)); break;         // RL
        case 3: carry = v & 1; r = static_cast<uint8_t>(v >> 1 | ((f & C) ? 0x80 : 0)); break;      // RR
        case 4: carry = v >> 7; r = static_cast<uint8_t>(v << 1); break;                            // SLA
        case 5: carry = v & 1; r = static_cast<uint8_t>((v >> 1) | (v & 0x80)); break;              // SRA
        case 6: carry = 0; r = static_cast<uint8_t>(v << 4 | v >> 4); break;                        // SWAP
        default: carry = v & 1; r = v >> 1; break;                                                  // SRL
        }
        // N and H are always cleared, and Z comes from the result, unlike the accumulator rotates
        // in execute.
        f = static_cast<uint8_t>((r ? 0 : Z) | (carry ? C : 0));
        return r;
    }

    // Corrects a to BCD using the flags of the last add or subtract. For example, 0x45+0x38 leaves
    // 0x7D with no flags; the low nibble D exceeds 9, so 0x06 is added, giving 0x83. H is cleared
    // on both paths.
    void daa() {
        uint8_t v = a;
        if (!(f & N)) {
            uint8_t adjust = 0;
            bool carry = (f & C) != 0;
            if (carry || v > 0x99) {
                adjust |= 0x60;
                carry = true;
            }
            if ((f & H) || (v & 0x0F) > 9) adjust |= 0x06;
            a = static_cast<uint8_t>(v + adjust);
            f = static_cast<uint8_t>((a ? 0 : Z) | (carry ? C : 0));
        } else {
            if (f & C) v = static_cast<uint8_t>(v - 0x60);
            if (f & H) v = static_cast<uint8_t>(v - 0x06);
            a = v;
            f = static_cast<uint8_t>((a ? 0 : Z) | N | (f & C));
        }
    }

    uint16_t sp_plus(uint8_t operand) {
        uint16_t r = static_cast<uint16_t>(sp + static_cast<int8_t>(operand));
        // The result is signed, but H and C come from unsigned low-nibble and low-byte sums, and Z
        // and N are cleared. For example, sp=0xFFF8 plus 0x08 gives 0x0000 with both H and C set.
        f = static_cast<uint8_t>((((sp & 0xF) + (operand & 0xF)) > 0xF ? H : 0) | (((sp & 0xFF) + operand) > 0xFF ? C : 0));
        return r;
    }

    template <class Bus>
    void execute_cb(Bus& bus) {
        uint8_t op = bus.read(pc++);
        int r = op & 7;
        int y = (op >> 3) & 7;
        switch (op >> 6) {
        case 0: put(bus, r, shift_op(y, get(bus, r))); break;
        case 1: {
            uint8_t v = get(bus, r);
            // BIT sets Z when the tested bit is clear, sets H and keeps C.
            f = static_cast<uint8_t>(((v >> y) & 1 ? 0 : Z) | H | (f & C));
            break;
        }
        case 2: put(bus, r, static_cast<uint8_t>(get(bus, r) & ~(1u << y))); break;
        default: put(bus, r, static_cast<uint8_t>(get(bus, r) | (1u << y))); break;
        }
    }

    template <class Bus>
    void execute(Bus& bus, uint8_t op) {
        if (op >= 0x40 && op < 0x80) {
            if (op == 0x76) {
                // HALT halts unless ime is off with an interrupt already pending, in which case it
                // continues at once with the halt bug.
                if (ime || bus.pending() == 0) halted = true;
                else halt_bug = true;
                return;
            }
            put(bus, (op >> 3) & 7, get(bus, op & 7));
            return;
        }
        if (op >= 0x80 && op < 0xC0) {
            alu((op >> 3) & 7, get(bus, op & 7));
            return;
        }
        switch (op) {
        case 0x00: return;
        case 0x01: case 0x11: case 0x21: case 0x31: set_rr(op >> 4, imm16(bus)); return;
        case 0x02: bus.write(bc(), a); return;
        case 0x12: bus.write(de(), a); return;
        case 0x22: bus.write(hl(), a); set_hl(static_cast<uint16_t>(hl() + 1)); return;
        case 0x32: bus.write(hl(), a); set_hl(static_cast<uint16_t>(hl() - 1)); return;
        case 0x0A: a = bus.read(bc()); return;
        case 0x1A: a = bus.read(de()); return;
        case 0x2A: a = bus.read(hl()); set_hl(static_cast<uint16_t>(hl() + 1)); return;
        case 0x3A: a = bus.read(hl()); set_hl(static_cast<uint16_t>(hl() - 1)); return;
        case 0x03: case 0x13: case 0x23: case 0x33:
            set_rr(op >> 4, static_cast<uint16_t>(rr(op >> 4) + 1));
            bus.tick();
            return;
        case 0x0B: case 0x1B: case 0x2B: case 0x3B:
            set_rr(op >> 4, static_cast<uint16_t>(rr(op >> 4) - 1));
            bus.tick();
            return;
        // Both the read and the write hit the bus for (HL). H is set when the low nibble rolls
        // from 0xF, and C is kept.
        case 0x04: case 0x0C: case 0x14: case 0x1C: case 0x24: case 0x2C: case 0x34: case 0x3C: {
            int r = (op >> 3) & 7;
            uint8_t v = get(bus, r);
            uint8_t res = static_cast<uint8_t>(v + 1);
            f = static_cast<uint8_t>((res ? 0 : Z) | ((v & 0xF) == 0xF ? H : 0) | (f & C));
            put(bus, r, res);
            return;
        }
        case 0x05: case 0x0D: case 0x15: case 0x1D: case 0x25: case 0x2D: case 0x35: case 0x3D: {
            int r = (op >> 3) & 7;
            uint8_t v = get(bus, r);
            uint8_t res = static_cast<uint8_t>(v - 1);
            f = static_cast<uint8_t>((res ? 0 : Z) | N | ((v & 0xF) == 0 ? H : 0) | (f & C));
            put(bus, r, res);
            return;
        }
        case 0x06: case 0x0E: case 0x16: case 0x1E: case 0x26: case 0x2E: case 0x36: case 0x3E: {
            uint8_t v = imm(bus);
            put(bus, (op >> 3) & 7, v);
            return;
        }
        // Unlike the CB rotations, these four always clear Z.
        case 0x07: a = static_cast<uint8_t>(a << 1 | a >> 7); f = (a & 1) ? C : 0; return;
        case 0x0F: f = (a & 1) ? C : 0; a = static_cast<uint8_t>(a >> 1 | a << 7); return;
        case 0x17: {
            uint8_t carry = a >> 7;
            a = static_cast<uint8_t>(a << 1 | ((f & C) ? 1 : 0));
            f = carry ? C : 0;
            return;
        }
        case 0x1F: {
            uint8_t carry = a & 1;
            a = static_cast<uint8_t>(a >> 1 | ((f & C) ? 0x80 : 0));
            f = carry ? C : 0;
            return;
        }
        case 0x08: {
            uint16_t addr = imm16(bus);
            bus.write(addr, static_cast<uint8_t>(sp));
            bus.write(static_cast<uint16_t>(addr + 1), static_cast<uint8_t>(sp >> 8));
            return;
        }
        case 0x09: case 0x19: case 0x29: case 0x39: {
            uint16_t v = rr(op >> 4);
            uint32_t r = hl() + v;
            // H comes from a carry out of bit 11 and C from a carry out of bit 15; Z is kept.
            f = static_cast<uint8_t>((f & Z) | (((hl() & 0xFFF) + (v & 0xFFF)) > 0xFFF ? H : 0) | (r > 0xFFFF ? C : 0));
            set_hl(static_cast<uint16_t>(r));
            bus.tick();
            return;
        }
        case 0x10:
            // Skips the byte after STOP, reading it for one cycle, before handing control to the
            // bus.
            ++pc;
            bus.read(static_cast<uint16_t>(pc - 1));
            bus.stop();
            return;
        case 0x18: {
            int8_t off = static_cast<int8_t>(imm(bus));
            pc = static_cast<uint16_t>(pc + off);
            bus.tick();
            return;
        }
        case 0x20: case 0x28: case 0x30: case 0x38: {
            int8_t off = static_cast<int8_t>(imm(bus));
            // The extra internal cycle is spent only when the jump is taken.
            if (cond((op >> 3) & 3)) {
                pc = static_cast<uint16_t>(pc + off);
                bus.tick();
            }
            return;
        }
        case 0x27: daa(); return;
        case 0x2F: a = static_cast<uint8_t>(~a); f = static_cast<uint8_t>(f | N | H); return;
        case 0x37: f = static_cast<uint8_t>((f & Z) | C); return;
        case 0x3F: f = static_cast<uint8_t>((f & Z) | ((f & C) ? 0 : C)); return;
        case 0xC0: case 0xC8: case 0xD0: case 0xD8:
            // One internal cycle is always spent to test the condition, and a taken return adds
            // another after the pop.
            bus.tick();
            if (cond((op >> 3) & 3)) {
                pc = pop(bus);
                bus.tick();
            }
            return;
        case 0xC1: set_bc(pop(bus)); return;
        case 0xD1: set_de(pop(bus)); return;
        case 0xE1: set_hl(pop(bus)); return;
        case 0xF1: {
            uint16_t v = pop(bus);
            a = v >> 8;
            f = v & 0xF0;
            return;
        }
        case 0xC2: case 0xCA: case 0xD2: case 0xDA: {
            uint16_t addr = imm16(bus);
            if (cond((op >> 3) & 3)) {
                pc = addr;
                bus.tick();
            }
            return;
        }
        case 0xC3: pc = imm16(bus); bus.tick(); return;
        case 0xC4: case 0xCC: case 0xD4: case 0xDC: {
            uint16_t addr = imm16(bus);
            if (cond((op >> 3) & 3)) {
                bus.tick();
                push(bus, pc);
                pc = addr;
            }
            return;
        }
        case 0xCD: {
            uint16_t addr = imm16(bus);
            bus.tick();
            push(bus, pc);
            pc = addr;
            return;
        }
        case 0xC5: bus.tick(); push(bus, bc()); return;
        case 0xD5: bus.tick(); push(bus, de()); return;
        case 0xE5: bus.tick(); push(bus, hl()); return;
        case 0xF5: bus.tick(); push(bus, static_cast<uint16_t>(a << 8 | f)); return;
        case 0xC6: case 0xCE: case 0xD6: case 0xDE: case 0xE6: case 0xEE: case 0xF6: case 0xFE:
            alu((op >> 3) & 7, imm(bus));
            return;
        case 0xC7: case 0xCF: case 0xD7: case 0xDF: case 0xE7: case 0xEF: case 0xF7: case 0xFF:
            bus.tick();
            push(bus, pc);
            // The restart address is the opcode's bits 3..5 times 8, so 0xFF goes to 0x38.
            pc = op & 0x38;
            return;
        case 0xC9: pc = pop(bus); bus.tick(); return;
        // Unlike EI, RETI enables interrupts at once, without the delay.
        case 0xD9: pc = pop(bus); bus.tick(); ime = true; return;
        case 0xCB: execute_cb(bus); return;
        case 0xE0: bus.write(static_cast<uint16_t>(0xFF00 | imm(bus)), a); return;
        case 0xF0: a = bus.read(static_cast<uint16_t>(0xFF00 | imm(bus))); return;
        case 0xE2: bus.write(static_cast<uint16_t>(0xFF00 | c), a); return;
        case 0xF2: a = bus.read(static_cast<uint16_t>(0xFF00 | c)); return;
        case 0xE8: {
            uint8_t v = imm(bus);
            sp = sp_plus(v);
            bus.tick();
            bus.tick();
            return;
        }
        case 0xF8: {
            uint8_t v = imm(bus);
            set_hl(sp_plus(v));
            bus.tick();
            return;
        }
        // JP HL spends no extra cycle, unlike JP nn.
        case 0xE9: pc = hl(); return;
        case 0xF9: sp = hl(); bus.tick(); return;
        case 0xEA: bus.write(imm16(bus), a); return;
        case 0xFA: a = bus.read(imm16(bus)); return;
        case 0xF3: ime = false; ei_delay = 0; return;
        case 0xFB:
            // Arms only when neither enabled nor already pending, so a repeated EI does not push
            // the enable back; DI above cancels a pending one.
            if (!ime && ei_delay == 0) ei_delay = 2;
            return;
        default: locked = true; return;  // the undefined opcodes
        }
    }
};

}  // namespace emu_gb::cpu
