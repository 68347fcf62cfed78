#pragma once
// Keystrokes in the key-binding notation ("secondary-shift-s": modifier words joined to the
// key by "-", keystrokes of a sequence separated by white space) and their labels.
// "secondary" is Command on macOS and Control on Linux; "cmd" is Command, the Super key on
// Linux. Labels follow the platform: glyphs on macOS (⌘⇧S), words joined by "+" on Linux
// (Ctrl+Shift+S).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivrel::keys {

enum class Platform : uint8_t { Mac, Linux };
// The platform this program was built for.
Platform current_platform();

struct Keystroke {
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool platform = false;  // Command on macOS, Super on Linux
    bool function = false;
    std::string key;
    bool operator==(const Keystroke&) const = default;
};

// One keystroke: modifier words ("ctrl", "alt", "shift", "fn", "cmd", "super", "win",
// "secondary"), each followed by "-", then a key name that is not empty ("ctrl--" is
// Control and the key "-"). None when the text is no keystroke.
std::optional<Keystroke> parse_keystroke(std::string_view text, Platform platform);

// The label of a keystroke text; pieces that are no keystroke stay as written, and the
// labels of a sequence are joined by one space.
std::string shortcut(std::string_view text, Platform platform);
inline std::string shortcut(std::string_view text) { return shortcut(text, current_platform()); }

// The label of a key name alone, as shortcut() writes it after the modifiers.
std::string key_label(std::string_view key, Platform platform);

// The number of characters (code points) of UTF-8 text.
size_t char_count(std::string_view text);
// Unicode upper case of the text (which may be longer than the text).
std::string to_upper(std::string_view text);

// The name the window gives the key written as `text`, in any letter case ("Enter" is "enter",
// "L" is "l", "F5" is "f5", "É" is "é"). The window names a key by the character it types
// (printable ASCII, one character beyond ASCII), or as one of "space", "enter", "escape", "tab",
// "backspace", "delete", "insert", "home", "end", "pageup", "pagedown", "up", "down", "left",
// "right", "shift" and "f1" to "f24". None when no key has that name ("ctrl+q", "return").
std::optional<std::string> key_name(std::string_view text);

}  // namespace kivrel::keys
