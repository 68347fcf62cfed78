#pragma once
// The embedded icon set (stroked 24×24 line drawings tinted by the text colour) and icon elements.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "uifw/app.hpp"

namespace kivrel::icons {

struct Entry {
    std::string_view path;
    std::string_view svg;
};

// The asset source handed to the UI framework.
struct Icons {
    // The 32 entries, in their fixed order.
    static std::span<const Entry> entries();
    // Every path beginning with the prefix, in table order.
    static std::vector<std::string> list(std::string_view prefix);
    // The bytes of the entry at exactly this path; none for any other path.
    static std::optional<std::string_view> load(std::string_view path);
    static uifw::AssetSource source();
};

// An icon the size wide and high, coloured with 0xRRGGBB.
uifw::Svg icon(const char* path, uint32_t color, float size);
// A 28×28 icon button with a 16-pixel ink icon; the caller adds the click handling.
uifw::Div button(const char* id, const char* path);

}  // namespace kivrel::icons
