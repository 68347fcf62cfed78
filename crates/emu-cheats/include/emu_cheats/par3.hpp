#pragma once
// Pro Action Replay v3 codes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu_cheats/decode.hpp"

namespace emu_cheats::par3 {

class ProActionReplay : public decode::Decoder {
public:
    std::optional<std::string> code(uint64_t number, std::vector<ops::Op>& ops) override;
    std::optional<std::string> awaiting() const override;
    // Closes the blocks left open at the end of the cheat, innermost first.
    void finish(std::vector<ops::Op>& ops);

private:
    struct Block {
        size_t if_position = 0;
        std::optional<size_t> else_position;
    };
    enum class Wait : uint8_t { Nothing, Slide, RomPatch };
    std::optional<std::string> end_block(std::vector<ops::Op>& ops);
    std::vector<Block> blocks_;
    Wait wait_ = Wait::Nothing;
    uint8_t width_ = 1;
    uint32_t address_ = 0;
};

// bits 20-23 moved to bits 24-27, bits 0-19 kept.
uint32_t ar_address(uint32_t x);

}  // namespace emu_cheats::par3
