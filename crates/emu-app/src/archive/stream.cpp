// The tar stream the unpacking program writes of an archive's entries, read as it arrives.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "archive/archive.hpp"

namespace kivrel::archive {

namespace {

constexpr size_t kBlock = 512;

// A header's number: octal digits (leading spaces, ended by a space or NUL), or a big-endian
// binary number after a first byte of 0x80. None when it is neither or does not fit.
std::optional<uint64_t> number(const uint8_t* field, size_t size) {
    if (field[0] == 0x80) {
        uint64_t v = 0;
        for (size_t i = 1; i < size; ++i) {
            if (v >> 56) return std::nullopt;
            v = v << 8 | field[i];
        }
        return v;
    }
    size_t i = 0;
    while (i < size && field[i] == ' ') ++i;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        if (v >> 61) return std::nullopt;
        v = v * 8 + uint64_t(field[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; i < size; ++i)
        if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
    return v;
}

std::string text(const uint8_t* field, size_t size) {
    const uint8_t* end = std::find(field, field + size, uint8_t{0});
    return std::string(field, end);
}

}  // namespace

bool TarStream::fail(std::string why) {
    damage_ = std::move(why);
    return false;
}

bool TarStream::header() {
    const uint8_t* b = block_;
    if (std::all_of(b, b + kBlock, [](uint8_t c) { return c == 0; })) {
        state_ = State::Ended;
        return true;
    }
    // The checksum: every byte summed, its own field counted as spaces.
    auto sum = number(b + 148, 8);
    uint64_t have = 0;
    for (size_t i = 0; i < kBlock; ++i) have += (i >= 148 && i < 156) ? uint8_t(' ') : b[i];
    if (!sum || *sum != have) return fail("a header's checksum is wrong");
    if (std::memcmp(b + 257, "ustar", 5) != 0) return fail("a header is not a tar header");
    auto size = number(b + 124, 12);
    if (!size) return fail("a header's size cannot be read");
    Entry e;
    e.type = static_cast<char>(b[156]);
    e.size = *size;
    left_ = e.size;
    padding_ = (kBlock - e.size % kBlock) % kBlock;
    counted_ = false;
    state_ = State::Data;
    if (e.type == 'L') {
        if (e.size > kLongestName) return fail("a name is too long");
        use_ = Use::LongName;
        long_name_.clear();
        return true;
    }
    use_ = Use::Skip;
    if (e.type == 'K') return true;  // a long link target: not needed
    if (next_name_) {
        e.name = std::move(*next_name_);
        next_name_.reset();
    } else {
        e.name = text(b, 100);
        // The POSIX form keeps a long name's folders in the prefix field (the GNU form does not).
        if (std::memcmp(b + 257, "ustar\0", 6) == 0) {
            std::string prefix = text(b + 345, 155);
            if (!prefix.empty()) e.name = prefix + "/" + e.name;
        }
    }
    counted_ = true;
    switch (events_.entry(e)) {
        case Next::Stop: return false;
        case Next::Take: use_ = Use::Take; break;
        case Next::Skip: break;
    }
    if (e.size == 0 && use_ == Use::Take) {
        state_ = State::Padding;
        return events_.taken();
    }
    return true;
}

bool TarStream::feed(std::span<const uint8_t> piece) {
    if (damage_) return false;
    while (!piece.empty()) {
        switch (state_) {
            case State::Header: {
                size_t n = std::min(kBlock - filled_, piece.size());
                std::memcpy(block_ + filled_, piece.data(), n);
                filled_ += n;
                piece = piece.subspan(n);
                if (filled_ < kBlock) break;
                filled_ = 0;
                if (!header()) return false;
                break;
            }
            case State::Data: {
                if (left_ == 0) {
                    state_ = State::Padding;
                    break;
                }
                size_t n = static_cast<size_t>(std::min<uint64_t>(left_, piece.size()));
                std::span<const uint8_t> data = piece.first(n);
                piece = piece.subspan(n);
                left_ -= n;
                if (counted_) data_read_ += n;
                if (use_ == Use::LongName) long_name_.append(data.begin(), data.end());
                if (use_ == Use::Take && !events_.data(data)) return false;
                if (left_ > 0) break;
                state_ = State::Padding;
                if (use_ == Use::LongName) next_name_ = long_name_.substr(0, long_name_.find('\0'));
                if (use_ == Use::Take && !events_.taken()) return false;
                break;
            }
            case State::Padding: {
                size_t n = static_cast<size_t>(std::min<uint64_t>(padding_, piece.size()));
                piece = piece.subspan(n);
                padding_ -= n;
                if (padding_ == 0) state_ = State::Header;
                break;
            }
            case State::Ended: {
                // The end of the archive, then zeros up to the end of its last record.
                trailing_ += piece.size();
                if (trailing_ > kRecord || std::any_of(piece.begin(), piece.end(), [](uint8_t c) { return c != 0; }))
                    return fail("it goes on after its end");
                piece = {};
                break;
            }
        }
    }
    // A padding or an empty entry ends with the piece: the next piece starts the next header.
    if (state_ == State::Data && left_ == 0) state_ = State::Padding;
    if (state_ == State::Padding && padding_ == 0) state_ = State::Header;
    return true;
}

}  // namespace kivrel::archive
