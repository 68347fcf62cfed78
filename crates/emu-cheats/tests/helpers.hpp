/*
 * Test helpers that parse cheat text and unwrap the result. When the outcome is not what the test
 * expects, they record a non-fatal gtest failure and return an empty value so the test can go on.
 * parsed expects success, failed expects failure, ops_of takes the operation list out of a cheat,
 * and single chains parsed and ops_of for a text holding one cheat.
 */
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "emu_cheats/cheats.hpp"

namespace emu_cheats {
// Lets gtest print a ParseError by its message when an assertion on one fails.
inline void PrintTo(const ParseError& e, std::ostream* os) { *os << e.message(); }
}  // namespace emu_cheats

namespace test {

using emu_cheats::Cheat;
using emu_cheats::ParseError;
using emu_core::System;
namespace ops = emu_cheats::ops;
using Device = emu_cheats::device::Device;

inline std::vector<Cheat> parsed(System system, std::string_view text) {
    auto r = emu_cheats::parse(system, text);
    EXPECT_TRUE(r) << text << "\n-> " << (r ? "" : r.error().message());
    return r ? *r : std::vector<Cheat>{};
}

inline ParseError failed(System system, std::string_view text) {
    auto r = emu_cheats::parse(system, text);
    EXPECT_FALSE(r) << text;
    // A parse that unexpectedly succeeded yields a default ParseError, so callers can still call
    // message() on it.
    return r ? ParseError{} : r.error();
}

inline std::vector<ops::Op> ops_of(const Cheat& c) {
    const auto* code = std::get_if<emu_cheats::CheatCode::Ops>(&c.code.value);
    EXPECT_TRUE(code);
    return code ? code->ops : std::vector<ops::Op>{};
}

// The one cheat's operations of a text that must parse to exactly one cheat.
inline std::vector<ops::Op> single(System system, std::string_view text) {
    auto cheats = parsed(system, text);
    EXPECT_EQ(cheats.size(), 1u) << text;
    return cheats.empty() ? std::vector<ops::Op>{} : ops_of(cheats[0]);
}

}  // namespace test
