/*
 * Handles writes and reads of one 2D engine's display registers. write_register_bytes takes a
 * register offset, a halfword value and a mask of the bits to change, merges them into the stored
 * register and trims each result to the bits that register keeps. 32-bit registers are updated one
 * half at a time. read_register returns only the registers it lists and std::nullopt for every
 * other offset, including several that are written here.
 */
#include "emu_nds/gpu2d.hpp"

#include "emu_nds/vram.hpp"

namespace emu_nds::gpu2d {

// Engine B keeps fewer display-control bits. Its mask clears bit 3, so B's background 0 is never
// taken from a 3D line. It also clears bits 24-29, so the character and screen base offsets the
// line drawing takes from dispcnt are zero on B.
Engine2d::Engine2d(EngineId id) : engine(id) {
    registers.dispcnt_mask = id == EngineId::A ? 0xFFFFFFFFu : 0xC0B1FFF7u;
}

// Bits set in mask come from value and the rest from old; e.g. old 0x1234, value 0xABCD and mask
// 0x00FF give 0x12CD.
static uint16_t merge(uint16_t old, uint16_t value, uint16_t mask) {
    return static_cast<uint16_t>((old & ~mask) | (value & mask));
}

// Sign-extends the low 28 bits: 0x08000000 becomes 0xF8000000, a negative value, while 0x07FFFFFF
// stays positive.
static int32_t reference_point(uint32_t v) { return static_cast<int32_t>(v << 4) >> 4; }

void Engine2d::write_register_bytes(uint32_t offset, uint16_t value, uint16_t mask) {
    registers::Registers& r = registers;
    auto half32 = [&](uint32_t& word) {
        // (offset & 2) * 8 is 0 for the low half and 16 for the high half; e.g. a write at 0x02
        // touches dispcnt bits 16-31 only.
        unsigned shift = (offset & 2) * 8;
        uint32_t m = uint32_t{mask} << shift;
        word = (word & ~m) | ((uint32_t{value} << shift) & m);
    };
    if (offset <= 0x02) {
        uint32_t d = r.dispcnt;
        half32(d);
        // The mask is applied after merging, so bits the engine lacks stay zero whatever is
        // written.
        r.dispcnt = d & r.dispcnt_mask;
    } else if (offset >= 0x08 && offset <= 0x0E) {
        r.bgcnt[(offset - 0x08) >> 1] = merge(r.bgcnt[(offset - 0x08) >> 1], value, mask);
    } else if (offset >= 0x10 && offset <= 0x1E) {
        // Four bytes per background, so 0x10-0x13 belong to background 0 and 0x1C-0x1F to
        // background 3. The high halfword of each is the vertical offset, and both offsets keep
        // nine bits.
        unsigned bg = (offset - 0x10) >> 2;
        uint16_t& target = (offset & 2) ? r.vofs[bg] : r.hofs[bg];
        target = merge(target, value, mask) & 0x1FF;
    } else if (offset >= 0x20 && offset <= 0x3E) {
        // Each affine set takes 16 bytes: 0x20-0x2F belong to background 2 and 0x30-0x3F to
        // background 3.
        registers::AffineBg& a = r.affine[(offset - 0x20) >> 4];
        switch (offset & 0xF) {
        case 0x0: a.pa = static_cast<int16_t>(merge(a.pa, value, mask)); break;
        case 0x2: a.pb = static_cast<int16_t>(merge(a.pb, value, mask)); break;
        case 0x4: a.pc = static_cast<int16_t>(merge(a.pc, value, mask)); break;
        case 0x6: a.pd = static_cast<int16_t>(merge(a.pd, value, mask)); break;
        // Writing either half of a reference point also restarts the current point from the new
        // value at once.
        case 0x8: case 0xA: half32(a.x); a.current.first = reference_point(a.x); break;
        case 0xC: case 0xE: half32(a.y); a.current.second = reference_point(a.y); break;
        }
    } else if (offset >= 0x40 && offset <= 0x42) {
        // 0x40 selects window 0 and 0x42 window 1; the vertical bounds at 0x44 and 0x46 follow the
        // same pattern.
        r.window_h[(offset >> 1) & 1] = merge(r.window_h[(offset >> 1) & 1], value, mask);
    } else if (offset >= 0x44 && offset <= 0x46) {
        r.window_v[(offset >> 1) & 1] = merge(r.window_v[(offset >> 1) & 1], value, mask);
    } else {
        // Offsets not listed here are ignored.
        switch (offset) {
        case 0x48: r.winin = merge(r.winin, value, mask) & 0x3F3F; break;
        case 0x4A: r.winout = merge(r.winout, value, mask) & 0x3F3F; break;
        case 0x4C: r.mosaic = merge(r.mosaic, value, mask); break;
        case 0x50: r.bldcnt = merge(r.bldcnt, value, mask) & 0x3FFF; break;
        case 0x52: r.bldalpha = merge(r.bldalpha, value, mask) & 0x1F1F; break;
        case 0x54: r.bldy = merge(r.bldy, value, mask) & 0x1F; break;
        case 0x6C: r.master_bright = merge(r.master_bright, value, mask) & 0xC01F; break;
        default: break;
        }
    }
}

std::optional<uint16_t> Engine2d::read_register(uint32_t offset) const {
    const registers::Registers& r = registers;
    switch (offset) {
    // The 32-bit display control reads back one half per offset.
    case 0x00: return static_cast<uint16_t>(r.dispcnt);
    case 0x02: return static_cast<uint16_t>(r.dispcnt >> 16);
    case 0x08: case 0x0A: case 0x0C: case 0x0E: return r.bgcnt[(offset - 0x08) >> 1];
    case 0x48: return r.winin;
    case 0x4A: return r.winout;
    case 0x50: return r.bldcnt;
    case 0x52: return r.bldalpha;
    case 0x6C: return r.master_bright;
    // Scroll, affine, window-bound, mosaic and brightness-factor registers are not returned here.
    default: return std::nullopt;
    }
}

}  // namespace emu_nds::gpu2d
