#pragma once
// The native BIOS: streaming decompressors, the callback-driven decompression, interrupt waits,
// the volume table, and the stub images that stand in for BIOS dumps.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "emu_arm/bios.hpp"
#include "emu_core/payload.hpp"

namespace emu_nds::bios {

namespace decompress {

struct Lz77 {
    // The first byte of a back-reference whose second byte has not come yet (an optional byte).
    bool has_first = false;
    uint8_t first = 0;
    uint8_t flags = 0;
    uint8_t flags_left = 0;
    bool operator==(const Lz77&) const = default;
};
struct Rle {
    bool repeat = false;
    uint8_t count = 0;
    bool operator==(const Rle&) const = default;
};
struct Huffman {
    uint32_t symbol_bits = 0;
    uint32_t tree = 0;
    uint32_t received = 0;
    uint32_t tree_size = 0;
    uint32_t node = 0;
    uint32_t acc = 0;
    uint32_t acc_bits = 0;
    bool data_phase() const { return received != 0 && received >= tree_size; }
    bool operator==(const Huffman&) const = default;
};

// One decoder: its tag is also the decoding phase (0 LZ77, 1 run-length, 2 Huffman).
struct Decoder {
    enum Tag : uint8_t { Lz77Tag = 0, RleTag = 1, HuffmanTag = 2 };
    Tag tag = Lz77Tag;
    Lz77 lz77;
    Rle rle;
    Huffman huffman;

    // One source unit: a byte (low 8 bits) or, for Huffman data, a 32-bit word.
    template <class B>
    void feed(uint32_t value, emu_arm::bios::Output& out, B& bus);
    bool operator==(const Decoder&) const = default;
};

}  // namespace decompress

namespace callback {

// What a resumed decompression asks for next.
struct Step {
    bool call = false;      // true: run the game function at `address`; false: finished
    uint32_t address = 0;   // Call: the function (bit 0: Thumb)
    uint32_t r0 = 0, r1 = 0, r2 = 0;
    uint32_t result = 0;    // Finish: the call's result
};

struct Decompression {
    enum Phase : uint8_t { Lz77 = 0, Rle = 1, Huffman = 2, Opening = 3, Closing = 5 };
    Phase phase = Opening;
    decompress::Decoder decoder;
    emu_arm::bios::Output output;
    uint32_t callbacks = 0;
    uint32_t source = 0;
    uint32_t target = 0;
    uint32_t param = 0;
    uint32_t size = 0;
    uint8_t kind = 0;  // 0 LZ77, 1 Huffman, 2 run-length

    static Decompression start(uint8_t kind, uint32_t callbacks, uint32_t source, uint32_t target, uint32_t param);
    // The first request: a call of the open function (its address read by the caller).
    Step open(uint32_t open_function) const { return {true, open_function, source, target, param, 0}; }
    // Continues with the value the last game function returned.
    template <class B>
    Step resume(uint32_t value, B& bus);
    // A state's decompression that could never arise.
    bool plausible() const;
};

}  // namespace callback

// The outcome of a native BIOS call.
struct Outcome {
    uint8_t function = 0;
    std::vector<std::pair<uint8_t, uint32_t>> writes;
    std::optional<uint32_t> reset;
    uint64_t cycles = 0;
    std::optional<callback::Decompression> next;
    bool halt = false;
    bool repeat = false;

    static Outcome one_register(uint8_t reg, uint32_t value) {
        Outcome o;
        o.writes.push_back({reg, value});
        return o;
    }
};

// IntrWait / VBlankIntrWait at the check word `flags_address`.
template <class B>
Outcome intr_wait(B& bus, uint32_t flags_address, bool discard, uint32_t flags) {
    uint32_t w = bus.read_32(flags_address & ~3u, 0);
    if (discard) {
        w &= ~flags;
        bus.write_32(flags_address & ~3u, w, 0);
    }
    bus.write_32(0x04000208, 1, 0);
    Outcome o;
    if (w & flags) {
        w &= ~flags;
        bus.write_32(flags_address & ~3u, w, 0);
        return o;
    }
    o.writes.push_back({0, 0});
    o.halt = true;
    o.repeat = true;
    return o;
}

uint8_t volume_table(uint32_t index);
int32_t sine_table(uint32_t index);
uint32_t pitch_table(uint32_t index);

// Stub BIOS images for a machine without dumps: returning exception vectors, an IRQ stub that
// calls the game's handler, and a branch-to-self at 0x200. ARM9 4 KiB, ARM7 16 KiB.
std::vector<uint8_t> stub_arm9();
std::vector<uint8_t> stub_arm7();

}  // namespace emu_nds::bios

#include "emu_nds/detail/decompress_impl.hpp"
