#pragma once
// The session's script host on the Lua sandbox of emu_script. Each drawing a script makes
// reaches the session as a std::any holding an emu_script::draw::Draw.

#include "scripting/scripting.hpp"

namespace kivrel::scripting {

Factory lua_scripts();

}  // namespace kivrel::scripting
