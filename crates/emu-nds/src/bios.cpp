#include "emu_nds/bios.hpp"

#include <cmath>
#include <cstring>

namespace emu_nds::bios {

uint8_t volume_table(uint32_t i) {
    int s = i < 483 ? 3 : i < 603 ? 2 : i < 663 ? 1 : 0;
    double x = (static_cast<double>(std::min<uint32_t>(i, 723)) - 723.0) / 10.0 / 20.0;
    double v = std::round(std::pow(10.0, x) * 127.0 * std::ldexp(1.0, s));
    return static_cast<uint8_t>(std::min(v, 127.0));
}

int32_t sine_table(uint32_t index) {
    double v = std::sin(static_cast<double>(index & 0x3F) * M_PI / 128.0) * 32768.0;
    return static_cast<int32_t>(std::lround(v));
}

uint32_t pitch_table(uint32_t index) {
    double e = static_cast<double>(std::min<uint32_t>(index, 767)) / 768.0;
    return static_cast<uint32_t>(std::trunc((std::exp2(e) - 1.0) * 65536.0));
}

namespace callback {

Decompression Decompression::start(uint8_t kind, uint32_t callbacks, uint32_t source, uint32_t target,
                                   uint32_t param) {
    Decompression d;
    d.phase = Opening;
    d.kind = kind;
    d.callbacks = callbacks;
    d.source = source;
    d.target = target;
    d.param = param;
    return d;
}

bool Decompression::plausible() const {
    if (phase != Lz77 && phase != Rle && phase != Huffman) return true;
    if (output.unit != 1 && output.unit != 2 && output.unit != 4) return false;
    if (output.gathered >= output.unit) return false;
    if (phase == Huffman) {
        const decompress::Huffman& h = decoder.huffman;
        if (h.symbol_bits > 15 || h.acc_bits > 7 || h.tree_size > 0x200) return false;
        if (h.received > std::max<uint32_t>(h.tree_size, 1)) return false;
    }
    return true;
}

}  // namespace callback

namespace {

void put(std::vector<uint8_t>& image, uint32_t offset, uint32_t word) { std::memcpy(image.data() + offset, &word, 4); }

std::vector<uint8_t> stub(bool arm9) {
    std::vector<uint8_t> image(arm9 ? 0x1000 : 0x4000, 0);
    put(image, 0x00, 0xEAFFFFFE);  // reset: B .
    put(image, 0x04, 0xE1B0F00E);  // undefined: MOVS PC, LR
    put(image, 0x08, 0xE1B0F00E);  // SWI: MOVS PC, LR
    put(image, 0x0C, 0xE25EF004);  // prefetch abort: SUBS PC, LR, #4
    put(image, 0x10, 0xE25EF008);  // data abort: SUBS PC, LR, #8
    put(image, 0x14, 0xE1B0F00E);  // reserved
    put(image, 0x18, 0xEA000038);  // IRQ: B 0x100
    put(image, 0x1C, 0xE25EF004);  // FIQ: SUBS PC, LR, #4
    uint32_t at = 0x100;
    put(image, at, 0xE92D500F);  // STMFD SP!, {R0-R3, R12, LR}
    at += 4;
    if (arm9) {
        put(image, at, 0xEE190F11);  // MRC p15, 0, R0, c9, c1, 0 (DTCM region)
        put(image, at + 4, 0xE1A00620);  // MOV R0, R0, LSR #12
        put(image, at + 8, 0xE1A00600);  // MOV R0, R0, LSL #12
        put(image, at + 12, 0xE2800901);  // ADD R0, R0, #0x4000
        at += 16;
    } else {
        put(image, at, 0xE3A00301);  // MOV R0, #0x04000000
        at += 4;
    }
    put(image, at, 0xE5100004);      // LDR R0, [R0, #-4]: the game's handler
    put(image, at + 4, 0xE28FE000);  // ADD LR, PC, #0
    put(image, at + 8, 0xE12FFF10);  // BX R0
    put(image, at + 12, 0xE8BD500F);  // LDMFD SP!, {R0-R3, R12, LR}
    put(image, at + 16, 0xE25EF004);  // SUBS PC, LR, #4
    put(image, 0x200, 0xEAFFFFFE);  // callback return point: B .
    return image;
}

}  // namespace

std::vector<uint8_t> stub_arm9() { return stub(true); }
std::vector<uint8_t> stub_arm7() { return stub(false); }

}  // namespace emu_nds::bios
