#pragma once
// The save-state container: "EMUSTATE", container version 2, system tag, state version,
// game identity, payload, optional RGB thumbnail and a CRC-32 of everything before it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu_core/result.hpp"

namespace emu_state {

struct Header {
    uint32_t game = 0;           // the game identity the caller gives
    uint16_t state_version = 0;  // the core's state version
    uint8_t system = 0;          // the System number, 1 to 5
};

// width x height pixels of 3 bytes each: red, green, blue.
struct Thumbnail {
    std::span<const uint8_t> rgb;
    uint16_t width = 0;
    uint16_t height = 0;
};

// Borrows from the decoded bytes.
struct View {
    std::span<const uint8_t> payload;
    std::optional<Thumbnail> thumbnail;  // present only when width x height is not 0
    uint32_t game = 0;
    uint16_t state_version = 0;
    uint8_t system = 0;
};

struct DecodeError {
    enum class Kind : uint8_t { Truncated, BadMagic, UnsupportedVersion, UnknownSystem, ChecksumMismatch };
    Kind kind = Kind::Truncated;
    uint16_t version = 0;  // UnsupportedVersion
    uint8_t tag = 0;       // UnknownSystem

    std::string message() const;
    bool operator==(const DecodeError&) const = default;
};

// The payload must be under 4 GiB and the thumbnail's bytes width x height x 3; anything else
// is a programming error that stops the program.
std::vector<uint8_t> encode(const Header& header, std::span<const uint8_t> payload,
                            std::optional<Thumbnail> thumbnail);

emu_core::Result<View, DecodeError> decode(std::span<const uint8_t> bytes);

}  // namespace emu_state
