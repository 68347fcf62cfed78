/*
 * Supplies the emu_psg Psg sound-channel class: the header emu_psg/psg.hpp is used when it can be
 * included, and otherwise the class below is defined here. That class keeps only the power flag,
 * 32 register bytes, 32 wave-RAM bytes and the frame-sequencer step. Its tick, mixed and playing
 * always report nothing. Its save writes those fields around fixed zero and false values for the
 * per-channel state, in exactly the order load reads and discards them, so the stored form keeps
 * the full layout.
 */
#pragma once
// The Game Boy sound channels the sound unit mixes in. Until the shared channel library is part
// of the build, a register-only stand-in keeps the same interface and stored form (silent).

#if __has_include("emu_psg/psg.hpp")
#include "emu_psg/psg.hpp"
#else
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "emu_core/payload.hpp"

namespace emu_psg {

enum class Model : uint8_t { Dmg = 0, Cgb = 1, Gba = 2 };

class Psg {
public:
    explicit Psg(Model m = Model::Dmg) : model(m), registers(32, 0), wave_ram(32, 0) {}

    // Accepts registers 0x10 to 0x2F, stored at reg - 0x10. Writing 0x26 with bit 7 clear while
    // powered zeroes 0x10..0x25, and while off every write but 0x26 is dropped. For example, 0x26
    // = 0x00 then 0x12 = 0xF3 leaves 0x12 at 0.
    void write(uint8_t reg, uint8_t value) {
        if (reg < 0x10 || reg > 0x2F) return;
        if (reg == 0x26) {
            bool on = value & 0x80;
            if (!on && powered)
                for (int r = 0x10; r < 0x26; ++r) registers[r - 0x10] = 0;
            powered = on;
        }
        if (!powered && reg != 0x26 && reg < 0x30) return;
        registers[reg - 0x10] = value;
    }
    bool tick(uint32_t) { return false; }
    void clock_frame_sequencer() { step = static_cast<uint8_t>((step + 1) & 7); }
    std::pair<int32_t, int32_t> mixed() const { return {0, 0}; }
    uint8_t playing() const { return 0; }
    // load takes byte strings of any length, so this checks that both are 32 bytes and that the
    // step is below 8.
    bool in_range() const { return registers.size() == 32 && wave_ram.size() == 32 && step < 8; }

    void save(emu_core::payload::Append& out) const {
        out.variant(static_cast<uint32_t>(model));
        out.boolean(powered);
        out.bytes(registers);
        out.bytes(wave_ram);
        for (int i = 0; i < 2; ++i) {
            for (int k = 0; k < 2; ++k) out.u8(0);  // enabled, length counter (u16 0 is one byte)
            out.boolean(false);                     // length enabled
            out.u8(0); out.boolean(false); out.u8(0); out.u8(0); out.u8(0);  // envelope
            out.u8(0); out.u8(0); out.u16(0); out.u32(0);                      // duty, step, frequency, timer
            out.tag(i == 0);
            if (i == 0) { out.u8(0); out.boolean(false); out.u8(0); out.u8(0); out.boolean(false); out.u16(0); out.boolean(false); }
        }
        out.boolean(false); out.boolean(false); out.u16(0); out.boolean(false);  // wave: enabled, dac, length
        out.u8(0); out.u16(0); out.u32(0); out.u8(0); out.u8(0); out.boolean(false);
        out.boolean(false); out.u16(0); out.boolean(false);  // noise: enabled, length
        out.u8(0); out.boolean(false); out.u8(0); out.u8(0); out.u8(0);
        out.u8(0); out.boolean(false); out.u8(0); out.u16(0); out.u32(0);
        out.u8(step);
    }
    static Psg load(emu_core::payload::Reader& in) {
        // variant(3) bounds the model to the three enumerators.
        Psg p(static_cast<Model>(in.variant(3)));
        p.powered = in.boolean();
        p.registers = in.bytes();
        p.wave_ram = in.bytes();
        auto length = [&] { in.u16(); in.boolean(); };
        auto envelope = [&] { in.u8(); in.boolean(); in.u8(); in.u8(); in.u8(); };
        for (int i = 0; i < 2; ++i) {
            in.boolean(); length(); envelope();
            in.u8(); in.u8(); in.u16(); in.u32();
            // The tag, written true only for the first channel, marks the seven extra fields that
            // only it carries.
            if (in.tag()) { in.u8(); in.boolean(); in.u8(); in.u8(); in.boolean(); in.u16(); in.boolean(); }
        }
        in.boolean(); in.boolean(); length(); in.u8(); in.u16(); in.u32(); in.u8(); in.u8(); in.boolean();
        in.boolean(); length(); envelope(); in.u8(); in.boolean(); in.u8(); in.u16(); in.u32();
        p.step = in.u8();
        return p;
    }

    bool operator==(const Psg&) const = default;

    Model model;
    bool powered = true;
    std::vector<uint8_t> registers;
    std::vector<uint8_t> wave_ram;
    uint8_t step = 0;
};

}  // namespace emu_psg
#endif
