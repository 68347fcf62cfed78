#pragma once
// A running game without an emulation thread, for tests that drive the main window and record what it sends.

#include <filesystem>
#include <memory>

#include "emu_core/system.hpp"
#include "view/session.hpp"

namespace kivrel_test {

// A 160 × 144 game of `system` at `dir`/game.gb, its files beside it.
inline std::unique_ptr<kivrel::view::Session> bare_session(emu_core::System system, const std::filesystem::path& dir) {
    auto s = std::make_unique<kivrel::view::Session>();
    s->info.system = system;
    s->info.screens = {{160, 144}};
    s->paths = s->console_paths = {dir / "game.gb"};
    s->files = {kivrel::persist::GameFiles{dir / "game"}};
    s->states.base = dir / "game";
    return s;
}

}  // namespace kivrel_test
