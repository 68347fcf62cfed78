#pragma once
// A randomizer run of an RPG Maker game, kept as "run.json" in the run's folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace emu_mkxp::run {

struct Run {
    std::filesystem::path game;        // the game folder the run plays
    std::vector<std::string> preload;  // extra preload scripts, relative to the run folder
    std::string saves;                 // the player's "dataPathApp" for the run

    // The run recorded in the folder's "run.json", or none when it is missing or not a run.
    static std::optional<Run> read(const std::filesystem::path& folder);
};

}  // namespace emu_mkxp::run
