// Starting a loaded game, apart from the window: names and values from the system, the saves
// beside the game that the session does not use, and the start notice.

#include "game/starting.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>

#include "game/controller.hpp"

namespace kivrel::game {

namespace fs = std::filesystem;

std::string system_long_name(emu_core::System system) {
    switch (system) {
        case emu_core::System::Gb: return "Game Boy / Game Boy Color";
        case emu_core::System::Gba: return "Game Boy Advance";
        case emu_core::System::Nds: return "Nintendo DS";
        case emu_core::System::RpgMaker: return "RPG Maker";
        case emu_core::System::N3ds: return "Nintendo 3DS";
    }
    // A value outside the listed systems falls through to the empty name.
    return "";
}

uint8_t texture_upscaling(kivrel::settings::PictureStyle picture) {
    // By picture number: auto, sharp pixels, smooth, rounded pixels, LCD grid, scanlines.
    static constexpr uint8_t levels[] = {0, 0, 1, 2, 0, 0};
    // The enum's value indexes the table, and a value beyond its six entries gets 0.
    auto i = static_cast<size_t>(picture);
    return i < std::size(levels) ? levels[i] : 0;
}

// A core reporting zero players still gets one console.
size_t players_of(const emu_core::core::CoreInfo& info) { return std::max<uint32_t>(info.players, 1); }

std::vector<std::string> unused_save_notes(const std::vector<fs::path>& paths,
                                           const std::vector<persist::GameFiles>& files) {
    std::vector<std::string> notes;
    // Paths and file sets are paired by index, and pairs beyond the shorter list are skipped.
    for (size_t i = 0; i < paths.size() && i < files.size(); ++i) {
        fs::path used = persist::GameFiles::named(files[i].base, "sav");
        fs::path usual = paths[i];
        // The usual save swaps the game's extension: "Games/Zelda.gb" gives "Games/Zelda.sav".
        usual.replace_extension("sav");
        std::error_code ec;
        // A note is made only when the usual save differs from the one in use and is a regular
        // file. A failing status check counts as absent.
        if (used.compare(usual) != 0 && fs::is_regular_file(usual, ec))
            notes.push_back(fmt::format(
                "{} is not loaded, as it may be another game's of the same name; rename it {} to play on from it",
                persist::file_name(usual), persist::file_name(used)));
    }
    return notes;
}

StartNotice start_notice(StartNotes notes) {
    StartNotice notice;
    // Only a warning or an earlier note makes the notice long; the other notes do not.
    notice.long_notice = notes.warning.has_value() || notes.earlier.has_value();
    std::vector<std::string> parts;
    if (notes.warning) parts.push_back(std::move(*notes.warning));
    // The warning comes before the game's name and the earlier note comes last, and the rest
    // follow the order of `StartNotes`.
    parts.push_back(fmt::format("Running {}", notes.name));
    if (notes.sound) parts.push_back(std::move(*notes.sound));
    if (notes.speed) parts.push_back(std::move(*notes.speed));
    for (auto& n : notes.bindings) parts.push_back(std::move(n));
    if (notes.cheats) parts.push_back(std::move(*notes.cheats));
    for (auto& n : notes.saves) parts.push_back(std::move(n));
    if (notes.stopped) parts.push_back(std::move(*notes.stopped));
    if (notes.earlier) parts.push_back(std::move(*notes.earlier));
    notice.text = join(parts);
    return notice;
}

std::string resumed_text(bool picked_up, emu_core::System system) {
    if (picked_up) return "Picked up where you left off";
    // These two systems get their own reason text, and every other system is told its battery save
    // changed.
    if (system == emu_core::System::RpgMaker || system == emu_core::System::N3ds)
        return "The game's own save changed after you left off, so the game starts at its title";
    return "The battery save changed after you left off, so the game starts from it";
}

}  // namespace kivrel::game
