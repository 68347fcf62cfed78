/*
 * Converts the settings' enum values to the names settings.toml uses and back, through fixed name
 * tables whose positions equal the enum numbers. Writing a value outside its table gives a
 * fallback name instead of failing. Reading is an exact, case-sensitive match that gives none for
 * an unknown name, plus the older "pixel-art" alias for pictures.
 */
#include "settings/vocab.hpp"

#include <array>

namespace {

// Linear search that gives the index of the first equal name, or none when no entry matches.
template <size_t N>
std::optional<size_t> find_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

// Each table's order must match its enum's numbering, because a found index is cast straight to
// the enum.
constexpr std::array<std::string_view, 4> kArrangements = {"vertical", "horizontal", "single", "hybrid"};
constexpr std::array<std::string_view, 5> kAccents = {"blue", "teal", "green", "gold", "violet"};
constexpr std::array<std::string_view, 6> kPictures = {"auto", "sharp-pixels", "smooth",
                                                       "rounded-pixels", "lcd-grid", "scanlines"};
constexpr std::array<std::string_view, 4> kThinking = {"off", "low", "medium", "high"};
constexpr std::array<std::string_view, 7> kIcons = {"classic", "night", "ink", "chalk",
                                                    "blueprint", "ember", "founder"};
// Palette numbers are positions here: for example "up+a" is 6 and "down+b" is 11.
constexpr std::array<std::string_view, 12> kPalettes = {"right",   "left",   "up",   "down",
                                                        "right+a", "left+a", "up+a", "down+a",
                                                        "right+b", "left+b", "up+b", "down+b"};

}  // namespace

namespace kivrel::layout {

std::string_view name(Arrangement a) {
    auto i = static_cast<size_t>(a);
    // An out-of-range value is written as the first name, "vertical".
    return i < kArrangements.size() ? kArrangements[i] : kArrangements[0];
}

std::optional<Arrangement> arrangement_from_name(std::string_view n) {
    if (auto i = find_name(kArrangements, n)) return static_cast<Arrangement>(*i);
    return std::nullopt;
}

// Masking with 3 keeps any byte to a quarter-turn count, so Cw270 (3) gives 270 and a stray 5
// gives 90.
uint16_t degrees(Rotation r) { return static_cast<uint16_t>((static_cast<unsigned>(r) & 3) * 90); }

// Only these four exact values are accepted; 360 or 45 gives none.
std::optional<Rotation> rotation_from_degrees(uint32_t d) {
    switch (d) {
        case 0: return Rotation::Upright;
        case 90: return Rotation::Cw90;
        case 180: return Rotation::Cw180;
        case 270: return Rotation::Cw270;
        default: return std::nullopt;
    }
}

}  // namespace kivrel::layout

namespace kivrel::theme {

std::string_view name(Accent a) {
    auto i = static_cast<size_t>(a);
    return i < kAccents.size() ? kAccents[i] : kAccents[0];
}

std::optional<Accent> accent_from_name(std::string_view n) {
    if (auto i = find_name(kAccents, n)) return static_cast<Accent>(*i);
    return std::nullopt;
}

}  // namespace kivrel::theme

namespace kivrel::settings {

std::string_view name(PictureStyle p) {
    auto i = static_cast<size_t>(p);
    // Unlike the other tables, the fallback here is the last name, "scanlines".
    return i < kPictures.size() ? kPictures[i] : kPictures.back();
}

std::optional<PictureStyle> picture_from_name(std::string_view n) {
    if (auto i = find_name(kPictures, n)) return static_cast<PictureStyle>(*i);
    // Only reading knows the alias; name() writes "rounded-pixels", so the next save replaces it.
    if (n == "pixel-art") return PictureStyle::RoundedPixels;
    return std::nullopt;
}

std::string_view name(Thinking t) {
    auto i = static_cast<size_t>(t);
    // The fallback is "low", index 1.
    return i < kThinking.size() ? kThinking[i] : kThinking[1];
}

std::optional<Thinking> thinking_from_name(std::string_view n) {
    if (auto i = find_name(kThinking, n)) return static_cast<Thinking>(*i);
    return std::nullopt;
}

std::string_view name(AppIcon icon) {
    auto i = static_cast<size_t>(icon);
    return i < kIcons.size() ? kIcons[i] : kIcons[0];
}

std::optional<AppIcon> app_icon_from_name(std::string_view n) {
    if (auto i = find_name(kIcons, n)) return static_cast<AppIcon>(*i);
    return std::nullopt;
}

// Numbers from 12 up give an empty view.
std::string_view palette_name(uint8_t n) { return n < kPalettes.size() ? kPalettes[n] : std::string_view(); }

std::string_view name(DmgColors c) {
    if (c.kind == DmgColors::Kind::Grey) return "grey";
    // A palette number past the table falls through to "game-boy-color".
    if (c.kind == DmgColors::Kind::Palette && c.palette < kPalettes.size()) return kPalettes[c.palette];
    return "game-boy-color";
}

std::optional<DmgColors> dmg_colors_from_name(std::string_view n) {
    if (n == "grey") return DmgColors::grey();
    if (n == "game-boy-color") return DmgColors::game_boy_color();
    if (auto i = find_name(kPalettes, n)) return DmgColors::of_palette(static_cast<uint8_t>(*i));
    return std::nullopt;
}

}  // namespace kivrel::settings
