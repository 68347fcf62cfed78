/*
 * Tests Result: a value or an error built with err, value_or as a fallback, and the void form that
 * uses ok. It also checks that a move-only value can be taken out, and that value and error keep
 * apart when both have the same type.
 */
#include "emu_core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using emu_core::err;
using emu_core::Result;

namespace {
// Doubles a value of zero or more, and gives an error for a negative.
Result<int, std::string> parse(int v) {
    if (v < 0) return err(std::string("negative"));
    return v * 2;
}
Result<void, std::string> check(bool good) {
    if (!good) return err("bad");
    return emu_core::ok;
}
}  // namespace

TEST(Result, ValuesAndErrors) {
    auto a = parse(4);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, 8);
    EXPECT_EQ(a.value_or(0), 8);
    auto b = parse(-1);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "negative");
    EXPECT_EQ(b.value_or(7), 7);
    EXPECT_TRUE(check(true));
    ASSERT_FALSE(check(false));
    EXPECT_EQ(check(false).error(), "bad");
}

TEST(Result, MoveOnlyValuesAndSameTypes) {
    Result<std::unique_ptr<int>, std::string> p = std::make_unique<int>(5);
    // Moving the Result lets value() hand over the unique_ptr.
    std::unique_ptr<int> taken = std::move(p).value();
    EXPECT_EQ(*taken, 5);
    // Value and error of one type stay apart.
    Result<std::string, std::string> v = std::string("value");
    // Only the err wrapper puts the string on the error side; a bare string of the same type
    // becomes the value.
    Result<std::string, std::string> e = err(std::string("error"));
    EXPECT_TRUE(v.ok());
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "error");
}
