#pragma once
// Keystrokes and the input events routed to elements.

#include <optional>
#include <string>
#include <vector>

#include "uifw/error.hpp"
#include "uifw/geometry.hpp"

namespace uifw {

enum class OsKind { Linux, Mac };

struct Modifiers {
    bool control = false, alt = false, shift = false, platform = false, function = false;
    // The modifier that "secondary" names: Control on Linux, Command on macOS.
    bool secondary(OsKind os = OsKind::Linux) const { return os == OsKind::Mac ? platform : control; }
    bool any() const { return control || alt || shift || platform || function; }
    bool operator==(const Modifiers&) const = default;
};

struct Keystroke {
    Modifiers modifiers;
    std::string key;                      // "a", "1", "!", "enter", "f5", "space", ...
    std::optional<std::string> key_char;  // the text the key types, if any
    bool written_secondary = false;       // parsed from "secondary-"; used by labels and precedence

    // "secondary-shift-s", "ctrl-alt-f1", "secondary--". Fails with "invalid keystroke: {}".
    static Result<Keystroke> parse(const std::string& text, OsKind os = OsKind::Linux);
    // Splits a space-separated sequence (labels only).
    static Result<std::vector<Keystroke>> parse_sequence(const std::string& text, OsKind os = OsKind::Linux);
    // "Ctrl+Shift+S" on Linux, "⌃⇧S"-style glyphs on macOS.
    std::string label(OsKind os = OsKind::Linux) const;
    // Same modifiers and key (key_char ignored).
    bool matches(const Keystroke& o) const { return modifiers == o.modifiers && key == o.key; }
    std::string unparse() const;
};

enum class MouseButton { Left, Right, Middle, Back, Forward };

struct MouseDownEvent {
    MouseButton button = MouseButton::Left;
    Point position;
    Modifiers modifiers;
    int click_count = 1;
    bool first_mouse = false;
};
struct MouseUpEvent {
    MouseButton button = MouseButton::Left;
    Point position;
    Modifiers modifiers;
    int click_count = 1;
};
struct MouseMoveEvent {
    Point position;
    std::optional<MouseButton> pressed_button;
    Modifiers modifiers;
};
struct ScrollDelta {
    bool lines = false;  // lines are 20 px each
    float dx = 0, dy = 0;
    Point pixels() const { return lines ? Point{dx * 20, dy * 20} : Point{dx, dy}; }
};
struct ScrollWheelEvent {
    Point position;
    ScrollDelta delta;
    Modifiers modifiers;
};
struct ClickEvent {
    MouseDownEvent down;
    MouseUpEvent up;
    int click_count() const { return down.click_count; }
};
struct FileDropEvent {
    std::vector<std::string> paths;
    Point position;
};
struct KeyDownEvent {
    Keystroke keystroke;
    bool is_held = false;
};
struct KeyUpEvent {
    Keystroke keystroke;
};
struct ModifiersChangedEvent {
    Modifiers modifiers;
};

// A range of text in UTF-16 code units (platform text input).
struct Utf16Range {
    size_t start = 0, end = 0;
    bool empty() const { return end <= start; }
    bool operator==(const Utf16Range&) const = default;
};

enum class Cursor { Arrow, PointingHand, IBeam, ResizeLeftRight, ResizeUpDown, NotAllowed };

}  // namespace uifw
