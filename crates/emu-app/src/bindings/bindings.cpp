/*
 * Turns bindings.toml text into Bindings values. BindingsFile::parse reads the TOML into optional
 * tables, using read_table for each section, without judging the names. Bindings::overlay then
 * merges each table into a copy of a base through rebind or rebind_hotkeys. Both go through merge,
 * which parses entry names with Held::parse or Hotkey::parse and resolves inputs with input_name.
 * load_global and overlay_game wrap Bindings::load and overlay_file, turning a BindingsError into
 * fallback bindings plus a problem text. The base a merge starts from is the defaults built by the
 * Bindings constructor, or the global bindings for a per-game file.
 */
#include "bindings/bindings.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "gamepad/names.hpp"
#include "keys/keys.hpp"
#include "settings/io.hpp"
#include "settings/toml_read.hpp"
#include "toml_write/toml_write.hpp"

namespace kivrel::bindings {

using emu_core::err;
using emu_core::input::Button;
namespace tr = settings::toml_read;

namespace {

std::string q(std::string_view s) { return toml_write::quoted(s); }

BindingsError make_error(BindingsError::Kind kind, std::string text = {}, std::string first = {},
                         std::string second = {}) {
    return BindingsError{kind, std::move(text), std::move(first), std::move(second)};
}

BindingsError invalid(std::string description) { return make_error(BindingsError::Kind::Invalid, std::move(description)); }

// A control without a button and its written name. Held::parse uses kFixed to read these names and
// Held::to_string uses it to write them, so the two always agree.
struct Fixed {
    std::string_view name;
    HeldKind kind;
};
constexpr std::array<Fixed, 6> kFixed = {{
    {"fast_forward", HeldKind::FastForward},
    {"slow_motion", HeldKind::SlowMotion},
    {"rewind", HeldKind::Rewind},
    {"touch", HeldKind::Touch},
    {"blow", HeldKind::Blow},
    {"tilt_gently", HeldKind::TiltGently},
}};

// Indexed by the HotkeyAction value, so entry i must be the written name of the action whose value
// is i. name() and Hotkey::parse both rely on this order.
constexpr std::array<std::string_view, HOTKEY_ACTION_COUNT> kActions = {
    "save_state",         "load_state",   "next_slot",     "previous_slot", "pause",      "reset",
    "toggle_fast_forward", "toggle_slow_motion", "swap_screens", "switch_player", "full_screen",
};

// The merge shared by the control maps and the hotkeys map.
template <class V, class Hash, class Parse>
emu_core::Result<std::unordered_map<std::string, V>, BindingsError> merge(
    const std::unordered_map<std::string, V>& old, const Table& table, Parse parse, Inputs kind) {
    // Every control the table names goes in here, even one whose array is empty. So an entry such
    // as "rewind = []" removes all of that control's old inputs and gives it none.
    std::unordered_set<V, Hash> rebound;
    std::unordered_map<std::string, V> fresh;
    for (const auto& [entry, inputs] : table) {
        auto control = parse(entry);
        if (!control) return err(std::move(control).error());
        rebound.insert(*control);
        for (const auto& input : inputs) {
            auto name = input_name(input, kind);
            if (!name) return err(std::move(name).error());
            // fresh is keyed by the canonical input name, so two spellings of one input count as
            // the same input. Listing one input twice for the same control is allowed. Listing it
            // under two different controls is a Conflict, and the error carries the input as
            // written. Table iterates in ascending byte order, so "first" is the control whose
            // entry name sorts earlier.
            auto [it, added] = fresh.emplace(std::move(*name), *control);
            if (!added && !(it->second == *control))
                return err(make_error(BindingsError::Kind::Conflict, input, it->second.to_string(),
                                      control->to_string()));
        }
    }
    // An old binding survives only if its input is not listed again and its control is not
    // rebound. Example: old {w: Up, up: Up, a: Left} and a Left entry listing w give fresh {w:
    // Left}. The old w is dropped because it is listed again, a is dropped because Left was
    // rebound, and up stays, so the result is {up: Up, w: Left}.
    std::unordered_map<std::string, V> result;
    for (const auto& [input, control] : old)
        if (!fresh.count(input) && !rebound.count(control)) result.emplace(input, control);
    for (auto& [input, control] : fresh) result.emplace(input, control);
    return result;
}

// Only A to Z are changed, so bytes outside ASCII compare exactly as written.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// One table of control name -> array of input names.
emu_core::Result<Table, BindingsError> read_table(const toml::node& node, std::string_view where_name) {
    // The section must be a table whose every value is an array of strings. The first entry of any
    // other shape stops the read with an Invalid error, which quotes its source position and the
    // found TOML type.
    const toml::table* t = node.as_table();
    if (!t)
        return err(invalid(fmt::format("{}: invalid type for {}: found {}, expected a table", tr::where(node.source()),
                                       where_name, tr::kind_name(node))));
    Table out;
    for (auto&& [k, v] : *t) {
        const toml::array* arr = v.as_array();
        if (!arr)
            return err(invalid(fmt::format("{}: invalid type for {} in {}: found {}, expected an array of strings",
                                           tr::where(v.source()), q(k.str()), where_name, tr::kind_name(v))));
        std::vector<std::string> inputs;
        for (const toml::node& item : *arr) {
            const auto* s = item.as_string();
            if (!s)
                return err(invalid(fmt::format("{}: invalid type in {} in {}: found {}, expected a string",
                                               tr::where(item.source()), q(k.str()), where_name,
                                               tr::kind_name(item))));
            inputs.emplace_back(s->get());
        }
        out.emplace(std::string(k.str()), std::move(inputs));
    }
    return out;
}

}  // namespace

// The fixed names are matched exactly and before button names. A "turbo_" prefix with an unknown
// button after it reports the whole text as the unknown action, not only the part after the
// prefix.
emu_core::Result<Held, BindingsError> Held::parse(std::string_view text) {
    for (const auto& f : kFixed)
        if (text == f.name) return Held::make(f.kind);
    if (text.size() >= 6 && text.substr(0, 6) == "turbo_") {
        auto b = emu_core::input::button_from_str(text.substr(6));
        if (!b) return err(make_error(BindingsError::Kind::UnknownAction, std::string(text)));
        return Held::turbo(*b);
    }
    auto b = emu_core::input::button_from_str(text);
    if (!b) return err(make_error(BindingsError::Kind::UnknownAction, std::string(text)));
    return Held::of(*b);
}

// Kinds other than Button and Turbo are looked up in kFixed. A kind missing from the table yields
// an empty string.
std::string Held::to_string() const {
    switch (kind) {
        case HeldKind::Button: return std::string(emu_core::input::name(game_button()));
        case HeldKind::Turbo: return "turbo_" + std::string(emu_core::input::name(game_button()));
        default:
            for (const auto& f : kFixed)
                if (f.kind == kind) return std::string(f.name);
    }
    return {};
}

// A value outside kActions gives an empty name rather than reading past the array.
std::string_view name(HotkeyAction a) {
    auto i = static_cast<size_t>(a);
    return i < kActions.size() ? kActions[i] : std::string_view();
}

// "modifier" and the action names are tried first, so only text that matches none of them falls
// through to a control. A failure there comes back as the UnknownAction error from Held::parse.
emu_core::Result<Hotkey, BindingsError> Hotkey::parse(std::string_view text) {
    if (text == "modifier") return Hotkey::modifier();
    for (size_t i = 0; i < kActions.size(); ++i)
        if (text == kActions[i]) return Hotkey::of(static_cast<HotkeyAction>(i));
    auto held = Held::parse(text);
    if (!held) return err(std::move(held).error());
    return Hotkey::of(*held);
}

std::string Hotkey::to_string() const {
    switch (kind) {
        case Kind::Modifier: return "modifier";
        case Kind::Action: return std::string(name(action));
        case Kind::Control: return control.to_string();
    }
    return {};
}

// The return after the switch covers a kind value outside the enumerators.
std::string BindingsError::message() const {
    switch (kind) {
        case Kind::Read: return fmt::format("cannot read bindings: {}", text);
        case Kind::Invalid: return fmt::format("invalid bindings file: {}", text);
        case Kind::UnknownAction: return fmt::format("unknown action {} in bindings", q(text));
        case Kind::Conflict: return fmt::format("{} is bound to both {} and {}", q(text), first, second);
        case Kind::TurboFrames: return "turbo frames must be at least 1";
        case Kind::UnknownKey: return fmt::format("unknown key {} in bindings", q(text));
        case Kind::UnknownPadInput: return fmt::format("unknown gamepad input {} in bindings", q(text));
    }
    return "invalid bindings file";
}

// Several inputs may share one control, for example w and up both press Up. The hotkey defaults
// reuse pad inputs that the gamepad map also binds to game controls.
Bindings::Bindings() {
    using B = Button;
    keys = {
        {"w", Held::of(B::Up)},       {"a", Held::of(B::Left)},      {"s", Held::of(B::Down)},
        {"d", Held::of(B::Right)},    {"up", Held::of(B::Up)},       {"left", Held::of(B::Left)},
        {"down", Held::of(B::Down)},  {"right", Held::of(B::Right)}, {"u", Held::of(B::Y)},
        {"i", Held::of(B::X)},        {"j", Held::of(B::B)},         {"k", Held::of(B::A)},
        {"enter", Held::of(B::A)},    {"q", Held::of(B::L)},         {"e", Held::of(B::R)},
        {"z", Held::of(B::Zl)},       {"space", Held::of(B::Start)}, {"backspace", Held::of(B::Select)},
        {"tab", Held::make(HeldKind::FastForward)},
        {"1", Held::make(HeldKind::SlowMotion)},
        {"r", Held::make(HeldKind::Rewind)},
        {"b", Held::make(HeldKind::Blow)},
        {"shift", Held::make(HeldKind::TiltGently)},
        {"c", Held::of(B::Zr)},
    };
    gamepad = {
        {"East", Held::of(B::A)},
        {"South", Held::of(B::B)},
        {"North", Held::of(B::X)},
        {"West", Held::of(B::Y)},
        {"LeftTrigger", Held::of(B::L)},
        {"RightTrigger", Held::of(B::R)},
        {"Start", Held::of(B::Start)},
        {"Select", Held::of(B::Select)},
        {"RightTrigger2", Held::make(HeldKind::FastForward)},
        {"LeftTrigger2", Held::make(HeldKind::Rewind)},
        {"DPadUp", Held::of(B::Up)},
        {"DPadDown", Held::of(B::Down)},
        {"DPadLeft", Held::of(B::Left)},
        {"DPadRight", Held::of(B::Right)},
        {"LeftStickUp", Held::of(B::Up)},
        {"LeftStickDown", Held::of(B::Down)},
        {"LeftStickLeft", Held::of(B::Left)},
        {"LeftStickRight", Held::of(B::Right)},
        {"RightThumb", Held::make(HeldKind::Touch)},
        {"LeftThumb", Held::make(HeldKind::Touch)},
    };
    hotkeys = {
        {"Select", Hotkey::modifier()},
        {"RightTrigger", Hotkey::of(HotkeyAction::SaveState)},
        {"LeftTrigger", Hotkey::of(HotkeyAction::LoadState)},
        {"Start", Hotkey::of(HotkeyAction::Pause)},
        {"DPadRight", Hotkey::of(HotkeyAction::NextSlot)},
        {"DPadLeft", Hotkey::of(HotkeyAction::PreviousSlot)},
        {"DPadUp", Hotkey::of(HotkeyAction::SwapScreens)},
        {"DPadDown", Hotkey::of(HotkeyAction::SwitchPlayer)},
        {"RightTrigger2", Hotkey::of(HotkeyAction::ToggleFastForward)},
    };
    turbo_frames = 3;
}

// Keys are stored under the names input_name produced, so the caller must pass the name the window
// reports.
std::optional<Held> Bindings::key_action(std::string_view key) const {
    auto it = keys.find(std::string(key));
    if (it == keys.end()) return std::nullopt;
    return it->second;
}

// The match uses Held equality, so for controls without a button the stored button byte does not
// matter. Sorting gives a stable order, because the map's own iteration order is unspecified.
std::vector<std::string> Bindings::keys_for(Held control) const {
    std::vector<std::string> out;
    for (const auto& [key, held] : keys)
        if (held == control) out.push_back(key);
    std::sort(out.begin(), out.end());
    return out;
}

// The lookup is exact, and overlay stores pad ids in lower case, so callers must pass a lower-case
// id.
const ControlMap& Bindings::pad_map(const std::string& pad_id) const {
    auto it = gamepads.find(pad_id);
    return it == gamepads.end() ? gamepad : it->second;
}

emu_core::Result<std::string, BindingsError> input_name(std::string_view written, Inputs inputs) {
    if (inputs == Inputs::Keys) {
        if (auto name = keys::key_name(written)) return std::move(*name);
        return err(make_error(BindingsError::Kind::UnknownKey, std::string(written)));
    }
    // A pad name matches an entry of gamepad::INPUT_NAMES regardless of ASCII case, and the stored
    // spelling is returned. So "south" and "SOUTH" both yield the name as listed.
    std::string lower = lower_ascii(std::string(written));
    for (std::string_view name : gamepad::INPUT_NAMES)
        if (lower_ascii(std::string(name)) == lower) return std::string(name);
    return err(make_error(BindingsError::Kind::UnknownPadInput, std::string(written)));
}

emu_core::Result<ControlMap, BindingsError> rebind(const ControlMap& old, const Table& table, Inputs inputs) {
    return merge<Held, HeldHash>(old, table, [](std::string_view n) { return Held::parse(n); }, inputs);
}

emu_core::Result<HotkeyMap, BindingsError> rebind_hotkeys(const HotkeyMap& old, const Table& table) {
    return merge<Hotkey, HotkeyHash>(old, table, [](std::string_view n) { return Hotkey::parse(n); }, Inputs::Pad);
}

// A TOML syntax error is turned into an Invalid error here, and no exception leaves this function.
// A section missing from the file stays empty, while a section present but empty holds an empty
// table. overlay treats the two differently only for turbo.
emu_core::Result<BindingsFile, BindingsError> BindingsFile::parse(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return err(invalid(tr::describe(e)));
    }
    BindingsFile f;
    for (auto&& [k, node] : doc) {
        std::string_view key = k.str();
        if (key == "keys" || key == "gamepad" || key == "hotkeys") {
            auto t = read_table(node, fmt::format("[{}]", key));
            if (!t) return err(std::move(t).error());
            (key == "keys" ? f.keys : key == "gamepad" ? f.gamepad : f.hotkeys) = std::move(*t);
        } else if (key == "gamepads") {
            const toml::table* pads = node.as_table();
            if (!pads)
                return err(invalid(fmt::format("{}: invalid type for [gamepads]: found {}, expected a table",
                                               tr::where(node.source()), tr::kind_name(node))));
            std::map<std::string, Table> out;
            for (auto&& [pad, sub] : *pads) {
                auto t = read_table(sub, fmt::format("[gamepads.{}]", pad.str()));
                if (!t) return err(std::move(t).error());
                out.emplace(std::string(pad.str()), std::move(*t));
            }
            f.gamepads = std::move(out);
        } else if (key == "turbo") {
            const toml::table* t = node.as_table();
            if (!t)
                return err(invalid(fmt::format("{}: invalid type for [turbo]: found {}, expected a table",
                                               tr::where(node.source()), tr::kind_name(node))));
            TurboSection turbo;
            for (auto&& [tk, tv] : *t) {
                if (tk.str() != "frames")
                    return err(invalid(fmt::format("{}: unknown field {} in [turbo], expected {}",
                                                   tr::where(tk.source()), q(tk.str()), tr::name_list({"frames"}))));
                const auto* i = tv.as_integer();
                if (!i)
                    return err(invalid(fmt::format("{}: invalid type for \"frames\" in [turbo]: found {}, expected an integer",
                                                   tr::where(tv.source()), tr::kind_name(tv))));
                // The range is checked before the cast so that an out-of-range number is reported,
                // not wrapped: 300 is refused instead of becoming 44. Zero passes here and is
                // refused later by overlay as TurboFrames.
                if (i->get() < 0 || i->get() > 255)
                    return err(invalid(fmt::format("{}: {} for \"frames\" in [turbo] does not fit an unsigned 8-bit integer (0 to 255)",
                                                   tr::where(tv.source()), i->get())));
                turbo.frames = static_cast<uint8_t>(i->get());
            }
            f.turbo = turbo;
        } else {
            // Any other top-level key stops the parse, so a misspelt section is not silently
            // ignored.
            return err(invalid(fmt::format("{}: unknown field {}, expected one of {}", tr::where(k.source()), q(key),
                                           tr::name_list({"keys", "gamepad", "gamepads", "hotkeys", "turbo"}))));
        }
    }
    return f;
}

// Every merge works on copies and returns at the first error, so a failing file leaves nothing
// half applied.
emu_core::Result<Bindings, BindingsError> Bindings::overlay(const Bindings& base, std::string_view text) {
    auto parsed = BindingsFile::parse(text);
    if (!parsed) return err(std::move(parsed).error());
    const BindingsFile& file = *parsed;

    // Pad ids in lower case; of two spellings of one id the last in byte order counts.
    std::map<std::string, const Table*> pad_tables;
    // The map is ordered by the written id, so when two spellings lower to the same id, the one
    // later in byte order overwrites the other. Of "Pad" and "pad", the table of "pad" counts,
    // because lower-case letters sort after upper-case ones.
    if (file.gamepads)
        for (const auto& [written, table] : *file.gamepads) pad_tables[lower_ascii(written)] = &table;

    // The ids to build are those that already have their own map in base, plus those the file
    // names. A null entry means the pad starts from base.gamepad.
    std::map<std::string, const ControlMap*> pad_ids;
    for (const auto& [id, map] : base.gamepads) pad_ids[id] = &map;
    for (const auto& [id, table] : pad_tables) pad_ids.emplace(id, nullptr);

    Bindings out = base;
    out.gamepads.clear();
    static const Table kEmpty;
    // Each pad map first takes the file's [gamepad] changes and then its own table on top. So a
    // pad with its own map still follows later edits of the shared section. With no [gamepad]
    // section, kEmpty leaves the map unchanged, because merging an empty table keeps every old
    // entry.
    for (const auto& [id, own] : pad_ids) {
        auto merged = rebind(own ? *own : base.gamepad, file.gamepad ? *file.gamepad : kEmpty, Inputs::Pad);
        if (!merged) return err(std::move(merged).error());
        if (auto t = pad_tables.find(id); t != pad_tables.end()) {
            merged = rebind(*merged, *t->second, Inputs::Pad);
            if (!merged) return err(std::move(merged).error());
        }
        out.gamepads.emplace(id, std::move(*merged));
    }

    // An absent turbo section or absent frames keeps the base period. Zero is refused here because
    // a turbo period of 0 frames is not accepted.
    if (file.turbo && file.turbo->frames) {
        if (*file.turbo->frames == 0) return err(make_error(BindingsError::Kind::TurboFrames));
        out.turbo_frames = *file.turbo->frames;
    }

    // This merges from base, not from out, which gives the same result because out still holds
    // base's keys at this point.
    if (file.keys) {
        auto keys = rebind(base.keys, *file.keys, Inputs::Keys);
        if (!keys) return err(std::move(keys).error());
        out.keys = std::move(*keys);
    }
    if (file.gamepad) {
        auto pad = rebind(base.gamepad, *file.gamepad, Inputs::Pad);
        if (!pad) return err(std::move(pad).error());
        out.gamepad = std::move(*pad);
    }
    if (file.hotkeys) {
        auto hot = rebind_hotkeys(base.hotkeys, *file.hotkeys);
        if (!hot) return err(std::move(hot).error());
        out.hotkeys = std::move(*hot);
    }
    return out;
}

emu_core::Result<Bindings, BindingsError> Bindings::overlay_file(const Bindings& base,
                                                                 const std::filesystem::path& path) {
    // A missing file is not an error and gives base back unchanged. Any other read failure becomes
    // a Read error carrying the reader's text.
    auto text = settings::io::read_text(path, settings::io::kBindingsCap);
    if (!text) {
        if (text.error().not_found) return base;
        return err(make_error(BindingsError::Kind::Read, text.error().text));
    }
    return overlay(base, *text);
}

emu_core::Result<Bindings, BindingsError> Bindings::load(const std::filesystem::path& path) {
    return overlay_file(Bindings{}, path);
}

std::optional<std::filesystem::path> default_path() {
    auto dir = settings::io::app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / "bindings.toml";
}

// Without a path, the defaults are used and no problem is reported. A failing file also falls back
// to the defaults, but sets the problem text.
Loaded load_global(const std::optional<std::filesystem::path>& path) {
    Loaded l;
    if (!path) return l;
    auto r = Bindings::load(*path);
    if (r) l.bindings = std::move(*r);
    else l.problem = fmt::format("{}; using default bindings", r.error().message());
    return l;
}

Loaded overlay_game(const Bindings& global, const std::filesystem::path& per_game_file) {
    Loaded l;
    auto r = Bindings::overlay_file(global, per_game_file);
    if (r) {
        l.bindings = std::move(*r);
        return l;
    }
    // On error the global bindings stay in force. The message names the file by its last component
    // when the path has one, else by the whole path.
    l.bindings = global;
    std::string name = per_game_file.has_filename() ? per_game_file.filename().string() : per_game_file.string();
    l.problem = fmt::format("{} not applied: {}", name, r.error().message());
    return l;
}

}  // namespace kivrel::bindings
