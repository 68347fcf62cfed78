// Archives and patches turned into playable paths before opening: what an archive holds is
// unpacked, and a patch is applied to the game given with it or found in the library.

#include "game/prepare.hpp"

#include <unistd.h>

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

void discard(const std::vector<fs::path>& unpacked) {
    for (const fs::path& p : unpacked) ::unlink(p.c_str());
}

emu_core::Result<std::vector<fs::path>, MakeError> prepare(const std::vector<game_path::Classified>& given,
                                                           const kivrel::romhack::Candidates& library,
                                                           kivrel::archive::Progress& progress,
                                                           std::vector<fs::path>* unpacked) {
    std::vector<fs::path> wrote;
    auto fail = [&](MakeError e) -> emu_core::Result<std::vector<fs::path>, MakeError> {
        discard(wrote);
        return emu_core::err(std::move(e));
    };
    auto done = [&](std::vector<fs::path> paths) -> emu_core::Result<std::vector<fs::path>, MakeError> {
        if (unpacked) unpacked->insert(unpacked->end(), wrote.begin(), wrote.end());
        return paths;
    };
    std::vector<fs::path> games, patches;
    for (const auto& g : given) {
        // What an archive held is seen here for the first time: told apart by its name.
        std::vector<std::pair<fs::path, bool>> group;  // path, a patch
        if (g.archive) {
            auto placed = kivrel::archive::unpack(g.path, progress, {.first_only = true, .wrote = &wrote});
            if (!placed) return fail(failed(placed.error()));
            for (auto& p : *placed) {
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
    if (patches.empty()) return done(std::move(games));
    if (patches.size() > 1) return fail(failed("Open one patch at a time"));
    if (games.size() > 1) return fail(failed("Open a patch with just the game it patches"));
    std::optional<fs::path> game;
    if (!games.empty()) game = games.front();
    auto made = kivrel::romhack::make(patches.front(), game, library);
    // The player is asked for the base game and opens the patch again: it stays.
    if (!made && made.error().no_game()) return emu_core::err(std::move(made.error()));
    if (!made) return fail(std::move(made.error()));
    return done(std::vector<fs::path>{*made});
}

}  // namespace kivrel::game
