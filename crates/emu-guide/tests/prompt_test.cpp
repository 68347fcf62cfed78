/*
 * Tests prompt::system_prompt, which builds the assistant's system prompt from a GameContext, a
 * source list, a web-access flag and an optional picture wiki, and also tests GameContext's name
 * helpers. Whole prompts are compared exactly, and narrower tests pick out lines by index, so the
 * layout is fixed. The first line names the game and release, the second its origin and the third
 * the play time. A blank line follows, then HOW, the bullets that vary with the inputs, and TAIL.
 */
#include <gtest/gtest.h>

#include "emu_guide/game.hpp"
#include "emu_guide/prompt.hpp"

using namespace emu_guide;
using game::GameContext;
using sources::Reach;
using sources::Source;

namespace {

// Splits newline-terminated text into lines without their newlines; the final newline adds no
// empty last entry.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The title is padded with spaces, and the tests expect it trimmed to "Some Game". The system is
// left at its default, which the tests expect to read as Game Boy Advance.
GameContext named(std::optional<std::string> no_intro, std::optional<std::string> code = std::nullopt) {
    GameContext g;
    g.title = "  Some Game ";
    g.no_intro_name = no_intro;
    g.game_code = code;
    return g;
}

// Closing rules that end every prompt.
const char* const TAIL =
    "- Spoilers: answer only what was asked. For \"how do I get past X\", give a hint first and offer the full "
    "solution. Never reveal later story events unprompted.\n"
    "- If a screenshot is attached, use it to tell where the player is and what is happening, and mention what you "
    "see when it matters.\n"
    "- Never help find or download ROMs of commercial games.\n";

// Heading and fixed bullets that follow the blank line in every prompt.
const char* const HOW =
    "How to answer:\n"
    "- The panel beside the game is narrow, about 360 points wide. Lead with the answer in one or two sentences, "
    "then add at most a few short bullets or a small table of three or four columns. No headings for short answers.\n"
    "- Use the game's own English names for places, items, moves and characters, spelled as this version spells "
    "them.\n";

}  // namespace

// 9000 s gives "about 2 hours". The No-Intro name yields the USA release, revision 1. The Fetch
// source's path adds "start at serebii.net/platinum/", and the Api source adds its API address.
// "everything..." ends with a single period. The picture bullet uses the Pokémon wording and the
// wiki's name.
TEST(Prompt, GoldenPokemonWithWebAndPictures) {
    GameContext g;
    g.title = "Pokémon Platinum Version";
    g.no_intro_name = "Pokemon - Platinum Version (USA) (Rev 1)";
    g.game_code = "CPUE";
    g.play_time = std::chrono::seconds(9000);
    g.system = game::GameSystem::Nds;
    std::vector<Source> sources = {
        {{Reach::Kind::Search, ""}, "Bulbapedia", "bulbapedia.bulbagarden.net", "everything...", std::nullopt},
        {{Reach::Kind::Fetch, ""}, "Serebii", "serebii.net", "this version's Pokédex", std::string("/platinum/")},
        {{Reach::Kind::Api, "https://pokeapi.co/api/v2/"}, "PokeAPI", "pokeapi.co", "encounters", std::nullopt},
    };
    std::string want = std::string(
        "You are Guide, the in-game helper inside Corvane Emulator. The player is playing Pokémon Platinum Version on "
        "Nintendo DS. This copy is \"Pokemon - Platinum Version (USA) (Rev 1)\", the USA release, revision 1, with "
        "game code CPUE.\n"
        "It is a retail release, so the wikis describe it.\n"
        "They are playing right now, about 2 hours in, so be quick and to the point.\n"
        "\n") + HOW +
        "- Pictures: whenever the answer is about a Pokémon, a character such as a Gym Leader, or a route, town, cave "
        "or building, show it; a place's picture is its map, so show the map of any place you send the player to or "
        "through. Put each picture after the text it goes with, on a line of its own, as a Markdown image whose "
        "address is wiki: and the page's title on the Pokémon Wiki, spaces as underscores, such as ![Route "
        "210](wiki:Route_210). The app shows that page's main picture. Several on one line sit side by side, such as "
        "a Gym Leader's team. At most four per answer, and never any other image address.\n"
        "- For facts about this game, such as locations, encounter rates, item spots, requirements and stats, search "
        "before you answer, then read the best page. Trust these sources, in this order:\n"
        "  1. Bulbapedia (bulbapedia.bulbagarden.net): everything.\n"
        "  2. Serebii (serebii.net): this version's Pokédex. For this game, start at serebii.net/platinum/.\n"
        "  3. PokeAPI (pokeapi.co): encounters. Its JSON API is at https://pokeapi.co/api/v2/.\n"
        "- Answer from what you read. Cite each fact right after the sentence it backs, with a Markdown link whose "
        "text is exactly the site's name, such as [Serebii](https://serebii.net/platinum/\u2026); for a site not "
        "listed, use its domain without \"www.\". The app shows these links as source chips, so don't add a list of "
        "sources at the end.\n"
        "- If you can't find it, say so and suggest where to look. Never invent locations or numbers.\n" + TAIL;
    EXPECT_EQ(prompt::system_prompt(g, sources, true, pictures::Wiki{"Pokémon Wiki", "https://x/api.php"}), want);
}

// The code " AMTE " is trimmed, and 3599 s is under an hour. Without web access the prompt gets
// the no-web bullet, which names the sources as suggestions. Without a wiki there is no picture
// bullet.
TEST(Prompt, GoldenUnlistedOffline) {
    GameContext g;
    g.title = "Metroid Hack";
    g.game_code = " AMTE ";
    g.origin = game::Unlisted{};
    g.play_time = std::chrono::seconds(3599);
    g.system = game::GameSystem::Gba;
    std::vector<Source> sources = {{{}, "Metroid Wiki", "metroidwiki.org", "areas", std::nullopt},
                                   {{}, "Wikitroid", "metroid.fandom.com", "items", std::nullopt}};
    std::string want = std::string(
        "You are Guide, the in-game helper inside Corvane Emulator. The player is playing Metroid Hack on Game Boy "
        "Advance. Its game code is AMTE.\n"
        "It isn't in the No-Intro database, so it may be a ROM hack, a fan translation or homebrew, and details can "
        "differ from the wikis. Say so when a fact might not apply.\n"
        "They are playing right now, less than an hour in, so be quick and to the point.\n"
        "\n") + HOW +
        "- You have no web access this time. Answer from what you know, flag anything you're unsure of, and never "
        "invent locations or numbers. When unsure, suggest checking Metroid Wiki or Wikitroid.\n" + TAIL;
    EXPECT_EQ(prompt::system_prompt(g, sources, false, std::nullopt), want);
}

// With web access and no sources, the trust heading has no numbered lines under it and the
// citation example falls back to StrategyWiki. Without a play time the hours phrase is left out,
// and the randomized source appears trimmed in the origin line.
TEST(Prompt, GoldenRandomizedFanWebNoSources) {
    GameContext g;
    g.title = "Emerald (Random 1)";
    g.origin = game::Randomized{" Pokemon Emerald "};
    g.system = game::GameSystem::Gba;
    std::string want = std::string(
        "You are Guide, the in-game helper inside Corvane Emulator. The player is playing Emerald (Random 1) on Game "
        "Boy Advance.\n"
        "It was randomized from Pokemon Emerald: wild Pokémon, trainers, items and more differ from the wikis. Trust "
        "the wikis for maps, story and mechanics but not for what appears where, and suggest in-game ways to check, "
        "such as the Pokédex's area map.\n"
        "They are playing right now, so be quick and to the point.\n"
        "\n") + HOW +
        "- Pictures: whenever the answer is about a character, enemy, boss or item, or a place, show it; a place's "
        "picture is its map, so show the map of any place you send the player to or through. Put each picture after "
        "the text it goes with, on a line of its own, as a Markdown image whose address is wiki: and the page's "
        "title on the W, spaces as underscores, such as ![Page title](wiki:Page_title). The app shows that page's "
        "main picture. Several on one line sit side by side, such as a boss and its weak point. At most four per "
        "answer, and never any other image address.\n"
        "- For facts about this game, such as locations, encounter rates, item spots, requirements and stats, search "
        "before you answer, then read the best page. Trust these sources, in this order:\n"
        "- Answer from what you read. Cite each fact right after the sentence it backs, with a Markdown link whose "
        "text is exactly the site's name, such as [StrategyWiki](https://strategywiki.org/\u2026); for a site not "
        "listed, use its domain without \"www.\". The app shows these links as source chips, so don't add a list of "
        "sources at the end.\n"
        "- If you can't find it, say so and suggest where to look. Never invent locations or numbers.\n" + TAIL;
    auto got = prompt::system_prompt(g, {}, true, pictures::Wiki{"W", "https://w/api.php"});
    // A randomized copy's lookup name is its source exactly as stored: " Pokemon Emerald " does not begin
    // with "pokemon", so the general examples apply.
    EXPECT_EQ(got, want);
}

// The release comes from the first parenthesized group, even "Disc 1", and doubled parentheses
// still give USA. An empty group gives an empty release and an unclosed one gives nothing. "Rev A"
// and "Rev 1" add a revision and "v1.1" adds a version, while "rev 1", "V1.0" and "vX" add
// nothing. A blank code is ignored, and a blank name with a code gives "Its game code is".
TEST(Prompt, ReleaseDetails) {
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> code;
        const char* want;  // the end of the first line after the system name
    } cases[] = {
        {"Name (Europe) (En,Fr,De) (v1.1)", {}, " This copy is \"Name (Europe) (En,Fr,De) (v1.1)\", the Europe release, version 1.1."},
        {"Name", {}, " This copy is \"Name\"."},
        {"Name (Disc 1) (USA)", {}, " This copy is \"Name (Disc 1) (USA)\", the Disc 1 release."},
        {"Name (USA", {}, " This copy is \"Name (USA\"."},
        {"Name ((USA))", {}, " This copy is \"Name ((USA))\", the USA release."},
        {"Name ()", {}, " This copy is \"Name ()\", the  release."},
        {"N (USA) (Rev A)", {}, " This copy is \"N (USA) (Rev A)\", the USA release, revision A."},
        {"N (USA) (rev 1) (V1.0) (vX)", {}, " This copy is \"N (USA) (rev 1) (V1.0) (vX)\", the USA release."},
        {"  N  ", "  ", " This copy is \"N\"."},
        {"N", "AXVE", " This copy is \"N\", with game code AXVE."},
        {"   ", "AXVE", " Its game code is AXVE."},
        {{}, {}, ""},
    };
    for (const auto& c : cases) {
        auto first = lines_of(prompt::system_prompt(named(c.name, c.code), {}, false, std::nullopt))[0];
        std::string head = "The player is playing Some Game on Game Boy Advance.";
        auto at = first.find(head);
        ASSERT_NE(at, std::string::npos) << first;
        // Only the text after the game and system is compared.
        EXPECT_EQ(first.substr(at + head.size()), c.want) << c.name.value_or("-");
    }
}

// No play time gives no phrase, anything under 3600 s gives "less than an hour", 3600 to 7199 s
// gives "about an hour", and from 7200 s it counts whole hours, so 7200 gives 2.
TEST(Prompt, PlayTimeAndSuggestions) {
    struct Time {
        std::optional<int64_t> seconds;
        const char* want;
    } times[] = {
        {{}, "They are playing right now, so be quick and to the point."},
        {0, "They are playing right now, less than an hour in, so be quick and to the point."},
        {3599, "They are playing right now, less than an hour in, so be quick and to the point."},
        {3600, "They are playing right now, about an hour in, so be quick and to the point."},
        {7199, "They are playing right now, about an hour in, so be quick and to the point."},
        {7200, "They are playing right now, about 2 hours in, so be quick and to the point."},
    };
    for (const auto& t : times) {
        GameContext g = named({});
        if (t.seconds) g.play_time = std::chrono::seconds(*t.seconds);
        // Index 2 is the play-time line.
        EXPECT_EQ(lines_of(prompt::system_prompt(g, {}, false, std::nullopt))[2], t.want);
    }
    std::vector<Source> six;
    for (const char* n : {"A", "B", "C", "D", "E", "F"}) six.push_back({{}, n, "x.org", "y", std::nullopt});
    struct Suggest {
        size_t n;
        const char* want;
    } suggests[] = {{0, ""}, {1, " When unsure, suggest checking A."}, {2, " When unsure, suggest checking A or B."},
                    {6, " When unsure, suggest checking A, B, C or D."}};
    for (const auto& s : suggests) {
        std::vector<Source> list(six.begin(), six.begin() + s.n);
        // With no web access and no picture wiki, index 7 is the first bullet after HOW's two
        // fixed bullets.
        auto line = lines_of(prompt::system_prompt(named({}), list, false, std::nullopt))[7];
        std::string base = "- You have no web access this time. Answer from what you know, flag anything you're "
                           "unsure of, and never invent locations or numbers.";
        EXPECT_EQ(line, base + s.want);
    }
}

// Each source line reads "Name (domain): description.", with trailing dots collapsed so that
// "guides.." becomes "guides.", and a wildcard domain is printed as given. The citation example
// uses Site's domain followed by "/…". With only the wildcard Fandom source left, it falls back to
// StrategyWiki.
TEST(Prompt, CitationExampleAndSourceLines) {
    std::vector<Source> wild = {{{}, "Fandom", "*.fandom.com", "wikis", std::nullopt},
                                {{}, "Site", "site.org/x", "guides..", std::nullopt}};
    auto lines = lines_of(prompt::system_prompt(named({}), wild, true, std::nullopt));
    EXPECT_EQ(lines[8], "  1. Fandom (*.fandom.com): wikis.");
    EXPECT_EQ(lines[9], "  2. Site (site.org/x): guides.");
    EXPECT_NE(lines[10].find("such as [Site](https://site.org/x/\u2026);"), std::string::npos) << lines[10];
    wild.pop_back();
    lines = lines_of(prompt::system_prompt(named({}), wild, true, std::nullopt));
    EXPECT_NE(lines[9].find("such as [StrategyWiki](https://strategywiki.org/\u2026);"), std::string::npos);
}

// A leading "Pokémon" or "Pokemon", with an optional " - ", and a trailing " Version" are removed,
// and spaces are trimmed. A bare "Pokémon" and the lowercase "pokémon platinum" stay whole, while
// "Pokemon Version" keeps "Version".
TEST(GameContext, Names) {
    struct Short {
        const char* title;
        const char* want;
    } shorts[] = {
        {"Pokémon Platinum Version", "Platinum"},
        {"Pokemon - Emerald Version", "Emerald"},
        {"Pokémon Mystery Dungeon: Explorers of Sky", "Mystery Dungeon: Explorers of Sky"},
        {"Pokémon", "Pokémon"},
        {"pokémon platinum", "pokémon platinum"},
        {"  Pokemon X Version ", "X"},
        {"Pokemon Version", "Version"},
        {"Pokemon Y", "Y"},
        {" Tetris ", "Tetris"},
    };
    for (const auto& s : shorts) {
        GameContext g;
        g.title = s.title;
        EXPECT_EQ(g.short_title(), s.want) << s.title;
    }

    GameContext g;
    g.title = "Title";
    g.no_intro_name = "Tetris (World) (Rev 1)";
    // Parenthesized tags are removed from the No-Intro name.
    EXPECT_EQ(g.lookup_name(), "Tetris");
    g.origin = game::Randomized{"Pokemon Emerald (Randomized)"};
    // A randomized copy's source is used exactly as stored, tags included, and its "Pokemon" marks
    // the game as Pokémon.
    EXPECT_EQ(g.lookup_name(), "Pokemon Emerald (Randomized)");
    EXPECT_TRUE(g.is_pokemon());
    g.origin = game::Retail{};
    g.no_intro_name = " (USA)";
    // A No-Intro name made only of tags leaves nothing, so the title is used.
    EXPECT_EQ(g.lookup_name(), "Title");
    g.no_intro_name = "POKéMON Black";
    // The match ignores letter case. "Pokopia" shares only "Pok", so it is not a Pokémon game.
    EXPECT_TRUE(g.is_pokemon());
    g.no_intro_name = "Pokopia";
    EXPECT_FALSE(g.is_pokemon());
}
