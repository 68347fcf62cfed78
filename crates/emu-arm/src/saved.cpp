/*
 * Writes a processor model's state to a payload and reads it back in the same field order. The
 * ARM7 model has no state to store. For the ARM946E-S, the CP15 fields go first, then the ITCM and
 * DTCM windows, then both TCM byte blocks, then the wait-for-interrupt flag. Loading first fills a
 * local `cp15::Saved` and installs it only after every read has succeeded.
 */
#include <fmt/format.h>

#include "emu_arm/processor.hpp"

namespace emu_arm::saved {

void save_model(emu_core::payload::Append&, const model::Arm7tdmi&) {}

// Reads nothing and always succeeds, which matches the empty save above.
std::optional<LoadError> load_model(emu_core::payload::Reader&, model::Arm7tdmi&) { return std::nullopt; }

void save_model(emu_core::payload::Append& out, const arm9::Arm946es& m) {
    cp15::Saved s = m.cp15.saved();
    out.u32(s.control);
    for (uint32_t v : s.cachable) out.u32(v);
    out.u32(s.write_buffer);
    for (uint32_t v : s.access_permissions) out.u32(v);
    for (uint32_t v : s.regions) out.u32(v);
    for (uint32_t v : s.cache_lockdown) out.u32(v);
    out.u32(s.dtcm_region);
    out.u32(s.itcm_region);
    out.u32(s.process_id);
    for (const cp15::TcmWindow* w : {&s.itcm_window, &s.dtcm_window}) {
        out.u32(w->mask);
        out.u32(w->write_base);
        out.u32(w->read_base);
    }
    out.bytes(m.itcm);
    out.bytes(m.dtcm);
    out.boolean(m.waiting_for_interrupt);
}

namespace {
std::optional<LoadError> read_tcm(emu_core::payload::Reader& in, std::vector<uint8_t>& into) {
    std::vector<uint8_t> block = in.bytes();
    // Checks for a decode failure before trusting the block's size.
    if (in.failed()) return LoadError::decode();
    size_t n = block.size();
    // The block size must be a power of two of at least 4. For example, 16 passes, while 12 fails
    // because 12 & 11 is 8.
    if (n < 4 || (n & (n - 1)) != 0) return LoadError::custom(fmt::format("TCM block of {} bytes", n));
    // The target buffer is replaced only when the block is accepted.
    into = std::move(block);
    return std::nullopt;
}
}  // namespace

std::optional<LoadError> load_model(emu_core::payload::Reader& in, arm9::Arm946es& m) {
    cp15::Saved s;
    s.control = in.u32();
    for (uint32_t& v : s.cachable) v = in.u32();
    s.write_buffer = in.u32();
    for (uint32_t& v : s.access_permissions) v = in.u32();
    for (uint32_t& v : s.regions) v = in.u32();
    for (uint32_t& v : s.cache_lockdown) v = in.u32();
    s.dtcm_region = in.u32();
    s.itcm_region = in.u32();
    s.process_id = in.u32();
    for (cp15::TcmWindow* w : {&s.itcm_window, &s.dtcm_window}) {
        w->mask = in.u32();
        w->write_base = in.u32();
        w->read_base = in.u32();
    }
    // Fails before any TCM block is read, so a bad header leaves both TCMs unchanged.
    if (in.failed()) return LoadError::decode();
    if (auto e = read_tcm(in, m.itcm)) return e;
    if (auto e = read_tcm(in, m.dtcm)) return e;
    m.waiting_for_interrupt = in.boolean();
    if (in.failed()) return LoadError::decode();
    m.cp15 = cp15::Cp15(s);
    // Not stored in the payload, so a loaded model starts with no abort pending.
    m.abort_pending = false;
    return std::nullopt;
}

}  // namespace emu_arm::saved
