// Addresses typed into the debugger window.

#include <gtest/gtest.h>

#include "memory_viewer/memory_viewer.hpp"

namespace {

// Table of typed text and the value expected; nullopt means the text is rejected.
TEST(MemoryViewer, ParseAddress) {
    struct Row {
        const char* text;
        std::optional<uint32_t> value;
    };
    // The rows show: whitespace around the text is trimmed, digits are always hex, at most one 0x,
    // $ or + prefix is taken (0x+ together works), leading zeros are unlimited, and values above
    // 32 bits, a minus sign, inner spaces or no digits are all rejected.
    const Row rows[] = {
        {"  0x2000000 ", 0x02000000}, {"$FF", 0xFF},          {"+1f", 0x1F},          {"0x", std::nullopt},
        {"100000000", std::nullopt},  {"000000001", 1},       {"-1", std::nullopt},   {"0XfFfFfFfF", 0xFFFFFFFF},
        {"", std::nullopt},           {"$", std::nullopt},    {"0x+10", 0x10},        {"++1", std::nullopt},
        {"0x$1", std::nullopt},       {"12 34", std::nullopt}, {"\t0400\n", 0x400},   {"g", std::nullopt},
        {"0000000000000000FF", 0xFF},
    };
    // Each failure prints the text, so the row at fault is named.
    for (const auto& r : rows) EXPECT_EQ(kivrel::memory_viewer::parse_address(r.text), r.value) << r.text;
}

}  // namespace
