/*
 * Parses keystrokes in the binding notation, labels them per platform, and normalizes the key
 * names the window reports. A small local UTF-8 decoder drives char_count, to_upper and the
 * white-space split in shortcut. shortcut splits a sequence into pieces, parse_keystroke turns
 * each piece into modifier flags and a key, and key_label writes the key from the named table or
 * in upper case. Case mapping beyond ASCII uses a lazily built C.UTF-8 locale; when neither locale
 * name can be created, such characters keep their case.
 */
#include "keys/keys.hpp"

#include "emu_core/utf8.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <vector>
#include <wctype.h>

namespace kivrel::keys {

namespace {

// The code point and the bytes it took; len is always at least 1, so callers' loops always
// advance.
struct Decoded {
    char32_t cp;
    size_t len;
};

// One code point at the start of the text; a stray byte counts as one character.
Decoded decode(std::string_view s) {
    // s must not be empty; every caller checks before calling.
    auto c = static_cast<unsigned char>(s[0]);
    // The lead byte picks the length: 0xxxxxxx takes 1 byte, 110xxxxx 2, 1110xxxx 3 and 11110xxx
    // 4. A lone continuation byte or any other lead byte counts as one character of one byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A truncated sequence returns the lead byte alone as its own code point.
    if (len > s.size()) return {c, 1};
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t i = 1; i < len; ++i) {
        auto d = static_cast<unsigned char>(s[i]);
        // A byte that is not a continuation stops decoding the same way, so that byte is decoded
        // afresh on the next call: "\xC3A" gives 0xC3, then 'A'.
        if ((d & 0xC0) != 0x80) return {c, 1};
        // Each continuation byte adds 6 bits. For "é" (C3 A9): 0x03 << 6 = 0xC0, and 0xC0 | 0x29 =
        // 0xE9.
        cp = (cp << 6) | (d & 0x3F);
    }
    return {cp, len};
}


// Unicode white space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

locale_t utf8_locale() {
    // The lambda runs once, under C++'s thread-safe static initialization. The result may be null,
    // so every user checks it, and the locale is kept for the whole program.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

// Upper case of one code point; a few letters become two or three.
void upper_into(char32_t cp, std::string& out) {
    // towupper_l maps one code point to one, so these letters, whose upper case is several
    // characters, are written out here.
    switch (cp) {
        case 0x00DF: out += "SS"; return;                 // ß
        case 0x0149: out += "\xCA\xBCN"; return;          // ŉ
        case 0xFB00: out += "FF"; return;
        case 0xFB01: out += "FI"; return;
        case 0xFB02: out += "FL"; return;
        case 0xFB03: out += "FFI"; return;
        case 0xFB04: out += "FFL"; return;
        case 0xFB05:
        case 0xFB06: out += "ST"; return;
        default: break;
    }
    char32_t up = cp;
    // ASCII letters skip the locale; other code points below 0x80 stay unchanged.
    if (cp >= 'a' && cp <= 'z') up = cp - 'a' + 'A';
    else if (cp >= 0x80 && utf8_locale()) up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8_locale()));
    emu_core::utf8::append(out, up);
}

struct Modifier {
    std::string_view word;
    enum { Control, Alt, Shift, Function, Platform, Secondary } which;
};
// "cmd", "super" and "win" all set the same platform flag. Words match exactly, so "Ctrl" is not a
// modifier.
constexpr Modifier kModifiers[] = {
    {"ctrl", Modifier::Control},     {"alt", Modifier::Alt},          {"shift", Modifier::Shift},
    {"fn", Modifier::Function},      {"cmd", Modifier::Platform},     {"super", Modifier::Platform},
    {"win", Modifier::Platform},     {"secondary", Modifier::Secondary},
};

struct Named {
    std::string_view key, mac, linux_label;
};
constexpr Named kNamed[] = {
    {"up", "\u2191", "Up"},           {"down", "\u2193", "Down"},
    {"left", "\u2190", "Left"},       {"right", "\u2192", "Right"},
    {"home", "\u2196", "Home"},       {"end", "\u2198", "End"},
    {"pageup", "\u21DE", "Page Up"},  {"pagedown", "\u21DF", "Page Down"},
    {"tab", "\u21E5", "Tab"},         {"enter", "\u23CE", "Enter"},
    {"space", "Space", "Space"},      {"escape", "esc", "Esc"},
    {"delete", "\u2326", "Delete"},   {"backspace", "\u232B", "Backspace"},
    {"control", "\u2303", "Ctrl"},    {"alt", "\u2325", "Alt"},
    {"shift", "\u21E7", "Shift"},
};

// True for 'f' followed by one or more digits, of any length ("f0", "f99"); key_name narrows this
// further.
bool function_key(std::string_view k) {
    if (k.size() < 2 || k[0] != 'f') return false;
    for (size_t i = 1; i < k.size(); ++i)
        if (k[i] < '0' || k[i] > '9') return false;
    return true;
}

// The keys the window reports by a name rather than by their character.
constexpr std::string_view kKeyNames[] = {
    "space", "enter", "escape", "tab", "backspace", "delete", "insert", "home", "end",
    "pageup", "pagedown", "up", "down", "left", "right", "shift",
};

}  // namespace

Platform current_platform() {
#ifdef __APPLE__
    return Platform::Mac;
#else
    return Platform::Linux;
#endif
}

size_t char_count(std::string_view text) {
    size_t n = 0;
    while (!text.empty()) {
        text.remove_prefix(decode(text).len);
        ++n;
    }
    return n;
}

std::string to_upper(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        Decoded d = decode(text);
        upper_into(d.cp, out);
        text.remove_prefix(d.len);
    }
    return out;
}

std::optional<std::string> key_name(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string name(text);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The comparison runs after ASCII lowering, so "PageUp" matches "pageup".
    for (auto k : kKeyNames)
        if (name == k) return name;
    if (function_key(name)) {
        // f1 to f24, written without leading zeros.
        if (name[1] == '0' || name.size() > 3) return std::nullopt;
        int n = std::stoi(name.substr(1));
        return n <= 24 ? std::optional<std::string>(name) : std::nullopt;
    }
    auto first = static_cast<unsigned char>(name[0]);
    // Printable ASCII other than the space, which the window names "space"; control characters are
    // none.
    if (name.size() == 1) return first > 32 && first < 127 ? std::optional<std::string>(name) : std::nullopt;
    // One character beyond ASCII, as the window reports it: lower case, within the first 65536.
    size_t bad = 0;
    size_t len = emu_core::utf8::valid_at(name, 0, bad);
    // The valid sequence must cover the whole text, and three bytes at most keeps the code point
    // within the first 65536. Bytes beyond ASCII were not lowered above, so the locale lowers them
    // here; without a locale they stay as typed.
    if (first < 0x80 || len != name.size() || len > 3) return std::nullopt;
    char32_t cp = decode(name).cp;
    if (utf8_locale()) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale()));
    std::string out;
    emu_core::utf8::append(out, cp);
    return out;
}

// Each pass peels off one "word-". "ctrl--" reads ctrl, leaves "-" as the key; "ctrl-" leaves
// nothing and gives none; "-x" gives none, because its dash comes first.
std::optional<Keystroke> parse_keystroke(std::string_view text, Platform platform) {
    Keystroke k;
    std::string_view rest = text;
    for (;;) {
        if (rest.empty()) return std::nullopt;
        size_t dash = rest.find('-');
        if (rest == "-" || dash == std::string_view::npos) {
            // The key is any remaining text and is not checked against key_name.
            k.key = std::string(rest);
            return k;
        }
        if (dash == 0) return std::nullopt;
        std::string_view word = rest.substr(0, dash);
        const Modifier* mod = nullptr;
        for (const auto& m : kModifiers)
            if (m.word == word) mod = &m;
        if (!mod) return std::nullopt;
        switch (mod->which) {
            case Modifier::Control: k.control = true; break;
            case Modifier::Alt: k.alt = true; break;
            case Modifier::Shift: k.shift = true; break;
            case Modifier::Function: k.function = true; break;
            case Modifier::Platform: k.platform = true; break;
            // The platform is decided here, so a Keystroke never records "secondary" itself.
            case Modifier::Secondary: (platform == Platform::Mac ? k.platform : k.control) = true; break;
        }
        rest.remove_prefix(dash + 1);
    }
}

std::string key_label(std::string_view key, Platform platform) {
    for (const auto& n : kNamed)
        if (n.key == key) return std::string(platform == Platform::Mac ? n.mac : n.linux_label);
    // "f5" becomes "F5" and "s" becomes "S"; a longer name outside the table, such as "insert",
    // stays as written.
    if (function_key(key) || char_count(key) == 1) return to_upper(key);
    return std::string(key);
}

std::string shortcut(std::string_view text, Platform platform) {
    std::vector<std::string_view> pieces;
    size_t start = 0, i = 0;
    // Splits on any Unicode white space. The i > start test drops the empty pieces that runs of
    // spaces would make.
    while (i < text.size()) {
        Decoded d = decode(text.substr(i));
        if (is_space(d.cp)) {
            if (i > start) pieces.push_back(text.substr(start, i - start));
            start = i + d.len;
        }
        i += d.len;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));

    std::string out;
    for (size_t p = 0; p < pieces.size(); ++p) {
        // Pieces are rejoined with one ASCII space, whatever separated them.
        if (p) out += ' ';
        auto k = parse_keystroke(pieces[p], platform);
        if (!k) {
            out += pieces[p];
            continue;
        }
        // The modifier order is fixed: fn, ⌃, ⌥, ⌘, ⇧ on macOS, and Fn, Ctrl, Alt, Shift, Super on
        // Linux. "secondary-shift-s" gives "⌘⇧S" on macOS and "Ctrl+Shift+S" on Linux.
        if (platform == Platform::Mac) {
            if (k->function) out += "fn ";
            if (k->control) out += "\u2303";
            if (k->alt) out += "\u2325";
            if (k->platform) out += "\u2318";
            if (k->shift) out += "\u21E7";
        } else {
            if (k->function) out += "Fn+";
            if (k->control) out += "Ctrl+";
            if (k->alt) out += "Alt+";
            if (k->shift) out += "Shift+";
            if (k->platform) out += "Super+";
        }
        out += key_label(k->key, platform);
    }
    return out;
}

}  // namespace kivrel::keys
