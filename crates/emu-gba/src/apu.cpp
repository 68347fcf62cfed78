/*
 * Connects the sound block's I/O offsets to a Game Boy sound generator plus two signed 8-bit
 * FIFOs, and turns them into 16-bit stereo samples. Byte writes are routed by offset to
 * SOUNDCNT_H, SOUNDBIAS, wave RAM, a FIFO or, through a constant table, to the generator's own
 * register numbers; 16-bit reads rebuild each register from the generator's stored bytes. Each
 * call to sample advances the generator by 128 cycles, steps its frame sequencer every 64 calls,
 * and appends one sample to a buffer that drain_samples empties. Save and load write and read the
 * same fields in the same order.
 */
#include "apu.hpp"

#include <algorithm>

namespace emu_gba::apu {

namespace {
using namespace emu_psg;

// The Game Boy register behind each byte of the sound block, 0 where none.
constexpr std::array<uint8_t, sound_offset(io::SOUNDBIAS)> REGISTER_OF = [] {
    // Sized to the offset of SOUNDBIAS, so every offset before it has an entry; an entry of 0
    // means the byte is not a generator register and write_8 ignores it.
    std::array<uint8_t, sound_offset(io::SOUNDBIAS)> t{};
    auto at = [&](uint32_t offset, uint8_t nr) { t[sound_offset(offset)] = nr; };
    at(io::SOUND1CNT_L, NR10);
    at(io::SOUND1CNT_H, NR11); at(io::SOUND1CNT_H + 1, NR12);
    at(io::SOUND1CNT_X, NR13); at(io::SOUND1CNT_X + 1, NR14);
    at(io::SOUND2CNT_L, NR21); at(io::SOUND2CNT_L + 1, NR22);
    at(io::SOUND2CNT_H, NR23); at(io::SOUND2CNT_H + 1, NR24);
    at(io::SOUND3CNT_L, NR30);
    at(io::SOUND3CNT_H, NR31); at(io::SOUND3CNT_H + 1, NR32);
    at(io::SOUND3CNT_X, NR33); at(io::SOUND3CNT_X + 1, NR34);
    at(io::SOUND4CNT_L, NR41); at(io::SOUND4CNT_L + 1, NR42);
    at(io::SOUND4CNT_H, NR43); at(io::SOUND4CNT_H + 1, NR44);
    at(io::SOUNDCNT_L, NR50); at(io::SOUNDCNT_L + 1, NR51);
    at(io::SOUNDCNT_X, NR52);
    return t;
}();
}  // namespace

void Apu::write_8(uint32_t offset, uint8_t value) {
    // Any write may change what the channels produce, so the cached mix is recomputed at the next
    // sample.
    mix_stale_ = true;
    if (offset == sound_offset(io::SOUNDCNT_H)) {
        soundcnt_h = static_cast<uint16_t>((soundcnt_h & 0xFF00) | value);
    } else if (offset == sound_offset(io::SOUNDCNT_H + 1)) {
        // Bits 3 and 7 of the high byte clear FIFO A and FIFO B; the 0x7700 mask keeps them out of
        // the stored value, so they always read back as zero. For example, writing 0x8B clears
        // both FIFOs and stores 0x03 as the high byte.
        if (value & 0x08) fifos[0].clear();
        if (value & 0x80) fifos[1].clear();
        soundcnt_h = static_cast<uint16_t>((soundcnt_h & 0xFF) | ((value << 8) & 0x7700));
    } else if (offset == sound_offset(io::SOUNDBIAS)) {
        soundbias = static_cast<uint16_t>((soundbias & 0xFF00) | value);
    } else if (offset == sound_offset(io::SOUNDBIAS + 1)) {
        soundbias = static_cast<uint16_t>((soundbias & 0xFF) | (value << 8));
    } else if (offset >= sound_offset(io::WAVE_RAM) && offset < sound_offset(io::WAVE_RAM_END)) {
        // The bank written depends on NR30 bit 6: when it is set, offsets map to indices 0-15;
        // when it is clear, they map to 16-31.
        psg.wave_ram[wave_index(offset)] = value;
    } else if (offset >= sound_offset(io::FIFO_A) && offset < sound_offset(io::SOUND_END)) {
        // Bytes from FIFO_A up to FIFO_B go to FIFO A and the rest to FIFO B; push drops any byte
        // once a queue holds 32.
        fifos[offset < sound_offset(io::FIFO_B) ? 0 : 1].push(value);
    } else if (offset < REGISTER_OF.size() && REGISTER_OF[offset] != 0) {
        psg.write(REGISTER_OF[offset], value);
    }
}

uint16_t Apu::read_16(uint32_t offset) const {
    using namespace emu_psg;
    // Each case masks away bits that cannot be read back; for example, SOUND1CNT_H keeps only bits
    // 6-15 of NR11 and NR12. Offsets not listed read as 0.
    switch (offset) {
        case sound_offset(io::SOUND1CNT_L): return reg(NR10) & 0x7F;
        case sound_offset(io::SOUND1CNT_H): return static_cast<uint16_t>(((reg(NR12) << 8) + reg(NR11)) & 0xFFC0);
        case sound_offset(io::SOUND1CNT_X): return static_cast<uint16_t>((reg(NR14) & 0x40) << 8);
        case sound_offset(io::SOUND2CNT_L): return static_cast<uint16_t>(((reg(NR22) << 8) + reg(NR21)) & 0xFFC0);
        case sound_offset(io::SOUND2CNT_H): return static_cast<uint16_t>((reg(NR24) & 0x40) << 8);
        case sound_offset(io::SOUND3CNT_L): return reg(NR30) & 0xE0;
        case sound_offset(io::SOUND3CNT_H): return static_cast<uint16_t>((reg(NR32) & 0xE0) << 8);
        case sound_offset(io::SOUND3CNT_X): return static_cast<uint16_t>((reg(NR34) & 0x40) << 8);
        case sound_offset(io::SOUND4CNT_L): return static_cast<uint16_t>(reg(NR42) << 8);
        case sound_offset(io::SOUND4CNT_H): return static_cast<uint16_t>(((reg(NR44) & 0x40) << 8) | reg(NR43));
        case sound_offset(io::SOUNDCNT_L): return static_cast<uint16_t>(((reg(NR51) << 8) + reg(NR50)) & 0xFF77);
        case sound_offset(io::SOUNDCNT_H): return soundcnt_h & 0x770F;
        case sound_offset(io::SOUNDCNT_X): return static_cast<uint16_t>(psg.playing() | (psg.powered ? 0x80 : 0));
        case sound_offset(io::SOUNDBIAS): return soundbias;
        default:
            if (offset >= sound_offset(io::WAVE_RAM) && offset < sound_offset(io::WAVE_RAM_END))
                return static_cast<uint16_t>(psg.wave_ram[wave_index(offset)] | (psg.wave_ram[wave_index(offset + 1)] << 8));
            return 0;
    }
}

void Apu::sample() {
    // A tick within the channels' quiet time leaves the mix as it is.
    bool quiet = 128 < psg.quiet_cycles();
    // The mix is marked stale only when this tick may have changed a channel's output, which means
    // the generator's quiet time does not cover all 128 cycles.
    if (psg.tick(128) && !quiet) mix_stale_ = true;
    // Each call adds 512, so the sequencer reaches 0x8000 every 64 calls, which is 512 steps a
    // second at 32,768 samples a second.
    sequencer_cycles += 512;
    if (sequencer_cycles >= 0x8000) {
        sequencer_cycles -= 0x8000;
        psg.clock_frame_sequencer();
        mix_stale_ = true;
    }
    int32_t left = 0, right = 0;
    // When the generator is off both sums stay 0, and the output is just the bias.
    if (psg.powered) {
        if (mix_stale_) {
            mix_ = psg.mixed();
            mix_stale_ = false;
        }
        auto [l, r] = mix_;
        // The low two bits of SOUNDCNT_H scale the channel mix: 0 gives a shift of 2 (a quarter),
        // 1 gives a shift of 1 (a half), and 2 or 3 give full level.
        int shift = std::max(0, 2 - (soundcnt_h & 3));
        left = l >> shift;
        right = r >> shift;
        // Bits 2 and 3 choose double or quadruple weight for each FIFO sample. Bits 8/9 and 12/13
        // route FIFO A and FIFO B to right and left.
        int32_t a = fifos[0].current * ((soundcnt_h & 4) ? 4 : 2);
        int32_t b = fifos[1].current * ((soundcnt_h & 8) ? 4 : 2);
        if (soundcnt_h & 0x0200) left += a;
        if (soundcnt_h & 0x0100) right += a;
        if (soundcnt_h & 0x2000) left += b;
        if (soundcnt_h & 0x1000) right += b;
    }
    auto out = [&](int32_t v) {
        // The bias with bit 0 cleared is added and the sum is clamped to 10 bits. It is then moved
        // to the top of 16 bits and the sign bit is flipped. With no signal and a bias of 0x200,
        // this gives 0x200<<6 = 0x8000, then 0; 0x3FF gives 0x7FC0.
        v = std::clamp(v + (soundbias & 0x3FE), 0, 0x3FF);
        return static_cast<int16_t>(static_cast<uint16_t>((v << 6) ^ 0x8000));
    };
    // If the buffer reaches 32,768 samples without being drained, it is emptied before the new
    // sample is added.
    if (samples.size() >= 32768) samples.clear();
    samples.push_back({out(left), out(right)});
}

// The mix cache is not written; a loaded Apu starts with it stale, so its first sample recomputes
// the mix.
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
        // Matches push's 32-entry limit.
        in.check(q.size() <= 32);
        f.queue.assign(q.begin(), q.end());
        f.current = in.i8();
    }
    a.soundcnt_h = in.u16();
    a.soundbias = in.u16();
    a.sequencer_cycles = in.u64();
    // sample keeps the counter below 0x8000 between calls, so a larger value cannot come from a
    // real save.
    in.check(a.sequencer_cycles < 32768);
    return a;
}

}  // namespace emu_gba::apu
