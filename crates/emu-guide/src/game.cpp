/*
 * Turns a game's identity into names: a label for each system, a name to look the game up by, and
 * a short title with a common series prefix and a trailing " Version" removed.
 */
#include "emu_guide/game.hpp"

#include "emu_core/utf8.hpp"

namespace emu_guide::game {

namespace utf8 = emu_core::utf8;

const char* display_name(GameSystem system) {
    switch (system) {
    case GameSystem::Gb: return "Game Boy";
    case GameSystem::Gbc: return "Game Boy Color";
    case GameSystem::Gba: return "Game Boy Advance";
    case GameSystem::Nds: return "Nintendo DS";
    case GameSystem::N3ds: return "Nintendo 3DS";
    case GameSystem::RpgMaker: return "PC (RPG Maker)";
    }
    return "";
}

// A Randomized origin is looked up by its from name. Otherwise the lookup uses no_intro_name, cut
// before its first " (" and trimmed, so "X (Europe)" gives "X". Failing both, it uses the title.
std::string GameContext::lookup_name() const {
    if (const auto* r = std::get_if<Randomized>(&origin)) return r->from;
    if (no_intro_name) {
        std::string_view name = *no_intro_name;
        std::string_view base = utf8::trim(name.substr(0, name.find(" (")));
        if (!base.empty()) return std::string(base);
    }
    return title;
}

bool GameContext::is_pokemon() const {
    std::string lower = utf8::to_lower(lookup_name());
    // After lowercasing, both the accented and the unaccented spelling of the prefix are checked.
    return lower.starts_with("pokemon") || lower.starts_with("pokémon");
}

std::string GameContext::short_title() const {
    std::string_view t = utf8::trim(title);
    std::string_view rest;
    // The accented prefix is measured by its own size because é takes two bytes in UTF-8, making
    // it one byte longer than the plain 7.
    if (t.starts_with("Pokémon")) rest = t.substr(std::string_view("Pokémon").size());
    else if (t.starts_with("Pokemon")) rest = t.substr(7);
    else return std::string(t);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '-' || rest[0] == ':')) rest.remove_prefix(1);
    rest = utf8::trim(rest);
    if (rest.size() > 7 && rest.ends_with(" Version")) rest.remove_suffix(8);
    rest = utf8::trim(rest);
    // When stripping leaves nothing, as with a title that is only the prefix, the trimmed full
    // title is kept.
    return rest.empty() ? std::string(t) : std::string(rest);
}

}  // namespace emu_guide::game
