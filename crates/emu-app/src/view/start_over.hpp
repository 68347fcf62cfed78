#pragma once
// Starting a game over: its resume point deleted and its saves set aside under ".bak" names.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emu_core/system.hpp"
#include "persist/persist.hpp"

namespace kivrel::view {

struct Progress {
    std::filesystem::path save;  // the current player's battery save
    kivrel::persist::StateFiles states;
    std::vector<std::filesystem::path> own_saves;  // an RPG Maker game's save files or a 3DS game's save folders
    emu_core::System system = emu_core::System::Gb;
};

// Deletes the resume point and sets the saves aside; the note for the start notice, if any.
std::optional<std::string> erase_progress(const Progress& progress);

}  // namespace kivrel::view
