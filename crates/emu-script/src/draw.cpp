/*
 * Parses a script's colour text into 0xAARRGGBB, either from hex digits after '#' or from a fixed
 * table of names.
 */
#include "emu_script/draw.hpp"

#include <array>
#include <utility>

namespace emu_script::draw {

namespace {

constexpr std::array<std::pair<std::string_view, uint32_t>, 14> NAMES{{
    {"white", 0xFFFFFFFF},  {"black", 0xFF000000},   {"red", 0xFFFF0000},    {"green", 0xFF00FF00},
    {"blue", 0xFF0000FF},   {"yellow", 0xFFFFFF00},  {"cyan", 0xFF00FFFF},   {"magenta", 0xFFFF00FF},
    {"orange", 0xFFFFA500}, {"purple", 0xFF800080},  {"gray", 0xFF808080},   {"grey", 0xFF808080},
    {"clear", 0x00000000},  {"none", 0x00000000},
}};

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<uint32_t> Color::parse(std::string_view text) {
    // Every character after '#' must be a hex digit. Only a length of 7 or 9 is accepted
    // afterwards, which also rules out digit counts that would overflow v.
    if (!text.empty() && text[0] == '#') {
        uint32_t v = 0;
        for (char c : text.substr(1)) {
            int d = hex(c);
            if (d < 0) return std::nullopt;
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        if (text.size() == 7) return 0xFF000000u | v;
        // Moves the trailing alpha to the top: "#FF000080" gives v = 0xFF000080, which becomes
        // 0x80FF0000.
        if (text.size() == 9) return (v >> 8) | (v << 24);
        return std::nullopt;
    }
    // Names match by length, then character by character, lowering only the input, since every
    // table name is lowercase ASCII.
    for (const auto& [name, value] : NAMES) {
        if (name.size() != text.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) same = lower(text[i]) == name[i];
        if (same) return value;
    }
    return std::nullopt;
}

}  // namespace emu_script::draw
