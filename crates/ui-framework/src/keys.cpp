/*
 * Parses keystroke text such as "ctrl-shift-a" into modifiers and a key, and writes strokes back
 * out as display labels or as text. It also keeps one process-wide, mutex-guarded registry that
 * finds actions by name or alias and builds them from a JSON payload. Keymap ranks the bindings
 * matching a stroke by how deep their context sits in a path of context sets, and finds a binding
 * for an action, preferring one whose context is on the path. "secondary" becomes the platform key
 * on Mac and Control elsewhere; the flag it leaves is used for ranking and by unparse.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "uifw/action.hpp"

namespace uifw {

namespace {

const std::vector<std::string>& named_keys() {
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v{"space", "enter", "escape", "backspace", "delete", "tab", "up", "down", "left",
                                   "right", "home", "end", "pageup", "pagedown", "insert"};
        for (int i = 1; i <= 24; ++i) v.push_back("f" + std::to_string(i));
        return v;
    }();
    return k;
}

bool valid_key(const std::string& k) {
    if (k.empty()) return false;
    if (k.size() == 1) {
        unsigned char c = k[0];
        // Only printable, non-space ASCII is accepted, and upper case is rejected, so a capital
        // must be written as "shift-a" rather than "A".
        return c > 32 && c < 127 && !std::isupper(c);
    }
    // Any multi-byte key whose first byte is non-ASCII is accepted without checking the rest of
    // its bytes.
    if ((unsigned char)k[0] >= 0x80) return true;  // a non-ASCII character
    return std::find(named_keys().begin(), named_keys().end(), k) != named_keys().end();
}

std::string key_label_text(const std::string& key, OsKind os) {
    static const std::map<std::string, std::string> linux_names{
        {"space", "Space"}, {"enter", "Enter"}, {"escape", "Esc"}, {"backspace", "Backspace"}, {"delete", "Delete"},
        {"tab", "Tab"}, {"up", "Up"}, {"down", "Down"}, {"left", "Left"}, {"right", "Right"}, {"home", "Home"},
        {"end", "End"}, {"pageup", "PageUp"}, {"pagedown", "PageDown"}, {"insert", "Insert"}};
    static const std::map<std::string, std::string> mac_names{
        {"space", "Space"}, {"enter", "↩"}, {"escape", "⎋"}, {"backspace", "⌫"}, {"delete", "⌦"}, {"tab", "⇥"},
        {"up", "↑"}, {"down", "↓"}, {"left", "←"}, {"right", "→"}, {"home", "↖"}, {"end", "↘"}, {"pageup", "⇞"},
        {"pagedown", "⇟"}, {"insert", "Insert"}};
    auto& names = os == OsKind::Mac ? mac_names : linux_names;
    if (auto it = names.find(key); it != names.end()) return it->second;
    // Function keys are upper-cased: "f12" gives "F12".
    if (key.size() >= 2 && key[0] == 'f' && std::isdigit((unsigned char)key[1])) return "F" + key.substr(1);
    // Single characters are upper-cased for display: "a" gives "A", and "/" stays "/".
    if (key.size() == 1) return std::string(1, (char)std::toupper((unsigned char)key[0]));
    return key;
}

}  // namespace

Result<Keystroke> Keystroke::parse(const std::string& text, OsKind os) {
    Keystroke k;
    std::string rest = text;
    auto invalid = [&] { return fail("invalid keystroke: " + text); };
    for (;;) {
        auto dash = rest.find('-');
        // A dash at position 0 ends the modifiers, so the key itself can be "-": "ctrl--" gives
        // the modifier "ctrl" and then the key "-".
        if (dash == std::string::npos || dash == 0) break;
        std::string mod = rest.substr(0, dash);
        if (mod == "ctrl" || mod == "control") k.modifiers.control = true;
        else if (mod == "alt") k.modifiers.alt = true;
        else if (mod == "shift") k.modifiers.shift = true;
        else if (mod == "cmd" || mod == "super" || mod == "platform") k.modifiers.platform = true;
        else if (mod == "fn") k.modifiers.function = true;
        else if (mod == "secondary") {
            k.written_secondary = true;
            if (os == OsKind::Mac) k.modifiers.platform = true;
            else k.modifiers.control = true;
        } else break;
        rest = rest.substr(dash + 1);
    }
    if (!valid_key(rest)) return invalid();
    k.key = rest;
    return k;
}

Result<std::vector<Keystroke>> Keystroke::parse_sequence(const std::string& text, OsKind os) {
    std::vector<Keystroke> out;
    size_t i = 0;
    while (i < text.size()) {
        // Pieces are separated by single spaces; empty pieces from repeated or edge spaces are
        // skipped, and the first piece that fails to parse ends the whole parse with its error.
        auto j = text.find(' ', i);
        if (j == std::string::npos) j = text.size();
        if (j > i) {
            auto k = parse(text.substr(i, j - i), os);
            if (!k) return emu_core::err(std::move(k.error()));
            out.push_back(std::move(*k));
        }
        i = j + 1;
    }
    // Text that is empty or made only of spaces yields no strokes and fails.
    if (out.empty()) return fail("invalid keystroke: " + text);
    return out;
}

std::string Keystroke::label(OsKind os) const {
    std::string s;
    // Mac labels join the symbols with no separator, in the fixed order Control, Option, Shift,
    // Command; elsewhere "ctrl-shift-a" gives "Ctrl+Shift+A".
    if (os == OsKind::Mac) {
        if (modifiers.control) s += "⌃";
        if (modifiers.alt) s += "⌥";
        if (modifiers.shift) s += "⇧";
        if (modifiers.platform) s += "⌘";
        if (modifiers.function) s += "fn";
    } else {
        if (modifiers.control) s += "Ctrl+";
        if (modifiers.alt) s += "Alt+";
        if (modifiers.shift) s += "Shift+";
        if (modifiers.platform) s += "Super+";
        if (modifiers.function) s += "Fn+";
    }
    return s + key_label_text(key, os);
}

std::string Keystroke::unparse() const {
    std::string s;
    // Modifiers are always written in the same fixed order, whatever order they were parsed in.
    // Only Control is written back as "secondary-"; a Mac secondary is stored as the platform key
    // and is written as "cmd-".
    if (modifiers.control) s += written_secondary ? "secondary-" : "ctrl-";
    if (modifiers.alt) s += "alt-";
    if (modifiers.shift) s += "shift-";
    if (modifiers.platform) s += "cmd-";
    if (modifiers.function) s += "fn-";
    return s + key;
}

// ---- registry ----

namespace {
struct Registry {
    std::mutex m;
    std::map<std::string, ActionInfo> by_name;
};
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

bool ActionRegistry::register_action(ActionInfo info) {
    auto& r = registry();
    std::lock_guard l(r.m);
    auto name = info.name;
    // A second registration under the same name replaces the first; the call always reports true.
    r.by_name.insert_or_assign(name, std::move(info));
    return true;
}

const ActionInfo* ActionRegistry::find(const std::string& name) {
    auto& r = registry();
    std::lock_guard l(r.m);
    // An exact name match wins; otherwise aliases are searched in name order and the first action
    // listing the alias is returned. The pointer refers to the entry stored in the map.
    if (auto it = r.by_name.find(name); it != r.by_name.end()) return &it->second;
    for (auto& [n, info] : r.by_name)
        if (std::find(info.aliases.begin(), info.aliases.end(), name) != info.aliases.end()) return &info;
    return nullptr;
}

Result<std::unique_ptr<Action>> ActionRegistry::build(const std::string& name, const nlohmann::json& payload) {
    auto* info = find(name);
    if (!info) return fail("no action named " + name);
    return info->build(payload);
}

Result<std::unique_ptr<Action>> ActionRegistry::build(const std::string& name) {
    // The payload-less form passes a null JSON value to the action's builder.
    return build(name, nlohmann::json());
}

std::vector<std::string> ActionRegistry::names() {
    auto& r = registry();
    std::lock_guard l(r.m);
    std::vector<std::string> v;
    for (auto& [n, _] : r.by_name) v.push_back(n);
    return v;
}

// ---- bindings ----

Result<KeyBinding> KeyBinding::create(const std::string& stroke, const Action& action,
                                      std::optional<std::string> context, OsKind os) {
    auto k = Keystroke::parse(stroke, os);
    if (!k) return emu_core::err(std::move(k.error()));
    // The action is cloned into a shared pointer, so the binding holds its own copy and does not
    // refer to the caller's object.
    return KeyBinding{std::move(*k), std::shared_ptr<const Action>(action.boxed_clone()), std::move(context)};
}

namespace {
// Depth of the deepest path node holding the context; -1 for context-free; nullopt if absent.
std::optional<int> binding_depth(const KeyBinding& b, const std::vector<std::vector<std::string>>& path) {
    // A binding with no context matches under every path and ranks below every contextual binding.
    if (!b.context) return -1;
    for (int i = (int)path.size() - 1; i >= 0; --i)
        if (std::find(path[i].begin(), path[i].end(), *b.context) != path[i].end()) return i;
    return std::nullopt;
}
}  // namespace

std::vector<const KeyBinding*> Keymap::candidates(const Keystroke& stroke,
                                                  const std::vector<std::vector<std::string>>& path) const {
    struct C {
        int depth;
        bool secondary;
        size_t index;
        const KeyBinding* b;
    };
    std::vector<C> found;
    for (size_t i = 0; i < bindings_.size(); ++i) {
        auto& b = bindings_[i];
        // Bindings whose context appears nowhere on the path are dropped. Of the rest, deeper
        // contexts come first.
        if (!b.keystroke.matches(stroke)) continue;
        auto d = binding_depth(b, path);
        if (!d) continue;
        found.push_back({*d, b.keystroke.written_secondary, i, &b});
    }
    // Ordering is deepest context first, then strokes written as "secondary", then the bindings
    // added later. With path [{"Workspace"},{"Editor"}], an "Editor" binding has depth 1, a
    // "Workspace" binding 0 and a context-free binding -1.
    std::sort(found.begin(), found.end(), [](const C& a, const C& b) {
        if (a.depth != b.depth) return a.depth > b.depth;
        if (a.secondary != b.secondary) return a.secondary;
        return a.index > b.index;
    });
    std::vector<const KeyBinding*> out;
    for (auto& c : found) out.push_back(c.b);
    return out;
}

const KeyBinding* Keymap::binding_for(const Action& action, const std::vector<std::vector<std::string>>* path) const {
    const KeyBinding* best = nullptr;
    bool best_on_path = false;
    for (auto& b : bindings_) {
        if (!b.action->partial_eq(action)) continue;
        bool on_path = path ? binding_depth(b, *path).has_value() : true;
        // The effect is that the last matching binding whose context is on the path wins, and if
        // none is on the path, the last matching binding overall wins. With no path, every binding
        // counts as on the path, so the last match wins.
        if (!best || on_path || !best_on_path) {
            if (best_on_path && !on_path) continue;
            best = &b;
            best_on_path = on_path;
        }
    }
    return best;
}

}  // namespace uifw
