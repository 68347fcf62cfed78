/*
 * Tests the cheat-text parser: sections and their headers, header errors with line numbers, line
 * splitting and trimming, raw ADDRESS:VALUE patches, joining hex digits across lines into codes,
 * choosing a device from the digits found, and ROM patches built from enabled cheats. Most tests
 * are tables, each pairing an input with the exact op, device or error message it must produce.
 */
#include <gtest/gtest.h>

#include "emu_cheats/cht.hpp"
#include "emu_cheats/codes.hpp"
#include "emu_cheats/raw.hpp"
#include "helpers.hpp"

using namespace test;
using emu_cheats::CheatCode;

TEST(CheatText, EmptyAndCommentsOnly) {
    // Empty text, blank lines and comment lines (CRLF included) all give zero cheats, not one
    // empty cheat.
    for (const char* text : {"", "\n\n", "# a comment\n   \n\t# another\r\n"}) {
        auto cheats = parsed(System::Gba, text);
        EXPECT_TRUE(cheats.empty()) << text;
    }
}

TEST(CheatText, SectionsAndHeaders) {
    // Patches before any header form an enabled raw cheat named "Unnamed". A header's name is
    // trimmed, "on"/"off" and device tags ignore case, and a header with no code lines gives an
    // empty cheat.
    auto cheats = parsed(System::Gba,
                         "02000000:63\n"
                         "02000001:64\n"
                         "[ Max HP ]\n"
                         "[x] OFF Gsa\n"
                         "[y] on RAW\n"
                         "03000000:1\n"
                         "[] off\n"
                         "[a[b]\n");
    ASSERT_EQ(cheats.size(), 6u);
    EXPECT_EQ(cheats[0].name, "Unnamed");
    EXPECT_TRUE(cheats[0].enabled);
    EXPECT_EQ(cheats[0].device, Device::Raw);
    // The two hex digits of "63" make a one-byte write, and both patches land in the first cheat.
    EXPECT_EQ(ops_of(cheats[0]), (std::vector<ops::Op>{ops::Write{1, 0x02000000, 0x63}, ops::Write{1, 0x02000001, 0x64}}));
    EXPECT_EQ(cheats[1].name, "Max HP");
    EXPECT_TRUE(cheats[1].enabled);
    EXPECT_EQ(cheats[1].device, Device::Raw);
    EXPECT_TRUE(ops_of(cheats[1]).empty());
    EXPECT_EQ(cheats[2].name, "x");
    EXPECT_FALSE(cheats[2].enabled);
    EXPECT_EQ(cheats[2].device, Device::Gsa);
    EXPECT_EQ(cheats[3].device, Device::Raw);
    EXPECT_EQ(ops_of(cheats[3]).size(), 1u);
    // "[]" gives an empty name, not "Unnamed", which applies only to patches before any header.
    EXPECT_EQ(cheats[4].name, "");
    EXPECT_FALSE(cheats[4].enabled);
    // The name ends at the first "]", so "[a[b]" keeps its inner "[", while "[a]b]" in
    // HeaderErrors leaves "b]" as a bad token.
    EXPECT_EQ(cheats[5].name, "a[b");
}

TEST(CheatText, HeaderErrors) {
    const std::string tags = "raw, gs, gg, cb, gsa, gsa-raw, par3, par3-raw, ards";
    struct Case {
        const char* text;
        std::string message;
    } cases[] = {
        {"[x", "line 1: a cheat name needs a closing \"]\""},
        {"[x] on on", "line 1: \"on\" or \"off\" can appear only once"},
        {"[x] on OFF", "line 1: \"on\" or \"off\" can appear only once"},
        {"[x] gsa GSA", "line 1: a cheat has one device; found both \"gsa\" and \"gsa\""},
        {"[x] par3 gsa-raw", "line 1: a cheat has one device; found both \"par3\" and \"gsa-raw\""},
        {"[a]b]", "line 1: expected \"on\", \"off\" or a device tag (" + tags + "), found \"b]\""},
        {"[x] on # note", "line 1: expected \"on\", \"off\" or a device tag (" + tags + "), found \"#\""},
        {"\n\n[x] \"odd\"", "line 3: expected \"on\", \"off\" or a device tag (" + tags + "), found \"\\\"odd\\\"\""},
        // A header error wins over bad codes earlier in the text.
        {"[a]\nnonsense\n# c\n[b] sometimes", "line 4: expected \"on\", \"off\" or a device tag (" + tags + "), found \"sometimes\""},
        {"[x] gs\n01FF34C1", "line 1 (GameShark): this device is for the Game Boy / Game Boy Color"},
        {"[x] ards\n", "line 1 (Action Replay DS): this device is for the Nintendo DS"},
    };
    // Every case parses as GBA, so the GB-only "gs" and DS-only "ards" tags are rejected even when
    // codes follow or none do.
    for (const auto& c : cases) EXPECT_EQ(failed(System::Gba, c.text).message(), c.message) << c.text;
}

TEST(CheatText, LinesCountBlankAndCommentLinesAndCrLf) {
    for (const char* eol : {"\n", "\r\n"}) {
        std::string text = std::string("# c") + eol + eol + "[a] gsa-raw" + eol + "22000100 0000ABCD" + eol + eol +
                           "zz" + eol;
        EXPECT_EQ(failed(System::Gba, text).message(), "line 6 (GameShark Advance (unencrypted)): not a code: \"zz\"")
            << (eol[0] == '\r' ? "crlf" : "lf");
    }
    // A carriage return without a line feed is an ordinary character.
    auto lines = emu_cheats::cht::lines("a\rb\r\nc\n");
    // Only "\n" splits lines, a trailing "\n" adds no empty line, and an empty line between two
    // others is kept.
    EXPECT_EQ(lines, (std::vector<std::string_view>{"a\rb", "c"}));
    EXPECT_EQ(emu_cheats::cht::lines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
    // Trimming removes Unicode white space such as U+3000 and U+00A0 at the ends, but keeps the
    // space between x and y.
    EXPECT_EQ(emu_cheats::cht::trim("\u3000 x y\u00A0\t"), "x y");
    // A lone byte that is not UTF-8 is kept, never taken for white space.
    EXPECT_EQ(emu_cheats::cht::trim("\xA0x\x85"), "\xA0x\x85");
}

// A value's width follows its digit count: "63" gives 1 byte, "0063" 2, "00063" 4. An address may
// have a "+" sign, spaces around it and leading zeros, but no "0x" prefix and nothing past 32 bits
// ("100000000").
TEST(CheatText, RawPatches) {
    struct Case {
        const char* text;
        std::optional<ops::Op> op;
        std::string message;
    } cases[] = {
        {"02000000:63", ops::Write{1, 0x02000000, 0x63}, ""},
        {"02000000:0063", ops::Write{2, 0x02000000, 0x63}, ""},
        {"02000000:00063", ops::Write{4, 0x02000000, 0x63}, ""},
        {" +2000000 : FFFFFFFF ", ops::Write{4, 0x02000000, 0xFFFFFFFF}, ""},
        {"0000000002000000:1", ops::Write{1, 0x02000000, 1}, ""},
        {"02000000:123456789", {}, "a value has 1 to 8 hex digits: \"123456789\""},
        {"02000000:", {}, "a value has 1 to 8 hex digits: \"\""},
        {"0x02000000:1", {}, "not a hex number: \"0x02000000\""},
        {"100000000:1", {}, "not a hex number: \"100000000\""},
        {":1", {}, "not a hex number: \"\""},
        {"+:1", {}, "not a hex number: \"+\""},
        {"-1:1", {}, "not a hex number: \"-1\""},
        {"2000000:g", {}, "not a hex number: \"g\""},
        {"2000000", {}, "not an ADDRESS:VALUE patch: \"2000000\""},
    };
    for (const auto& c : cases) {
        auto r = emu_cheats::raw::patch(c.text);
        if (c.op) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *c.op) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.message) << c.text;
        }
    }
    EXPECT_EQ(failed(System::Gb, "[x] raw\n\nC000:01\nC000\n").message(), "line 4 (raw patch): not an ADDRESS:VALUE patch: \"C000\"");
    // Raw patches suit every system, RPG Maker and 3DS included.
    for (System s : {System::RpgMaker, System::N3ds, System::Nds}) {
        auto cheats = parsed(s, "[x]\n1000:FF\n");
        ASSERT_EQ(cheats.size(), 1u);
        EXPECT_EQ(cheats[0].device, Device::Raw);
    }
    EXPECT_EQ(failed(System::RpgMaker, "[x]\n1000:FF\n0100FF10\n").message(), "line 3: RPG Maker games take no cheat codes");
    EXPECT_EQ(failed(System::N3ds, "[x]\n0100FF10\n").message(), "line 2: 3DS games take no cheat codes");
}

TEST(CheatText, Tokenising) {
    using emu_cheats::Item;
    auto items = [](std::vector<emu_cheats::CodeLine> lines) { return emu_cheats::items(lines, Device::Gsa); };
    auto split = items({{3, "02000000"}, {4, "00000063 12345678 9ABCDEF0"}, {5, "2000000:1"}, {6, "0200 0000 0000 0063"}});
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(*split, (std::vector<Item>{{3, uint64_t(0x0200000000000063)},
                                         {4, uint64_t(0x123456789ABCDEF0)},
                                         {5, ops::Op(ops::Write{1, 0x2000000, 1})},
                                         {6, uint64_t(0x0200000000000063)}}));

    struct Case {
        std::vector<emu_cheats::CodeLine> lines;
        std::string message;
    } cases[] = {
        {{{2, "02000000 0000006"}, {3, "02000000:1"}}, "line 2 (GameShark Advance): a code has 16 hex digits; this one has 15"},
        {{{2, "0200"}, {3, "0000 0000"}}, "line 2 (GameShark Advance): a code has 16 hex digits; this one has 12"},
        {{{7, "02000000 00000063 # lives"}}, "line 7 (GameShark Advance): not a code: \"02000000 00000063 # lives\""},
        {{{8, "2000000:123456789"}}, "line 8 (GameShark Advance): a value has 1 to 8 hex digits: \"123456789\""},
    };
    for (const auto& c : cases) {
        auto r = items(c.lines);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Spaces and tabs are dropped and letter case is kept. All-space input gives an empty string,
    // while a non-hex character such as "x" gives nullopt.
    EXPECT_EQ(emu_cheats::codes::hex_digits(" 0a B\tc "), "0aBc");
    EXPECT_EQ(emu_cheats::codes::hex_digits("   "), "");
    EXPECT_EQ(emu_cheats::codes::hex_digits("0x1"), std::nullopt);
}

TEST(CheatText, DeviceDetection) {
    struct Case {
        System system;
        const char* codes;
        std::optional<Device> device;
        std::string message;
    } cases[] = {
        {System::Gb, "01FF34C1", Device::Gs, ""},
        {System::Gb, "01A-B2C\nC000:01", Device::Gg, ""},
        {System::Gb, "C000:01", Device::Raw, ""},
        {System::Nds, "02000000 00000063", Device::Ards, ""},
        {System::Gba, "32000000 0063", Device::Cb, ""},
        {System::Gba, "32000000 0063\n32000001 0064 82000002 0065", Device::Cb, ""},
        {System::Gba, "22000100 0000ABCD", Device::GsaRaw, ""},
        {System::Gba, "42000000 00000001", {}, "line 2: these codes don't look like GameShark Advance or Pro Action Replay v3 codes, encrypted or not; check them, or add a device tag to read them as one (gsa, par3, gsa-raw, par3-raw)"},
        // 48 digits: a multiple of both 12 and 16.
        {System::Gba, "320000000063 320000010064 320000000063 320000010064", {}, "line 2: these codes could be CodeBreaker (12 digits each) or GameShark Advance or Action Replay (16 digits each); add a device tag after the name, such as \"[name] cb\" or \"[name] gsa\""},
        {System::Gba, "1234567", {}, "line 2: not a CodeBreaker code (XXXXXXXX YYYY), a GameShark Advance or Action Replay code (XXXXXXXX YYYYYYYY) or a raw ADDRESS:VALUE patch"},
        {System::Gba, "2000000:1\n12 34", {}, "line 3: not a CodeBreaker code (XXXXXXXX YYYY), a GameShark Advance or Action Replay code (XXXXXXXX YYYYYYYY) or a raw ADDRESS:VALUE patch"},
        {System::Gba, "02000000 00000063 # lives", {}, "line 2: not a code: \"02000000 00000063 # lives\""},
        // 12 digits then 4: neither all 12 nor all 16, 16 in all.
        {System::Gba, "22000100 0000\nABCD\n2000000:1", Device::GsaRaw, ""},
        {System::Gba, "22000100 0000\nABCD 1\n2000000:1", {}, "line 2: not a CodeBreaker code (XXXXXXXX YYYY), a GameShark Advance or Action Replay code (XXXXXXXX YYYYYYYY) or a raw ADDRESS:VALUE patch"},
        {System::Gba, "22000100 0000\nABCD\n2000000:123456789", {}, "line 4 (GameShark Advance): a value has 1 to 8 hex digits: \"123456789\""},
    };
    for (const auto& c : cases) {
        std::string text = std::string("[x]\n") + c.codes + "\n";
        auto r = emu_cheats::parse(c.system, text);
        if (c.device) {
            ASSERT_TRUE(r) << c.codes << ": " << r.error().message();
            // Worked choices: on GB, "01FF34C1" picks Gs, a dashed code picks Gg, and only patches
            // pick Raw. On GBA, 12 digits pick Cb, and the 36 digits of the second Cb case are a
            // multiple of 12 but not of 16.
            EXPECT_EQ((*r)[0].device, *c.device) << c.codes;
        } else {
            ASSERT_FALSE(r) << c.codes;
            EXPECT_EQ(r.error().message(), c.message) << c.codes;
        }
    }
}

TEST(CheatText, RomPatchesOfEnabledCheats) {
    // Three cheats: an enabled Game Genie code, a disabled nine-character one, and an enabled raw
    // patch.
    auto cheats = parsed(System::Gb, "[a] gg\n01A-B2C\n[b] gg off\n0FF-13E-2A2\n[c]\nC000:01\n");
    ASSERT_EQ(cheats.size(), 3u);
    auto patches = emu_cheats::rom_patches(cheats);
    ASSERT_EQ(patches.size(), 1u);
    // Only the enabled Game Genie cheat yields a ROM patch; its six-character code carries no
    // compare value, so the third field is nullopt.
    EXPECT_EQ(patches[0], (emu_core::RomPatch{0x3AB2, 0x01, std::nullopt}));
    cheats[1].enabled = true;
    // Turning on the second Game Genie cheat adds its patch, and the raw cheat still adds none.
    EXPECT_EQ(emu_cheats::rom_patches(cheats).size(), 2u);
    auto ards = parsed(System::Nds, "[x]\n02000000 00000001\n");
    // ARDS codes on the DS give no ROM patches.
    EXPECT_TRUE(emu_cheats::rom_patches(ards).empty());
}
