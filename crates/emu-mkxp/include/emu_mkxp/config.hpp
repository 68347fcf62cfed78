#pragma once
// mkxp-z settings: a game's own "mkxp.json" read leniently, and the settings the hidden player gets.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "emu_core/result.hpp"
#include "emu_mkxp/run.hpp"

namespace emu_mkxp::config {

// The text with comments and trailing commas taken out (strings left whole).
std::string clean(std::string_view text);

// The settings object of a game's mkxp.json text. Errors: "mkxp.json is not valid JSON: {}",
// "mkxp.json is not a JSON object".
emu_core::Result<nlohmann::ordered_json, std::string> game_settings(std::string_view text);

// The "mkxp.json" text the player copy gets: the game's settings with the game folder, the bridge
// first among the preload scripts, and for a run its preloads and its own save place.
emu_core::Result<std::string, std::string> player_settings(
    const std::optional<std::string>& game, const std::filesystem::path& played, const std::filesystem::path& bridge,
    const std::optional<std::pair<std::filesystem::path, run::Run>>& run);

}  // namespace emu_mkxp::config

namespace emu_mkxp {
// The game folder's "mkxp.json" as settings, or none when it is missing or unreadable.
std::optional<nlohmann::ordered_json> game_settings(const std::filesystem::path& game_folder);
}
