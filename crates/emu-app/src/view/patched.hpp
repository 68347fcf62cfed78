#pragma once
// Archives and ROM patches turned into the paths of playable games.

#include <filesystem>
#include <vector>

#include "archive/archive.hpp"
#include "emu_core/result.hpp"
#include "romhack/romhack.hpp"

namespace kivrel::view::patched {

// Unpacks the archives among the paths and applies the one patch to its game (given, or found
// among the library's checksums); the game paths to open.
emu_core::Result<std::vector<std::filesystem::path>, kivrel::romhack::MakeError> prepare(
    const std::vector<std::filesystem::path>& paths, const kivrel::romhack::Candidates& library,
    kivrel::archive::Progress& progress);

// The path an import in progress shows: the first archive, else the first patch, else the first path.
std::filesystem::path shown_path(const std::vector<std::filesystem::path>& paths);

}  // namespace kivrel::view::patched
