/*
 * Decrypts and interprets CodeBreaker codes as `ops::Op` values. A code number holds a 32-bit
 * first word in bits 16-47 and a 16-bit value in bits 0-15, and once the key is on, every line,
 * continuation lines included, is decrypted before anything else. A type 9 code calls `set_up`,
 * which replaces the key used for all later lines. `CodeBreaker::code` keeps state across calls in
 * `wait_`, `address_`, `value_`, `bytes_` and `missing_`, because type 4 and type 5 codes claim
 * one or more following lines. `awaiting` reports when such a code is still unfinished.
 */
#include "emu_cheats/codebreaker.hpp"

#include <fmt/format.h>

namespace emu_cheats::codebreaker {

namespace {

// The sample generator of the C standard, and its bits 16-30.
constexpr uint32_t g(uint32_t x) { return x * 1103515245u + 12345u; }
constexpr uint32_t r(uint32_t x) { return (x >> 16) & 0x7FFF; }
// Shifting by 30 keeps only the low two bits of `r(p)`, so the result has those two bits in 30-31,
// `r(q)` in 15-29 and `r(s)` in 0-14.
constexpr uint32_t R(uint32_t p, uint32_t q, uint32_t s) { return (r(p) << 30) | (r(q) << 15) | r(s); }
// Feeds the three values that follow `y` into `R`, and the result is used as the next seed in the
// chains in `set_up`.
uint32_t R3(uint32_t y) { return R(g(y), g(g(y)), g(g(g(y)))); }

// The CodeBreaker's own seeds, and its jump J: x -> x * kM2 + kC2, the generator advanced two
// steps at once.
constexpr uint16_t kS1 = 0x1111;
constexpr uint32_t kS2 = 0x4EFAD1C3;
constexpr uint32_t kK0 = 0xCC86EA40;
constexpr uint16_t kS3 = 0xF254;
constexpr uint32_t kM2 = 0xC2A29A69;
constexpr uint32_t kC2 = 0xD3DC167E;
constexpr uint32_t J(uint32_t x) { return x * kM2 + kC2; }
static_assert(J(0x1234) == g(g(0x1234)));

// Maps each group of eight bit indices to a byte of the `to_bytes` layout. Indices 0-31 cover the
// first word from its top byte down, and 32-47 cover the value's high byte and then its low byte;
// for example, k = 9 is bit 1 of b[2], which is bit 17 of the first word.
constexpr int kByteOf[6] = {3, 2, 1, 0, 5, 4};

bool bit(const uint8_t (&b)[6], int k) { return (b[kByteOf[k / 8]] >> (k % 8)) & 1; }
void set_bit(uint8_t (&b)[6], int k, bool v) {
    uint8_t& byte = b[kByteOf[k / 8]];
    byte = uint8_t((byte & ~(1 << (k % 8))) | (int(v) << (k % 8)));
}
void swap_bits(uint8_t (&b)[6], int i, int j) {
    bool x = bit(b, i), y = bit(b, j);
    set_bit(b, i, y);
    set_bit(b, j, x);
}

void to_bytes(uint32_t w1, uint16_t v, uint8_t (&b)[6]) {
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(w1 >> (8 * i));
    b[4] = uint8_t(v);
    b[5] = uint8_t(v >> 8);
}

uint32_t word(uint8_t b3, uint8_t b2, uint8_t b1, uint8_t b0) {
    return (uint32_t(b3) << 24) | (uint32_t(b2) << 16) | (uint32_t(b1) << 8) | b0;
}

}  // namespace

// The permutation starts as the identity and then takes 80 swaps. Each round spends six generator
// steps, three to build `i` and three to build `j`, both reduced mod 48. Bits 24-27 of `w1` set
// how many times `R3` runs for mask A, with 0 using `kK0` directly. The high byte of `v` sets the
// run count for mask B, up to 255. Both `w1` and `v` here are the already-decrypted words if a key
// was on.
void set_up(CodeBreakerKey& key, uint32_t w1, uint16_t v) {
    for (int i = 0; i < 48; ++i) key.permutation[i] = uint8_t(i);
    uint32_t x = (v & 0xFF) ^ kS1;
    for (int round = 0; round < 80; ++round) {
        uint32_t x1 = g(x), x2 = g(x1), x3 = g(x2), x4 = g(x3), x5 = g(x4), x6 = g(x5);
        uint32_t i = R(x1, x2, x3) % 48, j = R(x4, x5, x6) % 48;
        std::swap(key.permutation[i], key.permutation[j]);
        x = x6;
    }
    uint32_t n = (w1 >> 24) & 0xF;
    uint32_t y;
    if (n == 0) {
        y = kK0;
    } else {
        y = kS2;
        for (uint32_t i = 0; i < n; ++i) y = R3(y);
        y = g(y);
    }
    uint32_t c = (v >> 8) & 0xFF;
    uint32_t z = c ^ kS3;
    for (uint32_t i = 0; i < c; ++i) z = R3(z);

    // Mask A starts from `y` itself, while mask B starts one step past `z`.
    uint32_t a1 = g(y), a2 = g(a1);
    key.mask_a = R(y, a1, a2);
    uint32_t a3 = J(a2);
    // Bit 15 comes from bit 16 of the state two steps further on (`J`), and bits 0-14 come from
    // the step after that.
    key.mask_a16 = uint16_t((((a3 >> 16) & 1) << 15) | r(g(a3)));
    uint32_t z1 = g(z), z2 = g(z1), z3 = g(z2);
    key.mask_b = R(z1, z2, z3);
    uint32_t z4 = J(z3);
    key.mask_b16 = uint16_t((((z4 >> 16) & 1) << 15) | r(g(z4)));
    key.k0 = uint8_t(w1);
    key.k1 = uint8_t(w1 >> 8);
    key.on = true;
}

// Undoes the permutation by swapping bit i with `permutation[i]` from 47 down to 0. It then
// removes mask B and combines the recovered bytes with mask A and the `k0`/`k1` key bytes.
// `encrypt` reverses each of these steps in the opposite order.
void decrypt(const CodeBreakerKey& key, uint32_t& w1, uint16_t& v) {
    uint8_t b[6];
    to_bytes(w1, v, b);
    for (int i = 47; i >= 0; --i) swap_bits(b, i, key.permutation[i]);
    uint32_t a = word(b[3], b[2], b[1], b[0]) ^ key.mask_b;
    uint8_t a3 = uint8_t(a >> 24), a2 = uint8_t(a >> 16), a1 = uint8_t(a >> 8), a0 = uint8_t(a);
    uint8_t b4 = b[4] ^ uint8_t(key.mask_b16), b5 = b[5] ^ uint8_t(key.mask_b16 >> 8);
    w1 = word(a3, a3, a0, b5) ^ word(a2, a1, a2, a1) ^ key.mask_a ^ (uint32_t(key.k0) * 0x01010101u) ^
         (uint32_t(key.k1) << 24);
    v = uint16_t(((uint16_t(a0 ^ b4) << 8) | b5) ^ (uint16_t(key.k0) * 0x0101) ^ key.mask_a16);
}

// Solves the XOR equations of `decrypt` byte by byte: `a1` comes from `u0` and `b5`, then `a3`,
// `a2` and `a0` follow in turn. Because each swap is its own inverse, replaying the swaps from 0
// to 47 restores the original bit order.
void encrypt(const CodeBreakerKey& key, uint32_t& w1, uint16_t& v) {
    uint16_t t = uint16_t(v ^ (uint16_t(key.k0) * 0x0101) ^ key.mask_a16);
    uint8_t b5 = uint8_t(t), a0_b4 = uint8_t(t >> 8);
    uint32_t u = w1 ^ key.mask_a ^ (uint32_t(key.k0) * 0x01010101u) ^ (uint32_t(key.k1) << 24);
    uint8_t u3 = uint8_t(u >> 24), u2 = uint8_t(u >> 16), u1 = uint8_t(u >> 8), u0 = uint8_t(u);
    uint8_t a1 = u0 ^ b5, a3 = u2 ^ a1, a2 = u3 ^ a3, a0 = u1 ^ a2;
    uint8_t b4 = a0_b4 ^ a0;
    uint32_t a = word(a3, a2, a1, a0) ^ key.mask_b;
    uint8_t b[6] = {uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24),
                    uint8_t(b4 ^ uint8_t(key.mask_b16)), uint8_t(b5 ^ uint8_t(key.mask_b16 >> 8))};
    for (int i = 0; i < 48; ++i) swap_bits(b, i, key.permutation[i]);
    w1 = word(b[3], b[2], b[1], b[0]);
    v = uint16_t(b[4] | (b[5] << 8));
}

std::optional<std::string> CodeBreaker::awaiting() const {
    switch (wait_) {
        case Wait::SlideSecond: return "the second line of a type 4 slide code";
        case Wait::Bytes: return "the rest of a type 5 code's bytes";
        case Wait::Nothing: break;
    }
    return std::nullopt;
}

std::optional<std::string> CodeBreaker::code(uint64_t number, std::vector<ops::Op>& ops) {
    // Only bits 0-47 of `number` are used.
    uint32_t w1 = uint32_t(number >> 16);
    uint16_t v = uint16_t(number);
    if (key_.on) decrypt(key_, w1, v);
    const uint32_t a = w1 & 0x0FFFFFFF;

    // Continuation lines are handled before the type switch, so their top nibble is never read as
    // a code type.
    if (wait_ == Wait::SlideSecond) {
        ops.push_back(ops::Slide{2, address_, value_, w1 & 0xFFFF, v, w1 >> 16});
        wait_ = Wait::Nothing;
        return std::nullopt;
    }
    if (wait_ == Wait::Bytes) {
        uint8_t six[6] = {uint8_t(w1 >> 24), uint8_t(w1 >> 16), uint8_t(w1 >> 8), uint8_t(w1), uint8_t(v >> 8),
                          uint8_t(v)};
        // Bytes are taken from the top of the first word down and then from the value's high byte.
        // For example, v = 5 asks for 10 bytes, so the first line supplies 6 and the next supplies
        // 4, leaving its last 2 unused.
        for (int i = 0; i < 6 && missing_ > 0; ++i, --missing_) bytes_.push_back(six[i]);
        if (missing_ == 0) {
            ops.push_back(ops::Bytes{address_, std::move(bytes_)});
            bytes_.clear();
            wait_ = Wait::Nothing;
        }
        return std::nullopt;
    }
    switch (w1 >> 28) {
        case 0x0:
        case 0x1: break;
        case 0x2: ops.push_back(ops::Modify{2, 0, a, v}); break;
        case 0x3: ops.push_back(ops::Write{1, a, uint32_t(v & 0xFF)}); break;
        case 0x4:
            wait_ = Wait::SlideSecond;
            address_ = a;
            value_ = v;
            break;
        case 0x5:
            if (v != 0) {
                wait_ = Wait::Bytes;
                address_ = a;
                // The byte count is twice the value, and a value of 0 starts no wait at all.
                missing_ = 2u * v;
                bytes_.clear();
            }
            break;
        case 0x6: ops.push_back(ops::Modify{2, 1, a, v}); break;
        case 0x7: ops.push_back(ops::If{0, 2, a, v, 1}); break;
        case 0x8: ops.push_back(ops::Write{2, a, v}); break;
        // Produces no op and changes how every later line is decoded.
        case 0x9: set_up(key_, w1, v); break;
        case 0xA: ops.push_back(ops::If{1, 2, a, v, 1}); break;
        case 0xB: ops.push_back(ops::If{3, 2, a, v, 1}); break;
        case 0xC: ops.push_back(ops::If{2, 2, a, v, 1}); break;
        case 0xD:
            // Returns the message without touching `wait_` or emitting an op. The test uses the
            // fixed address 0x04000130 in place of the code's own address.
            if (a != 0x20) return fmt::format("a type D code tests the joypad, D0000020; found D{:07X}", a);
            ops.push_back(ops::If{7, 2, 0x04000130, v, 1});
            break;
        case 0xE: ops.push_back(ops::Modify{2, 2, a, v}); break;
        case 0xF: ops.push_back(ops::If{6, 2, a, v, 1}); break;
    }
    return std::nullopt;
}

}  // namespace emu_cheats::codebreaker
