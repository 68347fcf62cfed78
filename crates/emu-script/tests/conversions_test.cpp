// Argument conversions, how values show in messages, colours, cutting and failure texts.

#include <gtest/gtest.h>

#include "emu_script/api.hpp"
#include "emu_script/draw.hpp"
#include "emu_script/error.hpp"
#include "fake_core.hpp"

namespace {

using fake::line;

// The detail of a failed call made straight from pcall (so without a location).
std::string refusal(const std::string& function, const std::string& args) {
    // pcall returns false and the message. select(2, ...) prints just the message, and line
    // returns that one logged line.
    return line("print(select(2, pcall(" + function + ", " + args + ")))");
}

// emu.on_frame wants a function, so each value is refused and shown in the message. Floats use
// fixed notation, strings are quoted and escaped, and the lone 0xFF byte in the last string case
// becomes U+FFFD before the é.
TEST(Conversions, ValuesShowInMessages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nil", "nil"},
        {"true", "boolean"},
        {"false", "boolean"},
        {"-42", "-42"},
        {"3.0", "3"},
        {"1e20", "100000000000000000000"},
        {"0.1", "0.1"},
        {"-0.0", "-0"},
        {"1/0", "inf"},
        {"-1/0", "-inf"},
        {"0/0", "NaN"},
        {"1e-7", "0.0000001"},
        {"'say \"hi\"\\\\'", "\"say \\\"hi\\\"\\\\\""},
        {"'a\\n\\r\\t\\0b'", "\"a\\n\\r\\t\\0b\""},
        {"'\\27x\\127'", "\"\\u{1b}x\\u{7f}\""},
        {"'\\255é'", "\"\xEF\xBF\xBD\xC3\xA9\""},
        {"{}", "table"},
        {"coroutine.create(print)", "thread"},
    };
    for (const auto& [value, shown] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(refusal("emu.on_frame", value), "emu.on_frame: give a function to call, not " + shown);
    }
    // A function passed where a table is wanted shows as "function".
    EXPECT_EQ(refusal("joypad.set", "print"), "joypad.set: give a table of buttons, such as {a = true}, not function");
}

TEST(Conversions, Addresses) {
    const std::string detail = "memory.read_u8: the address must be a whole number from 0 to 0xFFFFFFFF, not ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"4294967295", "0"},
        {"256.0", "0"},
        {"-0.0", "0"},
        {"4294967296", detail + "4294967296"},
        {"-1", detail + "-1"},
        {"1.5", detail + "1.5"},
        {"'16'", detail + "\"16\""},
        {"1e16", detail + "10000000000000000"},
    };
    for (const auto& [value, answer] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(refusal("memory.read_u8", value), answer);
    }
}

TEST(Conversions, NumberedThings) {
    // Two CPUs on the fake core: nil and whole numbers 1 and 2 pass.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nil", "0"},          {"2.0", "0"},
        {"0", "memory.read_u8: the CPU must be 1 to 2, not 0"},
        {"2.5", "memory.read_u8: the CPU must be 1 to 2, not 2.5"},
        {"'1'", "memory.read_u8: the CPU must be 1 to 2, not \"1\""},
    };
    for (const auto& [value, answer] : cases) {
        SCOPED_TRACE(value);
        // The CPU is the second argument, after address 0.
        EXPECT_EQ(refusal("memory.read_u8", "0, " + value), answer);
    }
}

// Coordinates are rounded down, so 3.7 becomes 3 and -0.5 becomes -1, and clamped to ±1000000. NaN
// and infinities are refused.
TEST(Conversions, Coordinates) {
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"3.7", 3}, {"-0.5", -1}, {"5000000", 1000000}, {"-5e6", -1000000}, {"7", 7}, {"math.maxinteger", 1000000},
    };
    for (const auto& [value, x] : cases) {
        SCOPED_TRACE(value);
        fake::Driver d;
        ASSERT_TRUE(d.start("gui.text(" + value + ", 0, '')"));
        ASSERT_EQ(d.last.draws.size(), 1u);
        EXPECT_EQ(std::get<emu_script::draw::Text>(d.last.draws[0]).x, x);
    }
    EXPECT_EQ(refusal("gui.text", "0/0, 0"), "gui.text: x must be a number, not NaN");
    EXPECT_EQ(refusal("gui.text", "0, 1/0"), "gui.text: y must be a number, not inf");
    EXPECT_EQ(refusal("gui.text", "'1', 0"), "gui.text: x must be a number, not \"1\"");
}

// nil gives opaque white and false gives transparent. A number with a zero top byte gets full
// alpha, so 0 is opaque black, while a nonzero top byte is kept. "#RRGGBBAA" moves the alpha to
// the top byte, and colour names ignore case.
TEST(Conversions, Colours) {
    const std::vector<std::pair<std::string, uint32_t>> accepted = {
        {"nil", 0xFFFFFFFF},     {"false", 0},          {"0", 0xFF000000},         {"0x00FF0000", 0xFFFF0000},
        {"0x80FF0000", 0x80FF0000}, {"0xFFFFFFFF", 0xFFFFFFFF}, {"255.0", 0xFF0000FF}, {"'#ff000080'", 0x80FF0000},
        {"'#00FF00'", 0xFF00FF00}, {"'RED'", 0xFFFF0000}, {"'Grey'", 0xFF808080},  {"'none'", 0},
        {"'orange'", 0xFFFFA500},
    };
    for (const auto& [value, colour] : accepted) {
        SCOPED_TRACE(value);
        fake::Driver d;
        ASSERT_TRUE(d.start("gui.text(0, 0, '', " + value + ")"));
        ASSERT_EQ(d.last.draws.size(), 1u);
        EXPECT_EQ(std::get<emu_script::draw::Text>(d.last.draws[0]).colour, colour);
    }
    const std::string give = " is not a colour; give 0xRRGGBB, 0xAARRGGBB, \"#RRGGBBAA\" or a name such as \"red\"";
    // Booleans other than false, negatives, values above 32 bits, fractions, short hex forms and
    // names with spaces are all refused.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"true", "boolean"}, {"-1", "-1"}, {"0x100000000", "4294967296"}, {"0.5", "0.5"},
        {"'#f00'", "\"#f00\""}, {"' red'", "\" red\""}, {"{}", "table"},
    };
    for (const auto& [value, shown] : refused) {
        SCOPED_TRACE(value);
        EXPECT_EQ(refusal("gui.text", "0, 0, '', " + value), "gui.text: " + shown + give);
    }
}

TEST(Conversions, ColourTexts) {
    using emu_script::draw::Color;
    // Only six or eight hex digits after "#" are accepted, in either case. Names ignore case but
    // refuse extra characters, so "purple " and "redd" fail.
    EXPECT_EQ(Color::parse("#123456"), 0xFF123456u);
    EXPECT_EQ(Color::parse("#12345678"), 0x78123456u);
    EXPECT_EQ(Color::parse("#AbCdEf"), 0xFFABCDEFu);
    for (const char* bad : {"#", "#fff", "#fffff", "#ff00zz", "#1234567", "#123456789", "purple ", "", "redd"})
        EXPECT_EQ(Color::parse(bad), std::nullopt) << bad;
    EXPECT_EQ(Color::parse("MAGENTA"), 0xFFFF00FFu);
    EXPECT_EQ(Color::parse("clear"), 0u);
}

TEST(Conversions, CuttingCountsCharacters) {
    using emu_script::api::cut;
    std::string exact;
    // Each ж is two bytes, so this text is 512 bytes but exactly 256 characters and stays uncut.
    for (int i = 0; i < 256; ++i) exact += "ж";
    EXPECT_EQ(cut(exact, 256), exact);
    EXPECT_EQ(cut(exact + "x", 256), exact + "…");
    EXPECT_EQ(cut("abc", 2), "ab…");
    EXPECT_EQ(cut("", 0), "");
    // A lead byte cut short by a following ASCII byte, or by the end of the text, gives one
    // U+FFFD.
    EXPECT_EQ(emu_script::api::lossy_utf8("a\xC3(b\xE2\x82"), "a\xEF\xBF\xBD(b\xEF\xBF\xBD");
    EXPECT_EQ(emu_script::api::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

TEST(Conversions, FailureTexts) {
    using emu_script::error::Error;
    using Kind = Error::Kind;
    // The runtime error is shared so that the Wrapped and BadArgument cases can hold it as their
    // inner error.
    auto runtime = std::make_shared<const Error>(Error{Kind::Runtime, "t.lua:3: boom\nstack traceback:\n\t[C]: in ?"});
    // Runtime text keeps only its first line, dropping the traceback. A Memory error always gets
    // the fixed budget text. Wrapped shows its inner error, and BadArgument prefixes the argument
    // number.
    const std::vector<std::pair<Error, std::string>> cases = {
        {Error{Kind::Syntax, "t.lua:1: unexpected symbol near '='"}, "t.lua:1: unexpected symbol near '='"},
        {*runtime, "t.lua:3: boom"},
        {Error{Kind::Memory, "not enough memory"}, "the script needed more than 64 MiB of memory"},
        {Error{Kind::Wrapped, "", 0, runtime}, "t.lua:3: boom"},
        {Error{Kind::BadArgument, "", 2, runtime}, "bad argument #2: t.lua:3: boom"},
        {Error{Kind::Other, "something else"}, "something else"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(emu_script::error::message(error), text);
}

}  // namespace
