// Archives and patches turned into playable paths before opening: what an archive holds is
// unpacked, and a patch is applied to the game given with it or found in the library.

#include "game/prepare.hpp"

namespace kivrel::game {

namespace fs = std::filesystem;
using kivrel::romhack::MakeError;

namespace {

MakeError failed(std::string message) { return MakeError{MakeError::Failed{std::move(message)}}; }

fs::path absolute_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

}  // namespace

fs::path shown_path(const std::vector<game_path::Classified>& games) {
    for (const auto& g : games)
        if (g.archive) return absolute_or_same(g.path);
    for (const auto& g : games)
        if (g.patch) return absolute_or_same(g.path);
    return games.empty() ? fs::path() : games.front().path;
}

emu_core::Result<std::vector<fs::path>, MakeError> prepare(const std::vector<game_path::Classified>& given,
                                                           const kivrel::romhack::Candidates& library,
                                                           kivrel::archive::Progress& progress) {
    std::vector<fs::path> games, patches;
    for (const auto& g : given) {
        // What an archive held is seen here for the first time: told apart by its name.
        std::vector<std::pair<fs::path, bool>> group;  // path, a patch
        if (g.archive) {
            auto unpacked = kivrel::archive::unpack(g.path, progress);
            if (!unpacked) return emu_core::err(failed(unpacked.error()));
            for (auto& p : *unpacked) {
                bool patch = game_path::is_patch(p);
                group.emplace_back(std::move(p), patch);
            }
        } else {
            group.emplace_back(g.path, g.patch);
        }
        bool game_taken = false, patch_taken = false;
        for (auto& [path, patch] : group) {
            if (patch && !patch_taken) {
                patches.push_back(std::move(path));
                patch_taken = true;
            } else if (!patch && !game_taken) {
                games.push_back(std::move(path));
                game_taken = true;
            }
        }
    }
    if (patches.empty()) return games;
    if (patches.size() > 1) return emu_core::err(failed("Open one patch at a time"));
    if (games.size() > 1) return emu_core::err(failed("Open a patch with just the game it patches"));
    std::optional<fs::path> game;
    if (!games.empty()) game = games.front();
    auto made = kivrel::romhack::make(patches.front(), game, library);
    if (!made) return emu_core::err(std::move(made.error()));
    return std::vector<fs::path>{*made};
}

}  // namespace kivrel::game
