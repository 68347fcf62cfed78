/*
 * Tests the TOML writing helpers: formatting of numbers, strings, keys, table names and arrays;
 * the Document builder that lays out comments, tables and entries; and quoted, which escapes text
 * for messages rather than for TOML. Several checks parse the written text back with toml++ to
 * confirm that floats, odd keys and odd strings read back exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <toml++/toml.h>

#include "toml_write/toml_write.hpp"

namespace w = kivrel::toml_write;

// float64 writes the shortest decimal that reads back to the same double, always with a decimal
// part, so TOML sees a float. 1e21 and 1e-7 stay plain, while 1e200 and -1.5e-70 switch to
// exponent form; inf, -inf and nan use TOML's spellings. float32 picks the shortest digits for the
// float, so 800.1f gives 800.1, and 16777217.0f, already 16777216 as a float, gives 16777216.0.
TEST(TomlWrite, NumbersAreShortestPlainDecimals) {
    struct Case {
        double value;
        const char* text;
    };
    const Case doubles[] = {
        {2.0, "2.0"},        {0.5, "0.5"},     {0.1, "0.1"},     {3.3, "3.3"},
        {1e21, "1000000000000000000000.0"},    {1e-7, "0.0000001"},
        {-2.5, "-2.5"},      {0.0, "0.0"},     {123456789.125, "123456789.125"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
        {1e200, "1.0e+200"},
        {-1.5e-70, "-1.5e-70"},
    };
    for (const auto& c : doubles) EXPECT_EQ(w::float64(c.value), c.text) << c.text;
    EXPECT_EQ(w::float32(800.1f), "800.1");
    EXPECT_EQ(w::float32(1280.0f), "1280.0");
    EXPECT_EQ(w::float32(0.1f), "0.1");
    EXPECT_EQ(w::float32(16777217.0f), "16777216.0");

    // Every written number reads back as the same value.
    for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-5, 98765.4321, 5e-324, 1.7976931348623157e308}) {
        auto doc = toml::parse("v = " + w::float64(v));
        EXPECT_EQ(doc["v"].value<double>(), v);
    }
}

TEST(TomlWrite, StringsAndKeys) {
    EXPECT_EQ(w::string("plain"), "\"plain\"");
    EXPECT_EQ(w::string("a\"b\\c\nd\te\x01\x7f\u00e9"), "\"a\\\"b\\\\c\\nd\\te\\u0001\\u007F\u00e9\"");
    EXPECT_EQ(w::key("fast_forward"), "fast_forward");
    EXPECT_EQ(w::key("a-b_9"), "a-b_9");
    EXPECT_EQ(w::key("right+a"), "\"right+a\"");
    EXPECT_EQ(w::key(""), "\"\"");
    EXPECT_EQ(w::table_name({"gamepads", "AbC 1"}), "gamepads.\"AbC 1\"");
    EXPECT_EQ(w::array({w::string("k"), w::string("enter")}), "[\"k\", \"enter\"]");

    const std::string odd = "x\"\\\b\f\r\n\t\x1f y";
    auto doc = toml::parse(w::key(odd) + " = " + w::string(odd));
    EXPECT_EQ(doc[odd].value<std::string>(), odd);
}

// Comments get "# ", table headers and [[array tables]] are preceded by a blank line whenever
// something came before them, and an empty table is still written.
TEST(TomlWrite, DocumentLayout) {
    w::Document d;
    d.comment("Header line.");
    d.table("first");
    d.entry("a", w::integer(1));
    d.entry("b", w::boolean(true));
    d.table("second");
    d.array_table("items");
    d.entry("name", w::string("x"));
    EXPECT_EQ(d.text(), "# Header line.\n\n[first]\na = 1\nb = true\n\n[second]\n\n[[items]]\nname = \"x\"\n");

    w::Document plain;
    plain.entry("top", w::integer(-3));
    plain.table("t");
    EXPECT_EQ(plain.text(), "top = -3\n\n[t]\n");
}

TEST(TomlWrite, QuotedForMessages) {
    EXPECT_EQ(w::quoted(""), "\"\"");
    EXPECT_EQ(w::quoted("jump"), "\"jump\"");
    EXPECT_EQ(w::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(w::quoted("\n\r\t"), "\"\\n\\r\\t\"");
    EXPECT_EQ(w::quoted(std::string_view("\0\x1b\x7f", 3)), "\"\\0\\u{1b}\\u{7f}\"");
    EXPECT_EQ(w::quoted("\u00e9\u0085"), "\"\u00e9\\u{85}\"");
}
