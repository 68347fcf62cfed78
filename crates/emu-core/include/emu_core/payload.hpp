#pragma once
// The compact encoding of every core's state payload: fields in declaration order,
// bytes and booleans raw, 16/32/64-bit integers as 7-bit groups (signed ones zigzag-mapped),
// floats as 4 little-endian bytes, lists and byte strings with a count, fixed arrays without.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu_core::payload {

// Appends to the caller's buffer; never fails.
class Append {
public:
    explicit Append(std::vector<uint8_t>& out) : out_(out) {}

    void u8(uint8_t v) { out_.push_back(v); }
    void i8(int8_t v) { out_.push_back(static_cast<uint8_t>(v)); }
    void boolean(bool v) { out_.push_back(v ? 1 : 0); }
    void u16(uint16_t v) { varint(v); }
    void u32(uint32_t v) { varint(v); }
    void u64(uint64_t v) { varint(v); }
    void i16(int16_t v) { varint(static_cast<uint16_t>((static_cast<uint16_t>(v) << 1) ^ static_cast<uint16_t>(v >> 15))); }
    void i32(int32_t v) { varint(static_cast<uint32_t>((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31))); }
    void i64(int64_t v) { varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
    void f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
    // Sizes and counts (lists, byte strings).
    void count(uint64_t n) { varint(n); }
    // A byte string: its count, then the bytes.
    void bytes(std::span<const uint8_t> b) {
        count(b.size());
        raw(b);
    }
    // A fixed array of bytes: no count.
    void raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void text(const std::string& s) { bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
    // Optional tag: 0 absent, 1 present (the value follows when present).
    void tag(bool present) { out_.push_back(present ? 1 : 0); }
    // Enumeration variant index.
    void variant(uint32_t index) { varint(index); }

    void varint(uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<uint8_t>(v) | 0x80);
            v >>= 7;
        }
        out_.push_back(static_cast<uint8_t>(v));
    }

    std::vector<uint8_t>& buffer() { return out_; }

private:
    std::vector<uint8_t>& out_;
};

// Reads a payload. Failure is sticky: after the first rejection every read answers zero
// and ok() stays false, so a record reader checks once at the end.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}

    bool ok() const { return ok_; }
    bool failed() const { return !ok_; }
    void fail() { ok_ = false; }
    // Rejects the payload unless the condition holds (a field's own bound).
    bool check(bool condition) {
        if (!condition) ok_ = false;
        return ok_;
    }
    size_t consumed() const { return pos_; }
    size_t remaining() const { return in_.size() - pos_; }
    // The record must end exactly at the end of the payload.
    bool finish() const { return ok_ && pos_ == in_.size(); }

    uint8_t u8() {
        if (!ok_ || pos_ >= in_.size()) { ok_ = false; return 0; }
        return in_[pos_++];
    }
    int8_t i8() { return static_cast<int8_t>(u8()); }
    bool boolean() {
        uint8_t b = u8();
        if (b > 1) { ok_ = false; return false; }
        return b == 1;
    }
    bool tag() { return boolean(); }
    uint16_t u16() { return static_cast<uint16_t>(varint(3, 3)); }
    uint32_t u32() { return static_cast<uint32_t>(varint(5, 15)); }
    uint64_t u64() { return varint(10, 1); }
    int16_t i16() {
        uint16_t z = u16();
        return static_cast<int16_t>((z >> 1) ^ (~(z & 1) + 1));
    }
    int32_t i32() {
        uint32_t z = u32();
        return static_cast<int32_t>((z >> 1) ^ (~(z & 1) + 1));
    }
    int64_t i64() {
        uint64_t z = u64();
        return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
    }
    float f32() {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(u8()) << (8 * i);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    uint64_t count() { return u64(); }
    // An enumeration index, rejected unless below the number of variants.
    uint32_t variant(uint32_t variants) {
        uint32_t v = u32();
        if (v >= variants) { ok_ = false; return 0; }
        return v;
    }
    // A byte string of any length (bounded by the input).
    std::vector<uint8_t> bytes() {
        uint64_t n = count();
        if (!ok_ || n > remaining()) { ok_ = false; return {}; }
        std::vector<uint8_t> v(in_.begin() + pos_, in_.begin() + pos_ + n);
        pos_ += n;
        return v;
    }
    // A byte string of fixed size: the count must equal the destination's size.
    void bytes_exact(std::span<uint8_t> dst) {
        uint64_t n = count();
        if (!ok_ || n != dst.size()) { ok_ = false; return; }
        raw(dst);
    }
    // A fixed array of bytes without a count.
    void raw(std::span<uint8_t> dst) {
        if (!ok_ || dst.size() > remaining()) { ok_ = false; return; }
        std::memcpy(dst.data(), in_.data() + pos_, dst.size());
        pos_ += dst.size();
    }
    std::string text() {
        auto b = bytes();
        return std::string(b.begin(), b.end());
    }
    // Most elements a list reserves room for before they arrive.
    static constexpr uint64_t kReserveCap = 65536;

    // A list: its count, then elements read by `element(Reader&)`. Room is reserved only
    // as far as the remaining input could hold elements of at least one byte.
    template <class T, class F>
    std::vector<T> list(F&& element) {
        uint64_t n = count();
        std::vector<T> v;
        if (!ok_) return v;
        if (n <= remaining()) v.reserve(n < kReserveCap ? n : kReserveCap);
        for (uint64_t i = 0; i < n && ok_; ++i) v.push_back(element(*this));
        if (!ok_) v.clear();
        return v;
    }
    // A list that must hold exactly n elements.
    template <class T, class F>
    std::vector<T> exact_list(uint64_t n, F&& element) {
        uint64_t c = count();
        std::vector<T> v;
        if (!ok_) return v;
        if (c <= remaining() && c != n) { ok_ = false; return v; }
        if (c <= remaining()) v.reserve(c < n ? c : n);
        for (uint64_t i = 0; i < c && ok_; ++i) {
            if (i == n) { ok_ = false; break; }
            v.push_back(element(*this));
        }
        if (ok_ && c != n) ok_ = false;
        if (!ok_) v.clear();
        return v;
    }

    // A variable-length number of at most max_bytes bytes whose last byte is at most last_max.
    uint64_t varint(int max_bytes, uint8_t last_max) {
        uint64_t v = 0;
        for (int i = 0; i < max_bytes; ++i) {
            uint8_t b = u8();
            if (!ok_) return 0;
            if (i == max_bytes - 1) {
                if (b > last_max) { ok_ = false; return 0; }
                return v | (static_cast<uint64_t>(b) << (7 * i));
            }
            v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) return v;
        }
        ok_ = false;
        return 0;
    }

private:
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace emu_core::payload
