// guide prompt: prints the system prompt for a described game, then its sources and domains.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.hpp"
#include "emu_guide/game.hpp"
#include "emu_guide/prompt.hpp"
#include "emu_guide/sources.hpp"

namespace {

using namespace emu_guide;

// Every error here exits with 2. `value` is appended straight after `what`, so the message texts
// end in a space.
int fail(const char* what, const char* value = "") {
    std::fprintf(stderr, "guide prompt: %s%s\n", what, value);
    return 2;
}

// Names must match exactly and in lower case, so "GB" is refused. `out` is changed only when a
// name matches.
bool system_named(std::string_view name, game::GameSystem& out) {
    struct Named {
        const char* name;
        game::GameSystem system;
    } const names[] = {{"gb", game::GameSystem::Gb},   {"gbc", game::GameSystem::Gbc},
                       {"gba", game::GameSystem::Gba}, {"nds", game::GameSystem::Nds},
                       {"3ds", game::GameSystem::N3ds}, {"rpgmaker", game::GameSystem::RpgMaker}};
    for (const auto& n : names)
        if (name == n.name) {
            out = n.system;
            return true;
        }
    return false;
}

}  // namespace

int guide_prompt(int argc, char** argv) {
    game::GameContext g;
    bool have_title = false, have_system = false, web = false;
    for (int i = 0; i < argc; ++i) {
        std::string_view a = argv[i];
        // This advances `i` past the value. It gives null when the option is the last argument.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--web") {
            web = true;
            continue;
        }
        // Every option except `--web` takes a value, read before the option is checked. An unknown
        // option therefore also takes the argument after it, and its error names `argv[i - 1]`,
        // which is the option itself.
        const char* v = value();
        if (!v) return fail("missing value for ", argv[i]);
        if (a == "--title") {
            g.title = v;
            have_title = true;
        } else if (a == "--system") {
            if (!system_named(v, g.system)) return fail("unknown system ", v);
            have_system = true;
        } else if (a == "--no-intro") {
            g.no_intro_name = v;
        } else if (a == "--code") {
            g.game_code = v;
        } else if (a == "--play-time") {
            char* end = nullptr;
            // Base 10 only. An empty string, trailing characters or a negative number are refused:
            // "90" is 90 seconds, but "1m" fails.
            long long s = std::strtoll(v, &end, 10);
            if (!*v || *end || s < 0) return fail("bad play time ", v);
            g.play_time = std::chrono::seconds(s);
        } else if (a == "--origin") {
            std::string_view o = v;
            if (o == "retail") g.origin = game::Retail{};
            else if (o == "unlisted") g.origin = game::Unlisted{};
            else if (o == "fan") g.origin = game::FanGame{};
            else if (o.starts_with("randomized:")) g.origin = game::Randomized{std::string(o.substr(11))};
            else return fail("unknown origin ", v);
        } else {
            return fail("unknown option ", argv[i - 1]);
        }
    }
    // The other fields may stay unset, but a title and a system are needed.
    if (!have_title || !have_system) return fail("--title and --system are required");
    auto list = sources::sources_for(g);
    // The same source list feeds both the prompt and the listing below it. `web` and the picture
    // wiki shape only the prompt.
    std::fputs(prompt::system_prompt(g, list, web, sources::picture_wiki(g)).c_str(), stdout);
    std::printf("\nsources:\n");
    for (const auto& s : list)
        std::printf("  %s (%s)%s%s\n", s.name.c_str(), s.domain.c_str(), s.start ? " start " : "",
                    s.start ? s.start->c_str() : "");
    std::printf("domains:\n");
    for (const auto& d : sources::domains(list)) std::printf("  %s\n", d.c_str());
    return 0;
}
