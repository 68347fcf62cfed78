#pragma once
// Decompression and unfiltering helpers shared by the high-level BIOS of the DS and the GBA.

#include <concepts>
#include <cstdint>

#include "emu_arm/bus.hpp"

namespace emu_arm::bios {

// Gathers output bytes into units of 1, 2 or 4 bytes and writes each full unit at the running
// destination; bytes past the declared length are ignored.
struct Output {
    uint32_t destination = 0;
    uint32_t unit = 1;
    uint32_t pending = 0;
    uint32_t gathered = 0;
    uint32_t remaining = 0;

    static Output to(uint32_t destination, uint32_t unit, uint32_t length) {
        return Output{destination, unit, 0, 0, length};
    }

    template <Bus B>
    void push(B& bus, uint8_t byte) {
        if (remaining == 0) return;
        pending |= uint32_t{byte} << (8 * (gathered & 3));
        ++gathered;
        --remaining;
        if (gathered < unit) return;
        if (unit == 1) bus.write_8(destination, pending, 0);
        else if (unit == 2) bus.write_16(destination, pending, 0);
        else bus.write_32(destination, pending, 0);
        destination += unit;
        pending = 0;
        gathered = 0;
    }
};

// A streaming decoder fed one source byte at a time; it pushes what it decodes into the output.
template <class D, class B>
concept Decoder = requires(D& d, Output& out, B& bus, uint8_t byte) { d.feed(byte, out, bus); };

// Decompresses from memory with byte writes: the header word at `source` declares the length
// (bits 8-31); source bytes follow until the output is complete.
template <Bus B, Decoder<B> D>
void read_normal(B& bus, uint32_t source, uint32_t destination, D& decoder) {
    uint32_t header = bus.read_32(source, 0);
    Output out = Output::to(destination, 1, header >> 8);
    uint32_t at = source + 4;
    while (out.remaining != 0) {
        uint8_t byte = static_cast<uint8_t>(bus.read_8(at, 0));
        decoder.feed(byte, out, bus);
        ++at;
    }
}

// The difference unfilter: running sums of 8-bit (optionally written as halfwords) or 16-bit units.
template <Bus B>
void diff_unfilter(B& bus, uint32_t source, uint32_t destination, bool sixteen, bool video = false) {
    uint32_t header = bus.read_32(source, 0);
    uint32_t length = header >> 8;
    source += 4;
    if (!sixteen) {
        Output out = Output::to(destination, video ? 2 : 1, length);
        uint8_t sum = 0;
        while (out.remaining != 0) {
            sum = static_cast<uint8_t>(sum + bus.read_8(source, 0));
            out.push(bus, sum);
            ++source;
        }
        return;
    }
    if (header < 512) return;
    uint16_t sum = 0;
    while (length >= 2) {
        sum = static_cast<uint16_t>(sum + bus.read_16(source, 0));
        bus.write_16(destination, sum, 0);
        source += 2;
        destination += 2;
        length -= 2;
    }
}

}  // namespace emu_arm::bios
