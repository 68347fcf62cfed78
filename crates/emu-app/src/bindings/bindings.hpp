#pragma once
// The player's bindings: keyboard keys and gamepad inputs to game controls, gamepad hotkeys
// and the turbo period; the built-in defaults, the bindings.toml files laid over them and
// the merge of one file table into one map.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "emu_core/input.hpp"
#include "emu_core/result.hpp"

namespace kivrel::bindings {

struct BindingsError;

enum class HeldKind : uint8_t {
    Button = 0, Turbo = 1, FastForward = 2, SlowMotion = 3, Rewind = 4, Touch = 5, Blow = 6, TiltGently = 7,
};

// One bindable control. `button` (an emu_core::input::Button index) counts only for the
// kinds Button and Turbo; equality and hashing ignore it for the others.
struct Held {
    HeldKind kind = HeldKind::Button;
    uint8_t button = 0;

    static constexpr Held of(emu_core::input::Button b) { return {HeldKind::Button, static_cast<uint8_t>(b)}; }
    static constexpr Held turbo(emu_core::input::Button b) { return {HeldKind::Turbo, static_cast<uint8_t>(b)}; }
    static constexpr Held make(HeldKind k) { return {k, 0}; }
    constexpr bool has_button() const { return kind == HeldKind::Button || kind == HeldKind::Turbo; }
    constexpr emu_core::input::Button game_button() const { return static_cast<emu_core::input::Button>(button); }
    constexpr bool operator==(const Held& o) const {
        return kind == o.kind && (!has_button() || button == o.button);
    }

    // "fast_forward", "slow_motion", "rewind", "touch", "blow", "tilt_gently" exactly;
    // "turbo_" and a button name; or a button name (button names in any ASCII case).
    static emu_core::Result<Held, BindingsError> parse(std::string_view text);
    // The written form: "a", "turbo_a", "fast_forward", ...
    std::string to_string() const;
};

struct HeldHash {
    size_t operator()(const Held& h) const noexcept {
        return static_cast<size_t>(h.kind) * 256 + (h.has_button() ? h.button : 0);
    }
};

enum class HotkeyAction : uint8_t {
    SaveState = 0, LoadState = 1, NextSlot = 2, PreviousSlot = 3, Pause = 4, Reset = 5,
    ToggleFastForward = 6, ToggleSlowMotion = 7, SwapScreens = 8, SwitchPlayer = 9, FullScreen = 10,
};
inline constexpr int HOTKEY_ACTION_COUNT = 11;
// "save_state", "load_state", "next_slot", "previous_slot", "pause", "reset",
// "toggle_fast_forward", "toggle_slow_motion", "swap_screens", "switch_player", "full_screen".
std::string_view name(HotkeyAction a);

// The value of one hotkey entry: the modifier button, an action, or a control.
struct Hotkey {
    enum class Kind : uint8_t { Modifier = 0, Action = 1, Control = 2 };
    Kind kind = Kind::Modifier;
    HotkeyAction action = HotkeyAction::SaveState;  // for Kind::Action
    Held control;                                   // for Kind::Control

    static constexpr Hotkey modifier() { return {Kind::Modifier, HotkeyAction::SaveState, {}}; }
    static constexpr Hotkey of(HotkeyAction a) { return {Kind::Action, a, {}}; }
    static constexpr Hotkey of(Held h) { return {Kind::Control, HotkeyAction::SaveState, h}; }
    constexpr bool operator==(const Hotkey& o) const {
        if (kind != o.kind) return false;
        if (kind == Kind::Action) return action == o.action;
        if (kind == Kind::Control) return control == o.control;
        return true;
    }

    // "modifier" or an action name (exactly), else a control name.
    static emu_core::Result<Hotkey, BindingsError> parse(std::string_view text);
    std::string to_string() const;
};

struct HotkeyHash {
    size_t operator()(const Hotkey& h) const noexcept {
        size_t k = static_cast<size_t>(h.kind) << 16;
        if (h.kind == Hotkey::Kind::Action) return k | static_cast<size_t>(h.action);
        if (h.kind == Hotkey::Kind::Control) return k | HeldHash{}(h.control);
        return k;
    }
};

using ControlMap = std::unordered_map<std::string, Held>;  // input name -> control
using HotkeyMap = std::unordered_map<std::string, Hotkey>;  // pad input name -> hotkey
// One file table: entry name -> input names, taken in ascending byte order of the names.
using Table = std::map<std::string, std::vector<std::string>>;
// What the input names of a table are: keyboard keys or pad inputs. Both are taken in any
// letter case and stored as the window and the gamepad thread name them.
enum class Inputs : uint8_t { Keys, Pad };

struct BindingsError {
    enum class Kind : uint8_t { Read, Invalid, UnknownAction, Conflict, TurboFrames, UnknownKey, UnknownPadInput };
    Kind kind = Kind::Read;
    std::string text;    // read or reader description, the unknown name, or the conflicting input
    std::string first;   // Conflict: the control the input had first (written form)
    std::string second;  // Conflict: the control of the later entry

    std::string message() const;
};

// The complete bindings of one console.
struct Bindings {
    ControlMap keys;                                    // keyboard key name -> control
    ControlMap gamepad;                                 // pad input name -> control, for every pad
    std::unordered_map<std::string, ControlMap> gamepads;  // lower-case pad id -> its own complete map
    HotkeyMap hotkeys;
    uint8_t turbo_frames = 3;

    // The built-in defaults.
    Bindings();

    std::optional<Held> key_action(std::string_view key) const;
    // Every key bound to the control, sorted ascending by bytes.
    std::vector<std::string> keys_for(Held control) const;
    // The map a pad uses: its own when it has one, else the gamepad map.
    const ControlMap& pad_map(const std::string& pad_id) const;

    // The defaults with the file laid over them.
    static emu_core::Result<Bindings, BindingsError> load(const std::filesystem::path& path);
    // The file laid over base; a missing file gives base unchanged.
    static emu_core::Result<Bindings, BindingsError> overlay_file(const Bindings& base,
                                                                  const std::filesystem::path& path);
    // The text of a bindings file laid over base; nothing of it applies on an error.
    static emu_core::Result<Bindings, BindingsError> overlay(const Bindings& base, std::string_view text);
};

// "<config dir>/kivrel/bindings.toml"; none when no configuration folder is known.
std::optional<std::filesystem::path> default_path();

// The name an input written in a file stands for: a key name as the window reports it
// (keys::key_name), or a pad input name as the gamepad thread reports it ("south" is "South").
// An unknown name gives BindingsError::UnknownKey or UnknownPadInput carrying it as written.
emu_core::Result<std::string, BindingsError> input_name(std::string_view written, Inputs inputs);

// Gives each control the table names exactly the inputs listed, taking those inputs from
// whatever had them; everything else stays.
emu_core::Result<ControlMap, BindingsError> rebind(const ControlMap& old, const Table& table, Inputs inputs);
// The same merge for the hotkeys map, whose inputs are pad inputs.
emu_core::Result<HotkeyMap, BindingsError> rebind_hotkeys(const HotkeyMap& old, const Table& table);

struct TurboSection {
    std::optional<uint8_t> frames;
};

// A bindings file as read, before it is merged.
struct BindingsFile {
    std::optional<Table> keys;
    std::optional<Table> gamepad;
    std::optional<std::map<std::string, Table>> gamepads;  // by the pad id as written
    std::optional<Table> hotkeys;
    std::optional<TurboSection> turbo;

    // A syntax or shape error gives BindingsError::Invalid.
    static emu_core::Result<BindingsFile, BindingsError> parse(std::string_view text);
};

// What the main window and the game start make of the files.
struct Loaded {
    Bindings bindings;
    std::optional<std::string> problem;
};
// The global file over the defaults; on an error the defaults and "{}; using default bindings".
Loaded load_global(const std::optional<std::filesystem::path>& path);
inline Loaded load_global() { return load_global(default_path()); }
// A console's per-game file over the global bindings; on an error the global bindings and
// "{} not applied: {}" with the file's name.
Loaded overlay_game(const Bindings& global, const std::filesystem::path& per_game_file);

}  // namespace kivrel::bindings
