/*
 * Turns ARM and Thumb instruction words into text. The result carries the text, the byte length
 * consumed and whether the instruction is a call. disassemble_arm tests encoding patterns in a
 * fixed order, so an earlier match shadows any later pattern the same word would also fit.
 * disassemble_thumb instead walks ascending ranges of the halfword. The operand types
 * ShiftedRegister, Operand2, Offset, Address, BaseOffset and RegisterList each render one operand
 * from the raw word. Branch and literal targets include the pipeline offset, 8 for ARM and 4 for
 * Thumb.
 */
#include "emu_arm/disasm.hpp"

#include <fmt/format.h>

namespace emu_arm::disasm {

namespace {

// Indices 13 to 15 print as SP, LR and PC rather than as numbers.
constexpr const char* REGISTERS[16] = {"R0", "R1", "R2",  "R3",  "R4",  "R5", "R6", "R7",
                                       "R8", "R9", "R10", "R11", "R12", "SP", "LR", "PC"};
// Entries 14 and 15 are empty, so those conditions print no suffix; ARM condition 15 returns
// before any suffix is used.
constexpr const char* CONDITIONS[16] = {"EQ", "NE", "CS", "CC", "MI", "PL", "VS", "VC",
                                        "HI", "LS", "GE", "LT", "GT", "LE", "",   ""};
constexpr const char* SHIFTS[4] = {"LSL", "LSR", "ASR", "ROR"};
constexpr const char* OPCODES[16] = {"AND", "EOR", "SUB", "RSB", "ADD", "ADC", "SBC", "RSC",
                                     "TST", "TEQ", "CMP", "CMN", "ORR", "MOV", "BIC", "MVN"};
constexpr const char* THUMB_ALU[16] = {"AND", "EOR", "LSL", "LSR", "ASR", "ADC", "SBC", "ROR",
                                       "TST", "NEG", "CMP", "CMN", "ORR", "MUL", "BIC", "MVN"};
constexpr const char* UNDEFINED = "UNDEFINED";

const char* reg(uint32_t word, int shift) { return REGISTERS[(word >> shift) & 15]; }
// count must stay below 32 because 1u << 32 is undefined; every call here uses at most 24.
uint32_t bits(uint32_t w, int lo, int count) { return (w >> lo) & ((1u << count) - 1); }
bool bit(uint32_t w, int n) { return (w >> n) & 1; }
// A zero rotation is handled separately because v << 32 would be undefined; rotate(0xFF, 8) gives
// 0xFF000000.
uint32_t rotate(uint32_t v, uint32_t n) { return n ? (v >> n) | (v << (32 - n)) : v; }

Disassembly arm(std::string text, bool call = false) { return {std::move(text), 4, call}; }
// Length is 2 except for a BL or BLX prefix combined with its suffix, which passes 4.
Disassembly thumb(std::string text, bool call = false, uint32_t length = 2) { return {std::move(text), length, call}; }

std::string coprocessor_operation(uint32_t w, const char* c, const char* two) {
    // Bit 4 selects a register transfer (MRC when bit 20 is set, else MCR) over CDP; two is "2"
    // only for the unconditional forms.
    if (bit(w, 4))
        return fmt::format("{}{}{} P{}, {}, {}, C{}, C{}, {}", bit(w, 20) ? "MRC" : "MCR", c, two, bits(w, 8, 4),
                           bits(w, 21, 3), reg(w, 12), bits(w, 16, 4), bits(w, 0, 4), bits(w, 5, 3));
    return fmt::format("CDP{}{} P{}, {}, C{}, C{}, C{}, {}", c, two, bits(w, 8, 4), bits(w, 20, 4), bits(w, 12, 4),
                       bits(w, 16, 4), bits(w, 0, 4), bits(w, 5, 3));
}

std::string coprocessor_transfer(uint32_t address, uint32_t w, const char* c, const char* two) {
    std::string where;
    // Pre-indexed or write-back forms print an address with the 8-bit offset times 4; unindexed
    // forms with bit 23 set print the 8-bit option in braces; everything else is undefined.
    if (bit(w, 24) || bit(w, 21)) {
        where = Address{address, w, Offset{w, true, bits(w, 0, 8) * 4, false}}.text();
    } else if (bit(w, 23)) {
        where = fmt::format("[{}], {{{}}}", reg(w, 16), bits(w, 0, 8));
    } else {
        return UNDEFINED;
    }
    return fmt::format("{}{}{}{} P{}, C{}, {}", bit(w, 20) ? "LDC" : "STC", c, two, bit(w, 22) ? "L" : "", bits(w, 8, 4),
                       bits(w, 12, 4), where);
}

Address halfword_address(uint32_t address, uint32_t w) {
    // With bit 22 set, the immediate joins bits 8-11 as its high nibble and bits 0-3 as its low
    // one: 1 and 4 give 0x14.
    if (bit(w, 22)) return Address{address, w, Offset{w, true, (bits(w, 8, 4) << 4) | bits(w, 0, 4), true}};
    return Address{address, w, Offset{w, false, 0, true}};
}

std::string signed_multiply(uint32_t w, const char* c) {
    // Bits 5 and 6 pick the top or bottom half of each operand.
    const char* x = bit(w, 5) ? "T" : "B";
    const char* y = bit(w, 6) ? "T" : "B";
    switch (bits(w, 21, 2)) {
        case 0: return fmt::format("SMLA{}{}{} {}, {}, {}, {}", x, y, c, reg(w, 16), reg(w, 0), reg(w, 8), reg(w, 12));
        case 1:
            // Within this group, bit 5 set means the non-accumulating SMULW, and the y half comes
            // from bit 6.
            if (bit(w, 5)) return fmt::format("SMULW{}{} {}, {}, {}", y, c, reg(w, 16), reg(w, 0), reg(w, 8));
            return fmt::format("SMLAW{}{} {}, {}, {}, {}", y, c, reg(w, 16), reg(w, 0), reg(w, 8), reg(w, 12));
        case 2: return fmt::format("SMLAL{}{}{} {}, {}, {}, {}", x, y, c, reg(w, 12), reg(w, 16), reg(w, 0), reg(w, 8));
        default: return fmt::format("SMUL{}{}{} {}, {}, {}", x, y, c, reg(w, 16), reg(w, 0), reg(w, 8));
    }
}

std::string psr_fields(uint32_t w) {
    std::string f;
    // Fields print in the order f, s, x, c; an empty mask leaves the suffix empty, as in "CPSR_".
    if (bit(w, 19)) f += 'f';
    if (bit(w, 18)) f += 's';
    if (bit(w, 17)) f += 'x';
    if (bit(w, 16)) f += 'c';
    return f;
}

}  // namespace

const char* register_name(uint32_t r) { return REGISTERS[r & 15]; }

std::string ShiftedRegister::text() const {
    const char* rm = reg(word, 0);
    uint32_t type = bits(word, 5, 2), amount = bits(word, 7, 5);
    // A zero amount encodes special shifts: LSL #0 is the plain register, LSR and ASR #0 mean a
    // shift by 32, and ROR #0 means RRX.
    if (amount == 0) {
        switch (type) {
            case 0: return rm;
            case 1: return fmt::format("{}, LSR #32", rm);
            case 2: return fmt::format("{}, ASR #32", rm);
            default: return fmt::format("{}, RRX", rm);
        }
    }
    return fmt::format("{}, {} #{}", rm, SHIFTS[type], amount);
}

std::string Operand2::text() const {
    // Bit 25 marks a rotated immediate: with 0xFF in bits 0-7 and 4 in bits 8-11, the value is
    // rotated right by 8, giving 0xFF000000. Bit 4 marks a shift by a register.
    if (bit(word, 25)) return fmt::format("#0x{:X}", rotate(bits(word, 0, 8), bits(word, 8, 4) * 2));
    if (bit(word, 4)) return fmt::format("{}, {} {}", reg(word, 0), SHIFTS[bits(word, 5, 2)], reg(word, 8));
    return ShiftedRegister{word}.text();
}

std::string Offset::text() const {
    bool up = bit(word, 23);
    // Bit 23 clear prints the offset as negative, before the 0x for immediates and before the
    // register text otherwise.
    if (immediate) return fmt::format("#{}0x{:X}", up ? "" : "-", value);
    std::string r = halfword ? std::string(reg(word, 0)) : ShiftedRegister{word}.text();
    return up ? r : "-" + r;
}

std::string Address::text() const {
    const char* base = reg(word, 16);
    std::string off = offset.text();
    if (bit(word, 24)) {
        // Write-back is tested before the PC-relative case, so a PC base with write-back prints in
        // the plain register form.
        if (bit(word, 21)) return fmt::format("[{}, {}]!", base, off);
        if (offset.immediate && bits(word, 16, 4) == 15) {
            // For example, address 0x1000 with an up offset of 0x10 shows a target of 0x1018.
            uint32_t target = bit(word, 23) ? address + 8 + offset.value : address + 8 - offset.value;
            return fmt::format("[PC, {}] ; 0x{:08X}", off, target);
        }
        if (offset.immediate && offset.value == 0 && bit(word, 23)) return fmt::format("[{}]", base);
        return fmt::format("[{}, {}]", base, off);
    }
    // Post-indexed forms always print the offset, even a zero one.
    return fmt::format("[{}], {}", base, off);
}

std::string BaseOffset::text() const {
    // A zero offset is left out of the brackets.
    if (offset == 0) return fmt::format("[{}]", REGISTERS[base & 15]);
    return fmt::format("[{}, #0x{:X}]", REGISTERS[base & 15], offset);
}

std::string RegisterList::text() const {
    std::string s = "{";
    bool first = true;
    auto item = [&](const std::string& t) {
        if (!first) s += ", ";
        s += t;
        first = false;
    };
    uint32_t r = 0;
    while (r < 16) {
        if (!((mask >> r) & 1)) {
            ++r;
            continue;
        }
        // Three or more consecutive registers in R0-R12 collapse into a range, so mask 0x400F
        // gives "{R0-R3, LR}". A pair such as mask 0x3 gives "{R0, R1}", and SP, LR and PC are
        // always listed one by one. An empty mask gives "{}".
        if (r <= 12) {
            uint32_t end = r;
            while (end + 1 <= 12 && ((mask >> (end + 1)) & 1)) ++end;
            if (end - r >= 2) {
                item(fmt::format("{}-{}", REGISTERS[r], REGISTERS[end]));
                r = end + 1;
                continue;
            }
        }
        item(REGISTERS[r]);
        ++r;
    }
    return s + "}";
}

Disassembly disassemble_arm(uint32_t address, uint32_t w, bool armv5) {
    uint32_t cond = w >> 28;
    const char* c = CONDITIONS[cond];
    const char* s = bit(w, 20) ? "S" : "";

    // 1. The unconditional space.
    if (cond == 15) {
        // Without ARMv5, the whole condition-15 space is undefined.
        if (!armv5) return arm(UNDEFINED);
        if (bits(w, 25, 3) == 5) {
            // Sign-extends the 24-bit field, and bit 24 adds a halfword; field 0xFFFFFE at 0x1000
            // with bit 24 clear targets 0x1000 + 8 - 8 = 0x1000.
            int32_t field = static_cast<int32_t>(w << 8) >> 8;
            uint32_t target = address + 8 + static_cast<uint32_t>(field) * 4 + bits(w, 24, 1) * 2;
            return arm(fmt::format("BLX 0x{:08X}", target), true);
        }
        if (bits(w, 24, 4) == 0xE) return arm(coprocessor_operation(w, "", "2"));
        if (bits(w, 24, 4) == 0xF) return arm(UNDEFINED);
        if (bits(w, 25, 3) == 6) return arm(coprocessor_transfer(address, w, "", "2"));
        if ((w & 0x0D70F000u) == 0x0550F000u) {
            // Bit 25 selects a register offset; otherwise bits 0-11 are the immediate.
            Offset off = bit(w, 25) ? Offset{w, false, 0, false} : Offset{w, true, bits(w, 0, 12), false};
            return arm(fmt::format("PLD {}", Address{address, w, off}.text()));
        }
        return arm(UNDEFINED);
    }

    // 2. ARMv5TE additions.
    if (armv5) {
        // misc holds when bits 27-20 have the form 00010xx0; a word that also has bits 7 and 4 set
        // is tested against the load and coprocessor patterns instead.
        bool misc = (bits(w, 20, 8) & 0xF9) == 0x10;
        bool both = bit(w, 7) && bit(w, 4);
        if (!misc || both) {
            if ((w & 0x0E1000D0u) == 0x000000D0u) {
                // An odd destination register (bit 12 set) makes the pair transfer undefined; bit
                // 5 then selects store over load.
                if (bit(w, 12)) return arm(UNDEFINED);
                return arm(fmt::format("{}{}D {}, {}", bit(w, 5) ? "STR" : "LDR", c, reg(w, 12),
                                       halfword_address(address, w).text()));
            }
            if (bits(w, 21, 7) == 0x62)
                return arm(fmt::format("{}{} P{}, {}, {}, {}, C{}", bit(w, 20) ? "MRRC" : "MCRR", c, bits(w, 8, 4),
                                       bits(w, 4, 4), reg(w, 12), reg(w, 16), bits(w, 0, 4)));
        } else {
            // op is bits 21-22 and low is bits 4-7; combinations not matched below fall through to
            // the older patterns.
            uint32_t op = bits(w, 21, 2), low = bits(w, 4, 4);
            if (op == 1 && low == 3) return arm(fmt::format("BLX{} {}", c, reg(w, 0)), true);
            // The breakpoint number joins bits 8-19 above bits 0-3.
            if (op == 1 && low == 7) return arm(fmt::format("BKPT{} 0x{:X}", c, (bits(w, 8, 12) << 4) | bits(w, 0, 4)));
            if (op == 3 && low == 1) return arm(fmt::format("CLZ{} {}, {}", c, reg(w, 12), reg(w, 0)));
            if (low == 5) {
                static constexpr const char* Q[4] = {"QADD", "QSUB", "QDADD", "QDSUB"};
                // The mnemonic is chosen by op, and operands print in the order bits 12, 0, 16.
                return arm(fmt::format("{}{} {}, {}, {}", Q[op], c, reg(w, 12), reg(w, 0), reg(w, 16)));
            }
            // Bit 7 set with bit 4 clear selects the halfword multiplies.
            if (bit(w, 7) && !bit(w, 4)) return arm(signed_multiply(w, c));
        }
    }

    // 3-9. Miscellaneous and multiply spaces.
    if ((w & 0x0FF000F0u) == 0x01200010u) return arm(fmt::format("BX{} {}", c, reg(w, 0)));
    // Bit 22 selects the byte form.
    if ((w & 0x0FB000F0u) == 0x01000090u)
        return arm(fmt::format("SWP{}{} {}, {}, [{}]", c, bit(w, 22) ? "B" : "", reg(w, 12), reg(w, 0), reg(w, 16)));
    if ((w & 0x0FC000F0u) == 0x00000090u) {
        // Bit 21 adds the accumulate register taken from bits 12-15; the destination is bits
        // 16-19.
        if (bit(w, 21))
            return arm(fmt::format("MLA{}{} {}, {}, {}, {}", c, s, reg(w, 16), reg(w, 0), reg(w, 8), reg(w, 12)));
        return arm(fmt::format("MUL{}{} {}, {}, {}", c, s, reg(w, 16), reg(w, 0), reg(w, 8)));
    }
    if ((w & 0x0F8000F0u) == 0x00800090u) {
        // Bits 21-22 pick the mnemonic; the low result register is bits 12-15 and the high one is
        // bits 16-19.
        static constexpr const char* LONG[4] = {"UMULL", "UMLAL", "SMULL", "SMLAL"};
        return arm(fmt::format("{}{}{} {}, {}, {}, {}", LONG[bits(w, 21, 2)], c, s, reg(w, 12), reg(w, 16), reg(w, 0),
                               reg(w, 8)));
    }
    if ((w & 0x0E000090u) == 0x00000090u) {
        // Bits 5-6 choose the transfer type. Signed forms are loads only, so with bit 20 clear
        // they are undefined here; on ARMv5 the pair transfers above catch some of them first.
        // Type 0 reaching this point is undefined.
        uint32_t sh = bits(w, 5, 2);
        const char* op;
        const char* kind;
        if (sh & 2) {
            if (!bit(w, 20)) return arm(UNDEFINED);
            op = "LDR";
            kind = sh == 2 ? "SB" : "SH";
        } else if (sh == 1) {
            op = bit(w, 20) ? "LDR" : "STR";
            kind = "H";
        } else {
            return arm(UNDEFINED);
        }
        return arm(fmt::format("{}{}{} {}, {}", op, c, kind, reg(w, 12), halfword_address(address, w).text()));
    }
    if ((w & 0x0FB000F0u) == 0x01200000u || (w & 0x0FB00000u) == 0x03200000u) {
        // The immediate form rotates like any data-processing operand; the register form names
        // only bits 0-3.
        std::string operand = bit(w, 25) ? Operand2{w}.text() : std::string(reg(w, 0));
        return arm(fmt::format("MSR{} {}_{}, {}", c, bit(w, 22) ? "SPSR" : "CPSR", psr_fields(w), operand));
    }
    if ((w & 0x0FB000F0u) == 0x01000000u)
        return arm(fmt::format("MRS{} {}, {}", c, reg(w, 12), bit(w, 22) ? "SPSR" : "CPSR"));

    // 10. Transfers, branches, coprocessor and software interrupt.
    if (bits(w, 26, 2) != 0) {
        // In this space, bits 25-27 equal to 011 with bit 4 set are undefined.
        if ((w & 0x0E000010u) == 0x06000010u) return arm(UNDEFINED);
        if (bits(w, 26, 2) == 1) {
            // The T suffix marks post-indexed transfers with bit 21 set.
            Offset off = bit(w, 25) ? Offset{w, false, 0, false} : Offset{w, true, bits(w, 0, 12), false};
            return arm(fmt::format("{}{}{}{} {}, {}", bit(w, 20) ? "LDR" : "STR", c, bit(w, 22) ? "B" : "",
                                   !bit(w, 24) && bit(w, 21) ? "T" : "", reg(w, 12), Address{address, w, off}.text()));
        }
        uint32_t top = bits(w, 25, 3);
        if (top == 5) {
            int32_t field = static_cast<int32_t>(w << 8) >> 8;
            uint32_t target = address + 8 + static_cast<uint32_t>(field) * 4;
            // Only BL, with bit 24 set, is flagged as a call.
            return arm(fmt::format("{}{} 0x{:08X}", bit(w, 24) ? "BL" : "B", c, target), bit(w, 24));
        }
        if (top == 4) {
            // Indexed by bits 23-24, so bit 24 picks before or after and bit 23 picks up or down;
            // ^ reflects bit 22 and ! reflects write-back.
            static constexpr const char* MODES[4] = {"DA", "IA", "DB", "IB"};
            return arm(fmt::format("{}{}{} {}{}, {}{}", bit(w, 20) ? "LDM" : "STM", c, MODES[bits(w, 23, 2)],
                                   reg(w, 16), bit(w, 21) ? "!" : "", RegisterList{w & 0xFFFF}.text(),
                                   bit(w, 22) ? "^" : ""));
        }
        if (bits(w, 24, 4) == 0xE) return arm(coprocessor_operation(w, c, ""));
        if (bits(w, 24, 4) == 0xF) return arm(fmt::format("SWI{} 0x{:06X}", c, bits(w, 0, 24)));
        // What remains in this space, bits 25-27 equal to 110, is a coprocessor load or store.
        return arm(coprocessor_transfer(address, w, c, ""));
    }

    // 11. Data processing.
    uint32_t opcode = bits(w, 21, 4);
    std::string op2 = Operand2{w}.text();
    // The compare opcodes exist only with S set; without it they are undefined here, after the
    // status-register transfers above have taken their patterns.
    if (opcode >= 8 && opcode <= 11) {
        if (!bit(w, 20)) return arm(UNDEFINED);
        return arm(fmt::format("{}{} {}, {}", OPCODES[opcode], c, reg(w, 16), op2));
    }
    // MOV and MVN take no first operand register.
    if (opcode == 13 || opcode == 15) return arm(fmt::format("{}{}{} {}, {}", OPCODES[opcode], c, s, reg(w, 12), op2));
    return arm(fmt::format("{}{}{} {}, {}, {}", OPCODES[opcode], c, s, reg(w, 12), reg(w, 16), op2));
}

// next is read only when h is a BL prefix, where a following suffix turns the pair into one 4-byte
// instruction.
Disassembly disassemble_thumb(uint32_t address, uint16_t h, uint16_t next, bool armv5) {
    const char* rd = REGISTERS[h & 7];
    const char* rs = REGISTERS[(h >> 3) & 7];
    const char* r8 = REGISTERS[(h >> 8) & 7];
    if (h < 0x1800) {
        static constexpr const char* OPS[3] = {"LSL", "LSR", "ASR"};
        uint32_t op = bits(h, 11, 2), n = bits(h, 6, 5);
        // LSR and ASR by 0 mean a shift by 32; LSL #0 stays 0.
        if (op != 0 && n == 0) n = 32;
        return thumb(fmt::format("{} {}, {}, #{}", OPS[op], rd, rs, n));
    }
    if (h < 0x2000) {
        // Bit 10 selects a 3-bit immediate over a register in bits 6-8.
        std::string third = bit(h, 10) ? fmt::format("#0x{:X}", bits(h, 6, 3)) : std::string(REGISTERS[bits(h, 6, 3)]);
        return thumb(fmt::format("{} {}, {}, {}", bit(h, 9) ? "SUB" : "ADD", rd, rs, third));
    }
    if (h < 0x4000) {
        static constexpr const char* OPS[4] = {"MOV", "CMP", "ADD", "SUB"};
        return thumb(fmt::format("{} {}, #0x{:X}", OPS[bits(h, 11, 2)], r8, h & 0xFF));
    }
    if (h < 0x4400) return thumb(fmt::format("{} {}, {}", THUMB_ALU[bits(h, 6, 4)], rd, rs));
    if (h < 0x4800) {
        // Bit 7 extends the destination to the high registers, and bits 3-6 give a full 4-bit
        // source.
        const char* d = REGISTERS[(h & 7) | (bit(h, 7) << 3)];
        const char* src = REGISTERS[bits(h, 3, 4)];
        switch (bits(h, 8, 2)) {
            case 0: return thumb(fmt::format("ADD {}, {}", d, src));
            case 1: return thumb(fmt::format("CMP {}, {}", d, src));
            case 2: return thumb(fmt::format("MOV {}, {}", d, src));
            default:
                // With op 3 and bit 7 set on ARMv5, this is BLX rather than BX.
                if (armv5 && bit(h, 7)) return thumb(fmt::format("BLX {}", src), true);
                return thumb(fmt::format("BX {}", src));
        }
    }
    if (h < 0x5000) {
        uint32_t imm = (h & 0xFF) * 4;
        // The base is the address rounded down to a word plus 4: address 0x1002 with offset 8
        // gives 0x100C.
        return thumb(fmt::format("LDR {}, [PC, #0x{:X}] ; 0x{:08X}", r8, imm, (address & ~3u) + 4 + imm));
    }
    if (h < 0x6000) {
        static constexpr const char* OPS[8] = {"STR", "STRH", "STRB", "LDRSB", "LDR", "LDRH", "LDRB", "LDRSH"};
        return thumb(fmt::format("{} {}, [{}, {}]", OPS[bits(h, 9, 3)], rd, rs, REGISTERS[bits(h, 6, 3)]));
    }
    if (h < 0x8000) {
        bool byte = bit(h, 12), load = bit(h, 11);
        const char* op = byte ? (load ? "LDRB" : "STRB") : (load ? "LDR" : "STR");
        // The 5-bit offset is scaled by 4 for words and by 1 for bytes.
        uint32_t off = bits(h, 6, 5) * (byte ? 1 : 4);
        return thumb(fmt::format("{} {}, {}", op, rd, BaseOffset{(h >> 3) & 7u, off}.text()));
    }
    // The 5-bit offset is scaled by 2 for halfwords.
    if (h < 0x9000)
        return thumb(fmt::format("{} {}, {}", bit(h, 11) ? "LDRH" : "STRH", rd, BaseOffset{(h >> 3) & 7u, bits(h, 6, 5) * 2}.text()));
    if (h < 0xA000)
        return thumb(fmt::format("{} {}, {}", bit(h, 11) ? "LDR" : "STR", r8, BaseOffset{13, (h & 0xFFu) * 4}.text()));
    if (h < 0xB000) return thumb(fmt::format("ADD {}, {}, #0x{:X}", r8, bit(h, 11) ? "SP" : "PC", (h & 0xFF) * 4));
    if (h < 0xC000) {
        switch (h >> 8) {
            case 0xB4:
            // Bit 8 adds LR (bit 14) to PUSH and PC (bit 15) to POP.
            case 0xB5: return thumb(fmt::format("PUSH {}", RegisterList{(h & 0xFFu) | (bit(h, 8) ? 0x4000u : 0)}.text()));
            case 0xBC:
            case 0xBD: return thumb(fmt::format("POP {}", RegisterList{(h & 0xFFu) | (bit(h, 8) ? 0x8000u : 0)}.text()));
            case 0xBE:
                if (armv5) return thumb(fmt::format("BKPT 0x{:X}", h & 0xFF));
                return thumb(UNDEFINED);
            // Bits 0-6 are scaled by 4 and bit 7 makes the offset negative.
            case 0xB0: return thumb(fmt::format("ADD SP, #{}0x{:X}", bit(h, 7) ? "-" : "", (h & 0x7F) * 4));
            default: return thumb(UNDEFINED);
        }
    }
    if (h < 0xD000)
        return thumb(fmt::format("{} {}!, {}", bit(h, 11) ? "LDMIA" : "STMIA", r8, RegisterList{h & 0xFFu}.text()));
    if (h < 0xDF00) {
        int32_t field = static_cast<int8_t>(h & 0xFF);
        // Sign-extends 8 bits, doubles them and adds 4: 0xD0FE at 0x1000 targets 0x1000. Condition
        // 14, from 0xDE00 up, prints as B with no suffix.
        return thumb(fmt::format("B{} 0x{:08X}", CONDITIONS[bits(h, 8, 4)], address + 4 + static_cast<uint32_t>(field * 2)));
    }
    if (h < 0xE000) return thumb(fmt::format("SWI 0x{:X}", h & 0xFF));
    if (h < 0xE800) {
        // Sign-extends the 11-bit field, which is then doubled.
        int32_t field = static_cast<int32_t>(uint32_t{h} << 21) >> 21;
        return thumb(fmt::format("B 0x{:08X}", address + 4 + static_cast<uint32_t>(field * 2)));
    }
    if (h < 0xF000) {
        // A lone BLX suffix exists only on ARMv5 and must have bit 0 clear.
        if (!armv5 || bit(h, 0)) return thumb(UNDEFINED);
        return thumb(fmt::format("BLX suffix #0x{:X}", (h & 0x7FF) * 2), true);
    }
    if (h < 0xF800) {
        int32_t field = static_cast<int32_t>(uint32_t{h} << 21) >> 21;
        // The sign-extended 11-bit field is shifted up by 12 and added to the address plus 4.
        uint32_t first = address + 4 + (static_cast<uint32_t>(field) << 12);
        // A following BL suffix completes the call; on ARMv5, an even BLX suffix does too, with
        // its target rounded down to a word. Both report length 4.
        if (next >= 0xF800) return thumb(fmt::format("BL 0x{:08X}", first + (next & 0x7FF) * 2), true, 4);
        if (armv5 && next >= 0xE800 && next < 0xF000 && !(next & 1))
            return thumb(fmt::format("BLX 0x{:08X}", (first + (next & 0x7FF) * 2) & ~3u), true, 4);
        return thumb(fmt::format("BL prefix 0x{:08X}", first));
    }
    // A BL suffix with no prefix before it shows only its own doubled offset.
    return thumb(fmt::format("BL suffix #0x{:X}", (h & 0x7FF) * 2), true);
}

}  // namespace emu_arm::disasm
