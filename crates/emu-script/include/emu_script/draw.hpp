#pragma once
// Draw commands a script queues for the overlay over the game's screens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace emu_script::draw {

// A line of text; x, y is its top-left corner in the screen's pixels.
struct Text {
    std::string text;  // at most 256 characters, then "…"
    uint32_t screen = 0;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t colour = 0xFFFFFFFF;  // 0xAARRGGBB
    bool operator==(const Text&) const = default;
};

// A rectangle painted with fill and a one-pixel border in outline (alpha 0: not painted).
struct Box {
    uint32_t screen = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 1;
    int32_t height = 1;
    uint32_t fill = 0;
    uint32_t outline = 0xFFFFFFFF;
    bool operator==(const Box&) const = default;
};

using Draw = std::variant<Text, Box>;

struct Color {
    // "#RRGGBB", "#RRGGBBAA" or one of the colour names (ASCII case ignored) as 0xAARRGGBB.
    static std::optional<uint32_t> parse(std::string_view text);
};

}  // namespace emu_script::draw
