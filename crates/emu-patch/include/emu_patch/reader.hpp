#pragma once
// A bounded cursor over patch bytes; reading past its range is a damaged patch.

#include <cstddef>
#include <cstdint>
#include <span>

#include "emu_patch/patch.hpp"

namespace emu_patch::reader {

class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t position() const { return pos_; }
    size_t left() const { return bytes_.size() - pos_; }
    bool empty() const { return pos_ == bytes_.size(); }

    Result<uint8_t> byte();
    Result<std::span<const uint8_t>> take(size_t n);
    // UPS/BPS number: little-endian base 128 with the "+1 per continuation" encoding.
    Result<uint64_t> beat_number();
    // VCDIFF integer: big-endian base 128, bit 7 set on every byte but the last.
    Result<uint64_t> vcdiff_number();

    // The same without building errors, for hot loops: false means damaged.
    bool next(uint8_t& out) {
        if (pos_ >= bytes_.size()) return false;
        out = bytes_[pos_++];
        return true;
    }
    bool next_span(size_t n, std::span<const uint8_t>& out) {
        if (n > left()) return false;
        out = bytes_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool next_beat(uint64_t& out);
    bool next_vcdiff(uint64_t& out);

private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

}  // namespace emu_patch::reader
