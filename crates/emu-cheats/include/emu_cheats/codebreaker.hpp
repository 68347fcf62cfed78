#pragma once
// CodeBreaker (GBA) codes: 12 digits, W1 (8) and V (4), with optional encryption.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu_cheats/decode.hpp"
#include "emu_cheats/keys.hpp"

namespace emu_cheats::codebreaker {

class CodeBreaker : public decode::Decoder {
public:
    explicit CodeBreaker(CodeBreakerKey& key) : key_(key) {}
    std::optional<std::string> code(uint64_t number, std::vector<ops::Op>& ops) override;
    std::optional<std::string> awaiting() const override;

private:
    enum class Wait : uint8_t { Nothing, SlideSecond, Bytes };
    CodeBreakerKey& key_;
    Wait wait_ = Wait::Nothing;
    uint32_t address_ = 0;
    uint16_t value_ = 0;
    std::vector<uint8_t> bytes_;
    uint32_t missing_ = 0;
};

// Sets the key up from a type 9 code (already decrypted when the key was on).
void set_up(CodeBreakerKey& key, uint32_t w1, uint16_t v);
// Decrypts one code under an active key.
void decrypt(const CodeBreakerKey& key, uint32_t& w1, uint16_t& v);
// Encrypts one code so that `decrypt` gives it back.
void encrypt(const CodeBreakerKey& key, uint32_t& w1, uint16_t& v);

}  // namespace emu_cheats::codebreaker
