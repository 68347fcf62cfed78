#pragma once
// Values a game's start derives from its system and the settings.

#include <cstdint>
#include <string>

#include "emu_core/system.hpp"
#include "settings/vocab.hpp"

namespace kivrel::view {

// The window title's name of a system: "Game Boy / Game Boy Color", "Game Boy Advance", …
std::string system_long_name(emu_core::System system);
// The texture-upscaling level sent to the core: 1 for Smooth, 2 for Rounded Pixels, else 0.
uint8_t texture_upscaling(kivrel::settings::PictureStyle picture);

}  // namespace kivrel::view
