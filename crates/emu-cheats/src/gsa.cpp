/*
 * Turns GameShark Advance code numbers into cheat ops and provides the TEA cipher and key
 * re-seeding its encrypted codes use. code takes one decrypted 64-bit line at a time and appends
 * ops. A type 3 line leaves the parser waiting for address lines, which awaiting reports, so lines
 * must be fed in order to one object per cheat.
 */
#include "emu_cheats/gsa.hpp"

#include <fmt/format.h>

namespace emu_cheats::gsa {

namespace {
constexpr uint32_t kDelta = 0x9E3779B9;
}

// Runs the 32 TEA rounds backwards, starting sum at the value that 32 additions of kDelta reach,
// so it undoes tea_encrypt with the same key; the high 32 bits of code are the first word.
uint64_t tea_decrypt(const TeaKey& key, uint64_t code) {
    uint32_t v0 = uint32_t(code >> 32), v1 = uint32_t(code);
    uint32_t sum = 0xC6EF3720;
    const auto& k = key.k;
    for (int i = 0; i < 32; ++i) {
        v1 -= ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
        v0 -= ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
        sum -= kDelta;
    }
    return (uint64_t(v0) << 32) | v1;
}

uint64_t tea_encrypt(const TeaKey& key, uint64_t code) {
    uint32_t v0 = uint32_t(code >> 32), v1 = uint32_t(code);
    uint32_t sum = 0;
    const auto& k = key.k;
    for (int i = 0; i < 32; ++i) {
        sum += kDelta;
        v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
        v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    }
    return (uint64_t(v0) << 32) | v1;
}

// Builds each key word from four bytes, most significant first. Byte i of word j is seed_a at s1+i
// plus seed_b at s0+j, where s0 and s1 are the two low bytes of w2; the indexes and the sum wrap
// at 256.
void reseed(TeaKey& key, uint32_t w2) {
    uint8_t s0 = uint8_t(w2), s1 = uint8_t(w2 >> 8);
    for (int j = 0; j < 4; ++j) {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t byte = uint8_t(key.seed_a[uint8_t(s1 + i)] + key.seed_b[uint8_t(s0 + j)]);
            word = (word << 8) | byte;
        }
        key.k[j] = word;
    }
}

std::optional<std::string> GameSharkAdvance::awaiting() const {
    if (missing_ > 0) return std::string("the rest of a type 3 code's addresses");
    return std::nullopt;
}

std::optional<std::string> GameSharkAdvance::code(uint64_t number, std::vector<ops::Op>& ops) {
    const uint32_t w1 = uint32_t(number >> 32), w2 = uint32_t(number);
    // Lines after a type 3 code supply addresses from both words; when only one address is still
    // missing, the second word is dropped.
    if (missing_ > 0) {
        for (uint32_t word : {w1, w2}) {
            if (missing_ == 0) break;
            addresses_.push_back(word);
            --missing_;
        }
        // The moved-from vector is cleared so the next type 3 code starts from an empty list.
        if (missing_ == 0) {
            ops.push_back(ops::WriteList{4, value_, std::move(addresses_)});
            addresses_.clear();
        }
        return std::nullopt;
    }
    // These marker lines produce no op.
    if (w2 == 0x001DC0DE || w1 == 0x80F00000 || w1 == 0xDEADFACE) return std::nullopt;
    const uint32_t a = w1 & 0x0FFFFFFF;
    auto unknown = [&] { return fmt::format("unknown code {:08X} {:08X}", w1, w2); };
    switch (w1 >> 28) {
        case 0x0: ops.push_back(ops::Write{1, a, w2 & 0xFF}); break;
        case 0x1: ops.push_back(ops::Write{2, a, w2 & 0xFFFF}); break;
        case 0x2: ops.push_back(ops::Write{4, a, w2}); break;
        case 0x3: {
            if ((w1 & 0x0FFF0000) != 0) return unknown();
            uint32_t count = w1 & 0xFFFF;
            // A count of 0 or 1 emits nothing; a count of 3 takes one more line holding two
            // addresses.
            if (count >= 2) {
                missing_ = count - 1;
                value_ = w2;
                addresses_.clear();
            }
            break;
        }
        case 0x6:
            if ((w1 & 0x0F000000) != 0) return unknown();
            // The 24-bit field counts halfwords from 0x08000000, so 0x000010 patches 0x08000020.
            ops.push_back(ops::patch_rom_half(0x08000000 + 2 * (w1 & 0xFFFFFF), uint16_t(w2)));
            break;
        case 0x8:
            return std::string(
                "type 8 codes write only while the GameShark's button is held, and there is no such button here");
        case 0xD:
            if (w2 >= 0x10000) return unknown();
            // Tests the halfword at a for equality with w2 and skips the next op when it differs.
            ops.push_back(ops::If{0, 2, a, w2, 1});
            break;
        case 0xE:
            if ((w1 & 0x0F000000) != 0) return unknown();
            // The same equality test on the halfword at the address in w2, skipping as many ops as
            // bits 16 to 23 of w1 give.
            ops.push_back(ops::If{0, 2, w2 & 0x0FFFFFFF, w1 & 0xFFFF, (w1 >> 16) & 0xFF});
            break;
        // Type F lines are accepted and produce nothing.
        case 0xF: break;
        default: return unknown();
    }
    return std::nullopt;
}

}  // namespace emu_cheats::gsa
