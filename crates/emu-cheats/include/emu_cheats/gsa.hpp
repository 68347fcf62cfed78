#pragma once
// GameShark Advance codes and the TEA cipher shared with the Pro Action Replay v3.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu_cheats/decode.hpp"
#include "emu_cheats/keys.hpp"

namespace emu_cheats::gsa {

class GameSharkAdvance : public decode::Decoder {
public:
    std::optional<std::string> code(uint64_t number, std::vector<ops::Op>& ops) override;
    std::optional<std::string> awaiting() const override;

private:
    std::vector<uint32_t> addresses_;
    uint32_t missing_ = 0;
    uint32_t value_ = 0;
};

// TEA, 32 rounds, on a code (W1 in the high half).
uint64_t tea_decrypt(const TeaKey& key, uint64_t code);
uint64_t tea_encrypt(const TeaKey& key, uint64_t code);
// The key words after a DEADFACE code whose decrypted second word is `w2`.
void reseed(TeaKey& key, uint32_t w2);

}  // namespace emu_cheats::gsa
