#include "apu.hpp"

#include <algorithm>

namespace emu_gba::apu {

namespace {
// Game Boy register number for each byte offset from 0x60, 0 where none.
constexpr std::array<uint8_t, 0x28> REGISTER_OF = [] {
    std::array<uint8_t, 0x28> t{};
    t[0x00] = 0x10; t[0x02] = 0x11; t[0x03] = 0x12; t[0x04] = 0x13; t[0x05] = 0x14;
    t[0x08] = 0x16; t[0x09] = 0x17; t[0x0C] = 0x18; t[0x0D] = 0x19;
    t[0x10] = 0x1A; t[0x12] = 0x1B; t[0x13] = 0x1C; t[0x14] = 0x1D; t[0x15] = 0x1E;
    t[0x18] = 0x20; t[0x19] = 0x21; t[0x1C] = 0x22; t[0x1D] = 0x23;
    t[0x20] = 0x24; t[0x21] = 0x25; t[0x24] = 0x26;
    return t;
}();
}  // namespace

void Apu::write_8(uint32_t offset, uint8_t value) {
    mix_stale_ = true;
    if (offset == 0x22) {
        soundcnt_h = static_cast<uint16_t>((soundcnt_h & 0xFF00) | value);
    } else if (offset == 0x23) {
        if (value & 0x08) fifos[0].clear();
        if (value & 0x80) fifos[1].clear();
        soundcnt_h = static_cast<uint16_t>((soundcnt_h & 0xFF) | ((value << 8) & 0x7700));
    } else if (offset == 0x28) {
        soundbias = static_cast<uint16_t>((soundbias & 0xFF00) | value);
    } else if (offset == 0x29) {
        soundbias = static_cast<uint16_t>((soundbias & 0xFF) | (value << 8));
    } else if (offset >= 0x30 && offset < 0x40) {
        psg.wave_ram[wave_index(offset)] = value;
    } else if (offset >= 0x40 && offset < 0x48) {
        fifos[offset < 0x44 ? 0 : 1].push(value);
    } else if (offset < REGISTER_OF.size() && REGISTER_OF[offset] != 0) {
        psg.write(REGISTER_OF[offset], value);
    }
}

uint16_t Apu::read_16(uint32_t offset) const {
    switch (offset) {
        case 0x00: return reg(0x10) & 0x7F;
        case 0x02: return static_cast<uint16_t>(((reg(0x12) << 8) + reg(0x11)) & 0xFFC0);
        case 0x04: return static_cast<uint16_t>((reg(0x14) & 0x40) << 8);
        case 0x08: return static_cast<uint16_t>(((reg(0x17) << 8) + reg(0x16)) & 0xFFC0);
        case 0x0C: return static_cast<uint16_t>((reg(0x19) & 0x40) << 8);
        case 0x10: return reg(0x1A) & 0xE0;
        case 0x12: return static_cast<uint16_t>((reg(0x1C) & 0xE0) << 8);
        case 0x14: return static_cast<uint16_t>((reg(0x1E) & 0x40) << 8);
        case 0x18: return static_cast<uint16_t>(reg(0x21) << 8);
        case 0x1C: return static_cast<uint16_t>(((reg(0x23) & 0x40) << 8) | reg(0x22));
        case 0x20: return static_cast<uint16_t>(((reg(0x25) << 8) + reg(0x24)) & 0xFF77);
        case 0x22: return soundcnt_h & 0x770F;
        case 0x24: return static_cast<uint16_t>(psg.playing() | (psg.powered ? 0x80 : 0));
        case 0x28: return soundbias;
        default:
            if (offset >= 0x30 && offset < 0x40)
                return static_cast<uint16_t>(psg.wave_ram[wave_index(offset)] | (psg.wave_ram[wave_index(offset + 1)] << 8));
            return 0;
    }
}

void Apu::sample() {
    // A tick within the channels' quiet time leaves the mix as it is.
    bool quiet = 128 < psg.quiet_cycles();
    if (psg.tick(128) && !quiet) mix_stale_ = true;
    sequencer_cycles += 512;
    if (sequencer_cycles >= 0x8000) {
        sequencer_cycles -= 0x8000;
        psg.clock_frame_sequencer();
        mix_stale_ = true;
    }
    int32_t left = 0, right = 0;
    if (psg.powered) {
        if (mix_stale_) {
            mix_ = psg.mixed();
            mix_stale_ = false;
        }
        auto [l, r] = mix_;
        int shift = std::max(0, 2 - (soundcnt_h & 3));
        left = l >> shift;
        right = r >> shift;
        int32_t a = fifos[0].current * ((soundcnt_h & 4) ? 4 : 2);
        int32_t b = fifos[1].current * ((soundcnt_h & 8) ? 4 : 2);
        if (soundcnt_h & 0x0200) left += a;
        if (soundcnt_h & 0x0100) right += a;
        if (soundcnt_h & 0x2000) left += b;
        if (soundcnt_h & 0x1000) right += b;
    }
    auto out = [&](int32_t v) {
        v = std::clamp(v + (soundbias & 0x3FE), 0, 0x3FF);
        return static_cast<int16_t>(static_cast<uint16_t>((v << 6) ^ 0x8000));
    };
    if (samples.size() >= 32768) samples.clear();
    samples.push_back({out(left), out(right)});
}

void Apu::save(emu_core::payload::Append& out) const {
    psg.save(out);
    for (const auto& f : fifos) {
        out.count(f.queue.size());
        for (int8_t s : f.queue) out.i8(s);
        out.i8(f.current);
    }
    out.u16(soundcnt_h);
    out.u16(soundbias);
    out.u64(sequencer_cycles);
}

Apu Apu::load(emu_core::payload::Reader& in) {
    Apu a;
    a.psg = emu_psg::Psg::load(in);
    for (auto& f : a.fifos) {
        auto q = in.list<int8_t>([](emu_core::payload::Reader& r) { return r.i8(); });
        in.check(q.size() <= 32);
        f.queue.assign(q.begin(), q.end());
        f.current = in.i8();
    }
    a.soundcnt_h = in.u16();
    a.soundbias = in.u16();
    a.sequencer_cycles = in.u64();
    in.check(a.sequencer_cycles < 32768);
    return a;
}

}  // namespace emu_gba::apu
