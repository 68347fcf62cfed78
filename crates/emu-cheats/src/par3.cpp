/*
 * Parses Pro Action Replay v3 code lines into cheat ops, one decrypted line per code call. Slide
 * and ROM patch codes set wait_ and take their data from the next line. Block conditionals push a
 * Block whose If skip is filled in when ELSE or ENDIF arrives. finish closes any block still open
 * at the end of the cheat.
 */
#include "emu_cheats/par3.hpp"

#include <fmt/format.h>

namespace emu_cheats::par3 {

namespace {
// A skip this large runs past the end of any list, ending the cheat.
constexpr uint64_t kRest = UINT64_MAX;
uint32_t mask_of(uint32_t size) { return size == 0 ? 0xFF : size == 1 ? 0xFFFF : 0xFFFFFFFF; }
}  // namespace

// Moves bits 20 to 23 up to bits 24 to 27 and keeps the low 20 bits: 0x02312345 becomes
// 0x03012345.
uint32_t ar_address(uint32_t x) { return (((x >> 20) & 0xF) << 24) | (x & 0xFFFFF); }

std::optional<std::string> ProActionReplay::awaiting() const {
    switch (wait_) {
        case Wait::Slide: return "the second line of a slide code";
        case Wait::RomPatch: return "the second line of a ROM patch code";
        case Wait::Nothing: break;
    }
    return std::nullopt;
}

// Sets the skip so control lands just after the last op emitted: an If at 3 followed by ops 4 and
// 5 gets skip 2. After an ELSE, the Skip that ELSE inserted gets the count instead.
std::optional<std::string> ProActionReplay::end_block(std::vector<ops::Op>& ops) {
    if (blocks_.empty()) return std::string("ENDIF without a block conditional before it");
    Block b = blocks_.back();
    blocks_.pop_back();
    const size_t last = ops.size() - 1;
    if (b.else_position) std::get<ops::Skip>(ops[*b.else_position]).count = last - *b.else_position;
    else std::get<ops::If>(ops[b.if_position]).skip = last - b.if_position;
    return std::nullopt;
}

void ProActionReplay::finish(std::vector<ops::Op>& ops) {
    while (!blocks_.empty()) (void)end_block(ops);
}

std::optional<std::string> ProActionReplay::code(uint64_t number, std::vector<ops::Op>& ops) {
    const uint32_t w1 = uint32_t(number >> 32), w2 = uint32_t(number);
    if (wait_ == Wait::Slide) {
        wait_ = Wait::Nothing;
        // In the second slide line, the low bits of w1 are the value, and bits 16 to 23 of w2 are
        // the count. The low half of w2 is the address step in items, scaled to bytes by the
        // width, and the top byte is the value step.
        ops.push_back(ops::Slide{width_, address_, w1 & mask_of(width_ == 1 ? 0 : width_ == 2 ? 1 : 2),
                                 (w2 >> 16) & 0xFF, (w2 & 0xFFFF) * width_, w2 >> 24});
        return std::nullopt;
    }
    if (wait_ == Wait::RomPatch) {
        wait_ = Wait::Nothing;
        ops.push_back(ops::RomPatches{{{address_, uint8_t(w1), std::nullopt}, {address_ + 1, uint8_t(w1 >> 8), std::nullopt}}});
        return std::nullopt;
    }
    if (w2 == 0x001DC0DE || w1 == 0xDEADFACE) return std::nullopt;
    auto unknown = [&] { return fmt::format("unknown code {:08X} {:08X}", w1, w2); };

    if (w1 == 0) {
        switch (w2 >> 24) {
            case 0x00:
                // Only an all-zero line ends the cheat by skipping every remaining op.
                if (w2 != 0) break;
                ops.push_back(ops::Skip{kRest});
                return std::nullopt;
            case 0x08: return std::nullopt;
            case 0x10:
            case 0x12:
            case 0x14:
                return std::string(
                    "button codes write only while the Action Replay's button is held, and there is no such button "
                    "here");
            case 0x18:
            case 0x1A:
            case 0x1C:
            case 0x1E:
                wait_ = Wait::RomPatch;
                // Uses the same halfword addressing from 0x08000000 as the GameShark type 6; the
                // value comes on the next line.
                address_ = 0x08000000 + 2 * (w2 & 0xFFFFFF);
                return std::nullopt;
            case 0x40: return end_block(ops);
            case 0x60: {
                if (blocks_.empty()) return std::string("ELSE without a block conditional before it");
                Block& b = blocks_.back();
                if (b.else_position) return std::string("a second ELSE in one block");
                // The placeholder Skip jumps over the else part after the then part has run. The
                // If now skips up to and including that Skip, so a failed condition enters the
                // else part.
                size_t n = ops.size();
                ops.push_back(ops::Skip{0});
                b.else_position = n;
                std::get<ops::If>(ops[b.if_position]).skip = n - b.if_position;
                return std::nullopt;
            }
            case 0x80:
            case 0x82:
            case 0x84:
                wait_ = Wait::Slide;
                // Bits 25 and 26 pick the width: 0x80 gives 1, 0x82 gives 2, 0x84 gives 4.
                width_ = uint8_t(1u << ((w2 >> 25) & 3));
                address_ = ar_address(w2);
                return std::nullopt;
            default: break;
        }
        return fmt::format("unknown code 00000000 {:08X}", w2);
    }
    switch (w1 >> 24) {
        case 0xC4: return std::nullopt;
        case 0xC6: ops.push_back(ops::WriteIo{2, 0x04000000 + (w1 & 0xFFFFFF), w2 & 0xFFFF}); return std::nullopt;
        case 0xC7: ops.push_back(ops::WriteIo{4, 0x04000000 + (w1 & 0xFFFFFF), w2}); return std::nullopt;
        default: break;
    }
    if (w1 & 0x01000000) return unknown();
    // condition is bits 27 to 29, size is bits 25 and 26, and action is the top two bits.
    const uint32_t condition = (w1 >> 27) & 7, size = (w1 >> 25) & 3, action = w1 >> 30;
    const uint32_t address = ar_address(w1);
    const uint8_t width = uint8_t(size == 0 ? 1 : size == 1 ? 2 : 4);
    const uint32_t mask = mask_of(size);
    if (condition != 0) {
        // Conditions 1 to 7 become comparisons 0 to 6, and size 3 becomes 8, which never holds. On
        // failure, action 0 skips one op, 1 skips two and 3 skips the rest; 2 opens a block whose
        // skip is set later.
        ops::If op{uint8_t(size == 3 ? 8 : condition - 1), width, address, w2 & mask, 1};
        if (action == 1) op.skip = 2;
        if (action == 3) op.skip = kRest;
        if (action == 2) op.skip = 0;
        ops.push_back(op);
        if (action == 2) blocks_.push_back(Block{ops.size() - 1, std::nullopt});
        return std::nullopt;
    }
    if (size == 3 || action == 3) return unknown();
    // With no condition, size and action pick one of nine forms. Sizes 0 and 1 pack a fill count
    // or pointer offset above the value, and action 2 always adds.
    switch (size * 3 + action) {
        // A fill writes the value (w2 >> 8) + 1 times, so w2 0x0305 writes 5 to four consecutive
        // bytes.
        case 0: ops.push_back(ops::Slide{1, address, w2 & 0xFF, (w2 >> 8) + 1, 1, 0}); break;
        case 1: ops.push_back(ops::PointerWrite{1, address, w2 >> 8, w2 & 0xFF}); break;
        case 2: ops.push_back(ops::Modify{1, 2, address, w2 & 0xFF}); break;
        case 3: ops.push_back(ops::Slide{2, address, w2 & 0xFFFF, (w2 >> 16) + 1, 2, 0}); break;
        case 4: ops.push_back(ops::PointerWrite{2, address, (w2 >> 16) * 2, w2 & 0xFFFF}); break;
        case 5: ops.push_back(ops::Modify{2, 2, address, w2 & 0xFFFF}); break;
        case 6: ops.push_back(ops::Write{4, address, w2}); break;
        case 7: ops.push_back(ops::PointerWrite{4, address, 0, w2}); break;
        case 8: ops.push_back(ops::Modify{4, 2, address, w2}); break;
    }
    return std::nullopt;
}

}  // namespace emu_cheats::par3
