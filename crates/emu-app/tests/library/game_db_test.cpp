/*
 * Table tests check the game database's name helpers (base names, display titles, title keys,
 * region preference, quoted text and hex checksums), then parse small clrmamepro-style texts and
 * check lookups by CRC-32, serial and title key. Each table row passes its input as the failure
 * message, so a failing row names itself. The parse cases mix CRLF and LF lines, put a rom line
 * before its game's name, repeat a CRC across records, and give texts that parse to an empty
 * database.
 */
#include <gtest/gtest.h>

#include "game_db/game_db.hpp"

using namespace kivrel::game_db;

namespace {

// Tags are cut only from the end, so "(USA) Foo" keeps its leading one. A trailing ", The", ", A"
// or ", An" moves to the front of its own dash-separated part, and the first " - " becomes ": ".
// So "Thing, An - Part, The" gives "An Thing: The Part", while the lower-case ", the" stays where
// it is.
TEST(GameDbNames, BaseAndDisplayTitle) {
    struct Case { const char* name; const char* base; const char* title; };
    const Case cases[] = {
        {"Tetris (World) (Rev 1)", "Tetris", "Tetris"},
        {"Foo [b] (USA)", "Foo", "Foo"},
        {"Foo", "Foo", "Foo"},
        {"(USA) Foo", "(USA) Foo", "(USA) Foo"},
        {" (USA)", "", ""},
        {"", "", ""},
        {"Legend of Zelda, The - Link's Awakening DX (USA, Europe) (Rev 2)", "Legend of Zelda, The - Link's Awakening DX",
         "The Legend of Zelda: Link's Awakening DX"},
        {"Pokemon - Black Version 2 (USA, Europe) (NDSi Enhanced)", "Pokemon - Black Version 2",
         "Pokemon: Black Version 2"},
        {"A - B - C", "A - B - C", "A: B - C"},
        {"Castlevania, A", "Castlevania, A", "A Castlevania"},
        {"Thing, An - Part, The", "Thing, An - Part, The", "An Thing: The Part"},
        {"Foo, the", "Foo, the", "Foo, the"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base_name(c.name), c.base) << c.name;
        EXPECT_EQ(display_title(c.name), c.title) << c.name;
    }
}

// Keys are lower-cased, and accented letters such as é and Ç fold to plain ones, while æ and ø
// stay. Each run of other characters (spaces, punctuation, ÷) becomes one space, with none at
// either end. A trailing ", The" moves to the front, as it does in display titles.
TEST(GameDbNames, TitleKeys) {
    struct Case { const char* name; const char* key; };
    const Case cases[] = {
        {"Pokémon - Edición Esmeralda (Spain)", "pokemon edicion esmeralda"},
        {"Legend of Zelda, The - Link's Awakening DX", "the legend of zelda link s awakening dx"},
        {"Mario & Luigi - Partners in Time", "mario luigi partners in time"},
        {"Æon", "æon"},
        {"ÉCOLE ÇA", "ecole ca"},
        {"  --Foo!!  Bar--  ", "foo bar"},
        {"a÷b ø", "a b ø"},
    };
    for (const auto& c : cases) EXPECT_EQ(title_key(c.name), c.key) << c.name;
}

// Worked values: USA and Europe together give 0, World 1, Europe 2, Japan 3, and any other country
// 4. Beta, Proto or Unl adds 100, and "Beta 2" on Europe gives 102. "Unl" with no region counts as
// 4 + 100.
TEST(GameDbNames, Preference) {
    struct Case { const char* name; unsigned value; };
    const Case cases[] = {
        {"Foo (USA, Europe)", 0}, {"Foo (World) (Rev 1)", 1}, {"Foo (Europe) (En,Fr,De)", 2},
        {"Foo (Japan)", 3},       {"Foo (Germany)", 4},       {"Foo (USA) (Beta)", 100},
        {"Foo (Japan) (Proto)", 103}, {"Foo (Unl)", 104},     {"Foo (Australia)", 4},
        {"X(Demo USA (Japan)", 3},  // the base is not looked at
        {"Foo (Europe) (Beta 2)", 102},
    };
    for (const auto& c : cases) EXPECT_EQ(preference(c.name), c.value) << c.name;
}

// The text between the first pair of double quotes is returned, so adjacent quotes give an empty
// string. With no closing quote, or no quote at all, nothing is returned.
TEST(GameDbNames, Quoted) {
    EXPECT_EQ(quoted("x \"a b\" c"), "a b");
    EXPECT_EQ(quoted("\"\""), "");
    EXPECT_FALSE(quoted("\"open"));
    EXPECT_FALSE(quoted("none"));
}

// The clrmamepro header's name never becomes a title. The first record to give a CRC keeps it,
// even though the Japan record repeats it in lower case. A rom line seen before its game's name is
// dropped. "+0000000000000002" reads as 2. The serial is read as quoted text, so "A B" is one
// serial, not "\"A".
TEST(GameDbParse, RecordsAndFirstWins) {
    const char* text =
        "clrmamepro (\n\tname \"Nintendo - Game Boy\"\n)\r\n"
        "game (\r\n\tname \"Tetris (World) (Rev 1)\"\r\n\tdescription \"Tetris\"\r\n"
        "\trom ( name \"Tetris.gb\" size 32768 crc 46DF91AD md5 x serial \"DMG-TRA\" )\r\n)\r\n"
        "game (\n\tname \"Tetris (Japan)\"\n"
        "\trom ( name \"a.gb\" crc 46df91ad serial \"DMG-TRA\" )\n"
        "\trom ( name \"b.gb\" crc XYZ serial \"DMG-TRJ\" )\n)\n"
        "game (\n\trom ( crc 11111111 serial \"LOST\" )\n\tname \"Late (USA)\"\n"
        "\trom ( crc +0000000000000002 serial \"A B\" )\n)\n";
    GameDb db = GameDb::parse(text);
    ASSERT_FALSE(db.empty());
    ASSERT_TRUE(db.by_crc32(0x46DF91AD));
    EXPECT_EQ(*db.by_crc32(0x46DF91AD), "Tetris (World) (Rev 1)");
    EXPECT_EQ(*db.by_serial("DMG-TRA"), "Tetris (World) (Rev 1)");
    EXPECT_EQ(*db.by_serial("DMG-TRJ"), "Tetris (Japan)");  // bad crc still adds serial and title
    EXPECT_FALSE(db.by_crc32(0x11111111));                   // a rom line before its game's name
    EXPECT_FALSE(db.by_serial("LOST"));
    EXPECT_FALSE(db.by_serial("\"A"));
    EXPECT_EQ(*db.by_crc32(2), "Late (USA)");
    auto* tetris = db.by_title("tetris");
    ASSERT_TRUE(tetris);
    // A title key maps to the record name once per rom line, in file order, so Tetris (Japan)
    // appears twice for its two roms.
    EXPECT_EQ(*tetris, (std::vector<std::string>{"Tetris (World) (Rev 1)", "Tetris (Japan)", "Tetris (Japan)"}));
    EXPECT_FALSE(db.by_title("nintendo - game boy"));
}

TEST(GameDbParse, NotADatabase) {
    EXPECT_TRUE(GameDb::parse("<html><body>404: Not Found</body></html>").empty());
    EXPECT_TRUE(GameDb::parse("").empty());
    EXPECT_TRUE(GameDb::parse("game (\nname \"x\"\n)\n").empty());
}

// An optional leading plus, either letter case and any number of leading zeros are accepted.
// Values over 32 bits, empty text, a bare sign, a minus and non-hex digits give nothing.
TEST(GameDbParse, HexChecksums) {
    struct Case { const char* text; std::optional<uint32_t> value; };
    const Case cases[] = {{"+1a2b", 0x1A2B}, {"00000000001A2B", 0x1A2B}, {"FFFFFFFF", 0xFFFFFFFF},
                          {"100000000", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
                          {"-1", std::nullopt}, {"XYZ", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_hex32(c.text), c.value) << c.text;
}

}  // namespace
