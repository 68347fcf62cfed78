#pragma once
// The debugger's graphics viewer: tiles, a background map, the sprites and the palettes of one
// 2D engine, drawn from the registers and video memory without side effects.

#include "emu_core/debug.hpp"

namespace emu_nds::hardware {
class Hardware;
}

namespace emu_nds::graphics {

// DS RGB555 to 0xFFRRGGBB, each 5-bit channel widened to 8 bits.
uint32_t colour(uint16_t bgr555);

// One page of the viewer: its picture and text lines, the first line the page's title.
emu_core::debug::Graphics draw(const hardware::Hardware& hw, const emu_core::debug::GraphicsRequest& request);

}  // namespace emu_nds::graphics
