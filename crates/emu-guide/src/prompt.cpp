/*
 * Builds the guide's system prompt as newline-ended lines. It first says what the player is
 * playing, drawn from the game's title, system, release name, game code, origin and play time, and
 * then gives the rules for answering. The picture rule appears only when a picture wiki is given.
 * The web flag chooses between a numbered list of trusted sources with a citation example and an
 * offline note that names up to four of them.
 */
#include "emu_guide/prompt.hpp"

#include <fmt/format.h>

#include "emu_core/utf8.hpp"

namespace emu_guide::prompt {

namespace utf8 = emu_core::utf8;
using game::GameContext;
using sources::Source;

namespace {

// A value that is missing or only white space counts as absent. Otherwise a trimmed view into the
// string is returned, so it lives only as long as that string.
std::optional<std::string_view> present(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string_view t = utf8::trim(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

// ", the USA release, revision 1, with game code CPUE" from the name's groups and the code.
std::string release_details(std::string_view name, std::optional<std::string_view> code) {
    // "Game (USA) (Rev 1) (v1.1)" is walked one "(" at a time. "USA" is the first group and names
    // the release, "Rev 1" adds ", revision 1", and "v1.1" adds ", version 1.1". Later groups of
    // any other form are dropped.
    std::string out;
    size_t open = name.find('(');
    bool first = true;
    while (open != std::string_view::npos) {
        size_t next = name.find('(', open + 1);
        // A piece runs up to the next "(", so a group whose ")" doesn't come before it is skipped,
        // and first stays set for the group after it.
        std::string_view piece = name.substr(open + 1, next == std::string_view::npos ? std::string_view::npos : next - open - 1);
        open = next;
        size_t close = piece.find(')');
        if (close == std::string_view::npos) continue;
        std::string_view group = utf8::trim(piece.substr(0, close));
        if (first) {
            out += fmt::format(", the {} release", group);
            first = false;
        } else if (group.starts_with("Rev ")) {
            out += fmt::format(", revision {}", group.substr(4));
        } else if (group.size() >= 2 && group[0] == 'v' && group[1] >= '0' && group[1] <= '9') {
            out += fmt::format(", version {}", group.substr(1));
        }
    }
    if (code) out += fmt::format(", with game code {}", *code);
    return out;
}

// Chooses by the origin's alternative. Any origin other than the three tested gets the fan-game
// sentence, and the randomized case names its trimmed source game.
std::string origin_sentence(const game::Origin& origin) {
    if (std::holds_alternative<game::Retail>(origin)) return "It is a retail release, so the wikis describe it.";
    if (std::holds_alternative<game::Unlisted>(origin))
        return "It isn't in the No-Intro database, so it may be a ROM hack, a fan translation or homebrew, and "
               "details can differ from the wikis. Say so when a fact might not apply.";
    if (const auto* r = std::get_if<game::Randomized>(&origin))
        return fmt::format(
            "It was randomized from {}: wild Pokémon, trainers, items and more differ from the wikis. Trust the "
            "wikis for maps, story and mechanics but not for what appears where, and suggest in-game ways to "
            "check, such as the Pokédex's area map.",
            utf8::trim(r->from));
    return "It is a fan game made with RPG Maker, not an official release. Wikis may be thin or describe the "
           "official games instead, so say when you're unsure.";
}

// A missing play time adds nothing. The count is taken as seconds and cut to whole hours, so 3599
// gives "less than an hour in", 5400 gives 1 hour, and 9000 gives "about 2 hours in".
std::string play_time(const GameContext& game) {
    if (!game.play_time) return "";
    auto hours = game.play_time->count() / 3600;
    if (hours <= 0) return ", less than an hour in";
    if (hours == 1) return ", about an hour in";
    return fmt::format(", about {} hours in", hours);
}

// Builds one numbered line per source, indented by two spaces. Trailing periods of good_for are
// dropped so the line ends with exactly one. API sources add their address, and a matched start
// path is shown after the domain.
std::string source_line(size_t number, const Source& s) {
    std::string_view good = s.good_for;
    while (good.ends_with('.')) good.remove_suffix(1);
    std::string line = fmt::format("  {}. {} ({}): {}.", number, s.name, s.domain, good);
    if (s.reach.kind == sources::Reach::Kind::Api) line += fmt::format(" Its JSON API is at {}.", s.reach.at);
    if (s.start) line += fmt::format(" For this game, start at {}{}.", s.domain, *s.start);
    return line;
}

// Chooses the example link for the citation rule: the first source with a start page, else the
// first source whose domain isn't a "*." wildcard, else a fixed default. Each example ends in an
// ellipsis.
std::string citation_example(const std::vector<Source>& sources) {
    for (const auto& s : sources)
        if (s.start) return fmt::format("[{}](https://{}{}\u2026)", s.name, s.domain, *s.start);
    for (const auto& s : sources)
        if (s.domain.size() < 2 || !s.domain.starts_with("*."))
            return fmt::format("[{}](https://{}/\u2026)", s.name, s.domain);
    return "[StrategyWiki](https://strategywiki.org/\u2026)";
}

}  // namespace

std::string system_prompt(const GameContext& game, const std::vector<Source>& sources, bool web,
                          const std::optional<pictures::Wiki>& picture_wiki) {
    std::vector<std::string> lines;
    std::string release;
    // The release sentence quotes the release name with its details and game code. With only a
    // code it names the code, and with neither it is empty.
    auto code = present(game.game_code);
    if (auto name = present(game.no_intro_name))
        release = fmt::format(" This copy is \"{}\"{}.", *name, release_details(*name, code));
    else if (code)
        release = fmt::format(" Its game code is {}.", *code);
    lines.push_back(fmt::format("You are Guide, the in-game helper inside Corvane Emulator. The player is playing {} on {}.{}",
                                utf8::trim(game.title), game::display_name(game.system), release));
    lines.push_back(origin_sentence(game.origin));
    lines.push_back(fmt::format("They are playing right now{}, so be quick and to the point.", play_time(game)));
    lines.push_back("");
    lines.push_back("How to answer:");
    lines.push_back("- The panel beside the game is narrow, about 360 points wide. Lead with the answer in one or two "
                    "sentences, then add at most a few short bullets or a small table of three or four columns. No "
                    "headings for short answers.");
    lines.push_back("- Use the game's own English names for places, items, moves and characters, spelled as this "
                    "version spells them.");
    // The picture rule asks for image addresses in the wiki: form that pictures::title accepts.
    // Its examples differ depending on game.is_pokemon().
    if (picture_wiki) {
        bool pokemon = game.is_pokemon();
        lines.push_back(fmt::format(
            "- Pictures: whenever the answer is about {}, show it; a place's picture is its map, so show the map of "
            "any place you send the player to or through. Put each picture after the text it goes with, on a line "
            "of its own, as a Markdown image whose address is wiki: and the page's title on the {}, spaces as "
            "underscores, such as {}. The app shows that page's main picture. Several on one line sit side by side, "
            "such as {}. At most four per answer, and never any other image address.",
            pokemon ? "a Pokémon, a character such as a Gym Leader, or a route, town, cave or building"
                    : "a character, enemy, boss or item, or a place",
            picture_wiki->name, pokemon ? "![Route 210](wiki:Route_210)" : "![Page title](wiki:Page_title)",
            pokemon ? "a Gym Leader's team" : "a boss and its weak point"));
    }
    if (web) {
        lines.push_back("- For facts about this game, such as locations, encounter rates, item spots, requirements "
                        "and stats, search before you answer, then read the best page. Trust these sources, in this "
                        "order:");
        // Sources are numbered from 1 in the order given, which the prompt presents as the order
        // of trust.
        for (size_t i = 0; i < sources.size(); ++i) lines.push_back(source_line(i + 1, sources[i]));
        lines.push_back(fmt::format(
            "- Answer from what you read. Cite each fact right after the sentence it backs, with a Markdown link "
            "whose text is exactly the site's name, such as {}; for a site not listed, use its domain without "
            "\"www.\". The app shows these links as source chips, so don't add a list of sources at the end.",
            citation_example(sources)));
        lines.push_back("- If you can't find it, say so and suggest where to look. Never invent locations or numbers.");
    } else {
        // Offline, up to four source names are suggested. With A, B and C the head loop builds "A,
        // B", and the line ends "checking A, B or C.". One source gives just its name, and no
        // sources add nothing.
        std::string suggest;
        size_t n = std::min<size_t>(sources.size(), 4);
        if (n == 1) {
            suggest = fmt::format(" When unsure, suggest checking {}.", sources[0].name);
        } else if (n >= 2) {
            std::string head;
            for (size_t i = 0; i + 1 < n; ++i) head += (i ? ", " : "") + sources[i].name;
            suggest = fmt::format(" When unsure, suggest checking {} or {}.", head, sources[n - 1].name);
        }
        lines.push_back("- You have no web access this time. Answer from what you know, flag anything you're unsure "
                        "of, and never invent locations or numbers." + suggest);
    }
    lines.push_back("- Spoilers: answer only what was asked. For \"how do I get past X\", give a hint first and offer "
                    "the full solution. Never reveal later story events unprompted.");
    lines.push_back("- If a screenshot is attached, use it to tell where the player is and what is happening, and "
                    "mention what you see when it matters.");
    lines.push_back("- Never help find or download ROMs of commercial games.");
    // Every line, the empty spacer included, ends with a newline.
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace emu_guide::prompt
