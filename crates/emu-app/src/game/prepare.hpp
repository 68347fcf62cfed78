#pragma once
// Archives and ROM patches turned into the paths of playable games, before they open.

#include <filesystem>
#include <vector>

#include "archive/archive.hpp"
#include "emu_core/result.hpp"
#include "game_path/game_path.hpp"
#include "romhack/romhack.hpp"

namespace kivrel::game {

// Unpacks the archives among the classified paths (their first game and first patch, which are
// what opens) and applies the one patch to its game (given, or found among the library's
// checksums); the game paths to open. A patch whose base game is unknown is the error
// `MakeError::NoGame`: the player chooses the game. The files unpacked are removed when preparing
// fails, else added to `unpacked` for the opening to remove if it fails.
emu_core::Result<std::vector<std::filesystem::path>, kivrel::romhack::MakeError> prepare(
    const std::vector<game_path::Classified>& games, const kivrel::romhack::Candidates& library,
    kivrel::archive::Progress& progress, std::vector<std::filesystem::path>* unpacked = nullptr);

// Removes files an opening unpacked (failures ignored).
void discard(const std::vector<std::filesystem::path>& unpacked);

// The path an import in progress shows: the first archive, else the first patch, else the first path.
std::filesystem::path shown_path(const std::vector<game_path::Classified>& games);

}  // namespace kivrel::game
