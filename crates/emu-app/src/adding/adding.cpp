/*
 * Turns one path into results for the library. An archive is unpacked first. Each resulting file
 * is then read as a game unless it is a patch. Patches are applied last, against the library's
 * checksums plus the games just read, so a patch packed beside its base game can still find that
 * game. Each file gives one Added, either a game or a message. An archive that fails to unpack
 * gives a single message for the whole request.
 */
#include "adding/adding.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "game_db/unicode.hpp"
#include "keys/keys.hpp"
#include "library/files.hpp"
#include "romhack/romhack.hpp"

namespace fs = std::filesystem;

namespace kivrel::adding {

std::vector<Added> add_games(const Request& request, archive::Progress& progress) {
    std::vector<Added> out;
    std::vector<fs::path> files;
    if (archive::is_archive(request.path)) {
        std::vector<fs::path> wrote;
        auto placed = archive::unpack(request.path, progress, {.wrote = &wrote});
        if (!placed) {
            // An archive is added whole or not at all: what it placed before failing goes again.
            for (const fs::path& p : wrote) ::unlink(p.c_str());
            // The unpack error is the only result, and none of the archive's files is read.
            out.emplace_back(std::move(placed).error());
            return out;
        }
        files = std::move(placed).value();
    } else {
        files.push_back(request.path);
    }
    std::vector<fs::path> patches;
    romhack::Candidates found;  // the games read here, after the library's
    for (const fs::path& f : files) {
        if (romhack::is_patch(f)) {
            patches.push_back(f);
            continue;
        }
        auto game = library::read_game(f, request.cache);
        if (game) {
            // Recorded as (CRC-32, path) so a patch later in this same request can be applied to
            // this game.
            found.emplace_back(game->crc32, game->path);
            out.emplace_back(std::move(game).value());
        } else {
            out.emplace_back(std::move(game).error());
        }
    }
    // The library's list is copied only for a patch, which may be made from any of its games.
    romhack::Candidates candidates;
    // Without any patch, candidates stays empty and the library's checksums are never copied.
    if (!patches.empty()) {
        candidates.reserve(request.checksums.size() + found.size());
        candidates.assign(request.checksums.begin(), request.checksums.end());
        candidates.insert(candidates.end(), found.begin(), found.end());
    }
    for (const fs::path& p : patches) {
        auto made = romhack::make(p, std::nullopt, candidates);
        if (made) {
            auto game = library::read_game(*made, request.cache);
            if (game) out.emplace_back(std::move(game).value());
            else out.emplace_back(std::move(game).error());
        } else if (made.error().no_game()) {
            std::string last = library::final_name(request.path);
            out.emplace_back(fmt::format("To add {}, open it with {} and choose the game it patches",
                                         unicode::lossy(last), keys::shortcut("secondary-o")));
        } else {
            out.emplace_back(made.error().message());
        }
    }
    return out;
}

// Copies each library game's (CRC-32, path) in the library's order. The caller must keep the
// vector alive for as long as a Request's checksums span views it.
std::vector<std::pair<uint32_t, fs::path>> checksums(const library::Library& library) {
    std::vector<std::pair<uint32_t, fs::path>> out;
    for (const auto& g : library.games()) out.emplace_back(g.crc32, g.path);
    return out;
}

}  // namespace kivrel::adding
