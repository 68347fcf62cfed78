#pragma once
// The value vocabularies of the settings: screen layout, picture, 3D resolution, Game Boy
// colours, Guide thinking, accent colour and app icon, with the names the settings file uses.
// The layout, picture and theme modules build on these records.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivrel::layout {

enum class Arrangement : uint8_t { Vertical = 0, Horizontal = 1, Single = 2, Hybrid = 3 };
// Clockwise quarter turns.
enum class Rotation : uint8_t { Upright = 0, Cw90 = 1, Cw180 = 2, Cw270 = 3 };

// "vertical", "horizontal", "single", "hybrid".
std::string_view name(Arrangement a);
std::optional<Arrangement> arrangement_from_name(std::string_view name);
// 0, 90, 180, 270.
uint16_t degrees(Rotation r);
std::optional<Rotation> rotation_from_degrees(uint32_t degrees);

// The chosen screen layout.
struct Layout {
    float gap = 0.0f;  // between a console's screens, in native pixels
    Arrangement arrangement = Arrangement::Vertical;
    Rotation rotation = Rotation::Upright;
    bool swapped = false;
    bool operator==(const Layout&) const = default;
};

}  // namespace kivrel::layout

namespace kivrel::picture {

// The resolution DS and 3DS 3D is drawn at: kind 0 follows the display (factor ignored),
// kind 1 is the fixed whole factor (1 is native).
struct Resolution3d {
    static constexpr uint32_t MATCH_DISPLAY = 0;
    static constexpr uint32_t FIXED = 1;
    uint32_t kind = MATCH_DISPLAY;
    uint32_t factor = 1;

    static constexpr Resolution3d match_display() { return {MATCH_DISPLAY, 1}; }
    static constexpr Resolution3d fixed(uint32_t n) { return {FIXED, n}; }
    constexpr bool is_fixed() const { return kind == FIXED; }
    // Kinds equal and, for a fixed factor, factors equal.
    constexpr bool operator==(const Resolution3d& o) const {
        return kind == o.kind && (kind != FIXED || factor == o.factor);
    }
};

}  // namespace kivrel::picture

namespace kivrel::theme {

enum class Accent : uint8_t { Blue = 0, Teal = 1, Green = 2, Gold = 3, Violet = 4 };
// "blue", "teal", "green", "gold", "violet".
std::string_view name(Accent a);
// Exact, case-sensitive match of a name.
std::optional<Accent> accent_from_name(std::string_view name);

}  // namespace kivrel::theme

namespace kivrel::settings {

enum class PictureStyle : uint8_t { Auto = 0, SharpPixels = 1, Smooth = 2, RoundedPixels = 3, LcdGrid = 4, Scanlines = 5 };
// "auto", "sharp-pixels", "smooth", "rounded-pixels", "lcd-grid", "scanlines"; values above
// 5 are named "scanlines".
std::string_view name(PictureStyle p);
// The six names, and the earlier "pixel-art" for rounded pixels.
std::optional<PictureStyle> picture_from_name(std::string_view name);

enum class Thinking : uint8_t { Off = 0, Low = 1, Medium = 2, High = 3 };
std::string_view name(Thinking t);
std::optional<Thinking> thinking_from_name(std::string_view name);

enum class AppIcon : uint8_t { Classic = 0, Night = 1, Ink = 2, Chalk = 3, Blueprint = 4, Ember = 5, Founder = 6 };
std::string_view name(AppIcon i);
std::optional<AppIcon> app_icon_from_name(std::string_view name);

// Colours of monochrome Game Boy games: grey, the Game Boy Color's own choice, or one of
// its twelve palettes (0 to 11).
struct DmgColors {
    enum class Kind : uint8_t { Grey = 0, GameBoyColor = 1, Palette = 2 };
    Kind kind = Kind::GameBoyColor;
    uint8_t palette = 0;  // meaningful for Kind::Palette

    static constexpr DmgColors grey() { return {Kind::Grey, 0}; }
    static constexpr DmgColors game_boy_color() { return {Kind::GameBoyColor, 0}; }
    static constexpr DmgColors of_palette(uint8_t n) { return {Kind::Palette, n}; }
    constexpr bool operator==(const DmgColors& o) const {
        return kind == o.kind && (kind != Kind::Palette || palette == o.palette);
    }
};
inline constexpr int PALETTE_COUNT = 12;
// Palette names by number: "right", "left", "up", "down", then each with "+a" and "+b".
std::string_view palette_name(uint8_t n);
// "grey", "game-boy-color" or the palette's name; a palette number above 11 is written
// "game-boy-color".
std::string_view name(DmgColors c);
std::optional<DmgColors> dmg_colors_from_name(std::string_view name);

}  // namespace kivrel::settings
