/*
 * Processor<M>::save writes the registers, CPSR, banked R8-R12 sets, R13/R14 pairs, SPSRs, both
 * pipeline words and the sequential and IRQ flags, then the model's own part. load reads them back
 * into a fresh Processor in exactly that order, so a field added to one must go into the other at
 * the same place. The code and data page tables are not written.
 */
#pragma once
// The saved form of a processor (included by processor.hpp).

#include "emu_arm/arm9.hpp"

namespace emu_arm {

namespace saved {
void save_model(emu_core::payload::Append&, const model::Arm7tdmi&);
std::optional<LoadError> load_model(emu_core::payload::Reader&, model::Arm7tdmi&);
void save_model(emu_core::payload::Append&, const arm9::Arm946es&);
std::optional<LoadError> load_model(emu_core::payload::Reader&, arm9::Arm946es&);
}  // namespace saved

template <model::hooks::Hooks M>
void Processor<M>::save(emu_core::payload::Append& out) const {
    for (uint32_t r : registers) out.u32(r);
    out.u32(cpsr);
    for (const auto& set : banked_r8_r12)
        for (uint32_t r : set) out.u32(r);
    for (const auto& pair : banked_r13_r14)
        for (uint32_t r : pair) out.u32(r);
    for (uint32_t s : spsr) out.u32(s);
    for (uint32_t w : pipeline) out.u32(w);
    out.boolean(sequential);
    out.boolean(irq_line);
    saved::save_model(out, model);
}

template <model::hooks::Hooks M>
emu_core::Result<Processor<M>, LoadError> Processor<M>::load(emu_core::payload::Reader& in) {
    Processor p;
    for (uint32_t& r : p.registers) r = in.u32();
    p.cpsr = in.u32();
    for (auto& set : p.banked_r8_r12)
        for (uint32_t& r : set) r = in.u32();
    for (auto& pair : p.banked_r13_r14)
        for (uint32_t& r : pair) r = in.u32();
    for (uint32_t& s : p.spsr) s = in.u32();
    for (uint32_t& w : p.pipeline) w = in.u32();
    p.sequential = in.boolean();
    p.irq_line = in.boolean();
    // Reader failure is checked once, after every processor field and not after each read; the
    // model's load then reports its own error.
    if (in.failed()) return emu_core::err(LoadError::decode());
    if (std::optional<LoadError> e = saved::load_model(in, p.model)) return emu_core::err(std::move(*e));
    return p;
}

}  // namespace emu_arm
