#pragma once
// The per-frame cheat engine the session drives: `set` replaces one console's list (and
// hands the core its ROM patches), `apply` runs the enabled cheats after a frame.

#if __has_include(<emu_cheats/frame.hpp>)
#include <emu_cheats/frame.hpp>

namespace kivrel::emulator {
using Cheat = emu_cheats::Cheat;
using FrameCheats = emu_cheats::FrameCheats;
inline constexpr bool CHEATS_BUILT = true;
}  // namespace kivrel::emulator

#else
#include <cstdint>
#include <string>
#include <vector>

#include "emu_core/core.hpp"

namespace kivrel::emulator {

// Without the cheat engine a cheat carries no code: it changes nothing and patches no ROM.
struct Cheat {
    std::string name;
    bool enabled = false;
};

class FrameCheats {
public:
    void set(emu_core::Core& core, uint32_t console, std::vector<Cheat> cheats) {
        core.set_rom_patches(console, {});
    }
    void apply(emu_core::Core& core, uint32_t consoles) {}
};
inline constexpr bool CHEATS_BUILT = false;

}  // namespace kivrel::emulator
#endif
