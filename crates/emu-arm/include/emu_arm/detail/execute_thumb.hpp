/*
 * Executes one 16-bit Thumb instruction per call. execute_thumb decodes the halfword by comparing
 * it against ascending encoding boundaries. It finishes simple data-processing and branch forms
 * inline and hands the rest to thumb_alu, thumb_high_register, transfer_multiple or a
 * single-register load/store handler. Each single-register load/store first tries
 * thumb_transfer_at_hand, which only acts when the bus satisfies CachesData. transfer_or then gets
 * that result along with the full handler, which recomputes the same address from the instruction.
 * All paths share the register file, cpsr and the sequential flag, and paths that fall through to
 * the next instruction advance registers[15] by 2 themselves.
 */
#pragma once
// Thumb-state execution (included by processor.hpp).

#include "emu_arm/detail/shift.hpp"

namespace emu_arm {

template <model::hooks::Hooks M>
template <Bus B>
[[gnu::always_inline]] inline void Processor<M>::execute_thumb(B& bus, uint32_t i) {
    // rd and rs are the low three-bit fields; forms that place their destination elsewhere decode
    // their own.
    uint32_t rd = i & 7, rs = (i >> 3) & 7;
    if (i < 0x1800) {
        // LSL, LSR, ASR by immediate.
        const uint32_t type = (i >> 11) & 3, amount = (i >> 6) & 31;
        // A zero amount goes to shift_immediate together with the current carry, because in this
        // encoding LSL #0 keeps C while LSR/ASR #0 stand for a shift of 32.
        if (amount != 0) [[likely]] {
            Alu s = detail::shift_with_flags(registers[rs], type, amount);
            registers[rd] = s.value;
            cpsr = (cpsr & ~(psr::N | psr::Z | psr::C)) | s.nzcv;
        } else {
            detail::Shifted s = detail::shift_immediate(registers[rs], type, 0, carry_flag());
            registers[rd] = s.value;
            set_nzc(s.value, s.carry);
        }
        registers[15] += 2;
        sequential = true;
        return;
    }
    if (i < 0x2000) {
        // Bit 10 picks a 3-bit immediate over a register, and bit 9 picks subtract. The third
        // argument of add/sub acts as carry-in, so sub(x, y, 1) is a plain x - y.
        uint32_t operand = (i & (1u << 10)) ? (i >> 6) & 7 : registers[(i >> 6) & 7];
        Alu r = (i & (1u << 9)) ? sub(registers[rs], operand, 1) : add(registers[rs], operand, 0);
        registers[rd] = r.value;
        set_nzcv(r);
        registers[15] += 2;
        sequential = true;
        return;
    }
    if (i < 0x4000) {
        uint32_t r = (i >> 8) & 7, value = i & 0xFF;
        // Bits 11-12 select MOV, CMP, ADD or SUB with an 8-bit immediate. CMP (case 1) only sets
        // flags and never writes the register.
        switch ((i >> 11) & 3) {
            case 0:
                registers[r] = value;
                set_nz(value);
                break;
            case 1: {
                Alu a = sub(registers[r], value, 1);
                set_nzcv(a);
                break;
            }
            case 2: {
                Alu a = add(registers[r], value, 0);
                registers[r] = a.value;
                set_nzcv(a);
                break;
            }
            default: {
                Alu a = sub(registers[r], value, 1);
                registers[r] = a.value;
                set_nzcv(a);
                break;
            }
        }
        registers[15] += 2;
        sequential = true;
        return;
    }
    if (i < 0x4400) {
        thumb_alu(bus, i);
        return;
    }
    if (i < 0x4800) {
        thumb_high_register(bus, i);
        return;
    }
    if (i < 0x5000) {
        // The fast attempt is evaluated first as an argument. The handler named in the template
        // argument recomputes the address from i, so both address formulas must stay identical.
        transfer_or<&Processor::thumb_load_pc_relative<B>>(
            bus, thumb_transfer_at_hand(bus, 4, (registers[15] & ~2u) + (i & 0xFF) * 4, (i >> 8) & 7), i);
        return;
    }
    if (i < 0x6000) {
        transfer_or<&Processor::thumb_load_store_register<B>>(
            bus, thumb_transfer_at_hand(bus, (i >> 9) & 7, registers[(i >> 3) & 7] + registers[(i >> 6) & 7], rd), i);
        return;
    }
    if (i < 0x8000) {
        const bool byte = i & (1u << 12);
        const uint32_t offset = (i >> 6) & 31;
        // Kind is bit 11 (load) mapped to 4, plus 2 for byte: STR=0, STRB=2, LDR=4, LDRB=6. Byte
        // offsets are unscaled, and word offsets are multiplied by 4.
        transfer_or<&Processor::thumb_load_store_immediate<B>>(
            bus,
            thumb_transfer_at_hand(bus, ((i >> 9) & 4) | (byte ? 2 : 0), registers[rs] + (byte ? offset : offset * 4),
                                   rd),
            i);
        return;
    }
    if (i < 0x9000) {
        transfer_or<&Processor::thumb_load_store_half<B>>(
            bus, thumb_transfer_at_hand(bus, ((i >> 9) & 4) | 1, registers[rs] + ((i >> 6) & 31) * 2, rd), i);
        return;
    }
    if (i < 0xA000) {
        transfer_or<&Processor::thumb_load_store_sp<B>>(
            bus, thumb_transfer_at_hand(bus, (i >> 9) & 4, registers[13] + (i & 0xFF) * 4, (i >> 8) & 7), i);
        return;
    }
    if (i < 0xB000) {
        uint32_t r = (i >> 8) & 7;
        // Bit 11 chooses SP or the word-aligned PC as the base. No flags change.
        uint32_t base = (i & (1u << 11)) ? registers[13] : registers[15] & ~2u;
        registers[r] = base + (i & 0xFF) * 4;
        registers[15] += 2;
        sequential = true;
        return;
    }
    if (i < 0xC000) {
        switch (i >> 8) {
            case 0xB0: {
                // Adjusts SP by a 7-bit immediate times 4. Bit 7 selects subtraction, so 0xB082
                // subtracts 8.
                uint32_t amount = (i & 0x7F) * 4;
                registers[13] = (i & 0x80) ? registers[13] - amount : registers[13] + amount;
                registers[15] += 2;
                sequential = true;
                return;
            }
            case 0xB4:
            case 0xB5:
                // PUSH: bit 8 adds LR (bit 14 of the register list). The last argument is the load
                // direction, false here.
                transfer_multiple<true>(bus, 13, (i & 0xFF) | ((i & 0x100) ? 0x4000 : 0), true, false, false, true, false);
                return;
            case 0xBC:
            case 0xBD:
                // POP: bit 8 adds PC (bit 15), so popping PC ends in a branch.
                transfer_multiple<true>(bus, 13, (i & 0xFF) | ((i & 0x100) ? 0x8000 : 0), false, true, false, true, true);
                return;
            case 0xBE:
                if constexpr (V5) {
                    enter_exception(bus, mode::ABORT, 0x0C, registers[15]);
                    return;
                }
                [[fallthrough]];
            default: undefined(bus); return;
        }
    }
    if (i < 0xD000) {
        // LDMIA/STMIA on the low register in bits 8-10, with bit 11 as the load direction.
        transfer_multiple<true>(bus, (i >> 8) & 7, i & 0xFF, false, true, false, true, i & (1u << 11));
        return;
    }
    if (i < 0xDF00) {
        if (arm::condition_passes((i >> 8) & 15, cpsr)) {
            // The signed 8-bit offset is doubled. 0xD0FE gives -4, which with PC reading 4 ahead
            // branches to itself when Z is set.
            registers[15] += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(i & 0xFF)) * 2);
            reload_pipeline_in<true>(bus);
        } else {
            registers[15] += 2;
            sequential = true;
        }
        return;
    }
    if (i < 0xE000) {
        // registers[15] - 2 is the address of the following instruction, handed over as the return
        // address.
        enter_exception(bus, mode::SUPERVISOR, 0x08, registers[15] - 2);
        return;
    }
    if (i < 0xE800) {
        // Shifting left by 21 and arithmetically back sign-extends the 11-bit field. 0xE7FE yields
        // -2, times 2 gives -4.
        registers[15] += static_cast<uint32_t>((static_cast<int32_t>(i << 21) >> 21) * 2);
        reload_pipeline_in<true>(bus);
        return;
    }
    if (i < 0xF000) {
        if constexpr (V5) {
            // Only an even suffix is accepted. The target is word-aligned, and clearing T
            // continues in ARM state.
            if (!(i & 1)) {
                uint32_t target = (registers[14] + (i & 0x7FE) * 2) & ~3u;
                // LR gets the address after this halfword with bit 0 set, so a later BX returns to
                // Thumb.
                registers[14] = (registers[15] - 2) | 1;
                cpsr &= ~psr::T;
                registers[15] = target;
                reload_pipeline(bus);
                return;
            }
        }
        undefined(bus);
        return;
    }
    if (i < 0xF800) {
        // First half of a long branch with link: the sign-extended upper offset, shifted by 12, is
        // parked in LR until the second half combines it.
        registers[14] = registers[15] + (static_cast<uint32_t>(static_cast<int32_t>(i << 21) >> 21) << 12);
        registers[15] += 2;
        sequential = true;
        return;
    }
    // Second half: adds the low 11 bits times 2 to the LR built by the first half, then replaces
    // LR with the return address tagged with bit 0.
    uint32_t target = registers[14] + (i & 0x7FF) * 2;
    registers[14] = (registers[15] - 2) | 1;
    registers[15] = target & ~1u;
    reload_pipeline_in<true>(bus);
}

template <model::hooks::Hooks M>
template <Bus B>
[[gnu::always_inline]] inline void Processor<M>::thumb_alu(B& bus, uint32_t i) {
    uint32_t rd = i & 7, rs = (i >> 3) & 7;
    uint32_t a = registers[rd], b = registers[rs];
    uint32_t op = (i >> 6) & 15;
    switch (op) {
        case 0: registers[rd] = a & b; set_nz(a & b); break;
        case 1: registers[rd] = a ^ b; set_nz(a ^ b); break;
        case 2: case 3: case 4: case 7: {
            // Maps ALU ops 2, 3, 4 and 7 (LSL, LSR, ASR, ROR) onto the shift-type numbering. Other
            // slots are never read.
            static constexpr uint32_t TYPE[8] = {0, 0, 0, 1, 2, 0, 0, 3};
            // A register-specified shift costs an internal cycle, so the next fetch is
            // non-sequential. Only the low byte of rs counts as the amount.
            bus.idle();
            detail::Shifted s = detail::shift_register(a, TYPE[op], b & 0xFF, carry_flag());
            registers[rd] = s.value;
            set_nzc(s.value, s.carry);
            registers[15] += 2;
            sequential = false;
            return;
        }
        case 5: { Alu r = add(a, b, carry_flag()); registers[rd] = r.value; set_nzcv(r); break; }
        case 6: { Alu r = sub(a, b, carry_flag()); registers[rd] = r.value; set_nzcv(r); break; }
        // TST: flags only, no write.
        case 8: set_nz(a & b); break;
        // NEG computes 0 - rs.
        case 9: { Alu r = sub(0, b, 1); registers[rd] = r.value; set_nzcv(r); break; }
        // CMP and CMN (case 11) write flags only.
        case 10: { Alu r = sub(a, b, 1); set_nzcv(r); break; }
        case 11: { Alu r = add(a, b, 0); set_nzcv(r); break; }
        case 12: registers[rd] = a | b; set_nz(a | b); break;
        case 13: {
            // The idle-cycle count depends on the value of rd (a).
            for (uint32_t n = multiplier::cycles(a, false); n; --n) bus.idle();
            uint32_t result = a * b;
            registers[rd] = result;
            // On V5 C is left unchanged. Otherwise C comes from the multiplier model's carry for
            // the same operands.
            if constexpr (V5) set_nz(result);
            else set_nzc(result, multiplier::multiply(multiplier::Short, b, a, 0).carry);
            registers[15] += 2;
            sequential = false;
            return;
        }
        case 14: registers[rd] = a & ~b; set_nz(a & ~b); break;
        // Case 15 is MVN.
        default: registers[rd] = ~b; set_nz(~b); break;
    }
    registers[15] += 2;
    sequential = true;
}

template <model::hooks::Hooks M>
template <Bus B>
[[gnu::always_inline]] inline void Processor<M>::thumb_high_register(B& bus, uint32_t i) {
    // Bits 7 and 6 extend rd and rs to four bits. 0x4687 gives rd 15 and rs 0, a MOV PC, R0.
    uint32_t rd = (i & 7) | ((i >> 4) & 8);
    uint32_t rs = (i >> 3) & 15;
    uint32_t value = registers[rs];
    switch ((i >> 8) & 3) {
        case 0:
            if (rd == 15) {
                // Writes to PC drop bit 0 and branch without changing state. ADD and MOV here
                // never touch flags.
                registers[15] = (registers[15] + value) & ~1u;
                reload_pipeline_in<true>(bus);
                return;
            }
            registers[rd] += value;
            break;
        case 1: {
            Alu r = sub(registers[rd], value, 1);
            set_nzcv(r);
            break;
        }
        case 2:
            if (rd == 15) {
                registers[15] = value & ~1u;
                reload_pipeline_in<true>(bus);
                return;
            }
            registers[rd] = value;
            break;
        default:
            if constexpr (V5) {
                // With bit 7 set on V5 this is BLX, so LR receives the return address before
                // exchange_to switches by bit 0 of the target.
                if (i & 0x80) registers[14] = (registers[15] - 2) | 1;
            }
            exchange_to(bus, value);
            return;
    }
    registers[15] += 2;
    sequential = true;
}

// `kind` as the register-offset format numbers its transfers: STR, STRH, STRB, LDRSB, LDR, LDRH,
// LDRB, LDRSH. Where no pages are served, nothing is done (false).
template <model::hooks::Hooks M>
template <Bus B>
[[gnu::always_inline]] inline bool Processor<M>::thumb_transfer_at_hand(B& bus, uint32_t kind, uint32_t address,
                                                                        uint32_t rd) {
    // Without CachesData this whole block is discarded and false is returned, so the caller always
    // falls back to its handler.
    if constexpr (CachesData<B>) {
        const bool unpriv = unprivileged();
        // The first lambda supplies the value to store and the second receives a loaded value.
        // Both capture rd, not its contents.
        auto into_rd = [this, rd](uint32_t v) { registers[rd] = v; };
        auto signed_byte_into_rd = [this, rd](uint32_t v) { registers[rd] = static_cast<uint32_t>(static_cast<int8_t>(v)); };
        switch (kind) {
            case 0: return transfer_at_hand<4, 2>(bus, false, address, unpriv, [&] { return registers[rd]; }, into_rd);
            case 1:
                return transfer_at_hand<2, 2>(bus, false, address, unpriv, [&] { return registers[rd] & 0xFFFF; },
                                              into_rd);
            case 2:
                return transfer_at_hand<1, 2>(bus, false, address, unpriv, [&] { return registers[rd] & 0xFF; },
                                              into_rd);
            case 3: return transfer_at_hand<1, 2>(bus, true, address, unpriv, [] { return 0u; }, signed_byte_into_rd);
            case 4:
                return transfer_at_hand<4, 2>(bus, true, address, unpriv, [] { return 0u; }, [&](uint32_t v) {
                    // Unaligned word loads rotate the aligned word: address 0x1001 rotates right
                    // by 8.
                    registers[rd] = ror(v, (address & 3) * 8);
                });
            case 5:
                return transfer_at_hand<2, 2>(bus, true, address, unpriv, [] { return 0u; }, [&](uint32_t v) {
                    registers[rd] = load_halfword(address, v);
                });
            case 6: return transfer_at_hand<1, 2>(bus, true, address, unpriv, [] { return 0u; }, into_rd);
            default:
                // Before V5, LDRSH from an odd address loads and sign-extends only the byte.
                if (!V5 && (address & 1))
                    return transfer_at_hand<1, 2>(bus, true, address, unpriv, [] { return 0u; }, signed_byte_into_rd);
                return transfer_at_hand<2, 2>(bus, true, address, unpriv, [] { return 0u; }, [&](uint32_t v) {
                    registers[rd] = static_cast<uint32_t>(static_cast<int16_t>(v));
                });
        }
    }
    return false;
}

template <model::hooks::Hooks M>
template <Bus B>
[[gnu::always_inline]] inline void Processor<M>::thumb_load_pc_relative(B& bus, uint32_t i) {
    uint32_t address = (registers[15] & ~2u) + (i & 0xFF) * 4;
    registers[15] += 2;
    sequential = false;
    // The PC and the sequential flag are updated before the access. rd is written only after
    // aborted() reports false, so an aborted load leaves it unchanged.
    uint32_t value = load<4>(bus, address, unprivileged());
    if (aborted(bus)) return;
    // The idle call models the load's internal cycle, spent before the register write.
    bus.idle();
    registers[(i >> 8) & 7] = value;
}

template <model::hooks::Hooks M>
template <Bus B>
[[gnu::always_inline]] inline void Processor<M>::thumb_load_store_register(B& bus, uint32_t i) {
    uint32_t rd = i & 7;
    // The address is read before any register write, so rd equal to a base register still uses the
    // old value.
    uint32_t address = registers[(i >> 3) & 7] + registers[(i >> 6) & 7];
    bool unpriv = unprivileged();
    registers[15] += 2;
    sequential = false;
    uint32_t value;
    switch ((i >> 9) & 7) {
        // Stores call aborted only for its side effects, since nothing follows them.
        case 0: store<4>(bus, address, registers[rd], unpriv); aborted(bus); return;
        case 1: store<2>(bus, address, registers[rd] & 0xFFFF, unpriv); aborted(bus); return;
        case 2: store<1>(bus, address, registers[rd] & 0xFF, unpriv); aborted(bus); return;
        case 3: value = static_cast<uint32_t>(static_cast<int8_t>(load<1>(bus, address, unpriv))); break;
        case 4: value = ror(load<4>(bus, address, unpriv), (address & 3) * 8); break;
        case 5: value = load_halfword(address, load<2>(bus, address, unpriv)); break;
        case 6: value = load<1>(bus, address, unpriv) & 0xFF; break;
        default:
            if (!V5 && (address & 1))
                value = static_cast<uint32_t>(static_cast<int8_t>(load<1>(bus, address, unpriv)));
            else
                value = static_cast<uint32_t>(static_cast<int16_t>(load<2>(bus, address, unpriv)));
            break;
    }
    if (aborted(bus)) return;
    bus.idle();
    registers[rd] = value;
}

template <model::hooks::Hooks M>
template <Bus B>
[[gnu::always_inline]] inline void Processor<M>::thumb_load_store_immediate(B& bus, uint32_t i) {
    uint32_t rd = i & 7;
    bool byte = i & (1u << 12);
    uint32_t offset = (i >> 6) & 31;
    uint32_t address = registers[(i >> 3) & 7] + (byte ? offset : offset * 4);
    bool unpriv = unprivileged();
    registers[15] += 2;
    sequential = false;
    // Bit 11 clear means store.
    if (!(i & (1u << 11))) {
        if (byte) store<1>(bus, address, registers[rd] & 0xFF, unpriv);
        else store<4>(bus, address, registers[rd], unpriv);
        aborted(bus);
        return;
    }
    // Byte loads are masked to 8 bits. Word loads rotate as in the register-offset form.
    uint32_t value = byte ? load<1>(bus, address, unpriv) & 0xFF
                          : ror(load<4>(bus, address, unpriv), (address & 3) * 8);
    if (aborted(bus)) return;
    bus.idle();
    registers[rd] = value;
}

template <model::hooks::Hooks M>
template <Bus B>
[[gnu::always_inline]] inline void Processor<M>::thumb_load_store_half(B& bus, uint32_t i) {
    uint32_t rd = i & 7;
    uint32_t address = registers[(i >> 3) & 7] + ((i >> 6) & 31) * 2;
    bool unpriv = unprivileged();
    registers[15] += 2;
    sequential = false;
    if (!(i & (1u << 11))) {
        store<2>(bus, address, registers[rd] & 0xFFFF, unpriv);
        aborted(bus);
        return;
    }
    // load_halfword receives the address as well as the loaded data.
    uint32_t value = load_halfword(address, load<2>(bus, address, unpriv));
    if (aborted(bus)) return;
    bus.idle();
    registers[rd] = value;
}

template <model::hooks::Hooks M>
template <Bus B>
[[gnu::always_inline]] inline void Processor<M>::thumb_load_store_sp(B& bus, uint32_t i) {
    uint32_t rd = (i >> 8) & 7;
    // The 8-bit offset is scaled by 4 from SP, and the destination sits in bits 8-10 rather than
    // 0-2.
    uint32_t address = registers[13] + (i & 0xFF) * 4;
    bool unpriv = unprivileged();
    registers[15] += 2;
    sequential = false;
    if (!(i & (1u << 11))) {
        store<4>(bus, address, registers[rd], unpriv);
        aborted(bus);
        return;
    }
    uint32_t value = ror(load<4>(bus, address, unpriv), (address & 3) * 8);
    if (aborted(bus)) return;
    bus.idle();
    registers[rd] = value;
}

}  // namespace emu_arm
