#pragma once
// The per-frame cheat engine the session drives: `set` replaces one console's list (and
// hands the core its ROM patches), `apply` runs the enabled cheats after a frame.

#include <emu_cheats/frame.hpp>

namespace kivrel::emulator {
using Cheat = emu_cheats::Cheat;
using FrameCheats = emu_cheats::FrameCheats;
}  // namespace kivrel::emulator
