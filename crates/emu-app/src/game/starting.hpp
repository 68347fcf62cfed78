#pragma once
// Starting a loaded game, apart from the window: the record a session keeps of its game (paths,
// consoles, files, saves, cheat files), the saves beside the game it does not use, the values
// derived from its system and the settings, and the start notice.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/system.hpp"
#include "emulator/saves.hpp"
#include "emulator/services.hpp"
#include "game/cheats.hpp"
#include "persist/persist.hpp"
#include "settings/vocab.hpp"

namespace kivrel::game {

// The window title's name of a system: "Game Boy / Game Boy Color", "Game Boy Advance", …
std::string system_long_name(emu_core::System system);
// The texture-upscaling level sent to the core: 1 for Smooth, 2 for Rounded Pixels, else 0.
uint8_t texture_upscaling(kivrel::settings::PictureStyle picture);
// The consoles a game's core plays: its players, at least one.
size_t players_of(const emu_core::core::CoreInfo& info);

// Fills the owner's record `s` of a session (see `Controller`) from the loaded game: the core's
// description, every path, one path per console, one set of files per game file, where its
// battery saves and states go and its cheat files (none read yet).
template <class S>
void describe(S& s, const emulator::Loaded& loaded, const emu_core::core::CoreInfo& info) {
    s.info = info;
    s.paths = loaded.paths;
    size_t players = players_of(info);
    for (size_t i = 0; i < s.paths.size() && i < players; ++i) s.console_paths.push_back(s.paths[i]);
    for (const auto& base : loaded.bases) s.files.push_back(persist::GameFiles{base});
    s.own_saves = loaded.own_saves;
    s.states = emulator::state_files(loaded);
    s.cheats = CheatFiles(info.system, s.files);
}

// A note for each game whose usual save beside it ("<name>.sav") exists but is not the one the
// session uses (its saves go elsewhere, named after its checksum): it may be another game's.
std::vector<std::string> unused_save_notes(const std::vector<std::filesystem::path>& paths,
                                           const std::vector<persist::GameFiles>& files);

// What the start notice tells, in its order.
struct StartNotes {
    std::optional<std::string> warning;   // from opening: a folder of the game cannot be written
    std::string name;                     // the game's display name
    std::optional<std::string> sound;     // why there is no sound
    std::optional<std::string> speed;     // a speed toggle left on
    std::vector<std::string> bindings;    // problems with the bindings files
    std::optional<std::string> cheats;    // the cheats applied
    std::vector<std::string> saves;       // saves beside the game not used
    std::optional<std::string> stopped;   // the last messages of the game stopped for this one
    std::optional<std::string> earlier;   // notes kept for the start (a failed load before)
};

struct StartNotice {
    std::string text;  // "Running {name}" with the notes around it, joined with " · "
    bool long_notice = false;  // a warning or an earlier note: shown long
};
StartNotice start_notice(StartNotes notes);

// The notice of a resume point handled at the start: picked up, or why the game starts afresh.
std::string resumed_text(bool picked_up, emu_core::System system);

}  // namespace kivrel::game
