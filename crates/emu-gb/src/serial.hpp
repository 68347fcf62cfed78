#pragma once
// SB, SC and a transfer timed from the divider.

#include <cstdint>
#include <optional>
#include <vector>

#include "model.hpp"

namespace emu_gb::serial {

class Serial {
public:
    static constexpr size_t kLogLimit = 8192;

    std::vector<uint8_t> sent_log;
    std::optional<uint8_t> out_byte;
    uint16_t countdown = 0;
    Model model = Model::Dmg;
    uint8_t sb = 0;
    uint8_t sc = 0;
    uint8_t incoming = 0xFF;

    uint8_t read_sc() const { return sc | (model == Model::Cgb ? 0x7C : 0x7E); }

    void write(uint16_t address, uint8_t v, uint16_t divider) {
        if (address == 0xFF01) {
            sb = v;
            return;
        }
        sc = v & (model == Model::Cgb ? 0x83 : 0x81);
        if ((v & 0x81) == 0x81) {
            if (sent_log.size() >= kLogLimit) {
                sent_log.erase(sent_log.begin(), sent_log.end() - kLogLimit / 2);
            }
            sent_log.push_back(sb);
            out_byte = sb;
            incoming = 0xFF;
            // The shift clock moves on every fall of divider bit 7 (bit 2 with the fast clock), which
            // the counter passes once every 64 (2) M-cycles; the byte is done at the sixteenth fall
            // after the start, in the M-cycle that makes it.
            uint32_t period = (sc & 2) ? 8 : 256;
            uint32_t first = (period - (divider & (period - 1)) + 3) / 4;
            countdown = static_cast<uint16_t>(first + 15 * period / 4);
        }
    }

    void step(uint8_t& interrupt_flag) {
        if (countdown == 0) return;
        if (--countdown == 0) {
            sb = incoming;
            incoming = 0xFF;
            out_byte.reset();
            sc &= 0x7F;
            interrupt_flag |= kIntSerial;
        }
    }
};

}  // namespace emu_gb::serial
