#pragma once
// The bridge script the player runs before the game's own scripts: the game's end of the link.

#include <string_view>

namespace emu_mkxp::bridge {

// The whole of "bridge.rb", written into the RPG Maker data folder when it differs.
extern const std::string_view SCRIPT;

}  // namespace emu_mkxp::bridge
