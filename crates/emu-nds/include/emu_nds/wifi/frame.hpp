#pragma once
// One Wi-Fi frame on the air between two linked consoles.

#include <cstdint>
#include <vector>

namespace emu_nds::wifi::frame {

struct Transmission {
    std::vector<uint8_t> bytes;  // 12-byte transmit header, then the frame
    uint64_t time = 0;           // machine cycle at which the frame's data starts on the air
    uint8_t sender = 0;          // association number of an automatic multiplayer reply, else 0
    bool operator==(const Transmission&) const = default;
};

// Multiplayer group addresses as 48-bit little-endian values (bytes 03 09 BF 00 00 xx).
inline constexpr uint64_t COMMAND_ADDRESS = 0x0000'00BF'0903ull;
inline constexpr uint64_t REPLY_ADDRESS = 0x1000'00BF'0903ull;
inline constexpr uint64_t ACK_ADDRESS = 0x0300'00BF'0903ull;

}  // namespace emu_nds::wifi::frame
