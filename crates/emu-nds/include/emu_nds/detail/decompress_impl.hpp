/*
 * Decodes compressed data that arrives one callback-supplied value at a time, for three formats
 * picked by `tag`. `Decoder::feed` keeps its progress in the active member's fields between calls,
 * so each call takes exactly one value and may write any number of output bytes through `out`.
 * `Decompression::resume` runs in phases: the first value is the header, which picks the decoder
 * and sizes the output. Later values go to `feed`. Each return asks for the next read callback,
 * the close callback, or finishes with a result.
 */
#pragma once
// Template bodies of the streaming decoders and the callback decompression.

namespace emu_nds::bios {

namespace decompress {

template <class B>
void Decoder::feed(uint32_t value, emu_arm::bios::Output& out, B& bus) {
    uint8_t byte = static_cast<uint8_t>(value);
    switch (tag) {
    case Lz77Tag: {
        Lz77& s = lz77;
        // When no flag bits are left, the byte is a flag byte for the next 8 items. Its bits are
        // taken from the top down, each marking a literal (0) or a back-reference (1).
        if (s.flags_left == 0) {
            s.flags = byte;
            s.flags_left = 8;
            return;
        }
        if (s.flags & 0x80) {
            // A back-reference takes two bytes, so the first one is held until the second arrives.
            if (!s.has_first) {
                s.has_first = true;
                s.first = byte;
                return;
            }
            uint8_t p = s.first;
            s.has_first = false;
            s.first = 0;
            // For example, p = 0x21 and byte 0x05 give length 2 + 3 = 5 and distance 0x105 + 1 =
            // 0x106. Copies are read from output already written, byte by byte, so overlapping
            // runs repeat correctly. The copy stops early once the output is full.
            uint32_t length = (p >> 4) + 3u;
            uint32_t distance = ((uint32_t(p & 0x0F) << 8) | byte) + 1;
            for (uint32_t i = 0; i < length && out.remaining > 0; ++i) {
                uint8_t b = static_cast<uint8_t>(bus.read_8(out.destination + out.gathered - distance, 0));
                out.push(bus, b);
            }
        } else {
            out.push(bus, byte);
        }
        s.flags = static_cast<uint8_t>(s.flags << 1);
        --s.flags_left;
        return;
    }
    case RleTag: {
        Rle& s = rle;
        if (s.count == 0) {
            // Bit 7 of a header byte marks a run. For example, 0x82 repeats the next byte 2 + 3 =
            // 5 times, and 0x02 means 3 literal bytes follow.
            s.repeat = byte & 0x80;
            s.count = static_cast<uint8_t>((byte & 0x7F) + (s.repeat ? 3 : 1));
            return;
        }
        if (s.repeat) {
            for (uint32_t i = 0; i < s.count; ++i) out.push(bus, byte);
            s.count = 0;
        } else {
            out.push(bus, byte);
            --s.count;
        }
        return;
    }
    case HuffmanTag: {
        Huffman& s = huffman;
        // Tree bytes are written to memory at `tree`. The first byte sets the tree's size, for
        // example 0x1F gives 64 bytes. Every value after that is a data word.
        if (s.received == 0 || s.received < s.tree_size) {
            bus.write_8(s.tree + s.received, byte, 0);
            if (s.received == 0) s.tree_size = uint32_t(byte) * 2 + 2;
            ++s.received;
            return;
        }
        // Each data word's bits are used from bit 31 down, one tree step per bit. Each step picks
        // the child from the node's offset bits, and the flag `0x80 >> b` says whether that child
        // is a symbol.
        for (int bit = 31; bit >= 0 && out.remaining > 0; --bit) {
            uint32_t b = (value >> bit) & 1;
            uint32_t n = bus.read_8(s.node, 0) & 0xFF;
            s.node = ((s.node & ~1u) | b) + (n & 0x3F) * 2 + 2;
            if (n & (0x80u >> b)) {
                uint32_t symbol = bus.read_8(s.node, 0) & ((1u << (s.symbol_bits & 15)) - 1);
                // Symbols are packed from the low bits up, so two 4-bit symbols make one output
                // byte.
                s.acc |= symbol << s.acc_bits;
                s.acc_bits += s.symbol_bits & 15;
                while (s.acc_bits >= 8) {
                    out.push(bus, static_cast<uint8_t>(s.acc));
                    s.acc >>= 8;
                    s.acc_bits -= 8;
                }
                // After a symbol is found, decoding starts again at the root node, `tree + 1`.
                s.node = s.tree + 1;
            }
        }
        return;
    }
    }
}

}  // namespace decompress

namespace callback {

template <class B>
Step Decompression::resume(uint32_t value, B& bus) {
    using decompress::Decoder;
    if (phase == Opening) {
        // A negative result from the open callback ends the decompression with that value.
        if (static_cast<int32_t>(value) < 0) return {false, 0, 0, 0, 0, value};
        source += 4;
        // The header holds the output size in bits 8-31 and, for Huffman, the symbol width in its
        // low 4 bits.
        size = value >> 8;
        decoder = Decoder{};
        switch (kind) {
        case 1:
            phase = Huffman;
            decoder.tag = Decoder::HuffmanTag;
            decoder.huffman.symbol_bits = value & 0x0F;
            decoder.huffman.tree = param;
            decoder.huffman.node = param + 1;
            // Huffman output is written in words, so the size is rounded up to a multiple of 4:
            // for example, 5 becomes 8.
            output = emu_arm::bios::Output::to(target, 4, (size + 3) & 0xFFFFFC);
            break;
        case 2:
            phase = Rle;
            decoder.tag = Decoder::RleTag;
            output = emu_arm::bios::Output::to(target, 2, size);
            break;
        default:
            phase = Lz77;
            decoder.tag = Decoder::Lz77Tag;
            output = emu_arm::bios::Output::to(target, 2, size);
            break;
        }
    } else if (phase == Closing) {
        return {false, 0, 0, 0, 0, static_cast<int32_t>(value) < 0 ? value : size};
    } else {
        bool data = phase == Huffman && decoder.huffman.data_phase();
        decoder.feed(value, output, bus);
        // The read address moves 4 bytes per Huffman data word and 1 byte for each tree byte or
        // LZ77/RLE byte.
        source += data ? 4 : 1;
    }
    if (output.remaining != 0) {
        bool word = phase == Huffman && decoder.huffman.data_phase();
        // Offset 16 holds the word-read callback and offset 8 the byte-read callback.
        uint32_t function = bus.read_32(callbacks + (word ? 16 : 8), 0);
        return {true, function, source, target, param, 0};
    }
    uint32_t close = bus.read_32(callbacks + 4, 0);
    // Without a close callback, the result is the decoded size.
    if (close == 0) return {false, 0, 0, 0, 0, size};
    phase = Closing;
    return {true, close, source, target, param, 0};
}

}  // namespace callback

}  // namespace emu_nds::bios
