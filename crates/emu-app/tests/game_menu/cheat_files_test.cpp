// Switching one cheat by rewriting its "[name]" line, and the template of a new cheat file.

#include <gtest/gtest.h>

#include "emu_cheats/cheats.hpp"
#include "game/cheats.hpp"

using namespace kivrel::game::cheat_files;

// The bracketed name is kept. Any on or off word, in any case, is dropped, and the other words
// after the name are kept, joined by single spaces. Switching off appends "off". A line whose name
// has no closing bracket comes back unchanged. Leading indentation is kept.
TEST(CheatHeader, OnAndOffWordsAreRewritten) {
    struct Case {
        const char* line;
        bool on;
        const char* out;
    } cases[] = {
        {"[Infinite HP] on gs", false, "[Infinite HP] gs off"},
        {"[Infinite HP] gs off", true, "[Infinite HP] gs"},
        {"[Max money]  OFF", true, "[Max money]"},
        {"[Speed] ON par3", false, "[Speed] par3 off"},
        {"[Speed] par3 off", true, "[Speed] par3"},
        {"  [Indented]\tOff  ards", false, "  [Indented] ards off"},
        {"[Broken name", false, "[Broken name"},
        {"[A] b] off", true, "[A] b]"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_header(c.line, c.on), c.out) << c.line;
}

// CRLF endings become LF. The third argument picks the cheat by position. When the text has no
// final newline, none is added.
TEST(CheatSwitch, LineEndsAreNormalisedAndTheFinalNewlineKept) {
    std::string crlf = "# mine\r\n[One]\r\n01234567:12\r\n[Two] off\r\n01234568:34\r\n";
    auto out = switch_cheat(crlf, 2, 1, true);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, "# mine\n[One]\n01234567:12\n[Two]\n01234568:34\n");

    auto last = switch_cheat("[One]\n01234567:12", 1, 0, false);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(*last, "[One] off\n01234567:12");
}

// Position 0 is the unnamed codes before the first header, which have no line to rewrite, so
// switching them fails; position 1 is [Named].
TEST(CheatSwitch, CodesBeforeAnyNameCannotBeSwitched) {
    std::string text = "01234567:12\n[Named]\n01234568:34\n";
    auto first = switch_cheat(text, 2, 0, false);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), "Give these codes a [name] line to switch them here");
    auto second = switch_cheat(text, 2, 1, false);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, "01234567:12\n[Named] off\n01234568:34\n");
}

// The template should parse as an empty cheat list for each of the three systems.
TEST(CheatTemplate, EighteenCommentLinesAndNoCheat) {
    auto t = std::string(cheat_template());
    auto all = lines(t);
    ASSERT_EQ(all.size(), 18u);
    for (auto l : all) EXPECT_EQ(l.substr(0, 1), "#");
    EXPECT_EQ(t.back(), '\n');
    for (auto system : {emu_core::System::Gb, emu_core::System::Gba, emu_core::System::Nds}) {
        auto parsed = emu_cheats::parse(system, t);
        ASSERT_TRUE(parsed.ok());
        EXPECT_TRUE(parsed->empty());
    }
}
