#pragma once
// Look constants shared by the views: the fixed palette, platform tints and the accent colour.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "rom_info/rom_info.hpp"
#include "settings/vocab.hpp"

namespace kivrel::theme {

inline constexpr uint32_t INK = 0x232327;
inline constexpr uint32_t MUTED = 0x6E6E78;
inline constexpr uint32_t FRAME = 0xF4F4F5;
inline constexpr uint32_t FRAME_BORDER = 0xE4E4E7;
inline constexpr uint32_t SELECTED_TEXT = 0xFFFFFF;

// 0xRRGGBB of an accent choice.
uint32_t accent_color(Accent a);

// The accent every view draws with; set by the main window from the look settings.
// Written and read on the UI thread only.
extern uint32_t ACCENT;

// The platform's colour and a darker shade of it, as 0xRRGGBB.
std::pair<uint32_t, uint32_t> tint(kivrel::rom_info::Platform platform);

}  // namespace kivrel::theme
