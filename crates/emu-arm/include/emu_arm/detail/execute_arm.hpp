/*
 * Executes decoded ARM-state instructions for `Processor<M>`. `execute_decoded` picks the handler
 * for a class number at compile time through `execute_class`. The handlers read and write the
 * shared `registers`, `cpsr` and `spsr` state. Each handler either advances R15 and sets
 * `sequential` for the next fetch, or writes R15 and calls `reload_pipeline`. Loads and stores
 * first try a path that reads and writes host bytes of a data page at hand directly. When that
 * path declines, the general handler goes through the bus, which charges wait cycles and reports
 * aborts.
 */
#pragma once
// ARM-state execution (included by processor.hpp).

#include "emu_arm/detail/shift.hpp"

namespace emu_arm {

namespace detail {
// The registers in a block transfer's list: a table, as the build targets processors that may
// lack a population count instruction.
inline constexpr std::array<uint8_t, 256> BITS_SET = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(std::popcount(static_cast<unsigned>(i)));
    return t;
}();
// Counts the set bits in the low 16 bits of a register list, one byte at a time; e.g. 0x8003 gives
// BITS_SET[0x03] + BITS_SET[0x80] = 2 + 1 = 3.
inline uint32_t bits_set(uint32_t list) { return BITS_SET[list & 0xFF] + BITS_SET[(list >> 8) & 0xFF]; }
}  // namespace detail

// On ARMv5 the condition field 0xF marks unconditional encodings rather than "never", so those
// encodings are handled here. Any other failed condition only advances.
template <model::hooks::Hooks M>
template <Bus B>
void Processor<M>::condition_failed(B& bus, uint32_t op) {
    if constexpr (V5) {
        if ((op >> 28) == 0xF) {
            // Bits 27-25 equal to 101 is the branch encoding, which with condition 0xF is BLX to
            // an immediate.
            if ((op & 0x0E000000u) == 0x0A000000u) {
                // BLX to an immediate: always to Thumb.
                cpsr |= psr::T;
                // R15 reads two instructions ahead, so R15 - 4 is the address of the instruction
                // after this one, which becomes the link.
                registers[14] = registers[15] - 4;
                // Shifting left 8 drops the condition byte. The arithmetic shift right by 6
                // sign-extends the 24-bit field and multiplies it by 4; e.g. a field of 0xFFFFFF
                // gives -4.
                int32_t offset = static_cast<int32_t>(op << 8) >> 6;
                // Bit 24 adds a halfword, so Thumb targets at an address of 2 mod 4 can be
                // reached.
                registers[15] = registers[15] + static_cast<uint32_t>(offset) + ((op >> 24) & 1) * 2;
                reload_pipeline(bus);
                return;
            }
            // Coprocessor space with condition 0xF has no meaning here and takes the
            // undefined-instruction trap.
            if ((op & 0x0C000000u) == 0x0C000000u) {
                undefined(bus);
                return;
            }
        }
    }
    // A failed condition only moves R15 past the instruction, and the next fetch follows it
    // sequentially.
    advance();
    sequential = true;
}

// Each class number resolves to one handler at compile time. Class numbers with no branch here
// fall through to the static_assert.
template <model::hooks::Hooks M>
template <Bus B, uint8_t CLASS>
[[gnu::always_inline]] inline void Processor<M>::execute_class(B& bus, uint32_t op) {
    if constexpr (CLASS == arm::DataProcessing) {
        data_processing(bus, op);
    } else if constexpr (CLASS == arm::SingleTransfer) {
        // The page-at-hand attempt runs first. `transfer_or` receives its result together with the
        // general handler.
        transfer_or<&Processor::single_transfer<B>>(bus, single_transfer_at_hand(bus, op), op);
    } else if constexpr (CLASS == arm::Branch) {
        // Bit 24 makes this a branch with link.
        if (op & (1u << 24)) registers[14] = registers[15] - 4;
        int32_t offset = static_cast<int32_t>(op << 8) >> 6;
        registers[15] += static_cast<uint32_t>(offset);
        reload_pipeline_in<false>(bus);
    } else if constexpr (CLASS == arm::BlockTransfer) {
        // The P, U, S, W and L bits are bits 24 down to 20. The list is the low 16 bits and the
        // base register is bits 16-19.
        transfer_multiple<false>(bus, (op >> 16) & 15, op & 0xFFFF, op & (1u << 24), op & (1u << 23),
                                 op & (1u << 22), op & (1u << 21), op & (1u << 20));
    } else if constexpr (CLASS == arm::HalfwordTransfer) {
        transfer_or<&Processor::halfword_transfer<B>>(bus, halfword_transfer_at_hand(bus, op), op);
    } else if constexpr (CLASS == arm::BranchExchange) {
        // The target comes from Rm. `exchange_to` takes it and with it the instruction set to
        // continue in.
        uint32_t target = registers[op & 15];
        exchange_to(bus, target);
    } else if constexpr (CLASS == arm::Multiply) {
        multiply(bus, op);
    } else if constexpr (CLASS == arm::MultiplyLong) {
        multiply_long(bus, op);
    } else if constexpr (CLASS == arm::Swap) {
        swap(bus, op);
    } else if constexpr (CLASS == arm::MoveFromPsr) {
        // Bit 22 selects the SPSR of the current mode instead of the CPSR.
        registers[(op >> 12) & 15] = (op & (1u << 22)) ? current_spsr() : cpsr;
        advance();
        sequential = true;
    } else if constexpr (CLASS == arm::MoveToPsr) {
        move_to_psr(bus, op);
    } else if constexpr (CLASS == arm::SoftwareInterrupt) {
        // SWI enters Supervisor mode at vector 0x08, and the return address is the instruction
        // after the SWI.
        enter_exception(bus, mode::SUPERVISOR, 0x08, registers[15] - 4);
    } else if constexpr (CLASS == arm::Undefined) {
        undefined(bus);
    } else if constexpr (!V5) {
        // The remaining classes exist in the ARMv5TE table only.
    } else if constexpr (CLASS == arm::CountLeadingZeros) {
        // `countl_zero` of zero is 32, which is what CLZ writes for an empty register.
        finish_write(bus, (op >> 12) & 15, std::countl_zero(registers[op & 15]));
    } else if constexpr (CLASS == arm::BranchLinkExchange) {
        uint32_t target = registers[op & 15];
        registers[14] = registers[15] - 4;
        exchange_to(bus, target);
    } else if constexpr (CLASS == arm::Breakpoint) {
        // BKPT enters Abort mode through vector 0x0C and returns to the next instruction.
        enter_exception(bus, mode::ABORT, 0x0C, registers[15] - 4);
    } else if constexpr (CLASS == arm::SaturatingArithmetic) {
        saturating(bus, op);
    } else if constexpr (CLASS == arm::SignedHalfwordMultiply) {
        signed_halfword_multiply(bus, op);
    } else if constexpr (CLASS == arm::DoublewordTransfer) {
        doubleword_transfer(bus, op);
    } else {
        // Every class number that reaches this point must be the coprocessor transfer; a table
        // holding any other number fails to build.
        static_assert(CLASS == arm::CoprocessorRegisterTransfer, "the tables hold classes 0-19 only");
        coprocessor_transfer(bus, op);
    }
}

// The fold over `||` runs the first class equal to `cls` and stops there. A `cls` outside CLASSES
// runs nothing.
template <model::hooks::Hooks M>
template <Bus B, size_t... CLASSES>
void Processor<M>::execute_decoded(B& bus, uint32_t op, uint8_t cls, std::index_sequence<CLASSES...>) {
    (void)((cls == CLASSES ? (execute_class<B, CLASSES>(bus, op), true) : false) || ...);
}

template <model::hooks::Hooks M>
template <Bus B>
[[gnu::always_inline]] inline void Processor<M>::data_processing(B& bus, uint32_t op) {
    uint32_t opcode = (op >> 21) & 15;
    uint32_t rd = (op >> 12) & 15;
    uint32_t rn_index = (op >> 16) & 15;
    // The old carry feeds the shifter (RRX and similar) and ADC, SBC and RSC.
    uint32_t c = carry_flag();
    uint32_t op2, shifter_carry, rn;
    bool carry_kept;  // the shifter leaves C as it is
    bool register_shift = false;
    // With bit 25 set, operand 2 is an 8-bit immediate rotated right.
    if (op & (1u << 25)) {
        // The 4-bit rotate field is doubled by masking bits 7-11 with 0x1E. E.g. immediate 0xFF
        // with field 4 rotates right by 8 to 0xFF000000, and the shifter carry becomes bit 31, 1.
        uint32_t rotation = (op >> 7) & 0x1E;
        op2 = ror(op & 0xFF, rotation);
        // Only an unrotated immediate leaves C as it is.
        carry_kept = rotation == 0;
        shifter_carry = op2 >> 31;
        rn = registers[rn_index];
    } else if (!(op & 0x10)) {
        const uint32_t type = (op >> 5) & 3, amount = (op >> 7) & 31;
        // Only LSL by 0 counts as leaving C unchanged for an immediate shift.
        carry_kept = type == 0 && amount == 0;
        detail::Shifted s = detail::shift_immediate(registers[op & 15], type, amount, c);
        op2 = s.value;
        shifter_carry = s.carry;
        rn = registers[rn_index];
    } else {
        // A register-specified shift costs one internal cycle and makes the next fetch
        // nonsequential.
        register_shift = true;
        bus.idle();
        uint32_t rm_index = op & 15;
        // Because the shift cycle comes first, R15 used as Rm or Rn reads 4 further ahead than
        // usual.
        uint32_t rm = rm_index == 15 ? registers[15] + 4 : registers[rm_index];
        // Only the bottom byte of Rs is the shift amount, and an amount of 0 keeps C.
        const uint32_t amount = registers[(op >> 8) & 15] & 0xFF;
        carry_kept = amount == 0;
        detail::Shifted s = detail::shift_register(rm, (op >> 5) & 3, amount, c);
        op2 = s.value;
        shifter_carry = s.carry;
        rn = rn_index == 15 ? registers[15] + 4 : registers[rn_index];
    }

    uint32_t result;
    bool arithmetic = false;
    Alu alu{};
    // Opcodes 0-15 are AND, EOR, SUB, RSB, ADD, ADC, SBC, RSC, TST, TEQ, CMP, CMN, ORR, MOV, BIC,
    // MVN. `sub` with a carry-in of 1 is a plain subtraction.
    switch (opcode) {
        case 0: case 8: result = rn & op2; break;
        case 1: case 9: result = rn ^ op2; break;
        case 2: case 10: alu = sub(rn, op2, 1); arithmetic = true; result = alu.value; break;
        case 3: alu = sub(op2, rn, 1); arithmetic = true; result = alu.value; break;
        case 4: case 11: alu = add(rn, op2, 0); arithmetic = true; result = alu.value; break;
        case 5: alu = add(rn, op2, c); arithmetic = true; result = alu.value; break;
        case 6: alu = sub(rn, op2, c); arithmetic = true; result = alu.value; break;
        case 7: alu = sub(op2, rn, c); arithmetic = true; result = alu.value; break;
        case 12: result = rn | op2; break;
        case 13: result = op2; break;
        case 14: result = rn & ~op2; break;
        default: result = ~op2; break;
    }
    // Opcodes 8-11 (TST, TEQ, CMP, CMN) only set flags and write no register.
    bool test = (opcode & 0xC) == 8;
    if (!(op & (1u << 20))) {
        // A test with S clear writes nothing and only advances.
        if (test) {
            advance();
            sequential = !register_shift;
            return;
        }
        // Without S, writing R15 only jumps; the CPSR is untouched.
        if (rd == 15) {
            registers[15] = result;
            reload_pipeline(bus);
            return;
        }
        registers[rd] = result;
        advance();
        sequential = !register_shift;
        return;
    }
    // Arithmetic operations set all four flags from the ALU. Logical operations set N and Z, and
    // take C from the shifter unless the shifter kept it.
    if (arithmetic) set_nzcv(alu);
    else if (carry_kept) set_nz(result);
    else set_nzc(result, shifter_carry);
    if (rd != 15) [[likely]] {
        if (!test) registers[rd] = result;
        advance();
        sequential = !register_shift;
        return;
    }
    // With S set and Rd = R15, the SPSR is restored, which is handled out of line.
    flag_setting_into_pc(bus, result, test, register_shift);
}

// A flag-setting operation on R15: the SPSR back into the CPSR, then the result into R15 (a test
// only advances).
template <model::hooks::Hooks M>
template <Bus B>
void Processor<M>::flag_setting_into_pc(B& bus, uint32_t result, bool test, bool register_shift) {
    // A negative SPSR index marks a mode without an SPSR; then the CPSR stays as it is.
    int8_t s = mode_info(cpsr).spsr;
    if (s >= 0) set_cpsr(spsr[s]);
    if (!test) {
        registers[15] = result;
        reload_pipeline(bus);
    } else {
        // The CPSR is restored before this point, so a test advances by the width of the state it
        // returns to.
        registers[15] += thumb() ? 2 : 4;
        sequential = !register_shift;
    }
}

template <model::hooks::Hooks M>
template <Bus B>
void Processor<M>::move_to_psr(B& bus, uint32_t op) {
    // The operand is either a rotated immediate, decoded as in data processing, or Rm.
    uint32_t value = (op & (1u << 25)) ? ror(op & 0xFF, (op >> 7) & 0x1E) : registers[op & 15];
    uint32_t mask = 0;
    // Field bits 16-19 each unlock one byte of the PSR: control, extension, status, flags. E.g.
    // fields c and f give a mask of 0xFF0000FF.
    if (op & (1u << 16)) mask |= 0x000000FF;
    if (op & (1u << 17)) mask |= 0x0000FF00;
    if (op & (1u << 18)) mask |= 0x00FF0000;
    if (op & (1u << 19)) mask |= 0xFF000000;
    // The width is taken before the CPSR write, so R15 advances by the width of the state the
    // instruction ran in, even if T changes.
    uint32_t size = thumb() ? 2 : 4;
    if (op & (1u << 22)) {
        int8_t s = mode_info(cpsr).spsr;
        // Writing an SPSR in a mode without one is ignored.
        if (s >= 0) spsr[s] = (spsr[s] & ~mask) | (value & mask);
    } else {
        // Unprivileged modes can change only the flag byte.
        if (unprivileged()) mask &= 0xFF000000;
        uint32_t next = (cpsr & ~mask) | (value & mask);
        // Writing the control byte always keeps bit 4 of the mode set; e.g. a value of 0x03
        // becomes 0x13.
        if (mask & 0xFF) next |= 0x10;
        set_cpsr(next);
    }
    registers[15] += size;
    sequential = true;
}

template <model::hooks::Hooks M>
template <Bus B>
void Processor<M>::multiply(B& bus, uint32_t op) {
    // Rd is bits 16-19 and the accumulate register is bits 12-15, unlike data processing.
    uint32_t rd = (op >> 16) & 15;
    // Operands are read after the advance, so an operand of R15 sees the advanced value.
    advance();
    uint32_t rs = registers[(op >> 8) & 15];
    uint32_t rm = registers[op & 15];
    uint32_t rn = registers[(op >> 12) & 15];
    bool accumulate = op & (1u << 21);
    // One internal cycle is spent for each cycle that `multiplier::cycles` gives for Rs.
    for (uint32_t i = multiplier::cycles(rs, false); i; --i) bus.idle();
    uint32_t result = rm * rs;
    if (accumulate) {
        // Accumulating costs one more internal cycle.
        bus.idle();
        result += rn;
    }
    if (op & (1u << 20)) {
        // ARMv5 leaves C alone. ARMv4 sets C to the carry computed by `multiplier::multiply`.
        if constexpr (V5) {
            set_nz(result);
        } else {
            set_nzc(result, multiplier::multiply(multiplier::Short, rm, rs, accumulate ? rn : 0).carry);
        }
    }
    registers[rd] = result;
    if (rd == 15) reload_pipeline(bus);
    else sequential = false;
}

template <model::hooks::Hooks M>
template <Bus B>
void Processor<M>::multiply_long(B& bus, uint32_t op) {
    // RdHi is bits 16-19 and RdLo is bits 12-15.
    uint32_t hi = (op >> 16) & 15, lo = (op >> 12) & 15;
    bool is_signed = op & (1u << 22);
    bool accumulate = op & (1u << 21);
    advance();
    uint32_t rs = registers[(op >> 8) & 15];
    uint32_t rm = registers[op & 15];
    // A long multiply takes one internal cycle more than `multiplier::cycles` reports.
    for (uint32_t i = multiplier::cycles(rs, !is_signed) + 1; i; --i) bus.idle();
    uint64_t product = is_signed ? static_cast<uint64_t>(int64_t{static_cast<int32_t>(rm)} * static_cast<int32_t>(rs))
                                 : uint64_t{rm} * rs;
    // The accumulator is read as RdHi:RdLo before either register is written.
    uint64_t acc = (uint64_t{registers[hi]} << 32) | registers[lo];
    if (accumulate) {
        bus.idle();
        product += acc;
    }
    if (op & (1u << 20)) {
        // Shifting the 64-bit product right by 32 puts bit 63 at N's position. Z is tested over
        // all 64 bits.
        uint32_t flags = static_cast<uint32_t>(product >> 32) & psr::N;
        if (product == 0) flags |= psr::Z;
        if constexpr (V5) {
            cpsr = (cpsr & ~(psr::N | psr::Z)) | flags;
        } else {
            bool carry = multiplier::multiply(is_signed ? multiplier::Signed : multiplier::Unsigned, rm, rs,
                                              accumulate ? acc : 0)
                             .carry;
            cpsr = (cpsr & ~(psr::N | psr::Z | psr::C)) | flags | (carry ? psr::C : 0);
        }
    }
    // The low half is written first, so when RdLo equals RdHi the high half is what remains.
    registers[lo] = static_cast<uint32_t>(product);
    registers[hi] = static_cast<uint32_t>(product >> 32);
    if (lo == 15 || hi == 15) reload_pipeline(bus);
    else sequential = false;
}

template <model::hooks::Hooks M>
template <Bus B>
void Processor<M>::saturating(B& bus, uint32_t op) {
    // Clamps to the signed 32-bit range and sets the sticky Q flag on a clamp, which this code
    // never clears. E.g. 0x7FFFFFFF + 1 becomes INT32_MAX with Q set.
    auto saturate = [&](int64_t v) -> int64_t {
        if (v > INT32_MAX) {
            cpsr |= psr::Q;
            return INT32_MAX;
        }
        if (v < INT32_MIN) {
            cpsr |= psr::Q;
            return INT32_MIN;
        }
        return v;
    };
    // Rn (bits 16-19) is the second operand. Bit 22 doubles it with saturation first, as QDADD and
    // QDSUB do.
    int64_t operand = static_cast<int32_t>(registers[(op >> 16) & 15]);
    if (op & (1u << 22)) operand = saturate(operand * 2);
    int64_t rm = static_cast<int32_t>(registers[op & 15]);
    // Bit 21 subtracts, giving Rm - operand; otherwise the two are added.
    int64_t result = saturate((op & (1u << 21)) ? rm - operand : rm + operand);
    finish_write(bus, (op >> 12) & 15, static_cast<uint32_t>(result));
}

template <model::hooks::Hooks M>
template <Bus B>
void Processor<M>::signed_halfword_multiply(B& bus, uint32_t op) {
    uint32_t rd = (op >> 16) & 15, rn = (op >> 12) & 15;
    uint32_t rs = registers[(op >> 8) & 15], rm = registers[op & 15];
    // `half` takes the top or bottom 16 bits, sign-extended. Bit 5 selects the half of Rm and bit
    // 6 the half of Rs.
    auto half = [](uint32_t v, bool top) -> int32_t { return static_cast<int16_t>(top ? v >> 16 : v); };
    bool x = op & (1u << 5), y = op & (1u << 6);
    // The sum wraps rather than saturating, but overflow sets Q; e.g. 0x7FFFFFFF + 1 gives
    // 0x80000000 with Q set.
    auto accumulate = [&](int32_t product) -> uint32_t {
        int64_t sum = int64_t{product} + static_cast<int32_t>(registers[rn]);
        if (sum > INT32_MAX || sum < INT32_MIN) cpsr |= psr::Q;
        return static_cast<uint32_t>(sum);
    };
    // Bits 21-22 choose between a 16x16 multiply-accumulate, a 32x16 product, a 64-bit accumulate
    // and a plain 16x16 multiply.
    switch ((op >> 21) & 3) {
        case 0: finish_write(bus, rd, accumulate(half(rm, x) * half(rs, y))); return;
        case 1: {
            // The 32x16 product keeps the top 32 of its 48 bits. Bit 5 set writes it directly; bit
            // 5 clear accumulates.
            int32_t product = static_cast<int32_t>((int64_t{static_cast<int32_t>(rm)} * half(rs, y)) >> 16);
            finish_write(bus, rd, x ? static_cast<uint32_t>(product) : accumulate(product));
            return;
        }
        case 2: {
            // Rd holds the high word and Rn the low word of the 64-bit accumulator. This form
            // never touches Q and costs one extra internal cycle.
            uint64_t sum = ((uint64_t{registers[rd]} << 32) | registers[rn]) +
                           static_cast<uint64_t>(int64_t{half(rm, x) * half(rs, y)});
            bus.idle();
            registers[rn] = static_cast<uint32_t>(sum);
            registers[rd] = static_cast<uint32_t>(sum >> 32);
            if (rn == 15 || rd == 15) {
                reload_pipeline(bus);
            } else {
                advance();
                sequential = false;
            }
            return;
        }
        default: finish_write(bus, rd, static_cast<uint32_t>(half(rm, x) * half(rs, y))); return;
    }
}

template <model::hooks::Hooks M>
template <Bus B>
void Processor<M>::coprocessor_transfer(B& bus, uint32_t op) {
    // Coprocessor transfers trap as undefined outside privileged modes.
    if (unprivileged()) {
        undefined(bus);
        return;
    }
    uint32_t rd = (op >> 12) & 15;
    // With bit 20 clear, Rd goes to the model. When the model refuses the write, the instruction
    // is undefined.
    if (!(op & (1u << 20))) {
        if (!model.coprocessor_write(op, registers[rd])) {
            undefined(bus);
            return;
        }
        // Cached code pages are dropped after each accepted write, because the write may change
        // what an address maps to.
        forget_code_pages();
        bus.idle();
        // Telling the bus lets a run without per-instruction checks stop for a wait or a moved
        // memory.
        if constexpr (HearsCoprocessorWrites<B>) bus.coprocessor_written();
    } else {
        std::optional<uint32_t> value = model.coprocessor_read(op);
        if (!value) {
            undefined(bus);
            return;
        }
        bus.idle();
        // A read into R15 sets only the NZCV flags from the top four bits of the value.
        if (rd == 15) cpsr = (cpsr & 0x0FFFFFFFu) | (*value & 0xF0000000u);
        else registers[rd] = *value;
    }
    advance();
    sequential = true;
}

// ---------------------------------------------------------------- loads and stores

template <model::hooks::Hooks M>
template <Bus B>
void Processor<M>::load_into_pc(B& bus, uint32_t value, bool interworking) {
    // On ARMv5, when the model allows interworking, bit 0 of the loaded value selects Thumb and is
    // then cleared. Otherwise the value is used as loaded.
    if constexpr (V5) {
        if (interworking && model.load_interworking()) {
            cpsr = (cpsr & ~psr::T) | ((value & 1) ? psr::T : 0);
            value &= ~1u;
        }
    }
    registers[15] = value;
    reload_pipeline(bus);
}

template <model::hooks::Hooks M>
template <Bus B>
void Processor<M>::swap(B& bus, uint32_t op) {
    // Both registers are read before the advance: the address comes from Rn and the value to store
    // from Rm.
    uint32_t address = registers[(op >> 16) & 15];
    uint32_t source = registers[op & 15];
    uint32_t rd = (op >> 12) & 15;
    bool unpriv = unprivileged();
    advance();
    sequential = false;
    uint32_t value;
    if (op & (1u << 22)) {
        // The byte form loads first, then stores with the LOCKED flag, which marks the store half
        // of a swap.
        value = load<1>(bus, address, unpriv) & 0xFF;
        store<1>(bus, address, source & 0xFF, unpriv, access::LOCKED);
    } else {
        // A misaligned word comes back rotated by its byte offset; e.g. offset 2 rotates right by
        // 16.
        value = ror(load<4>(bus, address, unpriv), (address & 3) * 8);
        store<4>(bus, address, source, unpriv, access::LOCKED);
    }
    // When the access aborted, Rd is left as it was.
    if (aborted(bus)) return;
    bus.idle();
    registers[rd] = value;
    if (rd == 15) reload_pipeline(bus);
}

// A single transfer whose page is at hand that neither loads R15 nor writes it back: done, true.
template <model::hooks::Hooks M>
template <Bus B>
[[gnu::always_inline]] inline bool Processor<M>::single_transfer_at_hand(B& bus, uint32_t op) {
    if constexpr (CachesData<B>) {
        // The offset is computed only when the frame needs it: a 12-bit immediate, or Rm shifted
        // by an immediate.
        auto offset = [&] {
            return !(op & (1u << 25)) ? op & 0xFFF
                                      : detail::shift_immediate(registers[op & 15], (op >> 5) & 3, (op >> 7) & 31,
                                                                carry_flag())
                                            .value;
        };
        return transfer_frame_at_hand(op, offset, [&](uint32_t address, uint32_t d, bool load, bool pre) __attribute__((always_inline)) {
            // A post-indexed access with bit 21 set is forced unprivileged, as are all accesses in
            // unprivileged modes.
            const bool unpriv = (!pre && (op & (1u << 21))) || unprivileged();
            // Bit 22 moves a byte. A word load is rotated by the misalignment of its address.
            if (op & (1u << 22))
                return transfer_at_hand<1, 4>(bus, load, address, unpriv, [&] { return registers[d] & 0xFF; },
                                              [&](uint32_t v) { registers[d] = v; });
            return transfer_at_hand<4, 4>(bus, load, address, unpriv, [&] { return registers[d]; },
                                          [&](uint32_t v) { registers[d] = ror(v, (address & 3) * 8); });
        });
    }
    return false;
}

// The addressing of a single, halfword or signed transfer served from a page at hand, which
// neither loads R15 nor writes it back: `access(address, rd, load, pre)` moves the data (false,
// nothing done, when the page is not at hand), then the base is written back.
template <model::hooks::Hooks M>
template <class Offset, class Access>
[[gnu::always_inline]] inline bool Processor<M>::transfer_frame_at_hand(uint32_t op, Offset&& offset,
                                                                        Access&& access) {
    const uint32_t n = (op >> 16) & 15, d = (op >> 12) & 15;
    const bool pre = op & (1u << 24), load = op & (1u << 20);
    const bool writeback = !pre || (op & (1u << 21));
    // Loading R15 and writing the base back into R15 both need a pipeline reload, so these cases
    // are declined for the general handler.
    if ((load && d == 15) || (writeback && n == 15)) return false;
    const uint32_t base = registers[n];
    // Bit 23 adds the offset; clear, it subtracts.
    const uint32_t moved = (op & (1u << 23)) ? base + offset() : base - offset();
    // Pre-indexed accesses use the moved address, post-indexed ones the base. A false result
    // leaves the base unwritten.
    if (!access(pre ? moved : base, d, load, pre)) return false;
    // A load whose base is also its destination keeps the loaded value.
    if (writeback && (!load || n != d)) registers[n] = moved;
    return true;
}

template <model::hooks::Hooks M>
template <Bus B>
[[gnu::always_inline]] inline void Processor<M>::single_transfer(B& bus, uint32_t op) {
    uint32_t n = (op >> 16) & 15, d = (op >> 12) & 15;
    uint32_t base = registers[n];
    uint32_t offset;
    if (!(op & (1u << 25))) {
        offset = op & 0xFFF;
    } else {
        offset = detail::shift_immediate(registers[op & 15], (op >> 5) & 3, (op >> 7) & 31, carry_flag()).value;
    }
    uint32_t moved = (op & (1u << 23)) ? base + offset : base - offset;
    bool pre = op & (1u << 24);
    uint32_t address = pre ? moved : base;
    bool writeback = !pre || (op & (1u << 21));
    // A post-indexed access with bit 21 set is made unprivileged.
    bool unpriv = (!pre && (op & (1u << 21))) || unprivileged();
    // The advance comes before the access, so a stored R15 is read after it.
    advance();
    sequential = false;
    if (!(op & (1u << 20))) {
        uint32_t value = registers[d];
        if (op & (1u << 22)) store<1>(bus, address, value & 0xFF, unpriv);
        else store<4>(bus, address, value, unpriv);
        // An aborted store skips the base writeback.
        if (aborted(bus)) return;
        if (writeback) write_back(bus, n, moved);
        return;
    }
    uint32_t value = (op & (1u << 22)) ? load<1>(bus, address, unpriv) & 0xFF
                                       : ror(load<4>(bus, address, unpriv), (address & 3) * 8);
    if (aborted(bus)) return;
    // A load spends one internal cycle after the access.
    bus.idle();
    // The writeback comes before the destination write and is skipped when the base is the
    // destination, so the loaded value wins.
    if (writeback && n != d) write_back(bus, n, moved);
    // A load into R15 may switch state through interworking.
    if (d == 15) load_into_pc(bus, value, true);
    else registers[d] = value;
}

template <model::hooks::Hooks M>
uint32_t Processor<M>::load_halfword(uint32_t address, uint32_t half) const {
    half &= 0xFFFF;
    if constexpr (V5) return half;
    else return ror(half, (address & 1) * 8);
}

// A halfword or signed transfer whose page is at hand that neither loads R15 nor writes it back:
// done, true.
template <model::hooks::Hooks M>
template <Bus B>
[[gnu::always_inline]] inline bool Processor<M>::halfword_transfer_at_hand(B& bus, uint32_t op) {
    if constexpr (CachesData<B>) {
        // Bit 22 selects an immediate split into two nibbles: bits 8-11 high, bits 0-3 low; e.g.
        // 0x3 and 0x4 give 0x34. Otherwise the offset is Rm.
        auto offset = [&] { return (op & (1u << 22)) ? ((op >> 4) & 0xF0) | (op & 0xF) : registers[op & 15]; };
        return transfer_frame_at_hand(op, offset, [&](uint32_t address, uint32_t d, bool load, bool) __attribute__((always_inline)) {
            const bool unpriv = unprivileged();
            // Bits 5-6 give the kind: 1 unsigned halfword, 2 signed byte, 3 signed halfword.
            const uint32_t kind = (op >> 5) & 3;
            if (!load)
                return transfer_at_hand<2, 4>(bus, false, address, unpriv, [&] { return registers[d] & 0xFFFF; },
                                              [](uint32_t) {});
            // On ARMv4 a signed halfword at an odd address loads a sign-extended byte instead.
            if (kind == 2 || (!V5 && kind == 3 && (address & 1)))
                return transfer_at_hand<1, 4>(bus, true, address, unpriv, [] { return 0u; }, [&](uint32_t v) {
                    registers[d] = static_cast<uint32_t>(static_cast<int8_t>(v));
                });
            if (kind == 3)
                return transfer_at_hand<2, 4>(bus, true, address, unpriv, [] { return 0u; }, [&](uint32_t v) {
                    registers[d] = static_cast<uint32_t>(static_cast<int16_t>(v));
                });
            return transfer_at_hand<2, 4>(bus, true, address, unpriv, [] { return 0u; },
                                          [&](uint32_t v) { registers[d] = load_halfword(address, v); });
        });
    }
    return false;
}

template <model::hooks::Hooks M>
template <Bus B>
[[gnu::always_inline]] inline void Processor<M>::halfword_transfer(B& bus, uint32_t op) {
    uint32_t n = (op >> 16) & 15, d = (op >> 12) & 15;
    uint32_t base = registers[n];
    uint32_t offset = (op & (1u << 22)) ? ((op >> 4) & 0xF0) | (op & 0xF) : registers[op & 15];
    uint32_t moved = (op & (1u << 23)) ? base + offset : base - offset;
    bool pre = op & (1u << 24);
    uint32_t address = pre ? moved : base;
    bool writeback = !pre || (op & (1u << 21));
    bool unpriv = unprivileged();
    advance();
    sequential = false;
    if (!(op & (1u << 20))) {
        store<2>(bus, address, registers[d] & 0xFFFF, unpriv);
        if (aborted(bus)) return;
        if (writeback) write_back(bus, n, moved);
        return;
    }
    uint32_t value;
    switch ((op >> 5) & 3) {
        case 2: value = static_cast<uint32_t>(static_cast<int8_t>(load<1>(bus, address, unpriv))); break;
        case 3:
            // On ARMv4 an odd address turns a signed halfword load into a signed byte load.
            if (!V5 && (address & 1))
                value = static_cast<uint32_t>(static_cast<int8_t>(load<1>(bus, address, unpriv)));
            else
                value = static_cast<uint32_t>(static_cast<int16_t>(load<2>(bus, address, unpriv)));
            break;
        default: value = load_halfword(address, load<2>(bus, address, unpriv)); break;
    }
    if (aborted(bus)) return;
    bus.idle();
    if (writeback && n != d) write_back(bus, n, moved);
    registers[d] = value;
    if (d == 15) reload_pipeline(bus);
}

template <model::hooks::Hooks M>
template <Bus B>
void Processor<M>::doubleword_transfer(B& bus, uint32_t op) {
    uint32_t n = (op >> 16) & 15, d = (op >> 12) & 15;
    // An odd first register has no pair and traps as undefined.
    if (d & 1) {
        undefined(bus);
        return;
    }
    uint32_t base = registers[n];
    uint32_t offset = (op & (1u << 22)) ? ((op >> 4) & 0xF0) | (op & 0xF) : registers[op & 15];
    uint32_t moved = (op & (1u << 23)) ? base + offset : base - offset;
    bool pre = op & (1u << 24);
    uint32_t address = pre ? moved : base;
    bool writeback = !pre || (op & (1u << 21));
    bool unpriv = unprivileged();
    advance();
    sequential = false;
    // Bit 5 set stores the pair; clear, it loads.
    if (op & (1u << 5)) {
        store<4>(bus, address, registers[d], unpriv);
        // The second word at address + 4 follows sequentially.
        store<4>(bus, address + 4, registers[d + 1], unpriv, access::SEQUENTIAL);
        if (aborted(bus)) return;
        if (writeback) write_back(bus, n, moved);
        return;
    }
    uint32_t first = load<4>(bus, address, unpriv);
    uint32_t second = load<4>(bus, address + 4, unpriv, access::SEQUENTIAL);
    if (aborted(bus)) return;
    bus.idle();
    // The writeback is skipped when the base is either loaded register.
    if (writeback && n != d && n != d + 1) write_back(bus, n, moved);
    registers[d] = first;
    // With Rd = 14 the second word lands in R15 and may interwork.
    if (d + 1 == 15) load_into_pc(bus, second, true);
    else registers[d + 1] = second;
}

template <model::hooks::Hooks M>
template <bool THUMB, Bus B>
inline void Processor<M>::transfer_multiple(B& bus, uint32_t n, uint32_t list, bool p, bool u, bool s, bool w,
                                            bool l) {
    // A block of the current bank within one served page at hand (most pushes and pops), no abort
    // pending: the words move straight, their cycles are charged at once and each is noted.
    if constexpr (V5 && CachesData<B>) {
        // Only a nonempty list without S whose base is not R15 takes this path.
        if (!s && list && n != 15) {
            const uint32_t base = registers[n];
            const uint32_t words = detail::bits_set(list);
            const uint32_t count = words * 4;
            // The lowest address of the block. E.g. pre-decrement from 0x1000 with 3 words gives
            // 0x1000 - 12 = 0xFF4. Post-increment starts at the base, pre-increment at base + 4
            // and post-decrement at base - count + 4.
            uint32_t address = u ? (p ? base + 4 : base) : (p ? base - count : base - count + 4);
            // The first and last word must lie on the same 4 KiB page.
            if (((address ^ (address + count - 4)) >> 12) == 0) {
                const bool unpriv = unprivileged();
                const auto* e = l ? entry_at_hand<false>(address, unpriv) : entry_at_hand<true>(address, unpriv);
                if (e) {
                    const uint32_t final_base = u ? base + count : base - count;
                    // R15 advances by the width of the current state before any register is read,
                    // so a stored R15 holds the advanced value.
                    registers[15] += THUMB ? 2 : 4;
                    sequential = false;
                    // All the words' cycles are charged in one call.
                    bus.charge(e->cycles * words);
                    // The address is aligned down to a word within the page.
                    uint8_t* at = e->bytes + (address & 0xFFF & ~3u);
                    if (!l) {
                        // Registers go lowest first to ascending addresses. Each step clears the
                        // lowest set bit of `rest`.
                        for (uint32_t rest = list; rest; rest &= rest - 1, at += 4, address += 4) {
                            const uint32_t value = registers[static_cast<uint32_t>(std::countr_zero(rest))];
                            std::memcpy(at, &value, 4);
                            bus.note_data(address, 4, value, true);
                        }
                        if (w) registers[n] = final_base;
                        return;
                    }
                    // R15 is left out of the loop. As the highest bit, its word comes last at
                    // `at`.
                    for (uint32_t rest = list & 0x7FFF; rest; rest &= rest - 1, at += 4, address += 4) {
                        uint32_t value;
                        std::memcpy(&value, at, 4);
                        bus.note_data(address, 4, value, false);
                        registers[static_cast<uint32_t>(std::countr_zero(rest))] = value;
                    }
                    uint32_t pc_value = 0;
                    if (list & 0x8000) {
                        std::memcpy(&pc_value, at, 4);
                        bus.note_data(address, 4, pc_value, false);
                    }
                    bus.idle();
                    // A loaded base keeps its value when it is the highest of several or in Thumb state.
                    const bool in_list = (list >> n) & 1;
                    // `list >> n == 1` means no register above the base is listed. E.g. base 4
                    // with list 0x13 gives 1 with 3 words, so R4 keeps its loaded value.
                    const bool highest_of_many = (list >> n) == 1 && words > 1;
                    if (w && !(in_list && (highest_of_many || THUMB))) registers[n] = final_base;
                    // R15 is set last, after the base, with interworking.
                    if (list & 0x8000) block_loaded_pc(bus, pc_value, true);
                    return;
                }
            }
        }
    }
    block_transfer(bus, n, list, p, u, s, w, l);
}

template <model::hooks::Hooks M>
template <Bus B>
void Processor<M>::block_loaded_pc(B& bus, uint32_t value, bool interworking) {
    if constexpr (V5) {
        if (interworking && model.load_interworking()) cpsr = (cpsr & ~psr::T) | ((value & 1) ? psr::T : 0);
    }
    // In Thumb state bit 0 is cleared. In ARM state the value is kept whole.
    registers[15] = thumb() ? value & ~1u : value;
    reload_pipeline(bus);
}

template <model::hooks::Hooks M>
template <Bus B>
void Processor<M>::block_transfer(B& bus, uint32_t n, uint32_t list, bool p, bool u, bool s, bool w, bool l) {
    uint32_t base = registers[n];
    // An empty list still moves the base by 64 bytes; e.g. base 0x100 becomes 0x140 going up.
    uint32_t count = list ? detail::bits_set(list) * 4 : 64;
    uint32_t address = u ? (p ? base + 4 : base) : (p ? base - count : base - count + 4);
    uint32_t final_base = u ? base + count : base - count;
    uint32_t transfer = list;
    if constexpr (!V5) {
        // On ARMv4 an empty list transfers R15.
        if (list == 0) transfer = 0x8000;
    }
    const ModeInfo& info = mode_info(cpsr);
    // S selects the user bank when privileged and not in System mode, except for a load with R15,
    // where S instead restores the CPSR.
    bool user_bank = s && info.privileged && (cpsr & 0x1F) != mode::SYSTEM && !(l && (transfer & 0x8000));
    if (user_bank) swap_banks(info, MODES[mode::USER]);
    // With the user bank swapped in, a banked base register is not the one transferred: the
    // writeback then goes to the current mode's register once the banks are back.
    bool base_apart = user_bank && ((n == 13 || n == 14) ? info.slot != MODES[mode::USER].slot
                                                          : n >= 8 && n <= 12 && info.r8_set != MODES[mode::USER].r8_set);
    bool inline_wb = w && !base_apart;
    registers[15] += thumb() ? 2 : 4;
    sequential = false;
    bool unpriv = unprivileged();
    uint8_t kind = 0;
    bool first = true;
    uint32_t pc_value = 0;
    bool loaded_pc = false;

    // Before the abort is taken, the banks are swapped back and the base regains its first value
    // (unless it is R15).
    auto abort_out = [&] {
        if (user_bank) swap_banks(MODES[mode::USER], info);
        if (n != 15) registers[n] = base;
        data_abort(bus);
    };

    // A block within one served data page (most pushes and pops): one lookup for every word, and
    // no abort to look for. The words cost and are noted as one by one.
    const typename DataPages::Entry* page = nullptr;
    if constexpr (V5 && CachesData<B>) {
        // The page is used only when no user bank is swapped in, the list is nonempty, no abort is
        // pending and the block stays within one page.
        if (!user_bank && transfer && !abort_pending() && ((address ^ (address + count - 4)) >> 12) == 0) {
            const typename DataPages::Entry& e =
                l ? data_entry<false>(bus, address, unpriv) : data_entry<true>(bus, address, unpriv);
            if (e.bytes) page = &e;
        }
    }

    if (!l && page) {
        if constexpr (V5 && CachesData<B>) {
            uint8_t* at = page->bytes + (address & 0xFFF & ~3u);
            for (uint32_t rest = transfer; rest; rest &= rest - 1, at += 4, address += 4) {
                uint32_t i = static_cast<uint32_t>(std::countr_zero(rest));
                bus.charge(page->cycles);
                std::memcpy(at, &registers[i], 4);
                bus.note_data(address, 4, registers[i], true);
            }
            if (inline_wb) registers[n] = final_base;
        }
    } else if (!l) {
        for (uint32_t rest = transfer; rest; rest &= rest - 1) {
            uint32_t i = static_cast<uint32_t>(std::countr_zero(rest));
            // The first store is nonsequential and each later one sequential.
            store<4>(bus, address, registers[i], unpriv, kind);
            if constexpr (V5) {
                // ARMv5 checks for an abort after each word and stops at the first one.
                if (model.take_abort()) {
                    abort_out();
                    return;
                }
            } else {
                // ARMv4 writes the base back after the first access, so a base stored later in the
                // list holds the new value.
                if (first && inline_wb) registers[n] = final_base;
            }
            first = false;
            kind = access::SEQUENTIAL;
            address += 4;
        }
        if constexpr (V5) {
            if (inline_wb) registers[n] = final_base;
        }
    } else {
        if constexpr (V5 && CachesData<B>) {
            const uint8_t* at = page ? page->bytes + (address & 0xFFF & ~3u) : nullptr;
            // With a page this loop loads every word. Without one `rest` starts at 0 and the bus
            // loop below runs instead.
            for (uint32_t rest = page ? transfer : 0; rest; rest &= rest - 1, at += 4, address += 4) {
                uint32_t i = static_cast<uint32_t>(std::countr_zero(rest));
                bus.charge(page->cycles);
                uint32_t value;
                std::memcpy(&value, at, 4);
                bus.note_data(address, 4, value, false);
                if (i == 15) {
                    pc_value = value;
                    loaded_pc = true;
                } else {
                    registers[i] = value;
                }
            }
        }
        for (uint32_t rest = page ? 0 : transfer; rest; rest &= rest - 1) {
            uint32_t i = static_cast<uint32_t>(std::countr_zero(rest));
            uint32_t value = load<4>(bus, address, unpriv, kind);
            if constexpr (V5) {
                if (model.take_abort()) {
                    abort_out();
                    return;
                }
            } else {
                if (first && inline_wb) registers[n] = final_base;
            }
            first = false;
            if (i == 15) {
                pc_value = value;
                loaded_pc = true;
            } else {
                registers[i] = value;
            }
            kind = access::SEQUENTIAL;
            address += 4;
        }
        // A block load spends one internal cycle at the end.
        bus.idle();
        if constexpr (V5) {
            if (inline_wb) {
                bool in_list = (list >> n) & 1;
                bool highest_of_many = (list >> n) == 1 && detail::bits_set(list) > 1;
                // The base keeps its loaded value when it is the highest of several listed
                // registers or when in Thumb state.
                if (!(in_list && (highest_of_many || thumb()))) registers[n] = final_base;
            }
        }
    }
    // The banks are restored before the deferred writeback, so it goes to the current mode's
    // register.
    if (user_bank) swap_banks(MODES[mode::USER], info);
    if (w && base_apart) registers[n] = final_base;
    if (loaded_pc) {
        // An S load with R15 restores the CPSR first, so the PC load sees the restored T bit and
        // does not interwork.
        if (s) {
            int8_t si = info.spsr;
            if (si >= 0) set_cpsr(spsr[si]);
        }
        block_loaded_pc(bus, pc_value, !s);
        return;
    }
    // A writeback into R15 is a jump and needs a pipeline reload.
    if (w && n == 15) {
        registers[15] = final_base;
        reload_pipeline(bus);
    }
}

}  // namespace emu_arm
