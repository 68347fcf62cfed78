#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu_cheats/ops.hpp"

namespace emu_cheats::decode {

// A device that decodes one code at a time, possibly keeping a code's first line until the next.
class Decoder {
public:
    virtual ~Decoder() = default;
    // Appends the code's operations (or keeps what it starts); a message when it cannot.
    virtual std::optional<std::string> code(uint64_t number, std::vector<ops::Op>& ops) = 0;
    // What the decoder is waiting for, as a phrase ("the second line of a slide code"), or none.
    virtual std::optional<std::string> awaiting() const = 0;
};

}  // namespace emu_cheats::decode
