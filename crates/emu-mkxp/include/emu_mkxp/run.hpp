#pragma once
// A randomizer run of an RPG Maker game, kept as "run.json" in the run's folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"

namespace emu_mkxp::run {

struct Run {
    std::filesystem::path game;        // the game folder the run plays
    std::vector<std::string> preload;  // extra preload scripts, relative to the run folder
    std::string saves;                 // the player's "dataPathApp" for the run

    // The run recorded in the folder's "run.json", or none when it is missing or not a run.
    static std::optional<Run> read(const std::filesystem::path& folder);
    // "run.json" with the keys game, preload, saves, two-space indentation and a final line feed.
    std::string text() const;
    // Writes "run.json" into the folder (made with its parents), atomically.
    emu_core::Result<void, emu_os::IoError> write(const std::filesystem::path& folder) const;
    // Where the player keeps the run's saves: base / (the settings' "dataPathOrg" or "mkxp-z") / saves.
    std::filesystem::path save_folder(const nlohmann::ordered_json* settings, const std::filesystem::path& base) const;
};

// Where mkxp-z keeps a game's own saves under its settings: base / dataPathOrg / dataPathApp, or
// none without a "dataPathApp".
std::optional<std::filesystem::path> save_folder(const nlohmann::ordered_json& settings,
                                                 const std::filesystem::path& base);

}  // namespace emu_mkxp::run
