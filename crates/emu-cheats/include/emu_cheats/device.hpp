#pragma once
// The cheat devices a cheat's codes can be written for.

#include <cstdint>
#include <optional>
#include <string_view>

#include "emu_core/system.hpp"

namespace emu_cheats::device {

class Device {
public:
    enum Value : uint8_t { Raw, Gs, Gg, Cb, Gsa, GsaRaw, Par3, Par3Raw, Ards };
    static constexpr Value all[] = {Raw, Gs, Gg, Cb, Gsa, GsaRaw, Par3, Par3Raw, Ards};

    constexpr Device(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }

    // The device whose tag equals the word, ignoring ASCII case.
    static std::optional<Device> from_tag(std::string_view word);

    // "raw", "gs", "gg", "cb", "gsa", "gsa-raw", "par3", "par3-raw", "ards".
    std::string_view tag() const;
    // The name shown in messages, such as "GameShark Advance".
    std::string_view name() const;
    // The system the device is for; none for raw patches, which suit every system.
    std::optional<emu_core::System> system() const;
    // Hex digits per code: 8, 12 or 16; 0 for raw patches and the Game Genie.
    unsigned digits() const;

private:
    Value v_;
};

// "Game Boy / Game Boy Color", "Game Boy Advance", "Nintendo DS"; other systems by their short name.
std::string_view system_name(emu_core::System system);

}  // namespace emu_cheats::device
