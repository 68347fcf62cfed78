#pragma once
// The facts about the running game that the Guide works from.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace emu_guide::game {

struct Retail {
    bool operator==(const Retail&) const = default;
};
struct Unlisted {
    bool operator==(const Unlisted&) const = default;
};
struct Randomized {
    std::string from;
    bool operator==(const Randomized&) const = default;
};
struct FanGame {
    bool operator==(const FanGame&) const = default;
};
using Origin = std::variant<Retail, Unlisted, Randomized, FanGame>;

enum class GameSystem { Gb, Gbc, Gba, Nds, N3ds, RpgMaker };

// "Game Boy", "Nintendo DS", "PC (RPG Maker)" and so on.
const char* display_name(GameSystem system);

struct GameContext {
    std::string title;
    std::optional<std::string> no_intro_name;
    std::optional<std::string> game_code;
    Origin origin = Retail{};
    std::optional<std::chrono::seconds> play_time;
    GameSystem system = GameSystem::Gba;

    // The name the game is looked up by: a randomized copy's source, the No-Intro name before
    // its groups, or the title.
    std::string lookup_name() const;
    bool is_pokemon() const;
    // The title for tight places: "Platinum" for "Pokémon Platinum Version".
    std::string short_title() const;
};

}  // namespace emu_guide::game
