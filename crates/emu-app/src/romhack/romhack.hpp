#pragma once
// Patched games: a patch applied to a copy of its game, written into the "Hacks" folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"
#include "game_path/game_path.hpp"

namespace kivrel::romhack {

// Whether the name's extension is a patch's: ips, ups, bps, xdelta, vcdiff or an Archipelago kind.
using game_path::is_patch;
// "Hacks" in the folder "kivrel" of the data folder.
std::optional<std::filesystem::path> hacks_dir();

struct MakeError {
    struct NoGame {
        std::filesystem::path patch;
    };
    struct Failed {
        std::string message;
    };
    std::variant<NoGame, Failed> v;

    bool no_game() const { return std::holds_alternative<NoGame>(v); }
    // The player's text of a failure ("" for NoGame, which callers word themselves).
    std::string message() const { return no_game() ? std::string() : std::get<Failed>(v).message; }
};

// Candidates: (CRC-32 of the whole file, path), first match wins.
using Candidates = std::vector<std::pair<uint32_t, std::filesystem::path>>;

// Applies the patch to the given game, or to the candidate it was made for, and writes the result
// into the Hacks folder (reusing an identical earlier result).
emu_core::Result<std::filesystem::path, MakeError> make(const std::filesystem::path& patch,
                                                        const std::optional<std::filesystem::path>& game,
                                                        const Candidates& candidates);
// The same with the given Hacks folder (none: no data folder).
emu_core::Result<std::filesystem::path, MakeError> make_in(const std::optional<std::filesystem::path>& hacks,
                                                           const std::filesystem::path& patch,
                                                           const std::optional<std::filesystem::path>& game,
                                                           const Candidates& candidates);

}  // namespace kivrel::romhack
