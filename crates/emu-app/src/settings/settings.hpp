#pragma once
// The app-wide preferences: the runtime record, the sections of settings.toml, reading with
// its checks and migrations, and saving in the file's fixed form.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "emu_core/result.hpp"
#include "settings/io.hpp"
#include "settings/vocab.hpp"

namespace kivrel::settings {

using DisplayId = unsigned __int128;

inline constexpr uint8_t MAX_SLOT = 4;
inline constexpr uint32_t MAX_RESOLUTION_3D = 8;
inline constexpr double MIN_SPEED = 0.1;
inline constexpr std::string_view FILE_COMMENT = "Saved by kivrel whenever a setting changes.";

// The remembered placement of the main window.
struct WindowPlace {
    std::optional<DisplayId> display;
    float x = 0, y = 0, width = 0, height = 0;  // points
    bool fullscreen = false;
    // Floats compare as floats; displays both absent or both equal.
    bool operator==(const WindowPlace&) const = default;
};

struct SettingsError;

// The runtime record: validated values only, copied freely.
struct Settings {
    layout::Layout layout;
    std::optional<double> fast_forward = 2.0;  // none: unlimited
    double slow_motion = 0.5;
    bool fast_forward_on = false;
    bool slow_motion_on = false;
    picture::Resolution3d resolution_3d = picture::Resolution3d::match_display();
    PictureStyle picture = PictureStyle::Auto;
    bool show_fps = false;
    bool backdrop = true;  // the ambient backdrop
    bool color_correction = true;
    DmgColors dmg_colors = DmgColors::game_boy_color();
    uint8_t slot = 1;
    std::optional<WindowPlace> window;
    bool controls = true;
    Thinking thinking = Thinking::Low;
    bool lookups = true;
    theme::Accent accent = theme::Accent::Blue;
    AppIcon app_icon = AppIcon::Classic;

    bool operator==(const Settings&) const = default;

    // Reads the file: a missing file gives the default record.
    static emu_core::Result<Settings, SettingsError> load(const std::filesystem::path& path);
    // The record from the file's text (steps after reading).
    static emu_core::Result<Settings, SettingsError> parse(std::string_view text);
    // The whole text of the file: the comment line, a blank line and the sections.
    std::string to_text() const;
    // Creates the parent folder when missing and replaces the file atomically.
    emu_core::Result<void, io::IoError> save(const std::filesystem::path& path) const;
};

// One failure of reading the settings; message() is its English sentence.
struct SettingsError {
    enum class Kind : uint8_t {
        Read = 0, Invalid = 1, Arrangement = 2, Rotation = 3, Picture = 4, Filter = 5, Backdrop = 6,
        DmgColors = 7, Accent = 8, AppIcon = 9, Thinking = 10, Slot = 11, ResolutionName = 12,
        ResolutionNumber = 13, FastForwardName = 14, Speed = 15,
    };
    Kind kind = Kind::Read;
    std::string text;     // the description or the offending name (unquoted)
    uint64_t number = 0;  // rotation, slot or resolution
    double value = 0;     // the speed of Kind::Speed (text holds its key)

    std::string message() const;
};

// "<config dir>/kivrel/settings.toml"; none when no configuration folder is known.
std::optional<std::filesystem::path> default_path();

// File records: the sections as written, the in-between form for reading and writing.
struct LayoutSection {
    std::string arrangement = "vertical";
    bool swapped = false;
    uint16_t rotation = 0;
    uint16_t gap = 0;
    // Error 2 or 3.
    emu_core::Result<layout::Layout, SettingsError> to_layout() const;
};

using FastForward = std::variant<double, std::string>;      // a number or a name
using ResolutionValue = std::variant<uint32_t, std::string>;  // a number or a name

struct SpeedSection {
    FastForward fast_forward = 2.0;
    double slow_motion = 0.5;
    bool fast_forward_on = false;
    bool slow_motion_on = false;
    // (fast-forward, none meaning unlimited; slow motion), or error 14 or 15.
    emu_core::Result<std::pair<std::optional<double>, double>, SettingsError> to_speeds() const;
};

struct VideoSection {
    ResolutionValue resolution_3d = std::string("auto");
    std::optional<std::string> picture;  // none when the key is absent ("auto")
    std::optional<std::string> filter;   // read only, from earlier versions
    bool show_fps = false;
    std::string backdrop = "ambient";
    bool color_correction = true;
    // The written form of a record's video settings.
    static VideoSection from(const Settings& s);
};

struct GameBoySection {
    std::string dmg_colors = "game-boy-color";
};

struct StatesSection {
    uint8_t slot = 1;
};

struct WindowSection {
    bool controls = true;
    std::optional<bool> key_guide;  // read only, unused
    bool fullscreen = false;
    std::optional<float> x, y, width, height;
    std::optional<std::string> display;
    // The placement when x, y, width and height are all present and usable; never fails.
    std::optional<WindowPlace> place() const;
};

struct GuideSection {
    std::string thinking = "low";
    bool lookups = true;
};

struct LookSection {
    std::string accent = "blue";
    std::string app_icon = "classic";
};

struct SettingsFile {
    LayoutSection layout;
    SpeedSection speed;
    VideoSection video;
    GameBoySection game_boy;
    StatesSection states;
    WindowSection window;
    GuideSection guide;
    std::optional<LookSection> look;

    // Reads the TOML text; error 1 for syntax, shape, unknown keys and out-of-width integers.
    static emu_core::Result<SettingsFile, SettingsError> parse(std::string_view text);
    // The record's written form.
    static SettingsFile from(const Settings& s);
    // The checks and migrations that turn the sections into the runtime record.
    emu_core::Result<Settings, SettingsError> to_settings() const;
    // The document without the leading comment.
    std::string to_toml() const;
};

// Reads a display identifier: optional "+", then hexadecimal digits fitting 128 bits.
std::optional<DisplayId> parse_display(std::string_view text);
// Exactly 32 lower-case hexadecimal digits.
std::string format_display(DisplayId id);
// A display's identity from its UUID (the 16 bytes read big-endian).
DisplayId display_id(const std::array<uint8_t, 16>& uuid);

// The settings as the main window keeps them: the record and the path it saves to. When the
// file could not be used the path is forgotten, so nothing is written over it in this run.
struct Stored {
    Settings settings;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> problem;  // "{}; using default settings, not saved"

    // Reads the file at `path` (normally default_path()).
    static Stored open(std::optional<std::filesystem::path> path);
    static Stored open() { return open(default_path()); }
    // Saves the record when there is a path; does nothing otherwise.
    emu_core::Result<void, io::IoError> save() const;
};

}  // namespace kivrel::settings
